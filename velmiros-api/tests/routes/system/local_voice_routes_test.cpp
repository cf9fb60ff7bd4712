// The voice page's routes over a booted kernel: the status read from the live settings and the
// disk, the user's voice files, and the choices saved into config.toml and taken live.
#include "velmiros/api/routes/system/local_voice_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/files/read_file.hpp"

namespace velmiros::api {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Boots a kernel, calls the voice routes over HTTP and checks each answer against the files on
// disk, the live settings or config.toml. form() turns a list of fields into a multipart body,
// which upload() sends; prefer() sends JSON, and get_json() reads a route back as parsed JSON.
// Each route test calls boot() before its first request and then works below the test's own home
// folder. The name test needs no kernel, since it calls sanitize_voice_name directly.
constexpr std::string_view kBoundary = "VoiceBoundary7";

// The parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so the file is closed and complete when this returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct FormField {
  std::string name;
  // Without a value the part carries no filename attribute, which makes it a plain form field
  // instead of a file.
  std::optional<std::string> filename;
  std::string body;
};

// Each part is "--" plus the boundary, its header, an empty line and the body; the end mark has a
// further "--" after the boundary. Bodies go in unescaped, so none may contain the boundary text.
std::string form(const std::vector<FormField>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + f.name +
           "\"";
    if (f.filename) out += "; filename=\"" + *f.filename + "\"";
    out += "\r\n\r\n" + f.body + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// Twenty bytes: four leading ones and sixteen of text. There is no zero byte among them, so
// building the string from a literal keeps them all.
const std::string kModel = "\x08\x03\x12\x04onnx-model-bytes";

class LocalVoiceRoutesTest : public testing::BootedApiTest {
 protected:
  json get_json(const std::string& target) const {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    // With exceptions switched off, a body that is not JSON gives a discarded value, and the
    // checks after it fail instead of the parse throwing.
    return json::parse(reply.body, nullptr, false);
  }
  testing::HttpReply upload(const std::vector<FormField>& fields) const {
    // The header has to name the same boundary that form() writes between the parts, or the body
    // cannot be split.
    return call("POST", "/api/system/local-voice/voices/upload", form(fields),
                {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary)});
  }
  testing::HttpReply prefer(const json& body) const {
    return call("PUT", "/api/system/local-voice/preference", body.dump(),
                {"Content-Type: application/json"});
  }
};

TEST(SanitizeVoiceNameTest, OnlyNamesInsideTheFolder) {
  // Runs of other characters become underscores and those at the ends are dropped, so "../../evil"
  // leaves "evil". The hyphen in "stimme-ä" stays, and 100 letters are cut to 64.
  const std::pair<std::string, std::string> cases[] = {
      {"My Voice!", "My_Voice"},
      {"../../evil", "evil"},
      {"en_US-lessac-medium", "en_US-lessac-medium"},
      {"a.b/c\\d:e", "a_b_c_d_e"},
      {"stimme-ä", "stimme-"},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  for (const auto& [wanted, id] : cases) EXPECT_EQ(sanitize_voice_name(wanted), id) << wanted;
  // When nothing usable is left, the id is "voice_" (6 characters) followed by a tail of 36.
  for (const char* empty : {"", "!!!", "__"}) {
    const std::string id = sanitize_voice_name(empty);
    EXPECT_TRUE(id.starts_with("voice_") && id.size() == 6 + 36) << id;
  }
}

TEST_F(LocalVoiceRoutesTest, StatusFollowsTheSettingsAndTheDisk) {
  boot();
  json fresh = get_json("/api/system/local-voice");
  EXPECT_EQ(fresh["piper_ready"], false);
  EXPECT_EQ(fresh["tts_ready"], false);
  EXPECT_TRUE(fresh["tts_provider"].is_null());
  EXPECT_EQ(fresh["tts_error"], "local TTS unavailable — piper_binary or piper_voice missing");
  EXPECT_EQ(fresh["components"]["piper_binary"], (json{{"path", nullptr}, {"exists", false}}));
  EXPECT_EQ(fresh["kokoro"]["voice"], "af_heart");

  const fs::path dir = home_.path() / "speech";
  write_file(dir / "piper", "bin");
  write_file(dir / "voice.onnx", "model");
  write_file(dir / "whisper", "bin");
  write_file(dir / "ggml.bin", "model");
  write_file(dir / "custom" / "mine.onnx", "model");
  types::LocalVoiceConfig settings;
  // All the files exist at this point, so the switch alone keeps whisper_ready false while the
  // component itself still reports that it exists.
  settings.enabled = false;
  settings.piper_binary = dir / "piper";
  settings.piper_voice = dir / "voice.onnx";
  settings.whisper_cli = dir / "whisper";
  settings.whisper_model = dir / "ggml.bin";
  settings.custom_voices_dir = dir / "custom";
  settings.custom_piper_voice = "absent";
  kernel_->replace_local_voice(settings);
  json off = get_json("/api/system/local-voice");
  EXPECT_EQ(off["tts_error"],
            "local TTS unavailable — [local_voice] enabled=false; piper_binary or piper_voice "
            "missing");
  EXPECT_EQ(off["whisper_ready"], false);
  EXPECT_EQ(off["components"]["whisper_model"]["exists"], true);
  // The custom voice is missing, so the configured one is in effect.
  EXPECT_EQ(off["components"]["active_piper_voice"]["path"], (dir / "voice.onnx").string());

  settings.enabled = true;
  // The name has no extension: it stands for mine.onnx inside custom_voices_dir and takes
  // precedence over piper_voice.
  settings.custom_piper_voice = "mine";
  kernel_->replace_local_voice(settings);
  json on = get_json("/api/system/local-voice");
  EXPECT_EQ(on["piper_ready"], true);
  EXPECT_EQ(on["tts_provider"], "piper");
  EXPECT_TRUE(on["tts_error"].is_null());
  EXPECT_EQ(on["components"]["active_piper_voice"]["path"],
            (dir / "custom" / "mine.onnx").string());

  settings.piper_binary = dir;  // a folder is no program
  kernel_->replace_local_voice(settings);
  EXPECT_EQ(get_json("/api/system/local-voice")["piper_ready"], false);
}

TEST_F(LocalVoiceRoutesTest, VoicesAreUploadedListedAndDeleted) {
  boot();
  const fs::path folder = home_.path() / "voice" / "voices_user";
  json empty = get_json("/api/system/local-voice/voices");
  // An empty listing still names the folder that uploads go to.
  EXPECT_EQ(empty, (json{{"voices", json::array()}, {"voices_dir", folder.string()}}));

  // With no id field the id comes from the file name without its .onnx ending.
  auto named = upload(
      {{"voice", "en_US-lessac-medium.onnx", kModel}, {"metadata", "meta.json", R"({"rate":1})"}});
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(json::parse(named.body)["id"], "en_US-lessac-medium");
  EXPECT_EQ(json::parse(named.body)["has_metadata"], true);
  // An id field wins over the file name x.onnx and is cleaned in the same way as in the name test.
  auto chosen = upload({{"voice", "x.onnx", kModel}, {"id", std::nullopt, " My Voice! "}});
  EXPECT_EQ(json::parse(chosen.body)["id"], "My_Voice");
  auto unnamed = upload({{"voice", std::nullopt, kModel}});
  EXPECT_EQ(json::parse(unnamed.body)["id"], "voice");
  // Again without metadata: the earlier file stays.
  auto again = upload({{"voice", "en_US-lessac-medium.onnx", kModel}});
  EXPECT_EQ(json::parse(again.body)["has_metadata"], true);

  // "tiny" is only four bytes, but the zip and ELF cases carry the whole of kModel after a foreign
  // start, so length cannot be what gets them refused. "\x7f" and "ELF" are separate literals
  // because E is a hex digit and would be read into the escape.
  const std::pair<std::vector<FormField>, std::pair<unsigned, std::string>> refused[] = {
      {{{"voice", "short.onnx", "tiny"}},
       {400, "File does not look like a valid ONNX model (missing magic header)"}},
      {{{"voice", "zip.onnx", "PK\x03\x04" + kModel}},
       {400, "File does not look like a valid ONNX model (missing magic header)"}},
      {{{"voice", "elf.onnx",
         "\x7f"
         "ELF" +
             kModel}},
       {400, "File does not look like a valid ONNX model (missing magic header)"}},
      {{{"id", std::nullopt, "x"}}, {400, "Missing 'voice' file field"}},
  };
  for (const auto& [fields, expected] : refused) {
    auto reply = upload(fields);
    EXPECT_EQ(reply.status, expected.first) << reply.body;
    EXPECT_EQ(json::parse(reply.body), (json{{"ok", false}, {"error", expected.second}}));
  }

  // Written straight into the folder, these names bypass the cleaning that an upload does. The
  // first is listed as it stands; the second is left out because its ending is in capitals.
  write_file(folder / "Fancy Voice.onnx", kModel);
  write_file(folder / "loud.ONNX", kModel);
  json listed = get_json("/api/system/local-voice/voices");
  std::vector<std::string> ids;
  for (const auto& v : listed["voices"]) ids.push_back(v["id"]);
  // The order is by byte, so capitals come before small letters. The repeated upload adds no
  // second entry, and the refused ones leave none.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"Fancy Voice", "My_Voice", "en_US-lessac-medium", "voice"}));
  EXPECT_EQ(listed["voices"][2]["size_bytes"], kModel.size());

  // Being listed is not enough to be deletable: this hand-placed name is answered with 404.
  EXPECT_EQ(call("DELETE", "/api/system/local-voice/voices/Fancy%20Voice").status, 404);
  auto gone = call("DELETE", "/api/system/local-voice/voices/en_US-lessac-medium");
  EXPECT_EQ(json::parse(gone.body), (json{{"ok", true}, {"id", "en_US-lessac-medium"}}));
  // The metadata file goes together with its model; left behind, it would attach itself to a later
  // upload of the same id.
  EXPECT_FALSE(fs::exists(folder / "en_US-lessac-medium.onnx.json"));
  EXPECT_EQ(get_json("/api/system/local-voice/say-voices"), (json{{"voices", json::array()}}));
}

TEST_F(LocalVoiceRoutesTest, ChoicesAreSavedAndTakenLive) {
  boot();
  const fs::path config = home_.path() / "config.toml";
  // The user-voice folder as the start resolves it; config.toml does not name it.
  const fs::path voices = home_.path() / "voice" / "voices_user";
  // Presence is what counts here; an upload with such short content would be refused.
  write_file(voices / "my-voice.onnx", "model");
  auto started = kernel_->local_voice_config();
  started.custom_voices_dir = voices;
  kernel_->replace_local_voice(started);
  // The name is trimmed. The string "true" is no boolean and 42 is no string, so those two fields
  // are passed over and the request still succeeds.
  auto saved = prefer(
      {{"custom_piper_voice", " my-voice "}, {"prefer_macos_say", "true"}, {"kokoro_voice", 42}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body)["config_path"], config.string());
  EXPECT_EQ(kernel_->local_voice_config().custom_piper_voice, "my-voice");
  // The save must keep the live custom_voices_dir. Settings taken from config.toml alone would
  // lose it, and the name would no longer lead to this file.
  EXPECT_EQ(get_json("/api/system/local-voice")["components"]["active_piper_voice"]["path"],
            (voices / "my-voice.onnx").string());
  EXPECT_FALSE(kernel_->local_voice_config().prefer_macos_say);
  std::string text = base::read_whole_file(config).value_or("");
  EXPECT_NE(text.find("custom_piper_voice = \"my-voice\""), std::string::npos) << text;
  EXPECT_NE(text.find("[local_voice.kokoro]"), std::string::npos) << text;

  ASSERT_EQ(prefer({{"prefer_macos_say", true}, {"kokoro_voice", "bf_emma"}}).status, 200);
  EXPECT_TRUE(kernel_->local_voice_config().prefer_macos_say);
  EXPECT_EQ(kernel_->local_voice_config().kokoro.voice, "bf_emma");
  EXPECT_EQ(kernel_->local_voice_config().custom_piper_voice, "my-voice");  // absent: kept
  // A blank name clears the choice, whereas a field that is absent leaves it alone.
  ASSERT_EQ(prefer({{"custom_piper_voice", "   "}}).status, 200);
  EXPECT_FALSE(kernel_->local_voice_config().custom_piper_voice);

  // A number stands where the table is expected. Even a request without any choice fails then, and
  // the user's file must stay byte for byte as it was.
  write_file(config, "local_voice = 3\n");
  auto refused = prefer(json::object());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json::parse(refused.body)["error"], "[local_voice] is not a table");
  EXPECT_EQ(base::read_whole_file(config), "local_voice = 3\n");
}

}  // namespace
}  // namespace velmiros::api

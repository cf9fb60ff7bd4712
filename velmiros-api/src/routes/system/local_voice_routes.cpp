// Local speech on this machine: what the live settings name and whether it is there, the user's
// own Piper voices in one folder, the voice choices saved into config.toml, and the system
// speech command's voices (none: that command is not used here).
#include "velmiros/api/routes/system/local_voice_routes.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/daemon_route_helpers.hpp"
#include "routes/multipart_form.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/kernel/config/config_toml_repair.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/media/local_voice.hpp"
#include "velmiros/runtime/media/media_provider.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/local_voice.hpp"

namespace velmiros::api {
namespace {

// Handlers reply with JSON about the machine's local speech setup, manage a folder of uploaded
// voice models, and save voice choices. The handlers that need live settings first copy them out
// of the running kernel and answer 503 when it is gone. Listing, upload and delete work directly
// on files in one folder, with the file name without its extension as the id. Saving a preference
// edits config.toml under a process-wide lock and then asks the kernel to reload its voice
// settings, so disk changes before memory does.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

namespace fs = std::filesystem;
using Json = nlohmann::json;
using types::LocalVoiceConfig;

// 200 × 1024 × 1024 bytes. A model of exactly this size is accepted; one byte more gets 413.
constexpr std::uint64_t kMaxVoiceBytes = 209'715'200;

// A set path that names something other than a folder, links followed; missing, unreadable
// and folders count as absent.
bool regular_file(const std::optional<fs::path>& path) {
  if (!path) return false;
  std::error_code error;
  const auto status = fs::status(*path, error);
  return !error && fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status);
}

// An unset path becomes JSON null, so a client can tell it from a path that is set but has no file
// behind it.
Json display(const std::optional<fs::path>& path) {
  return path ? Json(path->string()) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The two members together give three states: null and false for a path never set, a path and
// false for a file that is absent, a path and true for one that is there.
Json component(const std::optional<fs::path>& path) {
  return {{"path", display(path)}, {"exists", regular_file(path)}};
}

// The live settings copied once per request, with the home they belong to.
struct VoiceSnapshot {
  LocalVoiceConfig settings;
  fs::path home;
};

// Empty when the kernel can no longer be reached, which callers turn into the 503 reply. Later
// steps work on the copy, so a reload in the middle of a request cannot change the folder that
// request is using.
std::optional<VoiceSnapshot> snapshot(const std::shared_ptr<AppState>& state) {
  auto core = routes::kernel_of(state);
  if (!core) return std::nullopt;
  return VoiceSnapshot{core->local_voice_config(), core->config().home_dir};
}

// A configured folder wins over the default below the home. List, upload and delete must all
// resolve it here, or a voice stored by one would be invisible to the others.
fs::path voices_folder(const VoiceSnapshot& snap) {
  if (snap.settings.custom_voices_dir) return *snap.settings.custom_voices_dir;
  return snap.home / "voice" / "voices_user";
}

Response voice_error(unsigned status, std::string error) {
  return json_reply(status, Json{{"ok", false}, {"error", std::move(error)}});
}

Response kernel_gone() {
  return voice_error(503, std::string(routes::kKernelGone));
}

// Refuses content by its first bytes: zip archives, Windows executables and ELF binaries, plus
// anything shorter than 16 bytes. The ELF literal is written in two pieces because E is a
// hexadecimal digit and would otherwise be read as part of the \x7f escape.
bool executable_or_archive(std::string_view bytes) {
  return bytes.size() < 16 || bytes.starts_with("PK") || bytes.starts_with("MZ") ||
         bytes.starts_with(
             "\x7f"
             "ELF");
}

// Replaces whatever the file held before. Each step runs only while the stream is still good, so
// one test at the end covers open, write and flush.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes are pushed out here because a failure during the stream's destruction would go
  // unnoticed.
  if (out) out.flush();
  if (!out) {
    // The stream itself carries no error code, so errno supplies the reason, with a general I/O
    // error when it holds none.
    const int code = errno != 0 ? errno : EIO;
    return std::unexpected("write " + path.string() + ": " + std::generic_category().message(code));
  }
  return {};
}

// The text after the last dot, when the name is more than a leading dot and a word.
std::string_view extension_of(std::string_view name) {
  // "amy.onnx" gives "onnx", "amy.onnx.json" gives "json", and ".onnx" gives nothing. The result
  // is a view into the name, so the caller's string must outlive it.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The pointer refers to the entry inside the table. Adding entries to that same table may move it,
// so look the key up again after an insertion.
document::Value* table_member(document::Value& table, std::string_view key) {
  for (auto& [name, value] : table.as_table()) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A key that is not there is no error; the table simply stays as it was.
void remove_member(document::Value& table, std::string_view key) {
  std::erase_if(table.as_table(), [&](const document::TableEntry& e) { return e.first == key; });
}

// A text member: stored trimmed, removed when null or blank, left when absent or another type.
void apply_text(document::Value& section, const Json& body, const char* from, const char* to) {
  if (!body.is_object()) return;
  auto it = body.find(from);
  if (it == body.end()) return;
  if (it->is_null()) return remove_member(section, to);
  if (!it->is_string()) return;
  // "  amy " is stored as "amy", while a text of spaces only clears the setting just as null does.
  const std::string trimmed(text::trim_white_space(it->get_ref<const std::string&>()));
  if (trimmed.empty()) return remove_member(section, to);
  kernel::set_table_key(section, to, document::Value(trimmed));
}

}  // namespace

// Builds a file name stem from free text: ASCII letters, digits and hyphens stay, other characters
// become underscores, outer underscores go, and the length ends at 64. "my voice.v2" becomes
// "my_voice_v2", and "été" becomes "_t_" and then "t".
std::string sanitize_voice_name(std::string_view wanted) {
  std::string out;
  for (unsigned char c : wanted) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // A character of several bytes becomes one underscore, as one character does.
    if ((c & 0xC0) == 0x80) continue;
    out.push_back(kept ? static_cast<char>(c) : '_');
  }
  const auto first = out.find_first_not_of('_');
  // Nothing usable was left, as with "!!!" or an empty text. The random name keeps such uploads
  // from overwriting one another, and it differs on every call.
  if (first == std::string::npos) return "voice_" + base::to_string(base::new_uuid_v4());
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  if (out.size() > 64) out.resize(64);
  return out;
}

// Applies a partial update: members absent from the body keep their saved value. For example,
// {"custom_piper_voice": null, "kokoro_voice": " x "} removes the first key, sets voice to "x" in
// the kokoro subtable, and leaves the other settings alone. Every failure comes back as an I/O
// error with a prefix naming the step.
std::expected<void, ApiOpError> write_local_voice_preference(const fs::path& config_path,
                                                             const Json& body) {
  // Held from the read to the write. With a shorter hold, two requests could both start from the
  // old text and the later write would drop the earlier change.
  std::lock_guard lock(kernel::config_file_mutex());
  std::error_code error;
  // A folder that already exists is not an error here.
  fs::create_directories(config_path.parent_path(), error);
  if (error) return std::unexpected(ApiOpError::io("mkdir: " + error.message()));
  auto root = kernel::rewrite_config_toml(config_path);
  if (!root) return std::unexpected(ApiOpError::io("parse config: " + root.error().message));
  if (!root->is_table()) {
    return std::unexpected(ApiOpError::io(std::string("config root is not a table")));
  }
  document::Value* section = table_member(*root, "local_voice");
  if (!section) {
    kernel::set_table_key(*root, "local_voice", document::Value(document::Table{}));
    // Looked up again because the pointer must refer to the entry now stored in the root, not to
    // the temporary value passed in.
    section = table_member(*root, "local_voice");
  }
  // A scalar or array under this name stops the save before the write below, since keys can only
  // be set in a table.
  if (!section->is_table()) {
    return std::unexpected(ApiOpError::io(std::string("[local_voice] is not a table")));
  }
  apply_text(*section, body, "preferred_say_voice", "preferred_say_voice");
  apply_text(*section, body, "custom_piper_voice", "custom_piper_voice");
  if (body.is_object()) {
    // Null removes the key, true or false is stored, and a value of another type is ignored.
    if (auto it = body.find("prefer_macos_say"); it != body.end()) {
      if (it->is_null()) remove_member(*section, "prefer_macos_say");
      if (it->is_boolean()) {
        kernel::set_table_key(*section, "prefer_macos_say", document::Value(it->get<bool>()));
      }
    }
    // Tested first so that a request not mentioning the Kokoro voice does not add an empty
    // subtable to the file.
    if (body.contains("kokoro_voice")) {
      document::Value* kokoro = table_member(*section, "kokoro");
      if (!kokoro) {
        kernel::set_table_key(*section, "kokoro", document::Value(document::Table{}));
        kokoro = table_member(*section, "kokoro");
      }
      // Unlike [local_voice] itself, a kokoro entry that is no table does not fail the save; it is
      // left alone and the other choices are still written.
      if (kokoro->is_table()) apply_text(*kokoro, body, "kokoro_voice", "voice");
    }
  }
  kernel::sort_toml_tables(*root);
  auto text = document::write_toml_text(*root);
  if (!text) return std::unexpected(ApiOpError::io("serialize: " + text.error().text()));
  // One writer at a time (the lock above): every rewrite of config.toml takes it.
  auto written = kernel::write_config_atomically(config_path, *text);
  if (!written) return std::unexpected(ApiOpError::io("write tmp: " + written.error().message));
  return {};
}

Response get_api_system_local_voice(const std::shared_ptr<AppState>& state, Request&) {
  auto snap = snapshot(state);
  if (!snap) return kernel_gone();
  const LocalVoiceConfig& s = snap->settings;
  // The model the runtime picks from these settings, reported beside the configured piper_voice as
  // a component of its own.
  const auto active = runtime::local_tts_voice_model_path(s);
  const bool piper_ready = runtime::local_tts_voice_ready(s);
  Json tts_error = nullptr;
  if (!piper_ready) {
    std::vector<std::string> reasons;
    if (!s.enabled) reasons.emplace_back("[local_voice] enabled=false");
    if (!(s.enabled && regular_file(s.piper_binary) && regular_file(s.piper_voice))) {
      reasons.emplace_back("piper_binary or piper_voice missing");
    }
    std::string joined;
    for (const auto& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
    tts_error = "local TTS unavailable — " + joined;
  }
  const bool kokoro_ready = runtime::kokoro_assets_ready(s);
  Json body = {
      {"enabled", s.enabled},
      {"auto_download", s.auto_download},
      {"piper_ready", piper_ready},
      {"whisper_ready", runtime::local_voice_files_present(s)},
      {"macos_say_ready", false},
      {"macos_say_binary_present", false},
      {"tts_ready", kokoro_ready || piper_ready},
      {"tts_provider", piper_ready ? Json("piper") : Json(nullptr)},
      {"tts_error", tts_error},
      {"preferred_say_voice", optional_text(s.preferred_say_voice)},
      {"prefer_macos_say", s.prefer_macos_say},
      {"custom_piper_voice", optional_text(s.custom_piper_voice)},
      {"custom_voices_dir", display(s.custom_voices_dir)},
      {"kokoro",
       {{"enabled", s.kokoro.enabled},
        {"auto_download", s.kokoro.auto_download},
        {"voice", s.kokoro.voice},
        {"assets_ready", kokoro_ready},
        {"inference_ready", false},
        {"note",
         "Kokoro inference is scaffolding only in this build; assets download but synthesis "
         "falls through to Piper / say."}}},
      {"components",
       {{"piper_binary", component(s.piper_binary)},
        {"piper_voice", component(s.piper_voice)},
        {"active_piper_voice", component(active)},
        {"whisper_cli", component(s.whisper_cli)},
        {"whisper_model", component(s.whisper_model)},
        {"kokoro_model", component(s.kokoro.model_path)}}}};
  return json_reply(200, body);
}

Response get_api_system_local_voice_voices(const std::shared_ptr<AppState>& state, Request&) {
  auto snap = snapshot(state);
  if (!snap) return kernel_gone();
  const fs::path folder = voices_folder(*snap);
  std::vector<Json> voices;
  std::error_code error;
  // The error-code forms keep a missing or unreadable folder from throwing: the loop then does not
  // run and the reply is an empty list with status 200. If a later step fails, the voices found so
  // far are returned.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (extension_of(file) != "onnx") continue;
    // Five is the length of ".onnx", so "amy.onnx" gives the id "amy".
    const std::string stem = file.substr(0, file.size() - 5);
    // The JSON library throws by default when it serializes invalid UTF-8, so one badly encoded
    // file name would otherwise spoil the whole list.
    if (!text::is_valid_utf8(stem)) continue;
    std::error_code size_error;
    const auto size = fs::file_size(it->path(), size_error);
    voices.push_back({{"id", stem},
                      {"onnx", it->path().string()},
                      {"has_metadata", regular_file(folder / (stem + ".onnx.json"))},
                      {"size_bytes", size_error ? 0 : size}});
  }
  // Directory order is unspecified, so sorting by id keeps the list stable between requests. The
  // comparison is by bytes, which puts "Zoe" before "amy".
  std::ranges::sort(voices, {}, [](const Json& v) { return v["id"].get<std::string>(); });
  return json_reply(200, Json{{"voices_dir", folder.string()}, {"voices", voices}});
}

Response post_api_system_local_voice_voices_upload(const std::shared_ptr<AppState>& state,
                                                   Request& request) {
  auto boundary = routes::form_boundary(request.headers.first("content-type"));
  if (!boundary) return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
  auto snap = snapshot(state);
  if (!snap) return kernel_gone();
  const fs::path folder = voices_folder(*snap);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return voice_error(500, "mkdir " + folder.string() + ": " + error.message());
  auto parts = routes::read_form(request.body, *boundary);
  if (!parts) return voice_error(400, "multipart: " + parts.error().text());
  // This pointer and the metadata view refer to the parsed form instead of copying a large model,
  // so the parts must stay alive and unchanged until both files are written. When a field is
  // repeated, the last one counts.
  const routes::FormPart* voice = nullptr;
  std::string_view metadata;
  std::optional<std::string> wanted;
  for (const auto& part : *parts) {
    if (part.name == "voice") {
      voice = &part;
    } else if (part.name == "metadata") {
      metadata = part.body;
    } else if (part.name == "id") {
      const std::string trimmed(text::trim_white_space(part.body));
      // A blank id counts as none, which lets the uploaded file's name supply it below.
      wanted = trimmed.empty() ? std::nullopt : std::optional(trimmed);
    }
  }
  if (!voice) return voice_error(400, "Missing 'voice' file field");
  if (voice->body.size() > kMaxVoiceBytes)
    return voice_error(413, "voice .onnx exceeds 200 MiB cap");
  if (executable_or_archive(voice->body)) {
    return voice_error(400, "File does not look like a valid ONNX model (missing magic header)");
  }
  if (!wanted) {
    // Taking the last path component drops any folders the client sent: "models/amy.onnx" gives
    // "amy". Without a file name the id becomes "voice".
    const fs::path name = fs::path(voice->filename.value_or("voice.onnx")).filename();
    if (!name.stem().empty()) wanted = name.stem().string();
  }
  const std::string id = sanitize_voice_name(wanted.value_or(""));
  // The sanitized id contains neither slashes nor dots, so the model lands directly in the folder.
  // An existing voice with the same id is overwritten.
  const fs::path model = folder / (id + ".onnx");
  // Cleared so that a value left by an earlier call is not reported as the reason for a failed
  // model write.
  errno = 0;
  if (auto written = write_whole(model, voice->body); !written) {
    return voice_error(500, written.error());
  }
  if (!metadata.empty()) {
    // The model is already stored by now, so a failure here is only logged and the upload still
    // succeeds.
    if (auto saved = write_whole(folder / (id + ".onnx.json"), metadata); !saved)
      logger().warn("Could not save the voice metadata: " + saved.error());
  }
  return json_reply(200, Json{{"ok", true},
                              {"id", id},
                              {"onnx", model.string()},
                              {"has_metadata", regular_file(folder / (id + ".onnx.json"))}});
}

Response delete_api_system_local_voice_voices_id(const std::shared_ptr<AppState>& state,
                                                 Request& request) {
  // Uses the same conversion as upload, so "my voice" finds my_voice.onnx, and slashes or dots in
  // the id cannot lead to another folder.
  const std::string id = sanitize_voice_name(routes::id_param(request));
  auto snap = snapshot(state);
  if (!snap) return kernel_gone();
  const fs::path folder = voices_folder(*snap);
  const fs::path model = folder / (id + ".onnx");
  if (!regular_file(model)) return voice_error(404, "voice not found");
  std::error_code ignored;
  fs::remove(model, ignored);
  // Many voices may have no metadata file, and its absence is not an error.
  fs::remove(folder / (id + ".onnx.json"), ignored);
  return json_reply(200, Json{{"ok", true}, {"id", id}});
}

Response put_api_system_local_voice_preference(const std::shared_ptr<AppState>& state,
                                               Request& request) {
  auto body = json_body_value(request);
  if (!body) return std::move(body.error());
  auto core = routes::kernel_of(state);
  if (!core) return kernel_gone();
  const fs::path path = core->config().home_dir / "config.toml";
  if (auto written = write_local_voice_preference(path, *body); !written) {
    return voice_error(500, written.error().message);
  }
  // Runs after the save so that the kernel can pick up the new choices. If it fails, the file
  // already holds them while the reload did not complete, so the 500 reply says both and names the
  // saved path.
  if (auto reloaded = core->reload_local_voice(); !reloaded) {
    logger().warn("voice prefs saved to disk but failed to refresh in-memory [local_voice]",
                  {{"error", reloaded.error().text()}});
    return voice_error(
        500, "saved to " + path.string() +
                 ", but daemon could not reload [local_voice]: " + reloaded.error().text());
  }
  return json_reply(200,
                    Json{{"ok", true},
                         {"config_path", path.string()},
                         {"hint",
                          "Saved. Voice picks apply immediately to new spoken replies; restart "
                          "the daemon only if you edited raw paths or [local_voice] outside "
                          "this screen."}});
}

Response get_api_system_local_voice_say_voices(const std::shared_ptr<AppState>&, Request&) {
  return json_reply(200, Json{{"voices", Json::array()}});
}

}  // namespace velmiros::api

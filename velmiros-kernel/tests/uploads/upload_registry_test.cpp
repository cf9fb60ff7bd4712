// Uploads: the download route over real HTTP, the private folder and the sweep, and what a user
// turn makes of its attachments (image blocks, workspace copies, voice transcripts and notes).
#include "velmiros/api/uploads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api_test_server.hpp"
#include "velmiros/api/agent_routes.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/types/content_block.hpp"
#include "velmiros/types/message.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

std::string new_id() {
  return base::to_string(base::new_uuid_v4());
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(UploadFileId, AcceptsUuidsWithAtMostOneShortExtension) {
  const std::string id = new_id();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {id, true},
      {upper, true},
      {"{" + id + "}", true},
      {base::to_simple_string(base::new_uuid_v4()), true},
      {id + ".png", true},
      {id + ".m4a", true},
      {id + ".abcdefghijkl", true},
      {id + ".abcdefghijklm", false},  // 13 characters
      {id + ".tar.gz", false},
      {id + ".", false},
      {id + ".p-g", false},
      {"abc", false},
      {"../x", false},
      {"..", false},
      {".hidden", false},
      {"", false},
      {id + "/x", false},
      {"..\\" + id, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_upload_file_id(c.id), c.valid) << c.id;
  }
}

class UploadRouteTest : public ::testing::Test {
 protected:
  UploadRegistry& uploads() { return *server_.state()->uploads; }
  fs::path folder() { return uploads().folder; }

  testing::ApiTestServer server_;
};

TEST_F(UploadRouteTest, ServesFilesByIdWithTheirContentType) {
  // Stored through the registry: the registered type wins over what the name would say.
  auto stored = store_upload(uploads(), "text/csv", "table.csv", "a,b\n1,2\n");
  ASSERT_TRUE(stored) << stored.error();
  auto reply = server_.get(*stored);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "a,b\n1,2\n");
  EXPECT_EQ(reply.header("content-type"), "text/csv");

  const std::string registered_png = new_id() + ".png";
  write_file(folder() / registered_png, "not really a png");
  uploads().entries.insert(registered_png, UploadEntry{"x.png", "application/x-custom", {}, {}});

  // Files on disk that the registry does not know: the type is guessed.
  const std::string bare = new_id();
  const std::string voice = new_id() + ".m4a";
  const std::string odd = new_id() + ".xyz";
  write_file(folder() / bare, std::string("\x89PNG", 4));
  write_file(folder() / voice, "m4a bytes");
  write_file(folder() / odd, "odd bytes");

  struct Case {
    std::string id;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {registered_png, "application/x-custom", "not really a png"},
      {bare, "image/png", std::string("\x89PNG", 4)},
      {voice, "audio/mp4", "m4a bytes"},
      {odd, "application/octet-stream", "odd bytes"},
  };
  for (const auto& c : cases) {
    auto got = server_.get("/api/uploads/" + c.id);
    ASSERT_EQ(got.status, 200) << c.id << " " << got.body;
    EXPECT_EQ(got.header("content-type"), c.type) << c.id;
    EXPECT_EQ(got.body, c.body) << c.id;
  }
}

TEST_F(UploadRouteTest, RefusesBadAndUnknownIdsWithTheFixedBodies) {
  // A file beside the uploads folder that an escaping id would reach.
  write_file(server_.home() / "secret.txt", "do not serve");
  const std::string registered_gone = new_id();
  uploads().entries.insert(registered_gone, UploadEntry{"a.png", "image/png", {}, {}});
  // An entry whose retention has ended but that the sweep has not removed yet is still served.
  const std::string expired = new_id();
  write_file(folder() / expired, "still here");
  uploads().entries.insert(
      expired,
      UploadEntry{
          "e.png", "image/webp", {}, std::chrono::system_clock::now() - std::chrono::hours(1)});

  struct Case {
    std::string id;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"abc", 400, R"({"error":"Invalid file ID"})"},
      {"..", 400, R"({"error":"Invalid file ID"})"},
      {"..%2Fsecret.txt", 400, R"({"error":"Invalid file ID"})"},
      {".hidden", 400, R"({"error":"Invalid file ID"})"},
      {new_id() + ".tar.gz", 400, R"({"error":"Invalid file ID"})"},
      {new_id(), 404, R"({"error":"File not found"})"},
      {registered_gone, 404, R"({"error":"File not found on disk"})"},
  };
  for (const auto& c : cases) {
    auto reply = server_.get("/api/uploads/" + c.id);
    EXPECT_EQ(reply.status, c.status) << c.id;
    EXPECT_EQ(reply.body, c.body) << c.id;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.id;
  }
  auto still = server_.get("/api/uploads/" + expired);
  EXPECT_EQ(still.status, 200);
  EXPECT_EQ(still.header("content-type"), "image/webp");
}

TEST_F(UploadRouteTest, UploadsArePrivateAndTheSweepRemovesExpiredOnes) {
  auto kept = store_upload(uploads(), "image/png", "a.png", "keep");
  auto voice = store_upload(uploads(), "audio/webm", "v.webm", "speech");
  ASSERT_TRUE(kept && voice);
  const std::string kept_id = kept->substr(std::string("/api/uploads/").size());
  const std::string voice_id = voice->substr(std::string("/api/uploads/").size());

  EXPECT_EQ(folder(), server_.home() / "uploads");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / kept_id), 0600u);

  // Voice uploads are kept one hour, others four.
  auto now = std::chrono::system_clock::now();
  auto voice_end = *uploads().entries.get(voice_id)->expires_at;
  auto kept_end = *uploads().entries.get(kept_id)->expires_at;
  EXPECT_NEAR(std::chrono::duration<double>(voice_end - now).count(), 3600, 60);
  EXPECT_NEAR(std::chrono::duration<double>(kept_end - now).count(), 14400, 60);

  EXPECT_EQ(sweep_expired_uploads(uploads(), voice_end), 0u);  // ending now is not yet expired
  EXPECT_EQ(sweep_expired_uploads(uploads(), voice_end + std::chrono::seconds(1)), 1u);
  EXPECT_FALSE(uploads().entries.contains(voice_id));
  EXPECT_FALSE(fs::exists(folder() / voice_id));
  EXPECT_TRUE(fs::exists(folder() / kept_id));
  EXPECT_EQ(server_.get("/api/uploads/" + voice_id).status, 404);
}

// A registry in a temporary folder with an image, a document, a transcribed and an
// untranscribed voice note.
class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(registry_.folder / image_, "PNGDATA");
    write_file(registry_.folder / doc_, "report text");
    write_file(registry_.folder / heard_, "ogg");
    write_file(registry_.folder / raw_, "webm");
    registry_.entries.insert(image_, UploadEntry{"cat.png", "image/png", {}, {}});
    registry_.entries.insert(doc_, UploadEntry{"Q3 report.pdf", "application/pdf", {}, {}});
    registry_.entries.insert(heard_, UploadEntry{"voice.ogg", "audio/ogg", "  hello there  ", {}});
    registry_.entries.insert(raw_, UploadEntry{"voice_1.webm", "audio/webm;codecs=opus", {}, {}});
  }

  test_support::TestDir dir_;
  UploadRegistry registry_{dir_.path() / "uploads"};
  std::string image_ = new_id(), doc_ = new_id(), heard_ = new_id(), raw_ = new_id();
};

TEST_F(AttachmentTest, ImagesBecomeBlocksAndFilesAreCopiedIntoTheWorkspace) {
  const std::vector<AttachmentRef> refs = {
      {image_, "cat.png", ""},
      {doc_, "../../etc/Q3 report.pdf", "application/pdf"},
      {"../" + doc_, "escape.pdf", "image/png"},  // not a UUID: skipped by every step
      {new_id(), "gone.png", "image/png"},        // unknown and without a file
  };
  auto blocks = load_upload_for_attachment(registry_, refs);
  ASSERT_EQ(blocks.size(), 1u);
  const auto& image = std::get<types::ContentBlock::Image>(blocks[0].value);
  EXPECT_EQ(image.media_type, "image/png");
  EXPECT_EQ(image.data, "UE5HREFUQQ==");

  const fs::path workspace = dir_.path() / "ws";
  std::string note = materialize_uploads_to_workspace(registry_, workspace, refs);
  const std::string doc_name = doc_ + "_.._.._etc_Q3_report.pdf";
  EXPECT_EQ(note,
            "\n\nThe attached file(s) were copied into your agent workspace. Use **file_read** "
            "with the path below (relative to the workspace root), not the display name alone:\n"
            "- `uploads/" +
                image_ +
                "_cat.png` — original filename: cat.png\n"
                "- `uploads/" +
                doc_name + "` — original filename: ../../etc/Q3 report.pdf");
  EXPECT_TRUE(fs::exists(workspace / "uploads" / doc_name));
  EXPECT_EQ(std::distance(fs::directory_iterator(workspace / "uploads"), {}), 2);
  EXPECT_FALSE(fs::exists(dir_.path() / "etc"));
}

TEST_F(AttachmentTest, VoiceNotesDependOnWhetherEveryAudioUploadWasTranscribed) {
  const std::vector<AttachmentRef> transcribed = {{heard_, "", ""}, {image_, "", ""}};
  EXPECT_TRUE(check_attachment_refs(registry_, transcribed));
  EXPECT_EQ(voice_attachments_note(registry_, transcribed), "");
  EXPECT_EQ(voice_context_block(registry_, transcribed), "");
  EXPECT_EQ(prepare_user_message(registry_, "What did I say?", transcribed, {}),
            "What did I say?\n\n[Voice]:\nhello there");

  const std::vector<AttachmentRef> pending = {{heard_, "", ""}, {raw_, "mine.webm", ""}};
  EXPECT_FALSE(check_attachment_refs(registry_, pending));
  EXPECT_FALSE(check_attachment_refs(registry_, {{image_, "", ""}}));  // no audio at all
  EXPECT_FALSE(check_attachment_refs(registry_, {}));
  EXPECT_EQ(voice_context_block(registry_, pending),
            "[KELDRAN_VOICE_CONTEXT]\nThe fields below are for this user turn only. Call "
            "`media_transcribe` with these exact `file_id` and `content_type` values. **Do not "
            "ask the user to provide a UUID** — it is in this block.\n"
            "KELDRAN_VOICE file_id=" +
                heard_ +
                " content_type=audio/ogg\n"
                "KELDRAN_VOICE file_id=" +
                raw_ +
                " content_type=audio/webm\n"
                "[/KELDRAN_VOICE_CONTEXT]");
  std::string note = voice_attachments_note(registry_, pending);
  EXPECT_TRUE(
      note.starts_with("\n\n**Voice/audio attachments** (server temp store, not "
                       "workspace/uploads):\n- **file_id** `" +
                       heard_));
  EXPECT_NE(note.find("display name `voice_1.webm`, MIME `audio/webm;codecs=opus` — call "
                      "**media_transcribe** with `{\"file_id\":\"" +
                      raw_ + "\",\"content_type\":\"audio/webm;codecs=opus\"}`."),
            std::string::npos);
  EXPECT_TRUE(note.ends_with("Do not ask the user to paste a UUID.\n"));

  EXPECT_EQ(kVoicePolicyBlock.size(), 1436u);
  EXPECT_TRUE(kVoicePolicyBlock.starts_with("\n\n[KELDRAN_VOICE_POLICY]"));
}

TEST_F(AttachmentTest, TranscriptsAreRetriedOnceAndRecorded) {
  int calls = 0;
  Transcriber stt = [&](std::string_view essence, const fs::path& path,
                        std::uint64_t size) -> std::expected<std::string, std::string> {
    ++calls;
    EXPECT_EQ(essence, "audio/webm");
    EXPECT_EQ(size, fs::file_size(path));
    return "  turn the lights on ";
  };
  EXPECT_EQ(prepare_user_message(registry_, "", {{raw_, "", ""}}, stt), "turn the lights on");
  EXPECT_EQ(registry_.entries.get(raw_)->transcript, "turn the lights on");
  // The stored transcript is used from now on.
  EXPECT_EQ(prepare_user_message(registry_, "", {{raw_, "", ""}}, stt), "turn the lights on");
  EXPECT_EQ(calls, 1);

  // A file the registry forgot is transcribed and registered again.
  const std::string forgotten = new_id();
  write_file(registry_.folder / forgotten, "ogg");
  Transcriber again = [](auto, auto&, auto) {
    return std::expected<std::string, std::string>("again");
  };
  prepare_user_message(registry_, "x", {{forgotten, "", "Audio/OGG"}}, again);
  auto entry = registry_.entries.get(forgotten);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->filename, "voice.ogg");
  EXPECT_EQ(entry->content_type, "audio/ogg");
  EXPECT_EQ(entry->transcript, "again");
  EXPECT_TRUE(entry->expires_at.has_value());

  // A failed transcription, and an id that is not a UUID, contribute nothing.
  Transcriber failing = [](auto, auto&, auto) {
    return std::expected<std::string, std::string>(std::unexpected("model missing"));
  };
  const std::string untouched = new_id();
  write_file(registry_.folder / untouched, "ogg");
  EXPECT_EQ(prepare_user_message(registry_, "hi", {{untouched, "", "audio/ogg"}}, failing), "hi");
  EXPECT_FALSE(registry_.entries.contains(untouched));
  // Images only: the message comes back unchanged.
  EXPECT_EQ(prepare_user_message(registry_, " hi ", {{image_, "", ""}}, failing), " hi ");
}

TEST(VoiceTranscripts, MergeIntoTheMessage) {
  struct Case {
    std::string message;
    std::vector<std::string> transcripts;
    std::string merged;
  };
  const Case cases[] = {
      {"  Question?  ", {"spoken"}, "Question?\n\n[Voice]:\nspoken"},
      {" \n", {"one", "two"}, "one\n\ntwo"},
      {"Please call media_transcribe with file_id abc", {"words"}, "words"},
      {"use `Media_Transcribe`", {"words"}, "words"},
      {"media_transcribe it", {"words"}, "media_transcribe it\n\n[Voice]:\nwords"},
      {" same words ", {"same words"}, "same words"},
      {"I said: hello", {"hello"}, "hello"},
      {"unchanged", {}, "unchanged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_voice_transcripts(c.message, c.transcripts), c.merged) << c.message;
  }
}

TEST(VoiceTranscripts, VisibilityAndTheVoiceFlag) {
  UploadRegistry registry{"/nonexistent"};
  struct Case {
    std::optional<std::string> visibility;
    std::optional<types::Visibility> read;
  };
  const Case cases[] = {
      {" LLMOnly ", types::Visibility::llm_only},
      {"llm_only", types::Visibility::llm_only},
      {"BOTH", types::Visibility::both},
      {"user_only", types::Visibility::user_only},
      {"UserOnly", types::Visibility::user_only},
      {"everyone", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto mode = voice_transcript_mode(registry, c.visibility, {});
    EXPECT_EQ(mode.visibility, c.read) << c.visibility.value_or("<none>");
    // Without server transcripts the flag is false when a visibility was given, else absent.
    EXPECT_EQ(mode.voice_transcribed, c.visibility ? std::optional<bool>(false) : std::nullopt);
  }
}

}  // namespace
}  // namespace velmiros::api

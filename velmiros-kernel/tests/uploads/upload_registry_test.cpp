// Uploads: their ids, and what a user turn makes of its attachments (image blocks, workspace
// copies, voice transcripts and notes). The download route and the sweep over real HTTP are
// velmiros-api's upload_routes_test.
#include "velmiros/kernel/uploads/upload_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/kernel/uploads/attached_turn.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/messages/content_block.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

std::string new_id() {
  return base::to_string(base::new_uuid_v4());
}

using test_support::write_file;

// The id becomes a file name inside the upload folder, so separators and dot names must fail here,
// before a path is built from them.
TEST(UploadFileId, AcceptsUuidsWithAtMostOneShortExtension) {
  const std::string id = new_id();
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string id;
    bool valid;
  };
  // The UUID part may be upper case, in braces or without hyphens. After it comes nothing, or one
  // dot and 1 to 12 letters or digits: "abcdefghijkl" is the longest that passes, while an empty
  // extension, a second dot and a hyphen fail.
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

// A registry in a temporary folder with an image, a document, a transcribed and an
// untranscribed voice note.
class AttachmentTest : public ::testing::Test {
 protected:
  // Files are stored under the bare id, and the display name lives only in the registry entry. A
  // test that needs an unregistered upload writes the file and leaves out the insert.
  void SetUp() override {
    write_file(registry_.folder / image_, "PNGDATA");
    write_file(registry_.folder / doc_, "report text");
    write_file(registry_.folder / heard_, "ogg");
    write_file(registry_.folder / raw_, "webm");
    registry_.entries.insert(image_, UploadEntry{"cat.png", "image/png", {}, {}});
    registry_.entries.insert(doc_, UploadEntry{"Q3 report.pdf", "application/pdf", {}, {}});
    // The spaces around this transcript are deliberate: the tests expect "hello there", which
    // shows that stored transcripts are trimmed when they are merged into a message.
    registry_.entries.insert(heard_, UploadEntry{"voice.ogg", "audio/ogg", "  hello there  ", {}});
    registry_.entries.insert(raw_, UploadEntry{"voice_1.webm", "audio/webm;codecs=opus", {}, {}});
  }

  // Members are initialised in declaration order, so the folder must stay above the registry that
  // builds its path from it.
  test_support::TestDir dir_;
  UploadRegistry registry_{dir_.path() / "uploads"};
  std::string image_ = new_id(), doc_ = new_id(), heard_ = new_id(), raw_ = new_id();
};

TEST_F(AttachmentTest, ImagesBecomeBlocksAndFilesAreCopiedIntoTheWorkspace) {
  // The image carries no type of its own, so it can only be recognised through its registry entry.
  // The document carries a climbing path as its name, which must not show up in the copy or in the
  // note.
  const std::vector<AttachmentRef> refs = {
      {image_, "cat.png", ""},
      {doc_, "../../etc/Q3 report.pdf", "application/pdf"},
      {"../" + doc_, "escape.pdf", "image/png"},  // not a UUID: skipped by every step
      {new_id(), "gone.png", "image/png"},        // unknown and without a file
  };
  // One block comes out of four references: the PDF is not an image, the third id is invalid, and
  // the last has no file although it claims to be a PNG.
  auto blocks = load_upload_for_attachment(registry_, refs);
  ASSERT_EQ(blocks.size(), 1u);
  const auto& image = std::get<types::ContentBlock::Image>(blocks[0].value);
  EXPECT_EQ(image.media_type, "image/png");
  // Base64 of the seven bytes "PNGDATA": PNG gives UE5H, DAT gives REFU, and the single A left
  // over gives QQ with two padding signs.
  EXPECT_EQ(image.data, "UE5HREFUQQ==");

  const fs::path workspace = dir_.path() / "ws";
  // The image is copied as well, although it already went out as a block. In the stored name the
  // space of "Q3 report.pdf" becomes an underscore, while the note quotes the display name
  // unchanged.
  std::string note = materialize_uploads_to_workspace(registry_, workspace, refs);
  // The registered display name wins over the one the client sent.
  const std::string doc_name = doc_ + "_Q3_report.pdf";
  EXPECT_EQ(note,
            "\n\nThe attached file(s) were copied into your agent workspace. Use **file_read** "
            "with the path below (relative to the workspace root), not the display name alone:\n"
            "- `uploads/" +
                image_ +
                "_cat.png` — original filename: cat.png\n"
                "- `uploads/" +
                doc_name + "` — original filename: Q3 report.pdf");
  EXPECT_TRUE(fs::exists(workspace / "uploads" / doc_name));
  // Exactly two files: the invalid and the unknown reference leave nothing behind in the
  // workspace.
  EXPECT_EQ(std::distance(fs::directory_iterator(workspace / "uploads"), {}), 2);
}

TEST_F(AttachmentTest, WorkspaceCopiesKeepOnlyTheLastNameComponentMadeSafe) {
  struct Case {
    std::string name;
    std::string type;
    std::string stored;  // empty: not copied
  };
  // Unsafe characters are replaced one for one, so " (" turns into two underscores and ")" into
  // one, while Cyrillic letters stay. A name of ".." falls back to upload.bin and an empty one to
  // "file". The stored name is the id followed by the suffix given here.
  const Case cases[] = {
      {"../../secrets/notes.txt", "text/plain", "_notes.txt"},
      {"my report (final).pdf", "application/pdf", "_my_report__final_.pdf"},
      {"отчёт.txt", "text/plain", "_отчёт.txt"},
      {"..", "text/plain", "_upload.bin"},
      {"", "", "_file"},
      {"voice.ogg", "audio/ogg", ""},          // voice stays in the store
      {"loud.ogg", "AUDIO/OGG", "_loud.ogg"},  // not audio: the test is case-sensitive
  };
  const fs::path workspace = dir_.path() / "ws2";
  for (const auto& c : cases) {
    const std::string id = new_id();
    // The file gets no registry entry, so the name and type sent with the attachment are the ones
    // that count in this test.
    write_file(registry_.folder / id, "bytes");
    std::string note =
        materialize_uploads_to_workspace(registry_, workspace, {{id, c.name, c.type}});
    if (c.stored.empty()) {
      EXPECT_EQ(note, "") << c.name;
      continue;
    }
    EXPECT_TRUE(fs::exists(workspace / "uploads" / (id + c.stored))) << c.name << "\n" << note;
    // The note repeats the name as it was sent, folders included. Only the path of the copy uses
    // the cleaned form.
    EXPECT_NE(note.find("` — original filename: " + (c.name.empty() ? "file" : c.name)),
              std::string::npos)
        << note;
  }
  // A link in the store is not a file to copy.
  const std::string linked = new_id();
  // The link dangles until the next line writes its target. By the time of the call it leads to a
  // readable file, so the empty note is due to the link itself and not to a missing target.
  fs::create_symlink(dir_.path() / "elsewhere", registry_.folder / linked);
  write_file(dir_.path() / "elsewhere", "outside");
  EXPECT_EQ(materialize_uploads_to_workspace(registry_, workspace, {{linked, "x.txt", ""}}), "");
  // Called directly, the sanitiser answers file.bin for an empty name, whereas the copy step above
  // stored such an upload as "file". The two defaults are separate, and changing one does not
  // change the other.
  EXPECT_EQ(sanitize_upload_file_name("."), "file.bin");
  EXPECT_EQ(sanitize_upload_file_name(""), "file.bin");
}

TEST_F(AttachmentTest, VoiceNotesDependOnWhetherEveryAudioUploadWasTranscribed) {
  // The references carry neither name nor type, so everything is read from the registry. The image
  // next to the voice note must not count as an untranscribed upload.
  const std::vector<AttachmentRef> transcribed = {{heard_, "", ""}, {image_, "", ""}};
  EXPECT_TRUE(check_attachment_refs(registry_, transcribed));
  EXPECT_EQ(voice_attachments_note(registry_, transcribed), "");
  EXPECT_EQ(voice_context_block(registry_, transcribed), "");
  // The transcriber is empty because a stored transcript is enough. The typed text comes first,
  // then the transcript under the [Voice] heading.
  EXPECT_EQ(prepare_user_message(registry_, "What did I say?", transcribed, {}),
            "What did I say?\n\n[Voice]:\nhello there");

  // One untranscribed recording is enough to make the check fail for the whole turn, even though
  // the other one has its transcript.
  const std::vector<AttachmentRef> pending = {{heard_, "", ""}, {raw_, "mine.webm", ""}};
  EXPECT_FALSE(check_attachment_refs(registry_, pending));
  EXPECT_FALSE(check_attachment_refs(registry_, {{image_, "", ""}}));  // no audio at all
  EXPECT_FALSE(check_attachment_refs(registry_, {}));
  // The notes ask the model to call the transcription tool: while its handler is not built
  // they are not given.
  if (runtime::tool_awaits_handler("media_transcribe")) {
    EXPECT_EQ(voice_context_block(registry_, pending), "");
    EXPECT_EQ(voice_attachments_note(registry_, pending), "");
  } else {
    // Both recordings are listed, including the one that already has a transcript. Types are given
    // with their parameters, such as ;codecs=opus, because the model is told to pass them on
    // exactly.
    EXPECT_EQ(voice_context_block(registry_, pending),
              "[KELDRAN_VOICE_CONTEXT]\nThe fields below are for this user turn only. Call "
              "`media_transcribe` with these exact `file_id` and `content_type` values. **Do not "
              "ask the user to provide a UUID** — it is in this block.\n"
              "KELDRAN_VOICE file_id=" +
                  heard_ +
                  " content_type=audio/ogg\n"
                  "KELDRAN_VOICE file_id=" +
                  raw_ +
                  " content_type=audio/webm;codecs=opus\n"
                  "[/KELDRAN_VOICE_CONTEXT]");
    std::string note = voice_attachments_note(registry_, pending);
    EXPECT_TRUE(
        note.starts_with("\n\n**Voice/audio attachments** (server temp store, not "
                         "workspace/uploads):\n- **file_id** `" +
                         heard_));
    // The attachment called itself mine.webm, but the note shows the registered voice_1.webm, the
    // same precedence as for workspace copies.
    EXPECT_NE(note.find("display name `voice_1.webm`, MIME `audio/webm;codecs=opus` — call "
                        "**media_transcribe** with `{\"file_id\":\"" +
                        raw_ + "\",\"content_type\":\"audio/webm;codecs=opus\"}`."),
              std::string::npos);
    EXPECT_TRUE(note.ends_with("Do not ask the user to paste a UUID.\n"));
  }
}

// Audio is told by the registered type when there is one, else by the attachment's, in any
// letter case.
TEST_F(AttachmentTest, AudioIsToldByTheTypeThatCountsInAnyLetterCase) {
  // The first upload has its odd-case type in the registry. The second is registered with an empty
  // type, so the attachment's AUDIO/ogg has to decide. Both have transcripts, so the check turns
  // only on whether they are seen as audio.
  const std::string loud = new_id(), untyped = new_id();
  write_file(registry_.folder / loud, "ogg");
  write_file(registry_.folder / untyped, "ogg");
  registry_.entries.insert(loud, UploadEntry{"v.ogg", "Audio/OGG", "said it", {}});
  registry_.entries.insert(untyped, UploadEntry{"w.ogg", "", "said that", {}});
  for (const AttachmentRef& ref :
       {AttachmentRef{loud, "", ""}, AttachmentRef{untyped, "w.ogg", "AUDIO/ogg"}}) {
    EXPECT_TRUE(check_attachment_refs(registry_, {ref})) << ref.file_id;
  }
  EXPECT_EQ(prepare_user_message(registry_, "Listen", {{loud, "", ""}}, {}),
            "Listen\n\n[Voice]:\nsaid it");
  // A registered type other than audio counts over the attachment's.
  EXPECT_FALSE(check_attachment_refs(registry_, {{image_, "", "audio/ogg"}}));
}

TEST_F(AttachmentTest, VoicePolicyNamesOnlyToolsThatCanBeCalled) {
  const auto all = compose_voice_policy_block([](std::string_view) { return true; });
  // The size is in bytes, and an em dash takes three of them in UTF-8. Any change to the policy
  // wording moves this number, even where the text checks below still match.
  EXPECT_EQ(all.size(), 1436u);
  EXPECT_TRUE(all.starts_with("\n\n[KELDRAN_VOICE_POLICY]"));
  EXPECT_NE(all.find("Do **not** substitute with `channel_send` / Telegram, **`mcp_vesk_*`** "
                     "(VESK MCP), **`web_search`** (e.g. Piper install guides), or "
                     "**`shell_exec`** (pip/piper/espeak/afplay/sox) to \"generate voice\""),
            std::string::npos)
      << all;
  EXPECT_TRUE(
      all.ends_with("**ask** for the id or skip — do not guess.\n"
                    "[/KELDRAN_VOICE_POLICY]\n"))
      << all;

  // Without the channel tools the policy names neither, and the list reads as a list.
  const auto without_channels = compose_voice_policy_block(
      [](std::string_view tool) { return !tool.starts_with("channel"); });
  EXPECT_EQ(without_channels.find("channel"), std::string::npos) << without_channels;
  // With the first item gone the list must start at the next one, without a stray comma, and keep
  // its "or" before the last.
  EXPECT_NE(without_channels.find("Do **not** substitute with **`mcp_vesk_*`** (VESK MCP), "
                                  "**`web_search`** (e.g. Piper install guides), or "
                                  "**`shell_exec`**"),
            std::string::npos)
      << without_channels;
  // The closing advice to ask for the id goes together with the channel tools, so the policy now
  // ends one passage earlier.
  EXPECT_TRUE(without_channels.ends_with("dashboard playback.\n[/KELDRAN_VOICE_POLICY]\n"));

  // The turn's block follows the tools of this build.
  for (const std::string tool : {"channel_send", "channels_list", "web_search", "shell_exec"}) {
    // The backticks make the search match the whole tool name. Both sides are booleans: a tool is
    // named exactly when its handler exists, so the test holds before and after a handler is
    // added.
    EXPECT_EQ(voice_policy_block().find("`" + tool + "`") != std::string::npos,
              !runtime::tool_awaits_handler(tool))
        << tool;
  }
}

TEST_F(AttachmentTest, TranscriptsAreRetriedOnceAndRecorded) {
  int calls = 0;
  Transcriber stt =
      [&](std::string_view essence, const fs::path& path,
          std::uint64_t size) -> std::expected<std::string, runtime::media::MediaError> {
    ++calls;
    // The registered type is audio/webm;codecs=opus. The transcriber gets only the part before the
    // semicolon, along with the size of the file on disk.
    EXPECT_EQ(essence, "audio/webm");
    EXPECT_EQ(size, fs::file_size(path));
    return "  turn the lights on ";
  };
  // With no typed text the transcript becomes the whole message, without a [Voice] heading. It is
  // trimmed both in the message and in the registry entry.
  EXPECT_EQ(prepare_user_message(registry_, "", {{raw_, "", ""}}, stt), "turn the lights on");
  EXPECT_EQ(registry_.entries.get(raw_)->transcript, "turn the lights on");
  // The stored transcript is used from now on.
  EXPECT_EQ(prepare_user_message(registry_, "", {{raw_, "", ""}}, stt), "turn the lights on");
  // The count stays at one because the second message took the transcript recorded by the first.
  // Without that record each later turn would transcribe the file again.
  EXPECT_EQ(calls, 1);

  // A file the registry forgot is transcribed and registered again.
  const std::string forgotten = new_id();
  write_file(registry_.folder / forgotten, "ogg");
  Transcriber again = [](auto, auto&, auto) {
    return std::expected<std::string, runtime::media::MediaError>("again");
  };
  // The type can come only from the attachment here, as there is no entry. It is recorded in lower
  // case, and the empty name is replaced by voice.ogg.
  prepare_user_message(registry_, "x", {{forgotten, "", "Audio/OGG"}}, again);
  auto entry = registry_.entries.get(forgotten);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file_name, "voice.ogg");
  EXPECT_EQ(entry->content_type, "audio/ogg");
  EXPECT_EQ(entry->transcript, "again");
  // The new entry needs an end time so that the sweep can remove it later like other uploads.
  EXPECT_TRUE(entry->expires_at.has_value());

  // A failed transcription, and an id that is not a UUID, contribute nothing.
  Transcriber failing = [](auto, auto&, auto) {
    return std::expected<std::string, runtime::media::MediaError>(
        std::unexpected(runtime::media::MediaError::not_configured("model missing")));
  };
  const std::string untouched = new_id();
  write_file(registry_.folder / untouched, "ogg");
  // The failure is not reported through the message, which keeps just the typed text. No entry is
  // made either, so no empty transcript is left to be mistaken for a result.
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
  // The folder does not exist and the cases pass no uploads, so the outcome rests on the
  // visibility text alone.
  UploadRegistry registry{"/nonexistent"};
  struct Case {
    std::optional<std::string> visibility;
    std::optional<types::Visibility> read;
  };
  // Spaces and letter case are ignored, and the underscore is optional. An unknown word yields no
  // visibility at all, just as if none had been sent.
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
    // Without server transcripts the flag is false when a visibility was recognised, else absent.
    EXPECT_EQ(mode.voice_transcribed, c.read ? std::optional<bool>(false) : std::nullopt);
  }
}

}  // namespace
}  // namespace velmiros::kernel

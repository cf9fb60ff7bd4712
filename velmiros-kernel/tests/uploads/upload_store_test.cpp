// The upload store: ids and extensions of stored uploads, the size limit, retention, removal,
// the voice index and the sweep; and the content-type policy of the upload route.
#include <gtest/gtest.h>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/kernel/uploads/upload_types.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

TEST(UploadStore, StoredUploadsGetAnExtensionFromTheNameOrTheType) {
  struct Case {
    std::string type;
    std::string name;
    std::string extension;
  };
  // For audio a usable extension in the name wins, so Voice.WEBM sent as audio/ogg is stored as
  // webm. Otherwise the type decides, without its parameters, and an unlisted one gives bin. Text
  // gets no such help from its type: "notes" becomes bin. A hyphen, 13 letters or a name with only
  // a leading dot also count as no extension.
  const Case cases[] = {
      {"audio/ogg", "Voice.WEBM", "webm"},
      {"Audio/X-M4A; codecs=mp4a", "clip", "m4a"},
      {"audio/amr", "clip", "bin"},
      {"audio/wave", "x", "wav"},
      {"application/pdf", "Report.PDF", "pdf"},
      {"text/plain", "notes", "bin"},
      {"text/plain", "a.tar-gz", "bin"},
      {"text/plain", "a.abcdefghijklm", "bin"},
      {"text/plain", ".env", "bin"},
      {"audio/wav", "voice_reply.wav", "wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_upload_extension(c.type, c.name), c.extension) << c.type << " " << c.name;
  }
}

TEST(UploadStore, StoresRemovesAndSweeps) {
  test_support::TestDir dir;
  UploadRegistry registry(dir.path() / "uploads");
  auto url = store_upload(registry, "audio/wav", "voice_reply.wav", "RIFF");
  ASSERT_TRUE(url) << url.error().text();
  ASSERT_TRUE(url->starts_with("/api/uploads/"));
  // The prefix "/api/uploads/" is 13 characters long, and the rest is the file id: 36 for the UUID
  // plus 4 for ".wav" makes the 40 checked below.
  const std::string id = url->substr(13);
  EXPECT_TRUE(id.ends_with(".wav") && id.size() == 40) << id;
  EXPECT_TRUE(is_valid_upload_file_id(id));
  auto entry = registry.entries.get(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file_name, "voice_reply.wav");
  EXPECT_EQ(entry->content_type, "audio/wav");
  EXPECT_FALSE(entry->transcript);
  const auto now = std::chrono::steady_clock::now();
  // This voice reply is kept for one hour. The clock is read after the upload was stored, so the
  // check allows a minute either way.
  EXPECT_NEAR(std::chrono::duration<double>(*entry->expires_at - now).count(), 3600, 60);
  // The retention test is case-sensitive on the recorded type.
  auto loud = store_upload(registry, "AUDIO/WAV", "voice_reply.wav", "RIFF");
  ASSERT_TRUE(loud);
  auto general = *registry.entries.get(loud->substr(13))->expires_at;
  // Same name and bytes, but the upper-case type misses the short retention and gets the general
  // four hours.
  EXPECT_NEAR(std::chrono::duration<double>(general - now).count(), 14400, 60);

  // The sweep removes what ended strictly before now.
  EXPECT_EQ(sweep_expired_uploads(registry, *entry->expires_at), 0u);
  // The sweep takes the current time as an argument, so the test needs no waiting. One nanosecond
  // past the end removes this upload alone, as the other has about three hours left.
  EXPECT_EQ(sweep_expired_uploads(registry, *entry->expires_at + std::chrono::nanoseconds(1)), 1u);
  EXPECT_FALSE(fs::exists(registry.folder / id));
  EXPECT_FALSE(registry.entries.contains(id));

  // An agent keeps one voice upload: the newer one removes the older, file and entry.
  const std::string agent = base::to_string(base::new_uuid_v4());
  const std::string first = base::to_string(base::new_uuid_v4());
  const std::string second = base::to_string(base::new_uuid_v4());
  for (const auto& f : {first, second}) {
    ASSERT_TRUE(write_new_upload(registry, f, "speech"));
    registry.entries.insert(f, UploadEntry{"v.webm", "audio/webm", {}, {}});
    // Removal happens here, on the second pass: recording the new id for the agent drops the one
    // remembered before. The file and entry of an upload must exist before it is remembered, as in
    // this loop.
    remember_agent_voice_upload(registry, agent, f);
  }
  EXPECT_FALSE(fs::exists(registry.folder / first));
  EXPECT_FALSE(registry.entries.contains(first));
  EXPECT_TRUE(fs::exists(registry.folder / second));
  remove_upload(registry, second);
  EXPECT_FALSE(fs::exists(registry.folder / second));
  // Removing the upload also clears the agent's record of it, which would otherwise point at a
  // file that is gone.
  EXPECT_FALSE(registry.agent_voice_uploads.contains(agent));

  // An id that climbs out of the folder deletes nothing.
  test_support::write_file(dir.path() / "keep.txt", "x");
  remove_upload(registry, "../keep.txt");
  EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
}

TEST(UploadStore, OneByteOverTheLimitIsRefused) {
  test_support::TestDir dir;
  UploadRegistry registry(dir.path() / "uploads");
  // The buffer has exactly the permitted size, which must still pass. The same buffer then grows
  // by a single byte to reach the refusal.
  std::string bytes(kMaxUploadBytes, 'a');
  auto exact = store_upload(registry, "text/plain", "a.txt", bytes);
  ASSERT_TRUE(exact) << exact.error().text();
  // The accepted upload is taken away first, so that the empty folder at the end proves the
  // refused one left nothing on disk, not even a partial file.
  remove_upload(registry, exact->substr(13));
  bytes.push_back('a');
  auto over = store_upload(registry, "text/plain", "a.txt", bytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Payload too large (max 128 MB)");
  EXPECT_EQ(over.error().kind, UploadErrorKind::TooLarge);
  EXPECT_TRUE(fs::is_empty(registry.folder));
}

// The upload route answers each kind with its own status, so the kinds must hold.
TEST(UploadStore, ANewUploadFailsByKindFolderOrIo) {
  test_support::TestDir dir;
  test_support::write_file(dir.path() / "file", "x");
  // The parent of this folder is a regular file, so creating the folder fails for every user.
  // Withheld permissions would not stop a test run as root.
  UploadRegistry blocked(dir.path() / "file" / "uploads");
  auto no_folder = write_new_upload(blocked, "a", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, UploadErrorKind::Folder) << no_folder.error().text();

  UploadRegistry registry(dir.path() / "uploads");
  ASSERT_TRUE(write_new_upload(registry, "taken", "x"));
  // Creating an upload requires that the name is still free. An existing file is an Io error, told
  // apart from the Folder error above, and the system's own reason ends the text.
  auto taken = write_new_upload(registry, "taken", "y");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(),
            UploadError::of(UploadErrorKind::Io,
                            "create " + (registry.folder / "taken").string() + ": File exists"));
  EXPECT_EQ(fs::file_size(registry.folder / "taken"), 1u);
}

TEST(UploadStore, TheSweepPeriodFallsBackToAMinute) {
  // Zero counts as unusable and gives the default, since a period of zero would leave no pause
  // between sweeps.
  base::process_env().set("VELMIROS_UPLOAD_SWEEP_INTERVAL_SEC", "0");
  EXPECT_EQ(upload_sweep_interval(), std::chrono::seconds(60));
  base::process_env().set("VELMIROS_UPLOAD_SWEEP_INTERVAL_SEC", "5");
  EXPECT_EQ(upload_sweep_interval(), std::chrono::seconds(5));
  // Past the signed range: a long pause, never a negative one.
  base::process_env().set("VELMIROS_UPLOAD_SWEEP_INTERVAL_SEC", "18446744073709551615");
  // The value set is the largest unsigned 64-bit number. It is capped at 2,147,483,647 seconds,
  // the largest signed 32-bit value.
  EXPECT_EQ(upload_sweep_interval(), std::chrono::seconds(2147483647));
  // The environment map is shared by the whole process, so the variable must go or later tests
  // would see it.
  base::process_env().remove("VELMIROS_UPLOAD_SWEEP_INTERVAL_SEC");
}

TEST(UploadTypes, ThePolicyRefusesExecutablesAndFallsBackToTheExtension) {
  struct Case {
    std::string name;
    std::string declared;
    std::string result;  // the type, or the refusal
  };
  // The extension is checked first, so setup.EXE is refused even as an image. Generic or empty
  // types are resolved by extension, and so is an unknown type on a known extension such as docx.
  // Blocked types also match by prefix, as x-dosexec-extra shows. The wording of a refusal depends
  // on whether the name has an extension, as the two parquet cases show.
  const Case cases[] = {
      {"setup.EXE", "image/png", "This file extension is not allowed for security reasons."},
      {"notes.md", "application/octet-stream", "text/plain"},
      {"notes.xyz", "application/octet-stream",
       "This file type is not allowed for generic binary uploads."},
      {"notes", "application/octet-stream",
       "Unknown file type: add a known extension or use a supported MIME type."},
      {"notes", "", "Unknown file type: add a known extension or use a supported MIME type."},
      {"photo.jpg", "  Image/JPEG ", "image/jpeg"},
      {"data.parquet", "application/vnd.apache.parquet", "This file type is not allowed."},
      {"data", "application/vnd.apache.parquet", "This MIME type is not allowed for this file."},
      {"report.docx", "application/x-unknown",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"tool.bin", "application/x-msdownload", "This MIME type is not allowed."},
      {"tool.bin", "application/x-dosexec-extra", "This MIME type is not allowed."},
      {"a.txt", "Text/Plain; charset=UTF-8", "text/plain; charset=utf-8"},
      {"clip.webm", "", "video/webm"},
      {"table.tsv", "binary/octet-stream", "text/csv"},
      {".env", "application/octet-stream",
       "Unknown file type: add a known extension or use a supported MIME type."},
  };
  for (const auto& c : cases) {
    auto got = resolve_upload_content_type(c.name, c.declared);
    // Type and refusal share one column, so an accepted file that should be refused shows up as a
    // mismatch of text, and the other way round.
    EXPECT_EQ(got ? *got : got.error().text(), c.result) << c.name << " " << c.declared;
  }
}

TEST(UploadTypes, ServedTypesComeFromTheirOwnTable) {
  const std::string id = base::to_string(base::new_uuid_v4());
  // The two lookups disagree on purpose here: webm is audio when served but video in the upload
  // policy, and opus differs too. Joining the tables would change one of the answers.
  EXPECT_EQ(mime_for_served_upload(id + ".webm"), "audio/webm");
  EXPECT_EQ(mime_for_upload_extension("webm"), "video/webm");
  EXPECT_EQ(mime_for_served_upload(id + ".OPUS"), "audio/opus");
  EXPECT_EQ(mime_for_upload_extension("opus"), "audio/ogg");
  EXPECT_EQ(mime_for_served_upload(id + ".mpeg"), "audio/mpeg");
  EXPECT_EQ(mime_for_upload_extension("mpeg"), "text/plain");
  // An extension outside the served table, or none, yields no type rather than a guess, so the
  // caller has to handle the empty result.
  EXPECT_EQ(mime_for_served_upload(id + ".yaml"), std::nullopt);
  EXPECT_EQ(mime_for_served_upload(id), std::nullopt);
}

}  // namespace
}  // namespace velmiros::kernel

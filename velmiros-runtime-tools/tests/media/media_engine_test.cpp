// Speech to text: the attachment checks, the ffmpeg lookup, the local whisper path with the real
// ffmpeg and a stand-in whisper-cli, parakeet-mlx through a stand-in `uv`, and the cloud path
// against a fake transcription service on loopback. Fixtures are spoken by espeak-ng.
#include "velmiros/runtime/media/media_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "test_env.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/speech_fixtures.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::media {
namespace {

namespace fs = std::filesystem;
using test_support::FakeHttpServer;
using test_support::TestDir;

using test_support::kStandInWhisperCli;
using test_support::spoken_webm;
using test_support::write_program;

// The file is read in binary mode so that no byte is altered. A file that cannot be opened gives
// an empty string, because the iterator is then already at its end.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each fixture owns its own temporary folder holding a program and a model file, with `voice`
// pointing at both. One test can therefore hold several fixtures with different scripts without
// them touching each other. The folder must outlive each call that uses `voice`.
struct WhisperFixture {
  TestDir dir;
  types::LocalVoiceConfig voice;
  WhisperFixture(std::string_view script = kStandInWhisperCli) {
    write_program(dir.path() / "bin" / "whisper-cli", script);
    // The bytes of the model do not matter to these tests, but its file name does: a transcription
    // reports "ggml-base.bin" as the model.
    test_support::write_file(dir.path() / "models" / "ggml-base.bin", "model");
    voice.whisper_cli = dir.path() / "bin" / "whisper-cli";
    voice.whisper_model = dir.path() / "models" / "ggml-base.bin";
  }
  fs::path last_input() const {
    std::string text = read_all(dir.path() / "bin" / "last_input");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

// Names ffmpeg outright and points HOME at a folder that does not exist, so a copy under the home
// folder of whoever runs the tests plays no part.
EnvLookup ffmpeg_env() {
  return test_env({{"FFMPEG_PATH", "/usr/bin/ffmpeg"}, {"HOME", "/nonexistent"}});
}

// An empty `error` means the attachment passes. The audio limit is inclusive: 20971520 bytes (20 *
// 1024 * 1024) pass and one more fails. The type is judged before the size, so the SVG of 99999999
// bytes is refused for its type although it is also far over the image limit of 10485760.
TEST(MediaAttachmentCheck, TypeAndSizeByKind) {
  struct Case {
    std::string mime;
    MediaKind kind;
    std::uint64_t size;
    std::optional<std::string> error;
  } cases[] = {
      {" Audio/WAV; rate=16000", MediaKind::Audio, 10, std::nullopt},
      {"audio/webm;codecs=opus", MediaKind::Audio, 20971520, std::nullopt},
      {"audio/ogg", MediaKind::Audio, 20971521,
       "audio file too large: 20971521 bytes (max 20971520 bytes)"},
      {"audio/mp3", MediaKind::Audio, 1, "Unsupported MIME type 'audio/mp3' for Audio media"},
      {"image/svg+xml", MediaKind::Image, 99999999,
       "Unsupported MIME type 'image/svg+xml' for Image media"},
      {"image/png", MediaKind::Image, 10485761,
       "image file too large: 10485761 bytes (max 10485760 bytes)"},
      {"video/quicktime", MediaKind::Video, 52428800, std::nullopt},
      {"", MediaKind::Audio, 0, "Unsupported MIME type '' for Audio media"},
  };
  for (const auto& c : cases) {
    // The source is a placeholder: the verdict follows from the declared type, kind and size, and
    // nothing is fetched.
    MediaAttachment attachment{c.mime, UrlSource{"x"}, c.size, c.kind};
    EXPECT_EQ(check_media_attachment(attachment), c.error) << c.mime << " " << c.size;
  }
}

// The essence is what stands before the first semicolon, trimmed and in lower case, so a value
// that starts with a semicolon gives an empty one. The second argument of
// `audio_extension_for_mime` is the fallback for a type without an extension of its own: audio/aac
// follows it, while audio/x-wav gives "wav" even when the fallback is "webm".
TEST(MediaAttachmentCheck, EssenceAndExtensions) {
  EXPECT_EQ(mime_essence(" Audio/MPEG ; codecs=mp3"), "audio/mpeg");
  EXPECT_EQ(mime_essence(";charset=x"), "");
  EXPECT_EQ(audio_extension_for_mime("audio/aac", "wav"), "wav");
  EXPECT_EQ(audio_extension_for_mime("audio/aac", "webm"), "webm");
  EXPECT_EQ(audio_extension_for_mime("audio/x-wav", "webm"), "wav");
  EXPECT_EQ(audio_extension_for_mime("audio/m4a", "wav"), "m4a");
  EXPECT_TRUE(whisper_native_extension("WAV"));
  EXPECT_FALSE(whisper_native_extension("m4a"));
  EXPECT_FALSE(whisper_native_extension(""));
  // The whole text is compared, so the order of the fields and the two-space indent are part of
  // what callers can count on.
  EXPECT_EQ(media_understanding_json({MediaKind::Audio, "hi", "groq", "m"}),
            "{\n  \"media_type\": \"audio\",\n  \"description\": \"hi\",\n  \"provider\": "
            "\"groq\",\n  \"model\": \"m\"\n}");
}

// Every candidate is a file holding one letter, so the result rests on which paths exist and not
// on running anything. Each step down the order removes or spoils the source that would have won
// before it.
TEST(FindFfmpeg, SettingThenHomeCopyThenSearchPath) {
  TestDir dir;
  const fs::path file = dir.path() / "ff";
  test_support::write_file(file, "x");
  const fs::path home_copy = dir.path() / "home" / "voice" / "ffmpeg_win" / "bin" / "ffmpeg.exe";
  test_support::write_file(home_copy, "x");
  const fs::path on_path = dir.path() / "path" / "ffmpeg";
  test_support::write_file(on_path, "x");
  const std::string home = (dir.path() / "home").string();
  // The first entry does not exist, so the search has to pass over it and go on to the second.
  const std::string path = "/nonexistent:" + (dir.path() / "path").string();
  // Blanks around the setting are trimmed before the path is looked up.
  EXPECT_EQ(find_ffmpeg(test_env({{"FFMPEG_PATH", "  " + file.string() + " "}})), file);
  EXPECT_EQ(find_ffmpeg(test_env({{"FFMPEG_BINARY", file.string()}, {"VELMIROS_HOME", home}})),
            file);
  // A FFMPEG_PATH that is no file hides FFMPEG_BINARY: the home copy is next.
  EXPECT_EQ(find_ffmpeg(test_env({{"FFMPEG_PATH", dir.path().string()},
                                  {"FFMPEG_BINARY", file.string()},
                                  {"VELMIROS_HOME", home}})),
            home_copy);
  EXPECT_EQ(find_ffmpeg(test_env({{"VELMIROS_HOME", "/nonexistent"}, {"PATH", path}})), on_path);
}

TEST(WhisperLocal, WebmIsTranscodedByFfmpegAndItsTemporaryFilesRemoved) {
  WhisperFixture whisper;
  const fs::path webm = spoken_webm(whisper.dir.path());
  MediaAttachment attachment{"audio/webm;codecs=opus", FilePathSource{webm}, fs::file_size(webm),
                             MediaKind::Audio};
  auto heard = transcribe_whisper_local(attachment, whisper.voice, ffmpeg_env());
  ASSERT_TRUE(heard) << heard.error().text();
  EXPECT_EQ(heard->description, "hello world");
  EXPECT_EQ(heard->provider, "whisper-local");
  EXPECT_EQ(heard->model, "ggml-base.bin");
  const fs::path input = whisper.last_input();
  EXPECT_TRUE(input.filename().string().starts_with("marlquin_wsp_")) << input;
  EXPECT_TRUE(input.string().ends_with("_whisper.wav")) << input;
  EXPECT_FALSE(fs::exists(input));
  // Clean-up covers the files the call made itself; the recording passed in by path belongs to the
  // caller and must survive.
  EXPECT_TRUE(fs::exists(webm));
}

TEST(WhisperLocal, FailuresAreErrorsWithTheirTexts) {
  WhisperFixture whisper;
  // The 48 base64 characters decode to 36 bytes, which is the size declared in the attachment
  // below.
  const std::string webm = "GkXfo59ChoEBQveBAULygQRC84EIQoKEd2VibUKHgQRChYEC";
  MediaAttachment inline_webm{"audio/webm", Base64Source{webm, "audio/webm"}, 36, MediaKind::Audio};
  // No ffmpeg anywhere: the hint, and the input copy is gone.
  auto no_ffmpeg = transcribe_whisper_local(
      inline_webm, whisper.voice, test_env({{"HOME", "/nonexistent"}, {"PATH", "/nonexistent"}}));
  ASSERT_FALSE(no_ffmpeg);
  // The length together with the opening words pins the hint without repeating it in full; a
  // change to its wording has to update the 203.
  EXPECT_EQ(no_ffmpeg.error().text().size(), 203u);
  EXPECT_TRUE(no_ffmpeg.error().text().starts_with("Local whisper-cli does not decode WebM/M4A"));
  // ffmpeg that cannot read the bytes: its own account of why reaches the daemon's stderr.
  testing::internal::CaptureStderr();
  auto bad = transcribe_whisper_local(inline_webm, whisper.voice, ffmpeg_env());
  // Ends the capture before any check can leave the test, so a failing assertion does not leave
  // stderr redirected for the tests after it.
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("marlquin_wsp_"), std::string::npos) << told;
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "ffmpeg transcoding failed (status exit code: 1). Install ffmpeg (e.g. `brew install "
            "ffmpeg`) or use cloud STT.");
  MediaAttachment url{"audio/wav", UrlSource{"http://x/a.wav"}, 1, MediaKind::Audio};
  EXPECT_EQ(transcribe_whisper_local(url, whisper.voice, ffmpeg_env()).error().text(),
            "URL audio not supported for whisper-local: http://x/a.wav");
  // The same URL attachment now fails on the missing program, which shows that the configuration
  // is checked before the audio source.
  EXPECT_EQ(transcribe_whisper_local(url, types::LocalVoiceConfig{}, ffmpeg_env()).error().text(),
            "whisper_cli path missing");
}

// Text on standard output counts only when the run ends well. The three scripts end by a signal,
// by a non-zero exit with blank output, and by the time limit, and the status in the message tells
// them apart. None writes to stderr, so each message ends right after "stderr: ".
TEST(WhisperLocal, ARunThatCrashesIsAFailureEvenWithPartialOutput) {
  WhisperFixture crashing("#!/bin/sh\necho 'half a sent'\nkill -SEGV $$\n");
  // WAV is a format whisper-cli takes as it is, so these 8 bytes reach the script without ffmpeg,
  // which could not have decoded them.
  MediaAttachment wav{"audio/wav", Base64Source{base::base64_encode("RIFF...."), "audio/wav"}, 8,
                      MediaKind::Audio};
  auto heard = transcribe_whisper_local(wav, crashing.voice, ffmpeg_env());
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().text(), "whisper-local returned no text (status signal: 11). stderr: ");
  WhisperFixture silent("#!/bin/sh\necho '   '\nexit 3\n");
  EXPECT_EQ(transcribe_whisper_local(wav, silent.voice, ffmpeg_env()).error().text(),
            "whisper-local returned no text (status exit code: 3). stderr: ");
  // The text is printed at once and the sleep of 30 seconds far outlasts the 300 ms limit, so the
  // limit ends the run while partial output is already there.
  WhisperFixture slow("#!/bin/sh\necho partial\nsleep 30\n");
  LocalSttLimits short_limits;
  short_limits.whisper = std::chrono::milliseconds(300);
  auto timed_out = transcribe_whisper_local(wav, slow.voice, ffmpeg_env(), short_limits);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(),
            MediaError::process("whisper-local returned no text (status timed out). stderr: "));
}

// Sets PATH in the guarded environment for the children of one test and puts it back after.
class UvOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::process_env().get("PATH");
    base::process_env().set("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    if (saved_) base::process_env().set("PATH", *saved_);
  }
  // Writing again replaces the earlier script, so one test can change what the next call runs.
  void uv(std::string_view script) { write_program(dir_.path() / "bin" / "uv", script); }
  TestDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(UvOnPath, ParakeetReadsOneJsonLineAndRemovesItsTemporaryFile) {
  // The script exits with 9 unless its first five arguments are the expected ones. The sixth is
  // the Python code and the seventh the audio path, which it saves beside itself. Its answer gives
  // the model as the number 7, yet the result below still names the parakeet model.
  uv("#!/bin/sh\n[ \"$1 $2 $3 $4 $5\" = 'run --with parakeet-mlx python3 -c' ] || exit 9\n"
     "echo \"$7\" > \"$(dirname \"$0\")/arg\"\n"
     "printf '{\"text\": \"  hi there  \", \"model\": 7}\\n'\n");
  // The two types differ on purpose: the attachment says audio/ogg and the source audio/mpeg. The
  // temporary file is expected to end in ".mp3", so the source's type decides the extension.
  MediaAttachment inline_mp3{"audio/ogg", Base64Source{base::base64_encode("ID3"), "audio/mpeg"}, 3,
                             MediaKind::Audio};
  auto heard = transcribe_parakeet_mlx(inline_mp3);
  ASSERT_TRUE(heard) << heard.error().text();
  EXPECT_EQ(heard->description, "hi there");
  EXPECT_EQ(heard->model, "parakeet-tdt-0.6b-v3");
  std::string arg = read_all(dir_.path() / "bin" / "arg");
  // Drops the newline that `echo` added, which would break the checks on the suffix and on the
  // file's existence.
  arg.pop_back();
  EXPECT_TRUE(fs::path(arg).filename().string().starts_with("marlquin_parakeet_")) << arg;
  EXPECT_TRUE(arg.ends_with(".mp3")) << arg;
  EXPECT_FALSE(fs::exists(arg));

  // A progress line before the JSON spoils the parse, since standard output must hold the answer
  // alone. A non-zero exit wins over a valid answer and reports the trimmed stderr. An array
  // parses but has no text field, and blank text counts as empty.
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"#!/bin/sh\necho progress\necho '{\"text\":\"x\"}'\n", "parakeet-mlx parse failed: "},
      {"#!/bin/sh\necho '{\"text\":\"x\"}'\necho '  oops ' >&2\nexit 1\n",
       "parakeet-mlx failed: oops"},
      {"#!/bin/sh\necho '[1]'\n", "missing text field"},
      {"#!/bin/sh\necho '{\"text\":\"   \"}'\n", "parakeet-mlx returned empty transcription"},
  };
  for (const auto& c : cases) {
    uv(c.script);
    auto result = transcribe_parakeet_mlx(inline_mp3);
    ASSERT_FALSE(result) << c.script;
    // Only the beginning is compared, because the parse error goes on with details of its own.
    EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
  }
}

// The handler reads the answer fields under `mutex`, so a test must hold it while changing them.
// `server` is declared last: it starts after the fields its handler uses exist and is destroyed
// before them.
struct CloudFixture {
  std::mutex mutex;
  std::string status_line = "200";
  std::string body = "  Twelve chars\n";
  std::string raw;  // when set, sent as it is in place of a whole answer
  FakeHttpServer server{[this](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    std::lock_guard lock(mutex);
    if (!raw.empty()) {
      c.send(raw);
      return;
    }
    c.respond(std::stoi(status_line), "", body);
  }};
  // The two base paths differ, so the target of a recorded request shows which provider was
  // called.
  CloudEndpoints endpoints() const { return {server.url("/groq/v1"), server.url("/v1")}; }
};

TEST(CloudTranscription, SendsTheFormAndReadsTheTextAnswer) {
  CloudFixture cloud;
  types::MediaConfig media;
  // A key that is set but empty still counts as present: Groq is chosen although only OpenAI has a
  // real value, and the request then carries "Bearer " with nothing after it.
  MediaEngine engine(media, types::LocalVoiceConfig{}, cloud.endpoints(),
                     test_env({{"GROQ_API_KEY", ""}, {"OPENAI_API_KEY", "sk"}}));
  MediaAttachment attachment{"audio/webm;codecs=opus",
                             Base64Source{base::base64_encode("OPUS"), "audio/webm"}, 4,
                             MediaKind::Audio};
  auto heard = engine.transcribe_audio(attachment);
  ASSERT_TRUE(heard) << heard.error().text();
  EXPECT_EQ(heard->description, "Twelve chars");
  EXPECT_EQ(heard->provider, "groq");
  EXPECT_EQ(heard->model, "whisper-large-v3-turbo");
  const auto request = cloud.server.requests().at(0);
  EXPECT_EQ(request.target, "/groq/v1/audio/transcriptions");
  EXPECT_EQ(request.header("authorization"), "Bearer ");
  // The codecs parameter of the attachment's type is gone from both the file name and the part's
  // content type.
  EXPECT_NE(request.body.find("name=\"file\"; filename=\"audio.webm\"\r\nContent-Type: "
                              "audio/webm\r\n\r\nOPUS\r\n"),
            std::string::npos);
  EXPECT_NE(request.body.find("name=\"model\"\r\n\r\nwhisper-large-v3-turbo\r\n"),
            std::string::npos);
  EXPECT_NE(request.body.find("name=\"response_format\"\r\n\r\ntext\r\n"), std::string::npos);
}

// Each call fails one step later than the one before: kind, source, key, HTTP status, empty text,
// broken body. The URL case runs without a key and still reports the URL, so the source is checked
// before the key.
TEST(CloudTranscription, ErrorsInTheOrderOfTheSteps) {
  CloudFixture cloud;
  types::MediaConfig media;
  media.audio_provider = "openai";
  MediaEngine engine(media, {}, cloud.endpoints(), test_env({}));
  MediaAttachment image{"image/png", UrlSource{"u"}, 1, MediaKind::Image};
  EXPECT_EQ(engine.transcribe_audio(image).error(),
            MediaError::invalid_input("Expected audio attachment"));
  MediaAttachment url{"audio/wav", UrlSource{"http://h/a"}, 1, MediaKind::Audio};
  EXPECT_EQ(engine.transcribe_audio(url).error().text(),
            "URL-based audio source not supported for transcription: http://h/a");
  MediaAttachment wav{"audio/x-wav", Base64Source{base::base64_encode("RIFF"), "audio/wav"}, 4,
                      MediaKind::Audio};
  EXPECT_EQ(engine.transcribe_audio(wav).error(),
            MediaError::not_configured("OPENAI_API_KEY not set"));
  MediaEngine keyed(media, {}, cloud.endpoints(), test_env({{"OPENAI_API_KEY", "sk"}}));
  {
    // The lock must be released before the call below. The handler takes the same mutex, so
    // holding it across `transcribe_audio` would leave both sides waiting.
    std::lock_guard lock(cloud.mutex);
    cloud.status_line = "401";
    // The trailing space shows that an error body is passed on untrimmed, unlike a transcription.
    cloud.body = "{\"error\":\"bad key\"} ";
  }
  EXPECT_EQ(keyed.transcribe_audio(wav).error().text(),
            "Transcription API error (401 Unauthorized): {\"error\":\"bad key\"} ");
  {
    std::lock_guard lock(cloud.mutex);
    cloud.status_line = "200";
    cloud.body = " \n \n";
  }
  EXPECT_EQ(keyed.transcribe_audio(wav).error().text(), "Transcription returned empty text");
  {
    std::lock_guard lock(cloud.mutex);
    // The header promises 50 bytes and 4 follow, so the failure comes while reading the body,
    // after a status of 200 has been accepted.
    cloud.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nTwel";
  }
  const auto cut = keyed.transcribe_audio(wav);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("Failed to read transcription response: "))
      << cut.error().text();
}

// Measures the highest number of requests the server handles at the same moment and compares it
// with the engine's permits.
TEST(CloudTranscription, PermitsBoundCallsOverAllProviders) {
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  FakeHttpServer slow([&](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    int now = ++running;
    int seen = most.load();
    // Raises `most` to `now` unless another thread has already stored more. A failed exchange
    // reloads `seen`: with `now` at 3 and `most` just raised to 4, the loop ends and keeps the 4.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Keeps each request open long enough for the others to arrive and overlap with it.
    c.pause(std::chrono::milliseconds(200));
    // The count drops before the answer goes out. Otherwise the client could free its permit and
    // start the next call while this one was still counted, and the peak would pass the limit.
    --running;
    c.respond(200, "", "ok");
  });
  for (std::uint64_t configured : {0u, 2u, 20u}) {
    running = 0;
    most = 0;
    types::MediaConfig media;
    media.max_concurrency = configured;
    MediaEngine engine(media, {}, CloudEndpoints{slow.url("/v1"), slow.url("/v1")},
                       test_env({{"GROQ_API_KEY", "k"}}));
    // The setting is held between 1 and 8: 0 becomes 1, 2 stays 2 and 20 becomes 8.
    const std::size_t expected = configured == 0 ? 1 : configured > 8 ? 8 : configured;
    EXPECT_EQ(engine.permits(), expected);
    MediaAttachment wav{"audio/wav", Base64Source{base::base64_encode("RIFF"), "audio/wav"}, 4,
                        MediaKind::Audio};
    std::vector<std::jthread> calls;
    // Two calls more than there are permits, so a missing limit would show as a higher peak: with
    // 2 permits, 4 calls compete.
    for (std::size_t i = 0; i < expected + 2; ++i) {
      calls.emplace_back([&] { EXPECT_TRUE(engine.transcribe_audio(wav)); });
    }
    // Destroying the threads joins them, so all calls are over before the peak is read.
    calls.clear();
    // Equality checks both sides: the limit holds, and calls within it do run in parallel.
    EXPECT_EQ(static_cast<std::size_t>(most.load()), expected) << configured;
  }
}

}  // namespace
}  // namespace velmiros::runtime::media

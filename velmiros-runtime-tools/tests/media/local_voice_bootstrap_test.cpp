// The voice files fetched at boot from a loopback stand-in of the file service: what is fetched
// into an empty voice folder (through a redirect, against pinned digests), what counts as there
// already, and the failures (a wrong digest, a missing pin, an error status, a body over the
// limit) with what each leaves on disk.
#include "velmiros/runtime/media/local_voice_bootstrap.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "velmiros/base/crypto/sha256.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/config/local_voice.hpp"

namespace velmiros::runtime {
namespace {

namespace fs = std::filesystem;
using test_support::FakeHttpServer;

// Runs the voice bootstrap against a loopback HTTP server that serves short bodies under the file
// service's paths. The fixture maps request targets to bodies, pins their digests and records each
// target asked for, so a test can check the disk, the filled section and the traffic. Tests steer
// the run by changing pins or by placing files of a chosen size beforehand. A separate test drives
// the download function alone against a server that pauses.
constexpr std::string_view kWhisper = "/ggerganov/whisper.cpp/resolve/main/ggml-base.bin";
constexpr std::string_view kPiper =
    "/rhasspy/piper-voices/resolve/main/en/en_US/lessac/medium/en_US-lessac-medium.onnx";
constexpr std::string_view kKokoro =
    "/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main/onnx/model.onnx";
constexpr std::string_view kKokoroVoice =
    "/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main/voices/af_heart.bin";

std::string sha256(std::string_view bytes) {
  base::Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

// Binary mode keeps the bytes unchanged for the comparison. A missing file reads as an empty
// string, so it shows up as a failed comparison and not as an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A file of `size` bytes without writing them.
void sparse(const fs::path& path, std::uintmax_t size) {
  // The folder is made here because the failure test calls this before any bootstrap has run.
  // Opening the stream empties an existing file, and the resize then fills it with zero bytes.
  fs::create_directories(path.parent_path());
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

class LocalVoiceBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Whisper body is stored under the .cdn name, because the handler answers the plain name
    // with a redirect to it.
    files_ = {{std::string(kWhisper) + ".cdn", "whisper model"},
              {std::string(kPiper), "piper voice"},
              {std::string(kPiper) + ".json", R"({"audio":{"sample_rate":22050}})"},
              {std::string(kKokoro), "kokoro model"},
              {std::string(kKokoroVoice), "heart"}};
    source_.file_service = "http://127.0.0.1:" + std::to_string(server_.port()) + "/";
    // Pins are keyed by the path inside the voice folder, not by the URL. Most repeat the body
    // texts above, so a body changed in one place only would fail its verification.
    source_.pinned_sha256 = {
        {"models/ggml-base.bin", sha256("whisper model")},
        {"voices/en_US-lessac-medium.onnx", sha256("piper voice")},
        {"voices/en_US-lessac-medium.onnx.json", sha256(files_[std::string(kPiper) + ".json"])},
        {"kokoro/kokoro-v1.0.onnx", sha256("kokoro model")},
        {"kokoro/voices/af_heart.bin", sha256("heart")}};
    voice_ = dir_.path() / "voice";
  }

  // Returns a copy made under the lock, as the handler may add to the record.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  test_support::TestDir dir_;
  // Members are destroyed in reverse order, so server_ goes before the mutex, the record and the
  // map that its handler uses.
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::map<std::string, std::string> files_;
  // The model answers through a redirect, as the file service sends large files elsewhere.
  FakeHttpServer server_{
      [this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& connection) {
        {
          // Recorded before the answer is chosen, so redirects and 404s count too: one Whisper
          // download adds two targets, the plain name and the .cdn one.
          std::lock_guard lock(mutex_);
          asked_.push_back(request.target);
        }
        if (request.target == kWhisper) {
          connection.respond(302, "Location: " + std::string(kWhisper) + ".cdn\r\n", "");
          return;
        }
        std::string body;
        {
          std::lock_guard lock(mutex_);
          const auto found = files_.find(request.target);
          if (found == files_.end()) {
            connection.respond(404, "", "no such file");
            return;
          }
          // Copied so that the lock is free again while the body is sent.
          body = found->second;
        }
        connection.respond(200, "Content-Type: application/octet-stream\r\n", body);
      }};
  VoiceAssetSource source_;
  fs::path voice_;
};

TEST_F(LocalVoiceBootstrapTest, AnEmptyFolderGetsEveryPinnedFileAndTheSectionItsPaths) {
  types::LocalVoiceConfig section;
  section.kokoro.enabled = true;
  ASSERT_TRUE(local_voice_bootstrap(source_, voice_, section));
  EXPECT_EQ(section.whisper_model, voice_ / "models/ggml-base.bin");
  EXPECT_EQ(section.piper_voice, voice_ / "voices/en_US-lessac-medium.onnx");
  EXPECT_EQ(section.custom_voices_dir, voice_ / "voices_user");
  EXPECT_EQ(section.kokoro.model_path, voice_ / "kokoro/kokoro-v1.0.onnx");
  EXPECT_EQ(section.kokoro.voices_dir, voice_ / "kokoro/voices");
  EXPECT_EQ(read(voice_ / "models/ggml-base.bin"), "whisper model");
  EXPECT_EQ(read(voice_ / "voices/en_US-lessac-medium.onnx.json"),
            R"({"audio":{"sample_rate":22050}})");
  EXPECT_EQ(read(voice_ / "kokoro/voices/af_heart.bin"), "heart");
  EXPECT_TRUE(fs::is_directory(voice_ / "voices_user"));
  // Downloads are written to a .partial file first; one still here would mean that a finished
  // download was not moved into place.
  for (const auto& entry : fs::recursive_directory_iterator(voice_)) {
    EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
  }

  // A second run finds everything in place and asks for nothing. The model of the first run
  // is shorter than a model must be, so it is made long enough first (without its bytes).
  sparse(voice_ / "models/ggml-base.bin", 50'000'000);
  sparse(voice_ / "kokoro/kokoro-v1.0.onnx", 50'000'000);
  // The Piper voice, its JSON and the Kokoro voice keep their few bytes and still count as there,
  // so the floor of 50,000,000 bytes does not apply to them. The two models now hold only zeros,
  // which shows that presence is judged by size and not by digest.
  const auto before = asked().size();
  types::LocalVoiceConfig again;
  again.kokoro.enabled = true;
  ASSERT_TRUE(local_voice_bootstrap(source_, voice_, again));
  EXPECT_EQ(asked().size(), before);
  EXPECT_EQ(again.whisper_model, section.whisper_model);

  // One byte short of a model is fetched again and replaced.
  sparse(voice_ / "models/ggml-base.bin", 49'999'999);
  types::LocalVoiceConfig third;
  ASSERT_TRUE(local_voice_bootstrap(source_, voice_, third));
  // The fetched body is 13 bytes, far under the floor, and is accepted: the floor decides whether
  // to fetch, the pin decides whether the result is kept.
  EXPECT_EQ(read(voice_ / "models/ggml-base.bin"), "whisper model");
}

TEST_F(LocalVoiceBootstrapTest, FailuresNameTheirStepAndLeaveWhatWasThere) {
  // A file that is not what was pinned ends the run; the old file stays, no partial is left.
  sparse(voice_ / "models/ggml-base.bin", 10);
  // Has the length of a real digest but differs from that of the served body, so the run gets as
  // far as the comparison.
  source_.pinned_sha256["models/ggml-base.bin"] = std::string(64, 'a');
  types::LocalVoiceConfig section;
  auto refused = local_voice_bootstrap(source_, voice_, section);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "verify ggml-base.bin: its SHA-256 " + sha256("whisper model") +
                                        " does not match the pinned " + std::string(64, 'a'));
  // Ten bytes are under the floor, so the download is tried. The new bytes go to the .partial file
  // and are dropped on the mismatch, which leaves the old file as it was.
  EXPECT_EQ(fs::file_size(voice_ / "models/ggml-base.bin"), 10u);
  EXPECT_FALSE(fs::exists(voice_ / "models/ggml-base.partial"));
  // The section gets no path for a file that failed, although a file of that name is on disk.
  EXPECT_FALSE(section.whisper_model);

  // Without a pin nothing is fetched and the run goes on to the other files.
  source_.pinned_sha256.erase("models/ggml-base.bin");
  types::LocalVoiceConfig unpinned;
  ASSERT_TRUE(local_voice_bootstrap(source_, voice_, unpinned));
  EXPECT_FALSE(unpinned.whisper_model);
  EXPECT_EQ(unpinned.piper_voice, voice_ / "voices/en_US-lessac-medium.onnx");

  // An error status, and a body longer than its limit.
  const std::string missing = source_.file_service + "missing.bin";
  // The digest of the empty text only fills the parameter: the 404 ends the download before any
  // digest is compared.
  auto status = download_to_file(source_, missing, voice_ / "x/missing.bin", sha256(""), 100);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), media::MediaError::peer("GET " + missing + " -> HTTP 404 Not Found"));
  // The service address ends in a slash and the target begins with one, so one is cut off.
  const std::string voice_url = source_.file_service + std::string(kPiper).substr(1);
  // The body "piper voice" has 11 bytes against a limit of 4. The error names the reading step and
  // not the verification, and nothing is left at the destination.
  auto large = download_to_file(source_, voice_url, voice_ / "x/large.onnx", sha256(""), 4);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().text().starts_with("read body " + voice_url + ": "))
      << large.error().text();
  EXPECT_FALSE(fs::exists(voice_ / "x/large.onnx"));
}

TEST(VoiceDownloadTest, AServerThatStopsSendingFailsTheDownloadAndASlowOneDoesNot) {
  // The server pauses for `pause` before its answer, or after the first half of the body.
  const struct {
    std::string name;
    bool pause_in_body;
    std::chrono::milliseconds pause;
    std::string error_start;  // empty: the download succeeds
  } cases[] = {
      {"no answer", false, std::chrono::milliseconds(3000), "GET "},
      {"body stops", true, std::chrono::milliseconds(3000), "read body "},
      {"slow but steady", true, std::chrono::milliseconds(150), ""},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const FakeHttpServer::Request&, FakeHttpServer::Connection& link) {
      if (!c.pause_in_body) link.pause(c.pause);
      // The length covers both halves: "mode" and "l ok" are 4 bytes each and make "model ok". A
      // pause before this line holds back the headers and fails the GET step; a pause after it
      // fails the body step.
      link.send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nmode");
      if (c.pause_in_body) link.pause(c.pause);
      link.send("l ok");
    });
    test_support::TestDir dir;
    const fs::path destination = dir.path() / "models/ggml-base.bin";
    fs::create_directories(destination.parent_path());
    // An older file at the destination shows whether a failed download leaves it alone.
    std::ofstream(destination) << "old";
    VoiceAssetSource source;
    // The limit is on the time without data: the pauses of 3000 ms exceed it, the one of 150 ms
    // does not.
    source.stall_limit = std::chrono::milliseconds(400);
    const std::string url = server.url("/ggml-base.bin");
    const auto started = std::chrono::steady_clock::now();
    auto done = download_to_file(source, url, destination, sha256("model ok"), 100);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.error_start.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().text();
      EXPECT_EQ(read(destination), "model ok") << c.name;
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().text(), c.error_start + url + ": timed out: no data for 400 ms")
        << c.name;
    // The server stays quiet for 3000 ms, so ending before 2500 ms shows that the client gave up
    // by itself.
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.name;
    EXPECT_EQ(read(destination), "old") << c.name;
  }
}

TEST_F(LocalVoiceBootstrapTest, AFileWithoutAPinIsNotAnnouncedAsDownloading) {
  // With no pins at all the run still succeeds, but it sends no request and must not log that a
  // download begins.
  source_.pinned_sha256.clear();
  types::LocalVoiceConfig section;
  section.kokoro.enabled = true;
  // Has to exist before the run, so that the run's messages are captured.
  base::LogCapture logs;
  ASSERT_TRUE(local_voice_bootstrap(source_, voice_, section));
  EXPECT_TRUE(asked().empty());
  for (std::string_view announced :
       {"local_voice: downloading Whisper ggml-base model", "local_voice: downloading Piper voice",
        "local_voice: downloading Kokoro-82M ONNX model",
        "local_voice: downloading Kokoro voice"}) {
    EXPECT_FALSE(logs.contains(base::LogLevel::info, announced)) << announced;
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "not downloaded, no pinned SHA-256"));
}

TEST_F(LocalVoiceBootstrapTest, TheBootCallTakesTheInstalledProgramsAndDoesNothingWhenSwitchedOff) {
  types::LocalVoiceConfig off;
  off.auto_download = false;
  // Takes the folder above the voice folder, unlike local_voice_bootstrap, which is given voice_
  // itself. Switched off, it creates nothing and leaves the section as it was.
  start_local_voice_bootstrap(dir_.path(), off, source_);
  EXPECT_FALSE(fs::exists(voice_));
  EXPECT_EQ(off, types::LocalVoiceConfig{.auto_download = false});

  const fs::path bin = dir_.path() / "bin";
  // Stands in for the search for installed programs. The bin folder is not created, so the paths
  // in the section come straight from this answer.
  source_.locate_program = [&](std::string_view name) -> std::optional<fs::path> {
    if (name == "whisper-cli" || name == "piper") return bin / name;
    return std::nullopt;
  };
  types::LocalVoiceConfig on;
  start_local_voice_bootstrap(dir_.path(), on, source_);
  EXPECT_EQ(on.whisper_cli, bin / "whisper-cli");
  EXPECT_EQ(on.piper_binary, bin / "piper");
  EXPECT_EQ(on.whisper_model, voice_ / "models/ggml-base.bin");
}

}  // namespace
}  // namespace velmiros::runtime

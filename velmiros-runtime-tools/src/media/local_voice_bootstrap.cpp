// The local voice files of `<home>/voice`, fetched at kernel boot: each one only when it is
// missing, through a partial file, against its pinned digest and size limit.
#include "velmiros/runtime/media/local_voice_bootstrap.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velmiros/base/crypto/sha256.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/python_runtime/python_runtime.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/types/config/local_voice.hpp"

namespace velmiros::runtime {
namespace {

namespace fs = std::filesystem;

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::local_voice_bootstrap");
  return instance;
}

// Sent with the requests that download_to_file makes.
constexpr std::string_view kUserAgent = "marlquin/0.3.48";
constexpr std::string_view kBaseUrlVariable = "VELMIROS_VOICE_ASSET_BASE_URL";
// Each model is at least this large: a shorter file is an interrupted copy.
constexpr std::uintmax_t kMinModelBytes = 50'000'000;

// What each file may weigh at most: a little over what the published files weigh.
constexpr std::uint64_t kWhisperModelLimit = 256ull << 20;
// The shift by 20 turns MiB into bytes: 192 << 20 is 201,326,592. fetch hands the limit on, and it
// becomes the largest body the request accepts.
constexpr std::uint64_t kPiperVoiceLimit = 192ull << 20;
constexpr std::uint64_t kVoiceConfigLimit = 1ull << 20;
constexpr std::uint64_t kKokoroModelLimit = 512ull << 20;
constexpr std::uint64_t kKokoroVoiceLimit = 16ull << 20;

std::string error_text(const std::error_code& error) {
  return error.message();
}

// A regular file, links followed.
bool present(const fs::path& path) {
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The path the download writes before the rename: the last extension replaced by "partial".
fs::path partial_path(const fs::path& destination) {
  // The partial file stays in the destination's folder, so the later rename does not cross file
  // systems. "ggml-base.bin" becomes "ggml-base.partial", while "x.onnx" and "x.onnx.json" become
  // "x.partial" and "x.onnx.partial" and do not collide.
  fs::path partial = destination;
  partial.replace_extension("partial");
  return partial;
}

// Ends a transfer that waited `limit` for its answer or for the next piece of its body, and
// passes the caller's stop on; a transfer that keeps receiving runs as long as it takes.
class StallWatch {
 public:
  // If the outer token is already stopped, the callback runs inside this constructor, so transfer_
  // has to exist before forward_. The watcher thread starts last, when the fields it reads are
  // built; the declaration order below has to keep this.
  StallWatch(std::chrono::milliseconds limit, std::stop_token outer)
      : limit_(limit),
        forward_(std::move(outer), [this] { transfer_.request_stop(); }),
        watcher_([this](std::stop_token done) { watch(done); }) {}
  ~StallWatch() {
    // The stop request also wakes the wait in watch, so the join does not last until the next
    // deadline.
    watcher_.request_stop();
    watcher_.join();
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Given to the HTTP request; it fires on a stall as well as on the caller's stop, and stalled()
  // tells the two apart.
  std::stop_token token() const { return transfer_.get_token(); }
  // Called from the request's callbacks. It only moves the time stamp and does not wake the
  // watcher, which finds the new value when its old deadline passes.
  void progress() {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
  }
  bool stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // With a limit of 30 s and data at second 20, the thread wakes at 30, finds the deadline moved
  // to 50 and sleeps again. Without further data it ends the transfer at 50.
  void watch(std::stop_token done) {
    std::unique_lock lock(mutex_);
    while (!done.stop_requested()) {
      const auto due = last_ + limit_;
      if (Clock::now() >= due) {
        // Set before the stop is requested, so a transfer that ends because of it already finds
        // the reason in stalled().
        stalled_ = true;
        transfer_.request_stop();
        return;
      }
      // The predicate is always false, so a spurious wake-up does not end the wait; only the
      // deadline or the stop does. The mutex is released meanwhile, which lets progress() in.
      woken_.wait_until(lock, done, due, [] { return false; });
    }
  }

  std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable_any woken_;
  // Starts at construction, so the wait for the connection and the first answer counts against the
  // limit too.
  Clock::time_point last_ = Clock::now();
  bool stalled_ = false;
  std::stop_source transfer_;
  std::stop_callback<std::function<void()>> forward_;
  // Declared last on purpose: the thread uses the members above as soon as it starts.
  std::jthread watcher_;
};

// A model that counts as present: a regular file of at least kMinModelBytes. Its size that
// cannot be read is the caller's error (or absence).
media::MediaResult<bool> model_present(const fs::path& path) {
  // Absence is a plain false and no error. A file of 49,999,999 bytes also gives false and is
  // fetched again, while 50,000,000 bytes count as present.
  if (!present(path)) return false;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected(media::MediaError::io("metadata: " + error_text(error)));
  return size >= kMinModelBytes;
}

// The file of the voice folder at `relative` from the file service, when it has a pinned
// digest; a missing pin skips it (logged), which the caller tells apart as `false`.
// `announce` is logged when the download starts.
media::MediaResult<bool> fetch(const VoiceAssetSource& source, const fs::path& voice_dir,
                               const std::string& relative, std::string_view remote,
                               std::uint64_t limit, const std::function<void()>& announce = {}) {
  // The pin is looked up by the path relative to the voice folder, such as "models/ggml-base.bin",
  // so the keys in the configuration have to be spelled that way. An empty pin counts as none.
  const auto pinned = source.pinned_sha256.find(relative);
  if (pinned == source.pinned_sha256.end() || pinned->second.empty()) {
    logger().info("local_voice: not downloaded, no pinned SHA-256 in local_voice.asset_sha256",
                  {{"asset", relative}});
    return false;
  }
  if (announce) announce();
  // The remote paths start with a slash, so trailing slashes of the service address are dropped
  // first to avoid a double one.
  std::string base = source.file_service;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto done = download_to_file(source, base + std::string(remote), voice_dir / relative,
                               pinned->second, limit);
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

// The Kokoro step: its failure is logged and ends only this step.
media::MediaResult<void> fetch_kokoro(const VoiceAssetSource& source, const fs::path& voice_dir,
                                      types::LocalVoiceConfig& local_voice) {
  std::error_code error;
  fs::create_directories(voice_dir / "kokoro" / "voices", error);
  if (error) return std::unexpected(media::MediaError::io("mkdir kokoro: " + error_text(error)));
  // A model path set in the configuration is kept as it is and brings no download.
  if (!local_voice.kokoro.model_path) {
    const fs::path model = voice_dir / "kokoro" / "kokoro-v1.0.onnx";
    const auto there = model_present(model);
    // An unreadable size counts as absent here and leads to a new download, while the Whisper step
    // returns it as an error.
    bool have = there && *there;
    if (!have) {
      auto fetched = fetch(
          source, voice_dir, "kokoro/kokoro-v1.0.onnx",
          "/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main/onnx/model.onnx", kKokoroModelLimit,
          [] { logger().info("local_voice: downloading Kokoro-82M ONNX model (~310 MiB)…"); });
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      have = *fetched;
    }
    // Set only when the file is there: after a skip for a missing pin the path stays unset.
    if (have) local_voice.kokoro.model_path = model;
  }
  // Set before the voice file is fetched, so the folder stays configured even if that download
  // fails.
  if (!local_voice.kokoro.voices_dir) local_voice.kokoro.voices_dir = voice_dir / "kokoro/voices";
  const std::string voice = local_voice.kokoro.voice;
  // The name becomes a file name and a path on the service: one plain name only.
  if (voice.empty() || voice == "." || voice == ".." ||
      voice.find_first_of("/\\?#%") != std::string::npos) {
    return std::unexpected(
        media::MediaError::invalid_input("kokoro voice name is not a plain file name: " + voice));
  }
  const std::string relative = "kokoro/voices/" + voice + ".bin";
  // Any regular file counts, since the minimum size is meant for models. A skip for a missing pin
  // is no failure here; only a download error is.
  if (!present(voice_dir / relative)) {
    auto fetched = fetch(
        source, voice_dir, relative,
        "/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main/voices/" + voice + ".bin",
        kKokoroVoiceLimit, [&] {
          logger().info("local_voice: downloading Kokoro voice embedding…", {{"voice", voice}});
        });
    if (!fetched) return std::unexpected(std::move(fetched.error()));
  }
  return {};
}

void run_local_voice_bootstrap(const fs::path& home_dir, types::LocalVoiceConfig& local_voice,
                               const VoiceAssetSource& source) {
  const fs::path voice_dir = home_dir / "voice";
  std::error_code error;
  fs::create_directories(voice_dir, error);
  if (error) {
    logger().warn("local_voice: failed to create voice directory", {{"error", error_text(error)}});
    return;
  }
  // The steps write into local_voice as they succeed, so what was found before a failure is kept.
  if (auto done = local_voice_bootstrap(source, voice_dir, local_voice); !done) {
    logger().warn("local_voice auto-download incomplete", {{"error", done.error().text()}});
  }
}

}  // namespace

// The body is streamed into the partial file and hashed on the way, and the file gets its final
// name only after the digest matched. A file under the destination name is therefore not touched
// by a failed download. A partial file may stay after a broken transfer; the next attempt
// truncates it.
media::MediaResult<void> download_to_file(const VoiceAssetSource& source, const std::string& url,
                                          const fs::path& destination, std::string_view sha256,
                                          std::uint64_t max_bytes) {
  std::error_code error;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(media::MediaError::io("mkdir: " + error_text(error)));
  }
  const fs::path partial = partial_path(destination);
  std::ofstream out;
  std::optional<std::string> write_error;
  bool temp_not_created = false;
  base::Sha256 hash;
  // Opened on the first body piece, so an answer without success creates no file. Repeated calls
  // do nothing, and a failed attempt is not tried again.
  const auto open = [&] {
    if (out.is_open() || write_error) return;
    out.open(partial, std::ios::binary | std::ios::trunc);
    if (!out) {
      write_error = "create temp: " + std::string(std::strerror(errno));
      temp_not_created = true;
    }
  };
  // Created before the request, which takes its token, and kept alive until after the transfer so
  // that stalled() can be asked for the cause.
  StallWatch watch(source.stall_limit, source.stop);
  bool answered = false;
  base::HttpRequest request;
  request.url = url;
  request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  // A large model on a slow line takes as long as it takes; the watch ends a transfer that
  // stops sending.
  request.timeout = std::chrono::milliseconds(0);
  request.connect_timeout = std::chrono::seconds(30);
  request.max_redirects = 5;
  request.max_body_bytes = max_bytes;
  request.stop = watch.token();
  // Records whether the last answer was a success, which decides below between a "GET" and a "read
  // body" error. The head also counts as progress.
  request.on_head = [&](int status, const std::vector<base::HttpHeader>&) {
    answered = status >= 200 && status < 300;
    watch.progress();
  };
  request.on_body_for_success_only = true;
  request.on_body = [&](std::string_view chunk) {
    watch.progress();
    open();
    // Returning false ends the transfer; the reason is kept in write_error, because the request's
    // own error would not name it.
    if (write_error) return false;
    // Hashed in the order of arrival, before the write, so the digest covers the bytes as
    // received.
    hash.update(chunk);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      write_error = "read body " + url + ": write failed: " + std::string(std::strerror(errno));
      return false;
    }
    return true;
  };
  auto response = base::http_request(std::move(request));
  // Looked at before the response, so that a file that could not be created is reported as such
  // and not as a failed transfer.
  if (temp_not_created) {
    return std::unexpected(media::MediaError::io(std::move(*write_error)));
  }
  if (!response) {
    const std::string cause =
        watch.stalled() ? fmt::format("timed out: no data for {} ms", source.stall_limit.count())
                        : response.error().message;
    // Once the answer had begun, a failure belongs to the body. A body over the limit is counted
    // there too, even if no piece of it was delivered. Local write errors become io errors and the
    // rest peer errors.
    if (answered || out.is_open() || write_error ||
        response.error().kind == base::HttpErrorKind::body_too_large) {
      return std::unexpected(write_error
                                 ? media::MediaError::io(*write_error)
                                 : media::MediaError::peer("read body " + url + ": " + cause));
    }
    return std::unexpected(media::MediaError::peer("GET " + url + ": " + cause));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(media::MediaError::peer("GET " + url + " -> HTTP " +
                                                   base::http_status_text(response->status)));
  }
  open();  // an empty body still makes the file
  if (write_error) return std::unexpected(media::MediaError::io(std::move(*write_error)));
  // Closed before the digest check and the rename, so buffered bytes reach the file and a failed
  // flush is noticed while the old destination is still in place.
  out.close();
  if (!out)
    return std::unexpected(media::MediaError::io("read body " + url + ": closing the file failed"));
  const std::string got = hash.finish_hex();
  // The pin is lowered first, so one written as "AB12" is compared as "ab12".
  if (got != text::to_ascii_lower(sha256)) {
    // A complete file with the wrong content is of no use to a later run and is removed at once.
    fs::remove(partial, error);
    return std::unexpected(media::MediaError::peer(
        fmt::format("verify {}: its SHA-256 {} does not match the pinned {}",
                    destination.filename().string(), got, sha256)));
  }
  // On POSIX this replaces an existing destination in one step, so a reader sees the old file or
  // the new one and no mixture.
  fs::rename(partial, destination, error);
  if (error) return std::unexpected(media::MediaError::io("rename temp: " + error_text(error)));
  return {};
}

// Fills only the settings that are still unset, in a fixed order: Whisper model, programs, Piper
// voice, folder for custom voices, Kokoro. A returned error skips the steps after it, but the
// settings already filled stay.
media::MediaResult<void> local_voice_bootstrap(const VoiceAssetSource& source,
                                               const fs::path& voice_dir,
                                               types::LocalVoiceConfig& local_voice) {
  std::error_code error;
  fs::create_directories(voice_dir / "models", error);
  if (error)
    return std::unexpected(media::MediaError::io("create models dir: " + error_text(error)));

  if (!local_voice.whisper_model) {
    const fs::path model = voice_dir / "models" / "ggml-base.bin";
    auto there = model_present(model);
    if (!there) return std::unexpected(std::move(there.error()));
    bool have = *there;
    if (!have) {
      auto fetched = fetch(
          source, voice_dir, "models/ggml-base.bin",
          "/ggerganov/whisper.cpp/resolve/main/ggml-base.bin", kWhisperModelLimit,
          [] { logger().info("local_voice: downloading Whisper ggml-base model (~150 MiB)…"); });
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      have = *fetched;
    }
    // Without a pin there is no file, and the setting stays unset so that later checks report it
    // as missing.
    if (have) local_voice.whisper_model = model;
  }

  // The programs: builds for this system are not published as archives, so the ones installed
  // on PATH are taken (ffmpeg is looked up where it is used).
  const auto locate = [&](std::string_view name) {
    return source.locate_program ? source.locate_program(name) : locate_executable_on_path(name);
  };
  // A program that is not found is no error; its setting stays empty and the run goes on.
  if (!local_voice.whisper_cli) {
    if (auto found = locate("whisper-cli")) local_voice.whisper_cli = *found;
  }
  if (!local_voice.piper_binary) {
    if (auto found = locate("piper")) local_voice.piper_binary = *found;
  }

  if (!local_voice.piper_voice) {
    fs::create_directories(voice_dir / "voices", error);
    if (error) return std::unexpected(media::MediaError::io("voices dir: " + error_text(error)));
    constexpr std::string_view kRemote =
        "/rhasspy/piper-voices/resolve/main/en/en_US/lessac/medium/en_US-lessac-medium.onnx";
    // Only the presence of the file is tested here, not the minimum size used for the other
    // models.
    bool have = present(voice_dir / "voices" / "en_US-lessac-medium.onnx");
    if (!have) {
      auto fetched = fetch(
          source, voice_dir, "voices/en_US-lessac-medium.onnx", kRemote, kPiperVoiceLimit,
          [] { logger().info("local_voice: downloading Piper voice (en_US lessac medium)…"); });
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      have = *fetched;
    }
    if (!present(voice_dir / "voices" / "en_US-lessac-medium.onnx.json")) {
      // Its failure is not the run's: the voice speaks with its defaults without it.
      (void)fetch(source, voice_dir, "voices/en_US-lessac-medium.onnx.json",
                  std::string(kRemote) + ".json", kVoiceConfigLimit);
    }
    // Comes after the attempt at the .json file, whose outcome does not affect it.
    if (have) local_voice.piper_voice = voice_dir / "voices" / "en_US-lessac-medium.onnx";
  }

  if (local_voice.custom_voices_dir) {
    fs::create_directories(*local_voice.custom_voices_dir, error);  // a failure is not the run's
  } else {
    // Made here so the folder exists before it is entered in the configuration;
    // local_tts_voice_model_path looks in it for custom voices.
    fs::create_directories(voice_dir / "voices_user", error);
    if (error)
      return std::unexpected(media::MediaError::io("user voices dir: " + error_text(error)));
    local_voice.custom_voices_dir = voice_dir / "voices_user";
  }

  // Both switches are needed. The step comes last and its failure is only logged, so it cannot
  // undo the settings for Whisper and Piper.
  if (local_voice.kokoro.enabled && local_voice.kokoro.auto_download) {
    if (auto done = fetch_kokoro(source, voice_dir, local_voice); !done) {
      logger().warn("local_voice: kokoro asset download incomplete",
                    {{"error", done.error().text()}});
    }
  }
  return {};
}

// Runs the bootstrap on its own thread but waits for it, so the caller is held up until the
// downloads end. The work is done on a copy that is taken over only if the thread finished without
// an exception.
void start_local_voice_bootstrap(const fs::path& home_dir, types::LocalVoiceConfig& local_voice,
                                 VoiceAssetSource source) {
  if (!local_voice.enabled || !local_voice.auto_download) return;
  types::LocalVoiceConfig copy = local_voice;
  bool finished = false;
  try {
    // The lambda captures locals by reference, which holds only because the thread is joined
    // before they go out of scope.
    std::thread worker([&] {
      // Linux allows 15 characters in a thread name and refuses longer ones; this name has exactly
      // 15.
      pthread_setname_np(pthread_self(), "marlquin-local-");
      try {
        run_local_voice_bootstrap(home_dir, copy, source);
        // Also reached after an incomplete download, since that is logged and not thrown; the
        // settings that were filled are then taken over. The join makes the plain bool readable
        // from the calling thread.
        finished = true;
      } catch (const std::exception&) {
        logger().warn("local_voice: bootstrap thread panicked");
      }
    });
    worker.join();
  } catch (const std::system_error& failure) {
    logger().warn("local_voice: failed to spawn bootstrap thread", {{"error", failure.what()}});
    return;
  }
  if (finished) local_voice = std::move(copy);
}

void start_local_voice_bootstrap(const fs::path& home_dir, types::LocalVoiceConfig& local_voice) {
  VoiceAssetSource source;
  // A non-empty environment value replaces the default service address; an empty one is treated as
  // unset. The digests still come from the configuration, so files from another service have to
  // match the same pins.
  if (auto base = process_env()(kBaseUrlVariable); base && !base->empty()) {
    source.file_service = *base;
  }
  source.pinned_sha256 = local_voice.asset_sha256;
  start_local_voice_bootstrap(home_dir, local_voice, std::move(source));
}

}  // namespace velmiros::runtime

// The upload registry and its private folder: ids, content types, retention, storing and
// sweeping.
#include "velmiros/kernel/uploads/upload_registry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "velmiros/base/env/env_u64.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

// Keeps uploaded files in a private folder and their details in a registry, under ids made of a
// new UUID and an extension. store_upload has write_new_upload create the file and only then
// registers the entry with its expiry. Expired entries go through remove_upload, which takes away
// the file, the entry and the agents' references to it; a detached thread repeats that sweep while
// the registry lives. sweep_leftover_uploads covers the reverse case, files that no entry knows.
UploadError io_error(std::string message) {
  return UploadError::of(UploadErrorKind::Io, std::move(message));
}

namespace fs = std::filesystem;

bool is_uuid_text(std::string_view text) {
  return base::parse_uuid_any_form(text).has_value();
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::chrono::steady_clock::time_point plus_seconds(std::chrono::steady_clock::time_point now,
                                                   std::uint64_t seconds) {
  // Bounded so that a very large setting cannot overflow the clock.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  // The cap is 3,153,600,000 seconds. On a clock that counts nanoseconds in 64 bits this is about
  // 3.15e18, below the limit of about 9.22e18 with room left for now. The minimum is taken before
  // the cast, so the signed value cannot be negative.
  return now + std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

}  // namespace

fs::path uploads_folder(const fs::path& home) {
  return home / "uploads";
}

std::expected<void, UploadError> ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error("create " + folder.string() + ": " + ec.message()));
  // Must come before the permission change, which follows links and would alter the link's target.
  // create_directories does not object to a link that leads to a folder.
  if (fs::is_symlink(folder, ec)) {
    return std::unexpected(io_error(folder.string() + " is a symbolic link"));
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(io_error("chmod " + folder.string() + ": " + ec.message()));
  return {};
}

// Accepts a UUID alone or a UUID with one extension of 1 to 12 ASCII letters or digits. Separators
// and a leading dot are refused first, so an accepted id names an entry directly in the folder.
bool is_valid_upload_file_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return false;
  }
  if (id == ".." || id.starts_with('.')) return false;
  if (is_uuid_text(id)) return true;
  // Splits at the last dot: with a second extension, as in ".tar.gz", the part before it still
  // ends in ".tar" and is no UUID, so the id is refused.
  auto dot = id.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = id.substr(dot + 1);
  if (ext.empty() || ext.size() > 12) return false;
  for (char c : ext) {
    if (!is_ascii_alnum(c)) return false;
  }
  return is_uuid_text(id.substr(0, dot));
}

std::chrono::steady_clock::time_point upload_expiry_for_content_type(
    std::string_view content_type, std::chrono::steady_clock::time_point now) {
  if (content_type.starts_with("audio/")) {
    return plus_seconds(now, base::env_u64_or("VELMIROS_VOICE_UPLOAD_TTL_SEC", 3600));
  }
  return plus_seconds(now, base::env_u64_or("VELMIROS_UPLOAD_TTL_SEC", 14400));
}

// A known audio extension in the file name wins, even over the content type: "clip.MP3" sent as
// "audio/ogg" gives "mp3". Next comes the audio type, so "note.txt" as "audio/ogg; codecs=opus"
// gives "ogg". For other types the name's own extension is used if it is short and plain, and
// "bin" if not.
std::string stored_upload_extension(std::string_view content_type, std::string_view file_name) {
  const std::string ext =
      text::to_ascii_lower(fs::path(std::string(file_name)).extension().string());
  // The extension includes its dot, which is dropped here. The empty case is kept apart because
  // substr(1) on an empty view throws.
  const std::string_view bare = ext.empty() ? std::string_view() : std::string_view(ext).substr(1);
  static constexpr std::string_view kAudioExtensions[] = {"opus", "flac", "webm", "wav",
                                                          "mp3",  "ogg",  "m4a",  "aac"};
  for (auto known : kAudioExtensions) {
    if (bare == known) return std::string(bare);
  }
  const std::string essence = mime_essence(content_type);
  static constexpr std::pair<std::string_view, std::string_view> kAudioTypes[] = {
      {"audio/wav", "wav"},   {"audio/wave", "wav"},  {"audio/x-wav", "wav"},
      {"audio/mp3", "mp3"},   {"audio/mpeg", "mp3"},  {"audio/ogg", "ogg"},
      {"audio/opus", "opus"}, {"audio/mp4", "m4a"},   {"audio/x-m4a", "m4a"},
      {"audio/aac", "aac"},   {"audio/flac", "flac"}, {"audio/webm", "webm"}};
  if (essence.starts_with("audio/")) {
    for (const auto& [type, extension] : kAudioTypes) {
      if (essence == type) return std::string(extension);
    }
    return "bin";
  }
  if (bare.empty() || bare.size() > 12) return "bin";
  for (char c : bare) {
    if (!is_ascii_alnum(c)) return "bin";
  }
  return std::string(bare);
}

std::expected<std::string, UploadError> store_upload(UploadRegistry& registry,
                                                     std::string content_type,
                                                     std::string file_name,
                                                     std::string_view bytes) {
  // Checked before anything is written. A payload of exactly the limit is accepted.
  if (bytes.size() > kMaxUploadBytes) {
    return std::unexpected(UploadError::of(
        UploadErrorKind::TooLarge,
        "Payload too large (max " + std::to_string(kMaxUploadBytes / (1024 * 1024)) + " MB)"));
  }
  const std::string id =
      base::to_string(base::new_uuid_v4()) + "." + stored_upload_extension(content_type, file_name);
  // The file comes first: if writing fails, no entry is left that points to nothing.
  if (auto written = write_new_upload(registry, id, bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  UploadEntry entry;
  // The expiry reads the content type, so it has to be worked out before that string is moved into
  // the entry.
  entry.expires_at = upload_expiry_for_content_type(content_type);
  entry.file_name = std::move(file_name);
  entry.content_type = std::move(content_type);
  registry.entries.insert_or_assign(id, std::move(entry));
  return "/api/uploads/" + id;
}

// An id of the wrong form does nothing. A file that is already gone is no error, and the entry is
// dropped all the same.
void remove_upload(UploadRegistry& registry, const std::string& file_id) {
  if (!is_valid_upload_file_id(file_id)) return;
  std::error_code ec;
  fs::remove(registry.folder / file_id, ec);
  registry.entries.remove(file_id);
  std::vector<std::string> agents;
  // The agents are gathered first and removed afterwards, so the map does not change while it is
  // walked.
  registry.agent_voice_uploads.for_each([&](const std::string& agent, const std::string& id) {
    if (id == file_id) agents.push_back(agent);
  });
  for (const auto& agent : agents) registry.agent_voice_uploads.remove(agent);
}

// Keeps one current voice upload per agent and deletes the one it replaces. Giving the same id
// again deletes nothing.
void remember_agent_voice_upload(UploadRegistry& registry, const std::string& agent_id,
                                 const std::string& file_id) {
  std::optional<std::string> earlier;
  registry.agent_voice_uploads.update_or_insert(
      agent_id, [] { return std::string(); },
      [&](std::string& current) {
        if (!current.empty() && current != file_id) earlier = current;
        current = file_id;
      });
  // Done after the agent points to the new id. remove_upload drops every agent that still refers
  // to the old one, so an earlier call would take this agent's reference too.
  if (earlier) remove_upload(registry, *earlier);
}

std::expected<void, UploadError> write_new_upload(const UploadRegistry& registry,
                                                  const std::string& file_id,
                                                  std::string_view bytes) {
  if (auto ready = ensure_private_folder(registry.folder); !ready) {
    return std::unexpected(UploadError::of(UploadErrorKind::Folder, ready.error().text()));
  }
  const fs::path path = registry.folder / file_id;
  // O_EXCL makes an existing name an error instead of overwriting it, and O_NOFOLLOW refuses a
  // link. The mode gives access to the owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(io_error("create " + path.string() + ": " + std::strerror(errno)));
  }
  std::size_t done = 0;
  // One write may take only part of the data: if 4096 of 10000 bytes go through, the next round
  // starts at 4096. An interrupted call is repeated, and empty input leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built first, because close and unlink may change errno.
      std::string error = "write " + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(io_error(std::move(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so an error here also means the file
  // cannot be relied on and is removed.
  if (::close(fd) != 0) {
    std::string error = "close " + path.string() + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return std::unexpected(io_error(std::move(error)));
  }
  return {};
}

std::size_t sweep_leftover_uploads(const UploadRegistry& registry) {
  std::size_t removed = 0;
  std::error_code ec;
  // A linked folder is left alone, because the walk would delete files wherever the link leads.
  if (fs::is_symlink(registry.folder, ec)) return 0;
  for (const auto& item : fs::directory_iterator(registry.folder, ec)) {
    std::error_code item_ec;
    // Links are removed as well as plain files, and removing one does not touch its target.
    // Subfolders stay.
    if (!item.is_regular_file(item_ec) && !item.is_symlink(item_ec)) continue;
    if (registry.entries.contains(item.path().filename().string())) continue;
    if (fs::remove(item.path(), item_ec)) ++removed;
  }
  return removed;
}

std::size_t sweep_expired_uploads(UploadRegistry& registry,
                                  std::chrono::steady_clock::time_point now) {
  std::vector<std::string> expired;
  registry.entries.for_each([&](const std::string& id, const UploadEntry& entry) {
    // An entry without an expiry is kept until it is removed by id, and one that expires exactly
    // now waits for a later sweep.
    if (entry.expires_at && *entry.expires_at < now) expired.push_back(id);
  });
  // Runs after the walk, since remove_upload takes entries out of the same map.
  for (const auto& id : expired) remove_upload(registry, id);
  return expired.size();
}

std::chrono::seconds upload_sweep_interval() {
  // A value past what a clock can add (years beyond any run) counts as that much: read as a
  // signed count it would turn negative and the sweeper would never pause.
  constexpr std::uint64_t kLongest = std::numeric_limits<std::int32_t>::max();
  return std::chrono::seconds(static_cast<std::int64_t>(
      std::min(base::env_u64_or("VELMIROS_UPLOAD_SWEEP_INTERVAL_SEC", 60), kLongest)));
}

void spawn_upload_sweeper(std::weak_ptr<UploadRegistry> registry, std::chrono::seconds period) {
  std::thread([registry = std::move(registry), period] {
    pthread_setname_np(pthread_self(), "velmiros-uploads");
    // Ticks at a fixed rate from the start, the first at once; ticks missed while a sweep ran
    // long are skipped, not caught up.
    auto next = std::chrono::steady_clock::now();
    while (true) {
      {
        // The strong reference lives only in this block. Held through the wait, it would keep the
        // registry alive and the thread would never end.
        auto live = registry.lock();
        if (!live) return;
        sweep_expired_uploads(*live);
      }
      const auto now = std::chrono::steady_clock::now();
      next += period;
      // With a period of 60 seconds and a first sweep that ends at 130, next is 60 and lies 70
      // behind. 70 / 60 + 1 gives 2 periods, so the next tick is at 180.
      if (next <= now) next += ((now - next) / period + 1) * period;
      // Short steps, so the thread ends soon after the registry does.
      while (std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (registry.expired()) return;
      }
    }
  }).detach();
}

// Reduces "Audio/OGG; codecs=opus" to "audio/ogg". Without a semicolon the whole text is used.
std::string mime_essence(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  return text::to_ascii_lower(text::trim_white_space(essence));
}

// Works byte by byte, so a character of two UTF-8 bytes becomes two underscores.
std::string safe_upload_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    out.push_back(safe ? c : '_');
  }
  if (out.empty()) out = "file";
  return out;
}

// Works by code point, unlike safe_upload_file_name, so word characters outside ASCII are kept
// whole. Each refused character or invalid sequence becomes one underscore.
std::string sanitize_upload_file_name(std::string_view name) {
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    auto c = text::decode_utf8(name, at);
    const bool keep = c.valid && (c.code_point == '.' ||
                                  (text::is_word_character(c.code_point) && c.code_point != 0));
    if (keep) {
      out.append(name.substr(at, c.length));
    } else {
      out.push_back('_');
    }
    // Moves on by the decoded length for refused input too; without that the loop would not end.
    at += c.length;
  }
  // A lone dot would name the folder itself, so it gets the same replacement as an empty name.
  if (out.empty() || out == ".") return "file.bin";
  return out;
}

}  // namespace velmiros::kernel

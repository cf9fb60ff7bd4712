// The upload registry and its private folder: ids, content types, retention, storing and
// sweeping.
#include "velmiros/kernel/uploads/upload_registry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "velmiros/base/atomic_file.hpp"
#include "velmiros/base/env_u64.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

bool is_uuid_text(std::string_view text) {
  return base::parse_uuid_any_form(text).has_value();
}

std::chrono::system_clock::time_point plus_seconds(std::chrono::system_clock::time_point now,
                                                   std::uint64_t seconds) {
  // Bounded so that a very large setting cannot overflow the clock.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  return now + std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

}  // namespace

fs::path uploads_folder(const fs::path& home) {
  return home / "uploads";
}

std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create " + folder.string() + ": " + ec.message());
  if (fs::is_symlink(folder, ec)) {
    return std::unexpected(folder.string() + " is a symbolic link");
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected("chmod " + folder.string() + ": " + ec.message());
  return {};
}

bool is_valid_upload_file_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return false;
  }
  if (id.find("..") != std::string_view::npos || id.starts_with('.')) return false;
  if (is_uuid_text(id)) return true;
  auto dot = id.find('.');
  if (dot == std::string_view::npos || id.find('.', dot + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view ext = id.substr(dot + 1);
  if (ext.empty() || ext.size() > 12) return false;
  for (char c : ext) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return is_uuid_text(id.substr(0, dot));
}

std::optional<std::string> content_type_from_extension(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == filename.size()) return std::nullopt;
  std::string ext = text::to_ascii_lower(filename.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTable{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"xml", "application/xml"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/opus"},
      {"flac", "audio/flac"},
      {"webm", "audio/webm"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"yaml", "application/yaml"},
  }};
  for (const auto& [key, type] : kTable) {
    if (key == ext) return std::string(type);
  }
  return std::nullopt;
}

std::chrono::system_clock::time_point upload_ttl_for_content_type(
    std::string_view content_type, std::chrono::system_clock::time_point now) {
  if (content_type.starts_with("audio/")) {
    return plus_seconds(now, base::env_u64_or("VELMIROS_VOICE_UPLOAD_TTL_SEC", 3600));
  }
  return plus_seconds(now, base::env_u64_or("VELMIROS_UPLOAD_TTL_SEC", 14400));
}

std::expected<std::string, std::string> store_upload(UploadRegistry& registry,
                                                     std::string content_type, std::string filename,
                                                     std::string_view bytes) {
  if (auto ready = ensure_private_folder(registry.folder); !ready) {
    return std::unexpected(ready.error());
  }
  std::string id = base::to_string(base::new_uuid_v4());
  auto written = base::write_file_atomic(registry.folder / id, bytes,
                                         fs::perms::owner_read | fs::perms::owner_write);
  if (!written) return std::unexpected(written.error().text());
  UploadEntry entry;
  entry.expires_at = upload_ttl_for_content_type(content_type);
  entry.filename = std::move(filename);
  entry.content_type = std::move(content_type);
  registry.entries.insert_or_assign(id, std::move(entry));
  return "/api/uploads/" + id;
}

std::expected<void, std::pair<NewUploadFailure, std::string>> write_new_upload(
    const UploadRegistry& registry, const std::string& file_id, std::string_view bytes) {
  using Failure = std::pair<NewUploadFailure, std::string>;
  if (auto ready = ensure_private_folder(registry.folder); !ready) {
    return std::unexpected(Failure{NewUploadFailure::folder, ready.error()});
  }
  std::uint64_t kept = 0;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(registry.folder, ec)) {
    std::error_code size_ec;
    if (item.is_regular_file(size_ec)) kept += item.file_size(size_ec);
  }
  if (kept + bytes.size() > kMaxUploadStoreBytes) {
    return std::unexpected(Failure{NewUploadFailure::store_full,
                                   "Uploads kept now would exceed " +
                                       std::to_string(kMaxUploadStoreBytes / (1024 * 1024)) +
                                       " MB; retry once older uploads have expired."});
  }
  const fs::path path = registry.folder / file_id;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        Failure{NewUploadFailure::write, "create " + path.string() + ": " + std::strerror(errno)});
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = "write " + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(Failure{NewUploadFailure::write, std::move(error)});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::string error = "close " + path.string() + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return std::unexpected(Failure{NewUploadFailure::write, std::move(error)});
  }
  return {};
}

std::size_t sweep_leftover_uploads(const UploadRegistry& registry) {
  std::size_t removed = 0;
  std::error_code ec;
  if (fs::is_symlink(registry.folder, ec)) return 0;
  for (const auto& item : fs::directory_iterator(registry.folder, ec)) {
    std::error_code item_ec;
    if (!item.is_regular_file(item_ec) && !item.is_symlink(item_ec)) continue;
    if (registry.entries.contains(item.path().filename().string())) continue;
    if (fs::remove(item.path(), item_ec)) ++removed;
  }
  return removed;
}

std::optional<std::string> expired_upload_id(const std::string& id, const UploadEntry& entry,
                                             std::chrono::system_clock::time_point now) {
  if (entry.expires_at && *entry.expires_at < now) return id;
  return std::nullopt;
}

std::size_t sweep_expired_uploads(UploadRegistry& registry,
                                  std::chrono::system_clock::time_point now) {
  std::vector<std::string> expired;
  registry.entries.for_each([&](const std::string& id, const UploadEntry& entry) {
    if (auto gone = expired_upload_id(id, entry, now)) expired.push_back(std::move(*gone));
  });
  for (const auto& id : expired) {
    registry.entries.remove(id);
    // Registered ids are ours (new UUIDs) or checked ids, so the name stays in the folder.
    if (is_valid_upload_file_id(id)) {
      std::error_code ec;
      fs::remove(registry.folder / id, ec);
    }
  }
  return expired.size();
}

void spawn_upload_sweeper(std::weak_ptr<UploadRegistry> registry) {
  std::thread([registry = std::move(registry)] {
    pthread_setname_np(pthread_self(), "velmiros-uploads");
    while (true) {
      // Short steps, so the thread ends soon after the registry does.
      for (int second = 0; second < 60; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (registry.expired()) return;
      }
      auto live = registry.lock();
      if (!live) return;
      sweep_expired_uploads(*live);
    }
  }).detach();
}

std::string mime_essence(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  return text::to_ascii_lower(text::trim_white_space(essence));
}

std::string safe_upload_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    out.push_back(safe ? c : '_');
  }
  // A workspace copy's name follows "{file_id}_", so it can never be "." or ".." on its own.
  if (out.empty()) out = "file";
  return out;
}

}  // namespace velmiros::kernel

// Making and checking dashboard session tokens, finding the session cookie and keeping the
// session secret of the home directory.
#include "velmiros/api/auth/session_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::server");
  return instance;
}

std::string mac_text(std::string_view key, std::string_view username, std::string_view expiry) {
  std::string payload;
  payload.append(username).append(":").append(expiry);
  return to_lower_hex(hmac_sha256(key, payload));
}

// One optional sign, then digits only, inside the signed 64-bit range.
std::optional<std::int64_t> parse_expiry(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string create_session_token_at(std::string_view username, std::string_view key,
                                    std::uint64_t ttl_hours, std::int64_t now) {
  auto expiry = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) + ttl_hours * 3600);
  std::string expiry_text = std::to_string(expiry);
  std::string plain;
  plain.append(username).append(":").append(expiry_text).append(":");
  plain += mac_text(key, username, expiry_text);
  return base::base64_encode(plain);
}

std::string create_session_token(std::string_view username, std::string_view key,
                                 std::uint64_t ttl_hours) {
  return create_session_token_at(username, key, ttl_hours, base::now_unix_seconds());
}

std::optional<std::string> verify_session_token_at(std::string_view token, std::string_view key,
                                                   std::int64_t now) {
  auto decoded = base::base64_decode_canonical(token);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  std::string_view text = *decoded;
  auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view username = text.substr(0, first);
  std::string_view expiry_text = text.substr(first + 1, second - first - 1);
  std::string_view mac = text.substr(second + 1);
  auto expiry = parse_expiry(expiry_text);
  if (!expiry || now > *expiry) return std::nullopt;
  if (!constant_time_equals(mac, mac_text(key, username, expiry_text))) return std::nullopt;
  return std::string(username);
}

std::optional<std::string> verify_session_token(std::string_view token, std::string_view key) {
  return verify_session_token_at(token, key, base::now_unix_seconds());
}

std::optional<std::string> session_cookie_from_headers(const Headers& headers) {
  auto value = headers.first("cookie");
  if (!value || !is_visible_header_value(*value)) return std::nullopt;
  std::string prefix = std::string(kSessionCookieName) + "=";
  std::string_view rest = *value;
  while (true) {
    auto semicolon = rest.find(';');
    std::string_view piece = rest.substr(0, semicolon);
    auto begin = piece.find_first_not_of(" \t");
    piece = begin == std::string_view::npos ? std::string_view() : piece.substr(begin);
    auto end = piece.find_last_not_of(" \t");
    piece = end == std::string_view::npos ? std::string_view() : piece.substr(0, end + 1);
    if (piece.starts_with(prefix)) return std::string(piece.substr(prefix.size()));
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

std::optional<std::string> load_or_create_session_secret(const std::filesystem::path& home_dir) {
  auto path = home_dir / "dashboard_session.key";
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        // Tighten a key that became readable by others rather than trusting it silently.
        ::chmod(path.c_str(), 0600);
      }
      std::ostringstream content;
      content << in.rdbuf();
      std::string hex(text::trim_ascii_blanks(content.str()));
      if (hex.size() == 64) return hex;
      logger().warn("dashboard session key file is malformed; sessions use a key of this run only",
                    {{"path", path.string()}});
      return std::nullopt;
    }
    std::error_code ignored;
    std::filesystem::create_directories(home_dir, ignored);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another process made it first: read theirs
      break;
    }
    std::string hex = to_lower_hex(random_bytes(32)) + "\n";
    bool ok = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) {
      std::filesystem::remove(path, ignored);
      break;
    }
    return hex.substr(0, 64);
  }
  logger().warn("dashboard session key file cannot be created; sessions use a key of this run only",
                {{"path", path.string()}});
  return std::nullopt;
}

std::string choose_session_key(std::string_view api_key, bool login_enabled,
                               std::string_view password_hash,
                               const std::optional<std::string>& home_secret) {
  std::string_view trimmed = text::trim_ascii_blanks(api_key);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!login_enabled) return {};
  // Without a stored secret a random one of this run keeps the key unguessable; sessions
  // then end with the process.
  static const std::string run_secret = to_lower_hex(random_bytes(32));
  return hmac_sha256(home_secret ? *home_secret : run_secret, password_hash);
}

}  // namespace velmiros::api

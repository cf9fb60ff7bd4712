// Making, keeping and reading the local operator token, and the sign-in address that carries it.
#include "velmiros/api/auth/operator_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::server");
  return instance;
}

constexpr std::size_t kTokenBytes = 32;
// Each byte becomes two hex digits, so 32 random bytes make a text of 64 characters, the one
// length is_token_text accepts.
constexpr std::size_t kTokenHexDigits = 2 * kTokenBytes;

// Accepts just what to_lower_hex writes: a digit or "a" to "f". One upper-case "A" among 64
// characters is enough to make the file count as malformed.
bool is_token_text(std::string_view text) {
  if (text.size() != kTokenHexDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Missing also covers a file that exists but cannot be opened. It leads to an attempt to create
// the file, while Malformed leaves the file as it is.
enum class FileState { Missing, Malformed, Read };

// Writes `token` only when it returns Read; in the other two cases the caller's string is
// untouched.
FileState read_token_file(const std::filesystem::path& path, std::string& token) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return FileState::Missing;
  struct stat info {};
  // The mask 077 covers the group and other bits: mode 0640 leaves 040 and is tightened, mode 0600
  // leaves 0 and is kept.
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    // Tighten a token that became readable by others rather than trusting it silently.
    ::chmod(path.c_str(), 0600);
  }
  std::ostringstream content;
  content << in.rdbuf();
  // Drops the newline that create_token_file ends the line with; with it the length would be 65
  // and the check below would fail.
  std::string text(text::trim_ascii_blanks(content.str()));
  if (!is_token_text(text)) return FileState::Malformed;
  token = std::move(text);
  return FileState::Read;
}

// Written whole or not at all: O_EXCL keeps a second process from writing over the first's.
std::optional<std::string> create_token_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::string token = to_lower_hex(random_bytes(kTokenBytes));
  std::string line = token + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // fsync stands on the left of && so that it runs even after a short write, whose failure `ok`
  // still carries.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    // A partly written file left here would be read as malformed at the next start.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::nullopt;
  }
  return token;
}

}  // namespace

std::optional<std::string> read_operator_token(const std::filesystem::path& home_dir) {
  std::string token;
  if (read_token_file(home_dir / kOperatorTokenFile, token) != FileState::Read) return std::nullopt;
  return token;
}

std::string load_or_create_operator_token(const std::filesystem::path& home_dir) {
  const auto path = home_dir / kOperatorTokenFile;
  // The second round is reached only after EEXIST, when the file appeared between the read and the
  // create.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string token;
    const FileState state = read_token_file(path, token);
    if (state == FileState::Read) return token;
    if (state == FileState::Malformed) {
      logger().warn("The operator token file is malformed; the token is one of this run only",
                    {{"path", path.string()}});
      break;
    }
    std::error_code ignored;
    // The error is dropped because a directory that could not be made shows up as a failed open
    // just below.
    std::filesystem::create_directories(home_dir, ignored);
    if (auto made = create_token_file(path)) return *made;
    if (errno != EEXIST) {
      logger().warn("The operator token file cannot be created; the token is one of this run only",
                    {{"path", path.string()}});
      break;
    }
    // Another process made it first: read theirs.
  }
  // Static, so repeated calls within one process that end here get the same token.
  static const std::string run_token = to_lower_hex(random_bytes(kTokenBytes));
  return run_token;
}

std::string dashboard_sign_in_address(std::string_view listen_addr, std::string_view token) {
  std::string address(listen_addr);
  if (address.starts_with("0.0.0.0:")) {
    address = "127.0.0.1" + address.substr(7);
  } else if (address.starts_with("[::]:")) {
    address = "[::1]" + address.substr(4);
  }
  return "http://" + address + "/?token=" + std::string(token);
}

}  // namespace velmiros::api

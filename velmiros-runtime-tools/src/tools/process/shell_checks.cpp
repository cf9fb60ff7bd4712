// Backgrounding refusal and the server port preflight.
#include "velmiros/runtime/tools/process/shell_checks.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "velmiros/runtime/tools/process/pattern.hpp"
#include "velmiros/runtime/tools/process/shell_words.hpp"

namespace velmiros::runtime::tools {
namespace {

// Screens a command line before it runs, for background syntax and for server ports already taken.
// check_background_syntax does most of its searching in a copy made by mask_quoted_text, which
// blanks whatever stands in quotes. preflight_port_check takes the ports that
// preflight_candidate_ports reads out of the command and probes them in turn with port_in_use.
// Both checks return a refusal text, or nullopt to let the command go on; the compiled patterns
// are the only state kept between calls.
constexpr std::string_view kBackgroundRefusal =
    "shell_exec cannot run shell job-control or background syntax (nohup/disown, or `&` for "
    "backgrounding). Use `process_start` with `command` + `args` and optional `cwd`, then "
    "`process_poll` / `process_kill`.";

// The search resumes at the cut and does not look back, so removing `&&` from `a&&&b` leaves
// `a&b`. The piece must not be empty: an empty one is found at every position and the loop would
// not end.
void remove_all(std::string& text, std::string_view piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
    text.erase(at, piece.size());
  }
}

// The text without the white space at its end (Unicode white space, as the trimming of the
// rest of the checks).
std::string_view trim_right(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return {};
  // The trimmed view points into text, so the pointer difference is the width of the leading
  // blanks: for "  ab " it is 2, plus 2 characters, which keeps "  ab".
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// A guess by substring that expects text already in lower case; a true result only means that the
// command is worth searching for ports.
bool is_server_command(std::string_view lowered) {
  static constexpr std::array<std::string_view, 23> kMarkers{"http.server",
                                                             "simplehttpserver",
                                                             "uvicorn",
                                                             "gunicorn",
                                                             "hypercorn",
                                                             "daphne",
                                                             "granian",
                                                             "flask run",
                                                             "quart run",
                                                             "manage.py runserver",
                                                             "django-admin runserver",
                                                             "webpack-dev-server",
                                                             "webpack serve",
                                                             " vite",
                                                             "vite ",
                                                             "next dev",
                                                             "parcel ",
                                                             "php -s",
                                                             "php --server",
                                                             "ruby -run",
                                                             "npx serve",
                                                             "serve -s",
                                                             "live-server"};
  for (auto marker : kMarkers) {
    if (contains(lowered, marker)) return true;
  }
  // Catches a bare `vite`, which has no blank on either side for the two markers above to match.
  if (lowered.starts_with("vite")) return true;
  struct Pair {
    std::string_view left;
    std::array<std::string_view, 3> right;
  };
  // Both halves must occur, but anywhere and in either order: `cargo run --bin server` matches the
  // last pair.
  static constexpr std::array<Pair, 6> kPairs{{
      {"node ", {"listen", "server.js", "index.js"}},
      {"npm ", {"start", "run dev", ""}},
      {"pnpm ", {"start", "dev", ""}},
      {"yarn ", {"start", "dev", ""}},
      {"bun ", {"run", "dev", ""}},
      {"cargo run", {"server", "listen", ""}},
  }};
  for (const auto& pair : kPairs) {
    if (!contains(lowered, pair.left)) continue;
    for (auto right : pair.right) {
      // Empty entries only pad the arrays; searched for, they would be found in every text.
      if (!right.empty() && contains(lowered, right)) return true;
    }
  }
  return false;
}

void push_unique_port(std::vector<std::uint16_t>& ports, std::uint64_t value) {
  // The range check has to come before the cast, which would wrap 65537 to port 1.
  if (value == 0 || value > 65535) return;
  auto port = static_cast<std::uint16_t>(value);
  if (std::ranges::find(ports, port) == ports.end()) ports.push_back(port);
}

// Decimal digits as a number; leading zeros count for nothing, and any value above a port's
// range reads as 65536 so that it is refused like the rest of them.
std::optional<std::uint64_t> read_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at each digit keeps a long run of digits from overflowing: 99999 goes from 9999 to
    // 65536, and further digits leave it there.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 65536);
  }
  return value;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// True when binding 127.0.0.1:port fails because the address is in use.
bool port_in_use(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With no socket to probe with, the port counts as free and the command is not held up.
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool in_use = false;
  // Only EADDRINUSE counts as taken. Other failures, such as lacking the right to bind a low port,
  // report the port as free. The error is read before close, which may overwrite errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    in_use = errno == EADDRINUSE;
  } else if (::listen(fd, 1) != 0) {
    in_use = errno == EADDRINUSE;
  }
  ::close(fd);
  return in_use;
}

}  // namespace

std::string mask_quoted_text(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  bool in_double = false, in_single = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // A UTF-8 character counts once: its continuation bytes are swallowed when masked.
    std::size_t length = 1;
    auto lead = static_cast<unsigned char>(c);
    // A lead byte takes its continuation bytes with it, so a quoted two-byte `é` becomes one
    // blank; the bound covers a character cut off at the end.
    if (lead >= 0xC0) {
      while (i + length < command.size() &&
             (static_cast<unsigned char>(command[i + length]) & 0xC0) == 0x80) {
        ++length;
      }
    }
    if (c == '"' && !in_single) {
      in_double = !in_double;
      out += ' ';
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
      out += ' ';
    } else if (in_double || in_single) {
      out += ' ';
      i += length - 1;
    } else {
      out.append(command.substr(i, length));
      i += length - 1;
    }
  }
  return out;
}

std::optional<std::string> check_background_syntax(std::string_view command, bool argv_mode) {
  static const Pattern kJobControl(
      R"((?i)(?:^|[;|])\s*nohup\b|(?:^|[;|])\s*disown\b|/\bnohup\b|/\bdisown\b|&&\s*nohup\b|&&\s*disown\b|&&nohup\b|&&disown\b|\|\|\s*nohup\b|\|\|\s*disown\b)");
  std::string masked = mask_quoted_text(command);
  std::string_view unindented = masked;
  while (!unindented.empty() && (unindented.front() == ' ' || unindented.front() == '\t' ||
                                 unindented.front() == '\n' || unindented.front() == '\r')) {
    unindented.remove_prefix(1);
  }
  if (kJobControl.search(unindented)) return std::string(kBackgroundRefusal);
  // Outside argv mode only the nohup and disown forms are refused; the checks for `&` below are
  // for commands run without a shell.
  if (!argv_mode) return std::nullopt;

  // Descriptor redirections and `&&` contain ampersands that start no job, so they go first: `make
  // 2>&1 && ls` keeps no `&`, while `make 2>&1 &` still shows one.
  std::string stripped = masked;
  for (auto redirect :
       {"2>&1", "1>&2", "0>&1", "3>&1", "2>&2", "1>&1", "2>>&1", ">&1", ">&2", "<&2", "<&1"}) {
    remove_all(stripped, redirect);
  }
  remove_all(stripped, "&&");
  if (contains(stripped, " &") || contains(stripped, "\t&")) {
    return std::string(kBackgroundRefusal);
  }
  std::string_view tail = trim_right(stripped);
  // Finds an ampersand attached to the last word: `sleep 5&` leaves `sleep 5` before it and is
  // refused. One that follows `>` belongs to a redirection and passes.
  if (tail.size() > 1 && tail.back() == '&') {
    std::string_view before = trim_right(tail.substr(0, tail.size() - 1));
    if (before.empty() || (before.back() != '&' && before.back() != '>')) {
      return std::string(kBackgroundRefusal);
    }
  }
  // Reads the original command, not the masked one. If it cannot be split, nothing is refused
  // here; shell_exec splits it again in argv mode and reports the unmatched quotes.
  if (auto words = split_shell_words(command)) {
    for (const auto& word : *words) {
      if (word == "&" || word == ";" || word == "|") return std::string(kBackgroundRefusal);
    }
  }
  return std::nullopt;
}

std::vector<std::uint16_t> preflight_candidate_ports(std::string_view command) {
  std::string lowered = text::to_ascii_lower(command);
  // Without this, a client such as `curl localhost:8080` would be refused because the server it
  // wants to reach is running.
  if (!is_server_command(lowered)) return {};
  static const Pattern kHostPort(
      R"((?:^|[\s/;'"`])(?:127\.0\.0\.1|0\.0\.0\.0|localhost):(\d{2,5})(?:[\s/;'"`]|$))");
  static const Pattern kLongPort(R"(--port(?:=|\s+)(\d{2,5})\b)");
  static const Pattern kShortPort(R"((?:^|\s)-p(?:=|\s+)(\d{2,5})\b)");
  static const Pattern kEnvPort(R"(\bPORT(?:=|\s+)(\d{2,5})\b)");
  std::vector<std::uint16_t> ports;
  // Searched in the original spelling, since `PORT` and `-p` are matched by case. The digits may
  // still exceed the range, and push_unique_port drops those.
  for (const Pattern* pattern : {&kHostPort, &kLongPort, &kShortPort, &kEnvPort}) {
    for (const auto& match : pattern->find_all(command)) {
      if (auto value = read_decimal(match.group.value_or(""))) push_unique_port(ports, *value);
    }
  }
  // Python's module takes its port as a bare word: `http.server 9000` gives 9000. In `http.server
  // --directory out` the next word is no number, so nothing is added and the default below can
  // apply.
  if (auto at = lowered.find("http.server"); at != std::string::npos) {
    std::string_view rest = std::string_view(lowered).substr(at + 11);
    if (auto again = rest.find("http.server"); again != std::string_view::npos) {
      rest = rest.substr(0, again);
    }
    rest = text::trim_white_space(rest);
    std::string_view word =
        rest.substr(0, std::ranges::find_if(rest, is_ascii_space) - rest.begin());
    if (word.starts_with('+')) word.remove_prefix(1);
    if (auto value = read_decimal(word)) push_unique_port(ports, *value);
  }
  // Defaults apply only when no port was read. Servers without an entry here, such as uvicorn,
  // yield an empty list and are not probed.
  if (ports.empty()) {
    if (contains(lowered, "http.server") || contains(lowered, "simplehttpserver")) {
      ports.push_back(8000);
    } else if (contains(lowered, "flask run") || contains(lowered, "quart run")) {
      ports.push_back(5000);
    } else if (contains(lowered, "manage.py runserver") ||
               contains(lowered, "django-admin runserver")) {
      ports.push_back(8000);
    }
  }
  // Ascending order makes the lowest taken port the one reported, wherever it stood in the
  // command.
  std::ranges::sort(ports);
  return ports;
}

std::optional<std::string> preflight_port_check(std::string_view command) {
  for (auto port : preflight_candidate_ports(command)) {
    if (!port_in_use(port)) continue;
    std::string p = std::to_string(port);
    // Simply the next number, not probed: 8000 suggests 8001. 65535 repeats itself because 65536
    // is not a port.
    std::string next = std::to_string(port == 65535 ? 65535 : port + 1);
    return "Port " + p +
           " appears to already be in use on 127.0.0.1 (runtime preflight bind check). Another "
           "process is likely listening. Choose a free port (e.g. " +
           next + "), stop the other service, or probe first: `lsof -nP -iTCP:" + p +
           " -sTCP:LISTEN` (macOS/Linux) / `netstat -ano | findstr :" + p +
           "` (Windows cmd). If you did not intend to start a server, avoid auto-binding dev "
           "servers unless the user asked.";
  }
  return std::nullopt;
}

}  // namespace velmiros::runtime::tools

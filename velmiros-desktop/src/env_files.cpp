// Reading the home directory's `.env` and `secrets.env` files.
#include "velmiros/desktop/env_files.hpp"

#include <fstream>
#include <sstream>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

std::string_view trim(std::string_view text) {
  return text::trim_white_space(text);
}

std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = trim(line.substr(0, eq));
    if (name.empty()) continue;
    out.emplace_back(std::string(name), unquote(trim(line.substr(eq + 1))));
  }
  return out;
}

void load_env_files(const std::filesystem::path& home, base::EnvMap& env) {
  for (const char* file : {".env", "secrets.env"}) {
    // A named pipe or a device here would stop the start; such a file is left unread.
    auto read = base::read_bounded_file(home / file, {base::kMaxHomeFileBytes, std::nullopt});
    if (!read) continue;  // an unreadable file is skipped in silence, like a missing one
    std::string text = std::move(*read);
    if (!text::is_valid_utf8(text)) continue;
    for (auto& [name, value] : parse_env_text(text)) {
      // The environment cannot hold a NUL; such a line is skipped.
      if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
      // The environment wins, unless what it holds is no text: such a value is taken over.
      auto current = env.get(name);
      if (current && text::is_valid_utf8(*current)) continue;
      env.set(std::move(name), std::move(value));
    }
  }
}

}  // namespace velmiros::desktop

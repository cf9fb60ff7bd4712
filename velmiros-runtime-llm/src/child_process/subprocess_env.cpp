// The base environment of tool children.
#include "velmiros/runtime/child_process/subprocess_env.hpp"

#include <array>
#include <filesystem>
#include <string_view>

#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

// A value that is not valid UTF-8 is treated as if the variable were missing; an empty value is
// passed on as it is.
std::optional<std::string> host_value(const base::EnvMap& host, std::string_view name) {
  auto value = host.get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

// The first variable present decides. The two *_HOME variables name the home itself, while HOME
// gets ".velmiros" added: HOME=/home/u gives /home/u/.velmiros/voice/ffmpeg_win/bin.
std::string media_tools_dir(const base::EnvMap& host) {
  std::filesystem::path home;
  if (auto v = host_value(host, "VELMIROS_HOME")) {
    home = *v;
  } else if (auto m = host_value(host, "MARLQUIN_HOME")) {
    home = *m;
  } else if (auto h = host_value(host, "HOME")) {
    home = std::filesystem::path(*h) / ".velmiros";
  }
  return (home / "voice" / "ffmpeg_win" / "bin").string();
}

// Starts from an empty map, so a child sees a host variable only when it is listed here or in
// `extra_names`. One that the host lacks stays unset rather than empty.
base::EnvMap::Values subprocess_base_env(const base::EnvMap& host,
                                         const std::vector<std::string>& extra_names) {
  static constexpr std::array<std::string_view, 15> kPassThrough{
      "PATH",        "HOME",       "TMPDIR",  "TMP",          "TEMP",    "LANG",   "LC_ALL", "TERM",
      "USERPROFILE", "SYSTEMROOT", "APPDATA", "LOCALAPPDATA", "COMSPEC", "WINDIR", "PATHEXT"};
  base::EnvMap::Values env;
  for (auto name : kPassThrough) {
    if (name == "PATH") {
      std::string host_path = host_value(host, "PATH").value_or("");
      std::string media = media_tools_dir(host);
      std::error_code error;
      // The folder joins PATH only when ffmpeg.exe is really there; the error code keeps a failed
      // look-up from throwing.
      if (!media.empty() &&
          std::filesystem::is_regular_file(std::filesystem::path(media) / "ffmpeg.exe", error)) {
        // The media folder goes in front, so its programs are found before others of the same
        // name.
        env["PATH"] = host_path.empty() ? media : media + ":" + host_path;
      } else if (!host_path.empty()) {
        env["PATH"] = host_path;
      }
      continue;
    }
    if (auto value = host_value(host, name)) env[std::string(name)] = *value;
  }
  for (const auto& name : extra_names) {
    if (auto value = host_value(host, name)) env[name] = *value;
  }
  return env;
}

}  // namespace velmiros::runtime::tools

// The runtime status record's JSON form, the paths among the resources, and
// the file that says where the installed package came from.
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "velmiros/desktop/vesk/vesk_install.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// Turns a runtime status record into JSON, looks among the bundled resources for a Python, a
// package wheel and offline dependencies, and keeps a small text file in the VESK folder. The
// lookups start from a resource root and report a missing item as an empty optional, so a caller
// can go on without it. The reader and the writer of the text file share one file name, and the
// reader validates and trims what it finds.
constexpr std::string_view kInstallSourceFile = "install_source.txt";
constexpr std::string_view kPortablePython = "resources/python/x86_64-pc-windows-msvc/python";

// A missing path or denied access gives false instead of an exception. A link to a regular file
// counts, because the check follows links.
bool is_regular(const fs::path& path) {
  std::error_code code;
  return fs::is_regular_file(path, code);
}

// An empty optional leaves its key out of the object, while a held false or empty string is still
// written.
template <class T>
void put_optional(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

std::string vesk_status_report(const VeskRuntimeStatus& status) {
  nlohmann::ordered_json out;
  out["ok"] = status.ok;
  out["venv_exists"] = status.venv_exists;
  out["vesk_ok"] = status.vesk_ok;
  out["vesk_mcp_ok"] = status.vesk_mcp_ok;
  out["wheel_found"] = status.wheel_found;
  // Unlike the optional fields below, this key stays in the report without a value, as null.
  out["wheel_path"] = status.wheel_path ? nlohmann::ordered_json(*status.wheel_path) : nullptr;
  out["detail"] = status.detail;
  put_optional(out, "velmiros_host_ok", status.velmiros_host_ok);
  put_optional(out, "velmiros_host_detail", status.velmiros_host_detail);
  put_optional(out, "install_source", status.install_source);
  out["portable_python_bundled"] = status.portable_python_bundled;
  put_optional(out, "venv_python_version", status.venv_python_version);
  out["venv_python_meets_vesk"] = status.venv_python_meets_vesk;
  put_optional(out, "library_sync_ok", status.library_sync_ok);
  put_optional(out, "library_sync_detail", status.library_sync_detail);
  put_optional(out, "library_root", status.library_root);
  put_optional(out, "library_mirror", status.library_mirror);
  put_optional(out, "upstream_commit", status.upstream_commit);
  // Texts from outside (paths, pip output) may hold invalid UTF-8: replaced, never thrown on.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<fs::path> portable_python_path(const VeskBootstrapContext& context) {
  if (!context.resource_root) return std::nullopt;
  auto base = *context.resource_root / kPortablePython;
  // The bin layout wins when both files exist; a directory with either name does not count.
  if (is_regular(base / "bin" / "python3")) return base / "bin" / "python3";
  if (is_regular(base / "python.exe")) return base / "python.exe";
  return std::nullopt;
}

bool has_portable_python(const VeskBootstrapContext& context) {
  return portable_python_path(context).has_value();
}

// No resource root or no folder is a success with an empty value. An error means that the folder
// exists but could not be read.
std::expected<std::optional<fs::path>, DesktopError> find_bundled_vesk_wheel(
    const VeskBootstrapContext& context) {
  if (!context.resource_root) return std::nullopt;
  auto folder = *context.resource_root / "resources" / "vesk";
  std::error_code code;
  if (!fs::is_directory(folder, code)) return std::nullopt;
  fs::directory_iterator entries(folder, code);
  if (code) {
    return std::unexpected(
        DesktopError::io("Failed to read " + folder.string() + ": " + code.message()));
  }
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(code)) {
    if (code) {
      return std::unexpected(DesktopError::io("Failed to read dir entry: " + code.message()));
    }
    auto name = it->path().filename().string();
    // The version in the middle is free: veskcode-1.2.0-py3-none-any.whl matches, a wheel built
    // for one platform does not. Directory order is unspecified, so among several matches the
    // first one listed is taken.
    if (name.starts_with("veskcode-") && name.ends_with("-py3-none-any.whl")) return it->path();
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and the
  // error has to be picked up here.
  if (code) return std::unexpected(DesktopError::io("Failed to read dir entry: " + code.message()));
  return std::nullopt;
}

// One entry of any kind is enough for the folder to be returned; a missing, unreadable or empty
// folder gives nothing.
std::optional<fs::path> offline_vesk_deps_dir(const fs::path& resources) {
  auto folder = resources / "resources" / "vesk" / "deps";
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) return std::nullopt;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(code)) {
    if (code) continue;
    return folder;
  }
  return std::nullopt;
}

// A file that is missing, blank or not valid UTF-8 reads as no known source, not as an error.
std::optional<std::string> read_install_source(const VeskBootstrapContext& context) {
  std::ifstream in(context.vesk_dir / kInstallSourceFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !text::is_valid_utf8(content)) return std::nullopt;
  auto trimmed = text::trim_white_space(content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, DesktopError> write_install_source(const VeskBootstrapContext& context,
                                                       std::string_view value) {
  std::error_code code;
  fs::create_directories(context.vesk_dir, code);
  if (code) {
    return std::unexpected(DesktopError::io("Failed to create vesk dir: " + code.message()));
  }
  std::ofstream out(context.vesk_dir / kInstallSourceFile, std::ios::binary | std::ios::trunc);
  out << value;
  // Closing flushes the buffered bytes, so a full disk shows in the stream state only after this;
  // a failed open is caught by the same check.
  out.close();
  if (!out) {
    return std::unexpected(
        DesktopError::io("Failed to write install source: " + std::string(std::strerror(errno))));
  }
  return {};
}

}  // namespace velmiros::desktop

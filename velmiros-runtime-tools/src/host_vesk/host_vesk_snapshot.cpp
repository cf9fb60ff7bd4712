// The host VESK snapshot and the desktop venv's CLI.
#include "velmiros/runtime/host_vesk/host_vesk_snapshot.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

namespace fs = std::filesystem;

// Each probe is a short query; one that hangs is ended.
constexpr std::chrono::seconds kProbeTimeout{20};
// Counted in characters as truncate_chars steps through them, not in bytes; the "..." of a cut
// text comes on top.
constexpr std::size_t kPackageChars = 900;

// A value that is not valid UTF-8 counts as unset. An empty value is still returned, so a caller
// that minds must test for it, as host_snapshot_file does.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// For values used as a program or a path: a blank one counts as unset, so no caller tries to run
// an empty name.
std::optional<std::string> env_trimmed(const EnvLookup& env, std::string_view name) {
  auto value = env_text(env, name);
  if (!value) return std::nullopt;
  std::string trimmed(text::trim_white_space(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// An error here means the program gave no result at all; a program that ran and failed is a result
// whose success() is false. Callers have to test both. Of the context's environment, just the four
// names below are handed on.
std::expected<base::ChildResult, base::IoError> run_probe(const HostVeskContext& context,
                                                          std::string program,
                                                          std::vector<std::string> args) {
  base::ChildOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  for (const char* name : {"PATH", "HOME", "LANG", "VIRTUAL_ENV"}) {
    if (auto value = env_text(context.env, name)) options.environment[name] = *value;
  }
  options.timeout = kProbeTimeout;
  options.max_output_bytes = 64 * 1024;
  return base::run_child(options);
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Gives nullopt when the file cannot be opened; an empty file gives an empty string, which callers
// must tell apart themselves.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string host_vesk_block(std::string_view cli_text, std::string_view package_text) {
  std::string out(kHostVeskHeading);
  out += "\n- **vesk CLI** (`vesk --version`): ";
  out += cli_text;
  out += "\n- **pip package** `veskcode` (filtered `pip show`):\n";
  out += package_text;
  return out;
}

// The value is not trimmed: "1", "true" and "TRUE" count, while "yes" or " 1" do not.
bool is_embedded_desktop(const EnvLookup& env) {
  auto value = env_text(env, "VELMIROS_EMBEDDED_DESKTOP");
  return value && (*value == "1" || text::iequals_ascii(*value, "true"));
}

// read_host_snapshot_file reads this path and describe_host_vesk writes it, so both must get it
// from here. An empty override falls back to the home folder.
fs::path host_snapshot_file(const HostVeskContext& context) {
  if (auto value = env_text(context.env, "VELMIROS_HOST_VESK_SNAPSHOT_FILE");
      value && !value->empty()) {
    return *value;
  }
  return context.home / "host_vesk_snapshot.txt";
}

// Existing folders only, in order of preference: the configured interpreter's venv, then the one
// under APPDATA, then the one under home. The order matters, since desktop_venv_cli and
// ensure_desktop_vesk_cli use the first root alone.
std::vector<fs::path> desktop_venv_roots(const HostVeskContext& context) {
  std::vector<fs::path> candidates;
  if (auto python = env_trimmed(context.env, "VELMIROS_VESK_VENV_PYTHON")) {
    const fs::path folder = fs::path(*python).parent_path();
    // For `/opt/v/bin/python` the folder is `/opt/v/bin` and the root `/opt/v`. An interpreter in
    // a folder of another name says nothing about a venv root and adds no candidate.
    if (folder.filename() == "bin" || folder.filename() == "Scripts") {
      candidates.push_back(folder.parent_path());
    }
  }
  if (auto appdata = env_text(context.env, "APPDATA")) {
    candidates.push_back(fs::path(*appdata) / "VelmirOS" / "vesk" / "venv");
  }
  candidates.push_back(context.home / "vesk" / "venv");
  std::vector<fs::path> out;
  for (auto& candidate : candidates) {
    if (!is_folder(candidate)) continue;
    // Without APPDATA, an interpreter inside `home/vesk/venv` yields the same path as the last
    // candidate; this keeps it from being listed twice in a row.
    if (!out.empty() && out.back() == candidate) continue;
    out.push_back(std::move(candidate));
  }
  return out;
}

// Falls back to the Windows path without looking whether it exists, so callers check the result.
// venv_cli_entrypoint gives nullopt in that case instead.
fs::path venv_vesk_entrypoint(const fs::path& root) {
  if (path_exists(root / "bin" / "vesk")) return root / "bin" / "vesk";
  return root / "Scripts" / "vesk.exe";
}

std::optional<fs::path> venv_cli_entrypoint(const fs::path& root) {
  if (path_exists(root / "bin" / "vesk")) return root / "bin" / "vesk";
  if (path_exists(root / "Scripts" / "vesk.exe")) return root / "Scripts" / "vesk.exe";
  return std::nullopt;
}

std::optional<fs::path> desktop_venv_cli(const HostVeskContext& context) {
  const auto roots = desktop_venv_roots(context);
  if (roots.empty()) return std::nullopt;
  auto cli = venv_vesk_entrypoint(roots.front());
  if (!path_exists(cli) || is_folder(cli)) return std::nullopt;
  return cli;
}

// Keeps the trimmed lines that start with one of the keys, in input order: "Name: veskcode",
// "License: MIT", "Version: 1.2" becomes the first and third line. The match is case-sensitive.
std::string filter_pip_show_lines(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = text::trim_white_space(rest.substr(0, end));
    // A last line without a line feed is still handled: substr took all that was left, and the
    // emptied rest then ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    for (std::string_view key : {"Name:", "Version:", "Summary:", "Location:", "Home-page:"}) {
      if (!line.starts_with(key)) continue;
      if (!out.empty()) out += '\n';
      out += line;
      break;
    }
  }
  // Output without any of those lines (an error text, another package's format) is kept whole.
  if (out.empty()) return std::string(text::trim_white_space(text));
  return out;
}

// The first "Version:" line with a value wins. "Metadata-Version: 2.1" is passed over because the
// trimmed line must start with the key; "Version: 1.4.0" loses its 8 key characters and is trimmed
// to "1.4.0".
std::optional<std::string> metadata_version(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = text::trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("Version:")) continue;
    const auto value = text::trim_white_space(line.substr(8));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// A text of exactly 900 characters comes back unchanged, since the loop ends before the count is
// tested again; one of 901 gives its first 900 and "...".
std::string truncate_chars(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (count == kPackageChars) return std::string(text.substr(0, at)) + "...";
    // At least one byte is stepped over, so the loop ends even if a sequence length of 0 is
    // reported.
    at += std::max<std::size_t>(1, text::utf8_sequence_length(text, at));
    ++count;
  }
  return std::string(text);
}

// The result is already filtered and cut, and callers take the version from it with
// metadata_version, so "Version:" has to stay among the keys filter_pip_show_lines keeps.
std::optional<std::string> read_venv_package_metadata(const fs::path& root) {
  // Windows venvs keep `Lib/site-packages`; POSIX ones `lib/python3.X/site-packages`.
  std::vector<fs::path> sites{root / "Lib" / "site-packages"};
  std::error_code ec;
  // A missing `lib` sets the error and ends the loop at once, which leaves the Windows candidate
  // as the sole site.
  for (fs::directory_iterator it(root / "lib", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("python")) {
      sites.push_back(it->path() / "site-packages");
    }
  }
  for (const auto& site : sites) {
    std::error_code walk;
    for (fs::directory_iterator it(site, walk), end; !walk && it != end; it.increment(walk)) {
      std::error_code kind;
      if (!it->is_directory(kind)) continue;
      const std::string name = it->path().filename().string();
      // The hyphen is part of the match: `veskcode-1.4.0.dist-info` is taken,
      // `veskcode_extra-1.0.dist-info` is not.
      if (!name.starts_with("veskcode-") || !name.ends_with(".dist-info")) continue;
      const fs::path metadata = it->path() / "METADATA";
      if (!fs::is_regular_file(metadata, kind)) continue;
      // The package's own metadata that cannot be read ends the search: another folder's
      // would describe another install.
      auto text = read_whole(metadata);
      if (!text) return std::nullopt;
      return truncate_chars(filter_pip_show_lines(*text));
    }
  }
  return std::nullopt;
}

// Returns a text to show in every case, failures included. A given `cli` is the sole candidate;
// otherwise the configured program is tried before `vesk` from the PATH.
std::string vesk_cli_version_line(const HostVeskContext& context,
                                  const std::optional<fs::path>& cli) {
  std::vector<std::string> candidates;
  if (cli) {
    candidates.push_back(cli->string());
  } else {
    if (auto named = env_trimmed(context.env, "VELMIROS_VESK_CLI")) candidates.push_back(*named);
    candidates.emplace_back("vesk");
  }
  for (const auto& candidate : candidates) {
    auto run = run_probe(context, candidate, {"--version"});
    if (!run) {
      // A configured program that cannot be run gives way to `vesk`; a given `cli` that cannot be
      // run leaves the loop and ends as "not found".
      if (!cli && candidate == "vesk") return "not on PATH (" + run.error().text() + ")";
      continue;
    }
    // A candidate that ran but failed ends the search, so its own error is shown rather than the
    // version of another install.
    if (!run->success()) {
      const auto err = text::trim_white_space(run->stderr_text);
      if (!err.empty()) return "(failed) " + std::string(err);
      return "(exit " + std::to_string(run->exit_code.value_or(-1)) + ")";
    }
    const auto out = text::trim_white_space(run->stdout_text);
    return out.empty() ? std::string("(empty stdout)") : std::string(out);
  }
  return "not found";
}

// The first successful answer wins, and the configured interpreter is asked first because it sees
// its own venv's packages. pip exits with an error for a package it does not know, which moves on
// to the next try. With five tries of up to 20 seconds each, a call can take about 100 seconds.
std::optional<std::string> pip_show_vesk(const HostVeskContext& context) {
  std::vector<std::pair<std::string, std::vector<std::string>>> tries;
  if (auto python = env_trimmed(context.env, "VELMIROS_VESK_VENV_PYTHON")) {
    std::error_code ec;
    if (fs::is_regular_file(*python, ec)) {
      tries.push_back({*python, {"-m", "pip", "show", "veskcode"}});
    }
  }
  tries.push_back({"python3", {"-m", "pip", "show", "veskcode"}});
  tries.push_back({"python", {"-m", "pip", "show", "veskcode"}});
  tries.push_back({"pip3", {"show", "veskcode"}});
  tries.push_back({"pip", {"show", "veskcode"}});
  for (auto& [program, args] : tries) {
    auto run = run_probe(context, program, args);
    if (run && run->success()) return text::to_valid_utf8(run->stdout_text);
  }
  return std::nullopt;
}

// A blank file counts as missing, so describe_host_vesk goes on to build a block from the venv.
std::optional<std::string> read_host_snapshot_file(const HostVeskContext& context) {
  auto text = read_whole(host_snapshot_file(context));
  if (!text) return std::nullopt;
  const auto trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Gives nullopt just for a root that is no folder; an incomplete venv still yields a block with
// placeholder texts.
std::optional<std::string> snapshot_from_venv(const HostVeskContext& context,
                                              const fs::path& root) {
  if (!is_folder(root)) return std::nullopt;
  const auto metadata = read_venv_package_metadata(root);
  const std::string package =
      metadata.value_or("veskcode not found in venv site-packages (bootstrap incomplete?)");
  std::string cli;
  // The version in the metadata is preferred because it needs no child process; the CLI is run
  // when there is none to read.
  if (auto version = metadata ? metadata_version(*metadata) : std::nullopt) {
    cli = "veskcode " + *version + " (from venv package metadata)";
  } else if (auto entry = venv_cli_entrypoint(root)) {
    cli = vesk_cli_version_line(context, entry);
  } else {
    cli = "(venv vesk entrypoint missing)";
  }
  return host_vesk_block(cli, package);
}

// On the embedded desktop a stored snapshot is returned before any venv is looked at, so a block
// saved below is what later calls get while the file holds text. The "not ready" block is not
// saved, which lets a later call find the finished venv.
std::string describe_host_vesk(const HostVeskContext& context) {
  if (is_embedded_desktop(context.env)) {
    if (auto stored = read_host_snapshot_file(context)) return *stored;
    for (const auto& root : desktop_venv_roots(context)) {
      auto block = snapshot_from_venv(context, root);
      if (!block) continue;
      // The snapshot file is a cache; the block is returned whether or not it was saved.
      (void)base::write_file_atomic(host_snapshot_file(context), *block);
      return *block;
    }
    return host_vesk_block("(desktop venv not ready \u2014 VESK bootstrap may still be running)",
                           "not available until the app venv is installed");
  }
  const std::string cli = vesk_cli_version_line(context, std::nullopt);
  auto shown = pip_show_vesk(context);
  const std::string package =
      shown ? truncate_chars(filter_pip_show_lines(*shown))
            : std::string("not installed or pip not found (try: python3 -m pip show veskcode)");
  return host_vesk_block(cli, package);
}

// One cache serves the whole process and is not keyed by context. A text lives 300 seconds on the
// embedded desktop and 60 elsewhere.
std::string host_vesk_snapshot(const HostVeskContext& context) {
  struct Cache {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
    std::string text;
  };
  static Cache cache;
  const auto now = std::chrono::steady_clock::now();
  const auto lifetime =
      is_embedded_desktop(context.env) ? std::chrono::seconds(300) : std::chrono::seconds(60);
  // The first caller after expiry computes while the others wait, so one set of probes runs.
  std::lock_guard lock(cache.mutex);
  if (!cache.at || now - *cache.at >= lifetime) {
    cache.text = describe_host_vesk(context);
    // The age counts from before the lock and the probes, so slow probes use up part of the
    // lifetime.
    cache.at = now;
  }
  return cache.text;
}

// Works on the first venv root alone. NoVenv means there is no root or no entrypoint file in it,
// and then `repair` is not called; Failing means the checks still fail after at most one repair.
DesktopCliOutcome ensure_desktop_vesk_cli(const HostVeskContext& context, const VenvRepair& repair,
                                          const VenvCliCache& cache) {
  const auto roots = desktop_venv_roots(context);
  if (roots.empty()) return DesktopCliOutcome::NoVenv;
  const auto& root = roots.front();
  const auto cli = venv_vesk_entrypoint(root);
  if (!path_exists(cli) || is_folder(cli)) return DesktopCliOutcome::NoVenv;
  // Both checks are needed: the import shows that the venv's Python finds the package, `--help`
  // that the entrypoint itself starts. The interpreter path is worked out on each call, since a
  // repair may have changed which one exists.
  auto importable = [&] {
    const auto python = path_exists(root / "bin" / "python") ? root / "bin" / "python"
                                                             : root / "Scripts" / "python.exe";
    auto imports = run_probe(context, python.string(), {"-c", "from cli.main import main"});
    if (!imports || !imports->success()) return false;
    auto help = run_probe(context, cli.string(), {"--help"});
    return help && help->success();
  };
  bool ready = importable();
  if (!ready && repair) {
    repair(root);
    ready = importable();
  }
  if (!ready) return DesktopCliOutcome::Failing;
  // Only a pointer for other tools; the CLI is ready whether or not it was written.
  if (cache) {
    cache(root);
  } else {
    (void)base::write_file_atomic(context.home / ".velmiros-vesk-bin", cli.string());
  }
  return DesktopCliOutcome::Ready;
}

}  // namespace velmiros::runtime

// The library mirror: the record of the last sync, the commit lookup with its hourly cache, the
// tarball unpacked whole before it replaces the old copy, and the sync entry that reports into the
// status record.
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/desktop/vesk_context/vesk_context.hpp"
#include "velmiros/desktop/vesk_upstream/vesk_upstream.hpp"
#include "velmiros/kernel/vesk_library/library_files.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// Keeps local copies of three library folders in step with the upstream repository. A sync picks a
// release tag or the main branch, derives a commit label and stops early when the stored manifest
// carries the same label. Otherwise it downloads the tarball, unpacks it in a temporary folder,
// copies the folders into the extract folder and from there into the home library, and writes the
// manifest last. The run entry turns the outcome into status fields and writes the overlays
// afterwards, because a sync replaces the home library.
const base::Logger& logger() {
  static const base::Logger log("velmiros_desktop::vesk_upstream");
  return log;
}

constexpr std::string_view kRepoName = "veskcode";
constexpr std::string_view kUserAgent = "VelmirOS-Desktop/0.8.0";
// The three records live in different places: the manifest in the VESK folder, the commit cache in
// the home folder, and the metadata file inside the mirrored library, where it is deleted with the
// old copy and written anew.
constexpr std::string_view kManifestFile = "upstream_manifest.json";
constexpr std::string_view kShaCacheFile = "github_sha_cache.json";
constexpr std::string_view kLibraryMetaFile = ".velmiros-vesk-library.json";
constexpr std::uint64_t kShaCacheSeconds = 3600;
constexpr int kLookupAttempts = 3;
constexpr auto kLookupTimeout = std::chrono::seconds(45);
// The delay doubles after each failed attempt, so three attempts wait 2000 ms and then 4000 ms;
// the third failure returns without a wait.
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(2000);
constexpr auto kTarballTimeout = std::chrono::seconds(180);
// A body of 999 bytes is refused and one of 1000 goes on to the unpacker, which keeps a short
// error page from being treated as an archive.
constexpr std::size_t kMinTarballBytes = 1000;
constexpr std::size_t kMaxTarballBytes = 256u * 1024 * 1024;
// The download limit applies to the compressed body, 268,435,456 bytes; this separate limit of
// 1,073,741,824 bytes is for what comes out of it, since a small archive can expand greatly.
constexpr std::uint64_t kMaxUnpackedBytes = 1024ull * 1024 * 1024;
constexpr std::size_t kMaxApiBodyBytes = 1024 * 1024;
constexpr const char* kLibraryFolders[] = {"demo", "examples", "intelligence"};

// A clock set before 1970 gives 0, because a negative count cast to unsigned would become a huge
// time.
std::uint64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The close comes before the check so that errors from flushing buffered text are reported too.
  // The file is truncated at the open, so a failed write does not leave the former content in
  // place.
  out.close();
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Waits out a retry delay; false when the run was asked to stop meanwhile.
bool pause(std::chrono::milliseconds delay) {
  // The delay is measured on the steady clock, so changes to the system time do not stretch or
  // shorten it. Sleeping in slices of 20 ms lets a stop request end a wait of several seconds
  // almost at once.
  const auto stop = kernel::vesk_stop_token();
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked once more for a stop that came during the last slice.
  return !stop.stop_requested();
}

std::string repo_full_name(const LibrarySource& source) {
  return source.owner + "/" + std::string(kRepoName);
}

// The first 8 bytes of a commit label, or all of it.
std::string short_label(std::string_view label) {
  return std::string(label.substr(0, 8));
}

// A cache that is missing, malformed or too old gives nothing, and the caller then asks the API.
// The time must be a non-negative integer; a negative or fractional number makes the record
// unusable.
std::optional<std::string> cached_sha(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  auto value = base::parse_json_unique_keys(*text);
  if (!value || !value->is_object() || !value->contains("sha") || !(*value)["sha"].is_string() ||
      !value->contains("cached_at_unix") || !(*value)["cached_at_unix"].is_number_unsigned()) {
    return std::nullopt;
  }
  const auto at = (*value)["cached_at_unix"].get<std::uint64_t>();
  const auto now = unix_now();
  // With a time of 1000 the entry is used at 4599, at an age of 3599, and refused at 4600. A time
  // in the future counts as age 0, which also avoids an unsigned underflow.
  if ((now > at ? now - at : 0) >= kShaCacheSeconds) return std::nullopt;
  return (*value)["sha"].get<std::string>();
}

// Shared by the commit lookup and the tarball download, so both carry the same user agent and can
// be stopped; the size limit is given by the caller because the two bodies differ widely.
base::HttpRequest library_request(std::string url, std::chrono::seconds timeout,
                                  std::size_t max_body) {
  base::HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  request.timeout = timeout;
  request.max_body_bytes = max_body;
  request.stop = kernel::vesk_stop_token();
  return request;
}

// The release tag or branch to sync: VELMIROS_VESK_LIBRARY_REF, else the installed version.
std::optional<std::string> selected_tag(const VeskBootstrapContext& context,
                                        const LibrarySource& source) {
  if (auto ref = context.env.find("VELMIROS_VESK_LIBRARY_REF");
      ref != context.env.end() && text::is_valid_utf8(ref->second)) {
    std::string value(text::trim_white_space(ref->second));
    // An empty result stands for the main branch. A blank variable or "main" therefore selects
    // main even when an installed version is known, and does not fall through to that version.
    if (value.empty() || value == "main") return std::nullopt;
    // Both "1.2.0" and "v1.2.0" give the tag "v1.2.0".
    return value.starts_with('v') ? value : "v" + value;
  }
  // Without a version callback, or when it finds no version, the main branch is used.
  auto installed = source.installed_version ? source.installed_version() : std::nullopt;
  if (!installed) return std::nullopt;
  std::string version(text::trim_white_space(*installed));
  if (version.empty()) return std::nullopt;
  return "v" + version;
}

// The tarball, read whole into memory.
std::expected<std::string, DesktopError> download_tarball(const std::string& url) {
  auto request = library_request(url, kTarballTimeout, kMaxTarballBytes);
  // A failure after a 2xx head is a body that broke off, not a download without an answer;
  // after another head it is judged by that head's status.
  int head_status = 0;
  // The callback writes to a local variable by reference, which holds because the request finishes
  // within this function.
  request.on_head = [&head_status](int status, const std::vector<base::HttpHeader>&) {
    head_status = status;
  };
  auto response = base::http_request(std::move(request));
  // A complete response supplies its own status; otherwise the last head seen does, and 0 means
  // that no head arrived. A body that breaks off after a 200 therefore passes the status checks
  // below and ends at the read error.
  const int status = response ? response->status : head_status;
  if (status == 0) {
    return std::unexpected(DesktopError::network("download tarball: " + response.error().message));
  }
  if (status >= 400) {
    return std::unexpected(
        DesktopError::network("download tarball: HTTP status " + std::to_string(status)));
  }
  // A status outside 200 to 299 that is below 400, such as an unfollowed redirect, is reported as
  // a peer error and not as a network one.
  if (status < 200 || status > 299) {
    return std::unexpected(DesktopError::peer("tarball HTTP " + std::to_string(status)));
  }
  if (!response) {
    return std::unexpected(DesktopError::network("read tarball: " + response.error().message));
  }
  if (response->body.size() < kMinTarballBytes) {
    return std::unexpected(DesktopError::network("download too small or empty"));
  }
  return std::move(response->body);
}

// Adds to whatever the target already holds, overwriting files of the same name, so callers
// wanting an exact copy remove the target first. The first failure ends the copy and leaves what
// was copied so far.
std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code code;
  fs::create_directories(to, code);
  if (code) return std::unexpected(code.message());
  fs::directory_iterator entries(from, code);
  if (code) return std::unexpected(code.message());
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(code)) {
    if (code) return std::unexpected(code.message());
    // The entry's own status is read, not that of a link's target, so a link to a directory is not
    // entered and cannot lead the copy outside the tree.
    auto status = it->symlink_status(code);
    if (code) return std::unexpected(code.message());
    auto target = to / it->path().filename();
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_recursive(it->path(), target); !copied) return copied;
      continue;
    }
    if (!fs::is_regular_file(status)) continue;  // the unpacker writes no links; none followed
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, code);
    if (code) return std::unexpected(code.message());
  }
  // A failed step to the next entry ends the loop as if the folder were finished; without this
  // check a partial copy would pass for a full one.
  if (code) return std::unexpected(code.message());
  return {};
}

std::string readme_text(const LibrarySource& source, const std::string& branch,
                        const std::string& commit) {
  const auto repo = repo_full_name(source);
  return "# VESK upstream library (VelmirOS)\n\nSynced subset from [" + repo + "](" +
         source.web_base + "/" + repo + ") branch `" + branch + "`.\n\n- **commit:** `" + commit +
         "`\n- **folders:** `demo/`, `examples/`, `intelligence/` (not the full repo)\n\nUse the "
         "internal venv `vesk` CLI, or run from this tree with `vesk validate` / `vesk run`.\n"
         "Some graphs assume a workspace layout (e.g. `memory/`); adapt paths or run from a "
         "suitable home directory.\n\nKernel budgeting and scheduling are independent \u2014 "
         "these are **reference and optional** automation graphs.\n";
}

// Steps 8 to 13: the unpacked root's folders into the extract folder and the home library,
// the metadata file and the manifest.
std::expected<void, DesktopError> install_mirror(const VeskBootstrapContext& context,
                                                 const LibrarySource& source, const fs::path& root,
                                                 const std::string& branch,
                                                 const std::string& commit) {
  std::error_code code;
  fs::create_directories(context.vesk_dir, code);
  if (code) return std::unexpected(DesktopError::io("vesk root: " + code.message()));
  const auto extract = context.vesk_dir / "upstream" / "veskcode";
  // The old extract is removed whole, so files that upstream has dropped do not linger. By now the
  // new tree is already unpacked elsewhere, so a failed download does not reach this point.
  if (fs::exists(extract)) {
    fs::remove_all(extract, code);
    if (code) return std::unexpected(DesktopError::io("remove old extract: " + code.message()));
  }
  fs::create_directories(extract, code);
  if (code) return std::unexpected(DesktopError::io("create extract: " + code.message()));
  for (const char* folder : kLibraryFolders) {
    // A folder absent from the archive is skipped with a warning and the sync can still succeed,
    // which leaves that folder out of both copies.
    if (!fs::exists(root / folder)) {
      logger().warn("Upstream repo missing " + std::string(folder) + "/ \u2014 skipping");
      continue;
    }
    if (auto copied = copy_dir_recursive(root / folder, extract / folder); !copied) {
      return std::unexpected(
          DesktopError::io("copy " + std::string(folder) + ": " + copied.error()));
    }
  }
  if (auto written =
          write_text(extract / "README_VELMIROS.md", readme_text(source, branch, commit));
      !written) {
    return std::unexpected(DesktopError::io("write README: " + written.error()));
  }
  const auto library = context.home / "vesk-library";
  fs::create_directories(context.home, code);
  if (code) return std::unexpected(DesktopError::io("home dir: " + code.message()));
  if (fs::exists(library)) {
    fs::remove_all(library, code);
    if (code) return std::unexpected(DesktopError::io("remove old mirror: " + code.message()));
  }
  // The home library is copied from the extract folder and not from the unpacked root, so it holds
  // the same chosen folders together with the README written above.
  if (auto copied = copy_dir_recursive(extract, library); !copied) {
    return std::unexpected(DesktopError::io("mirror to home: " + copied.error()));
  }
  nlohmann::ordered_json meta{{"branch", branch},
                              {"commit_sha", commit},
                              {"repo", repo_full_name(source)},
                              {"synced_at_unix", unix_now()}};
  // Written after the copy, since the removal of the old library would have taken it away; the
  // extract folder gets no such file.
  if (auto written =
          write_text(library / kLibraryMetaFile,
                     meta.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      !written) {
    return std::unexpected(DesktopError::io("write library meta: " + written.error()));
  }
  UpstreamManifest manifest{repo_full_name(source), branch,          commit, unix_now(),
                            extract.string(),       library.string()};
  // The manifest comes last because its commit label is what lets a later sync stop early. A
  // failure in the steps above returns before the new label is recorded, so the next run tries
  // that commit again.
  if (auto written =
          write_text(context.vesk_dir / kManifestFile, format_upstream_manifest(manifest));
      !written) {
    return std::unexpected(DesktopError::io(written.error()));
  }
  return {};
}

bool sync_switched_off(const VeskBootstrapContext& context) {
  auto value = context.env.find("VELMIROS_VESK_LIBRARY_SYNC");
  if (value == context.env.end() || !text::is_valid_utf8(value->second)) return false;
  // "0" and "false" in any letter case switch the sync off. An unset variable, invalid UTF-8 or
  // another value, "no" among them, leaves it on; spaces are not trimmed.
  return value->second == "0" || text::to_ascii_lower(value->second) == "false";
}

std::string offline_hint(const std::string& error) {
  return "Could not download VESK library from GitHub (offline or network issue).\nThis is "
         "optional - VESK will work without it.\nConnect to the internet and restart VelmirOS "
         "to sync demo/examples programs.\n\nTechnical detail: " +
         error;
}

// A failure that names the network, the code host or the download gets the offline hint.
bool reads_as_offline(std::string_view error) {
  for (std::string_view word : {"network", "connection", "timeout", "GitHub", "download"}) {
    // The match is a case-sensitive substring search of the message, so the wording of errors
    // elsewhere decides the hint: "download tarball: HTTP status 404" contains "download" and gets
    // it.
    if (error.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The download and mirror, with the outcome in the record's library fields.
void sync_library_into(const VeskBootstrapContext& context, const LibrarySource& source,
                       VeskRuntimeStatus& status) {
  // The source is const, so a copy receives the default version lookup; a callback supplied by the
  // caller is kept. The lambda refers to the context, which outlives this call.
  LibrarySource with_version = source;
  if (!with_version.installed_version) {
    with_version.installed_version = [&context] {
      return installed_vesk_version(vesk_venv_dir(context), context.env);
    };
  }
  auto synced = sync_vesk_library_mirror(context, with_version);
  if (synced) {
    status.library_sync_ok = true;
    status.library_sync_detail = *synced;
    // Runs after the detail is set and replaces it with the manifest's summary, also filling in
    // the paths and the commit. The sync's own message remains only when the manifest cannot be
    // read.
    apply_upstream_manifest(context, status);
    return;
  }
  logger().warn("VESK upstream library sync failed: " + synced.error().text());
  status.library_sync_ok = false;
  status.library_sync_detail = reads_as_offline(synced.error().text())
                                   ? offline_hint(synced.error().text())
                                   : synced.error().text();
}

// The built-in overlay programs written into the library again; a failure is only logged.
void refresh_intelligence_overlays(const VeskBootstrapContext& context) {
  if (auto written = kernel::materialize_intelligence_overlays(context.home); !written) {
    logger().warn("VESK intelligence overlays (desktop): " + written.error().text());
  }
}

}  // namespace

// All six fields are required with the right type; a single missing or mistyped one rejects the
// whole manifest, which callers treat like having none.
std::optional<UpstreamManifest> parse_upstream_manifest(std::string_view text) {
  auto value = base::parse_json_unique_keys(text);
  if (!value || !value->is_object()) return std::nullopt;
  UpstreamManifest manifest;
  auto take = [&](const char* key, std::string& out) {
    auto found = value->find(key);
    if (found == value->end() || !found->is_string()) return false;
    out = found->get<std::string>();
    return true;
  };
  auto at = value->find("synced_at_unix");
  // The checks stop at the first failure, so the time's iterator is compared with the end before
  // it is dereferenced.
  if (!take("repo", manifest.repo) || !take("branch", manifest.branch) ||
      !take("commit_sha", manifest.commit_sha) || !take("app_data_root", manifest.app_data_root) ||
      !take("mirror_path", manifest.mirror_path) || at == value->end() ||
      !at->is_number_unsigned()) {
    return std::nullopt;
  }
  manifest.synced_at_unix = at->get<std::uint64_t>();
  return manifest;
}

// The keys must match those the parser reads, or the next sync would find no usable manifest and
// download again. Invalid UTF-8, possible in the paths, is replaced instead of throwing.
std::string format_upstream_manifest(const UpstreamManifest& manifest) {
  return nlohmann::ordered_json{{"repo", manifest.repo},
                                {"branch", manifest.branch},
                                {"commit_sha", manifest.commit_sha},
                                {"synced_at_unix", manifest.synced_at_unix},
                                {"app_data_root", manifest.app_data_root},
                                {"mirror_path", manifest.mirror_path}}
      .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Without a readable manifest the status stays as it was. With one, the library counts as synced,
// even if the sync took place in an earlier run.
void apply_upstream_manifest(const VeskBootstrapContext& context, VeskRuntimeStatus& status) {
  auto text = read_text(context.vesk_dir / kManifestFile);
  if (!text) return;
  auto manifest = parse_upstream_manifest(*text);
  if (!manifest) return;
  status.library_sync_ok = true;
  status.library_root = manifest->app_data_root;
  status.library_mirror = manifest->mirror_path;
  status.upstream_commit = manifest->commit_sha;
  status.library_sync_detail = "Synced " + manifest->repo + "@" + manifest->branch + " (commit " +
                               std::string(text::utf8_prefix(manifest->commit_sha, 8)) + ")";
}

std::expected<std::string, DesktopError> lookup_github_main_sha(const LibrarySource& source,
                                                                const fs::path& home) {
  const auto cache = home / kShaCacheFile;
  // A fresh cache entry answers without a request, so a new upstream commit can go unnoticed for
  // up to an hour.
  if (auto sha = cached_sha(cache)) return *sha;
  auto delay = kFirstRetryDelay;
  std::optional<base::HttpResponse> answer;
  for (int attempt = 1; attempt <= kLookupAttempts; ++attempt) {
    auto request =
        library_request(source.api_base + "/repos/" + repo_full_name(source) + "/commits/main",
                        kLookupTimeout, kMaxApiBodyBytes);
    request.headers.push_back({"Accept", "application/vnd.github+json"});
    // A failure after a head is an answer of that head's status whose body broke off, not an
    // attempt without an answer; only a 200's body is read.
    int head_status = 0;
    request.on_head = [&head_status](int status, const std::vector<base::HttpHeader>&) {
      head_status = status;
    };
    auto response = base::http_request(request);
    const bool last = attempt == kLookupAttempts;
    const int status = response ? response->status : head_status;
    if (status == 0) {
      if (last) {
        return std::unexpected(
            DesktopError::network("GitHub commits API: " + response.error().message));
      }
      logger().info("GitHub API error (attempt " + std::to_string(attempt) +
                    "/3): " + response.error().message + ", retry in " +
                    std::to_string(delay.count()) + "ms");
    } else if (status == 200) {
      if (!response) {
        return std::unexpected(
            DesktopError::network("read GitHub body: " + response.error().message));
      }
      answer = std::move(*response);
      break;
    } else if ((status == 403 || status == 429) && !last) {
      logger().info("GitHub rate limit (HTTP " + std::to_string(status) + "), retry in " +
                    std::to_string(delay.count()) + "ms");
    } else {
      return std::unexpected(DesktopError::network(
          "GitHub commits API HTTP " + std::to_string(status) + " (rate limit or network)"));
    }
    // A stop during the wait ends the lookup with an error before another request is made.
    if (!pause(delay)) return std::unexpected(DesktopError::network("GitHub commits API: stopped"));
    delay *= 2;
  }
  // The answer is set here: the loop is left by the break after a 200, and the last attempt
  // otherwise returns an error.
  auto body = base::parse_json_unique_keys(answer->body);
  if (!body) {
    return std::unexpected(DesktopError::network("parse GitHub JSON: " + body.error().text()));
  }
  if (!body->is_object() || !body->contains("sha") || !(*body)["sha"].is_string()) {
    return std::unexpected(DesktopError::network("no sha in GitHub response"));
  }
  auto sha = (*body)["sha"].get<std::string>();
  // A lost cache only costs the next lookup a request.
  (void)write_text(cache,
                   nlohmann::ordered_json{{"sha", sha}, {"cached_at_unix", unix_now()}}.dump(2));
  return sha;
}

std::expected<std::string, DesktopError> sync_vesk_library_mirror(
    const VeskBootstrapContext& context, const LibrarySource& source) {
  auto tag = selected_tag(context, source);
  const std::string branch = tag ? *tag : "main";
  const std::string base = source.tarball_base + "/" + repo_full_name(source);
  const std::string url =
      tag ? base + "/tar.gz/refs/tags/" + *tag : base + "/tar.gz/refs/heads/main";
  // A tag is labelled by name, such as "tag:v1.2.0", and needs no API request; the prefix keeps it
  // apart from the commit hashes used for main.
  std::string commit = tag ? "tag:" + *tag : "";
  if (!tag) {
    auto sha = lookup_github_main_sha(source, context.home);
    if (!sha) return std::unexpected(sha.error());
    commit = *sha;
  }
  if (auto text = read_text(context.vesk_dir / kManifestFile)) {
    // The manifest's label alone decides whether the work is skipped. A switch from a tag to main
    // changes the label and so leads to a new download.
    if (auto manifest = parse_upstream_manifest(*text);
        manifest && manifest->commit_sha == commit) {
      return "Upstream library already up to date (" + short_label(commit) + ")";
    }
  }
  auto body = download_tarball(url);
  if (!body) return std::unexpected(body.error());
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The time in nanoseconds gives each run a folder name of its own; leftovers under that name are
  // cleared first, so the search for the root sees just this archive.
  const auto temp =
      fs::temp_directory_path() / ("velmiros-vesk-src-" + std::to_string(nanos < 0 ? 0 : nanos));
  std::error_code code;
  fs::remove_all(temp, code);
  fs::create_directories(temp, code);
  if (code) return std::unexpected(DesktopError::io("temp dir: " + code.message()));
  if (auto unpacked = unpack_tar_gz(*body, temp, kMaxUnpackedBytes); !unpacked) {
    // Whatever was unpacked before the failure is removed before the error is returned.
    fs::remove_all(temp, code);
    return std::unexpected(unpacked.error().prefixed("untar: "));
  }
  std::optional<fs::path> root;
  fs::directory_iterator entries(temp, code);
  if (code) return std::unexpected(DesktopError::io("read temp: " + code.message()));
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(code)) {
    if (code) break;
    // The archive is expected to wrap its content in one top folder whose name is not known
    // beforehand, so the first directory found is taken and loose files are passed over.
    if (it->is_directory(code)) {
      root = it->path();
      break;
    }
    if (code) break;
  }
  if (code) return std::unexpected(DesktopError::io("dir entry: " + code.message()));
  if (!root) return std::unexpected(DesktopError::invalid_input("no root folder in tarball"));
  auto installed = install_mirror(context, source, *root, branch, commit);
  // The temporary tree is removed before the result is examined, so it goes after a failed install
  // as well. A failure to remove it does not change the outcome.
  fs::remove_all(temp, code);
  if (!installed) return std::unexpected(installed.error());
  logger().info("Synced VESK upstream library to " +
                (context.vesk_dir / "upstream" / "veskcode").string() + " and mirror " +
                (context.home / "vesk-library").string());
  return "Pulled demo/, examples/, intelligence/ @ " + short_label(commit) +
         " (mirrored to ~/.velmiros/vesk-library/)";
}

void run_vesk_library_sync(const VeskBootstrapContext& context, const LibrarySource& source,
                           VeskRuntimeStatus& status) {
  // When the runtime itself is not in order nothing is done: the library fields stay as they were
  // and no overlays are written.
  if (!status.ok) return;
  if (sync_switched_off(context)) {
    status.library_sync_ok = false;
    status.library_sync_detail = "Skipped (VELMIROS_VESK_LIBRARY_SYNC=0)";
    refresh_intelligence_overlays(context);
    return;
  }
  sync_library_into(context, source, status);
  // This must follow the sync, which deletes and recreates the home library and would take earlier
  // overlays with it. It also runs after a failed sync, so the built-in programs do not depend on
  // the network.
  refresh_intelligence_overlays(context);
}

}  // namespace velmiros::desktop

// The mirror of the agent language's program library (its demo, example and intelligence
// folders) in the home's `vesk-library`: the record of the last sync, the commit lookup with
// its hourly cache, the tarball download checked against its published digest and unpacked
// inside its own folder, and the sync entry that reports into the runtime status record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/desktop/desktop_error.hpp"
#include "velmiros/desktop/vesk_context/vesk_context.hpp"

namespace velmiros::desktop {

struct UpstreamManifest {
  std::string repo;
  std::string branch;
  std::string commit_sha;
  std::uint64_t synced_at_unix = 0;
  std::string app_data_root;
  std::string mirror_path;
  bool operator==(const UpstreamManifest&) const = default;
};

std::optional<UpstreamManifest> parse_upstream_manifest(std::string_view text);
std::string format_upstream_manifest(const UpstreamManifest& manifest);

// Fills the library fields from `<vesk_dir>/upstream_manifest.json` when it reads.
void apply_upstream_manifest(const VeskBootstrapContext& context, VeskRuntimeStatus& status);

// Where the library comes from (settings).
struct LibrarySource {
  std::string api_base = "https://api.github.com";
  std::string tarball_base = "https://codeload.github.com";
  std::string web_base = "https://github.com";
  std::string owner = "veskcode";
  // The installed package's version, for the release tag to sync; nullopt: none installed.
  std::function<std::optional<std::string>()> installed_version;
};

// Network: the commit lookup or the download failed, or the host's answer cannot be used. Peer: the
// tarball answer was neither a success nor an error. Verification: the download did not match its
// published digest. InvalidInput: the archive does not unpack. Io: the files could not be written.
std::expected<std::string, DesktopError> lookup_github_main_sha(const LibrarySource& source,
                                                                const std::filesystem::path& home);
std::expected<std::string, DesktopError> sync_vesk_library_mirror(
    const VeskBootstrapContext& context, const LibrarySource& source);
// A failure whose text names the network, a connection, a timeout, GitHub or the download is
// shown with the offline hint before it.
void run_vesk_library_sync(const VeskBootstrapContext& context, const LibrarySource& source,
                           VeskRuntimeStatus& status);

// Unpacks the regular files and folders of a gzip-compressed tar archive into `target`: links
// and special entries are skipped, every entry stays inside `target`, and the archive's
// unpacked size is capped.
std::expected<void, DesktopError> unpack_tar_gz(std::string_view archive,
                                                const std::filesystem::path& target,
                                                std::uint64_t max_bytes);

}  // namespace velmiros::desktop

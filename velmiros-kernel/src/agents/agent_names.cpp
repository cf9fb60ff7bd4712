// The agent name rule and the check of manifests sent by clients.
#include "velmiros/kernel/agents/agent_names.hpp"

#include <algorithm>

#include "velmiros/text/utf8.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {

// Decides whether a name can serve as a single folder name and whether a client's manifest is
// acceptable. The name rule refuses separators, dot names, control characters and text that is not
// valid UTF-8. The manifest check refuses reserved tags and a workspace outside the workspaces
// root, comparing resolved paths. Problems come back as errors, and nothing on disk is created or
// changed.
bool is_plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         std::ranges::none_of(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; }) &&
         text::is_valid_utf8(name);
}

KernelResult<void> validate_agent_name(std::string_view name) {
  if (is_plain_folder_name(name)) return {};
  return std::unexpected(KernelError::of(
      KernelErrorKind::InvalidInput, "agent name cannot be a folder name: " + std::string(name)));
}

std::filesystem::path workspaces_root(const types::KernelConfig& config) {
  return config.workspaces_dir.value_or(config.home_dir / "workspaces");
}

namespace {

// True when `inner` lies inside `outer` (or is it); both already resolved.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Compared component by component, not as text, so /data/ws2 does not count as inside /data/ws.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

KernelResult<void> check_client_manifest(const types::AgentManifest& manifest,
                                         const types::KernelConfig& config) {
  for (const auto& tag : manifest.tags) {
    if (tag.starts_with(kReservedHandTagPrefix)) {
      return std::unexpected(
          KernelError::of(KernelErrorKind::Config, "tag '" + tag + "' is reserved for hands"));
    }
  }
  if (manifest.workspace) {
    std::error_code ec;
    // weakly_canonical resolves links and .. in the part of the path that exists and normalises
    // the rest, so neither folder has to exist yet.
    const auto root = std::filesystem::weakly_canonical(workspaces_root(config), ec);
    std::error_code ec2;
    const auto wanted = std::filesystem::weakly_canonical(*manifest.workspace, ec2);
    // Absoluteness is tested on the path as written, because resolving a relative one can make it
    // absolute from the process's current folder.
    if (ec || ec2 || !manifest.workspace->is_absolute() || !lies_within(wanted, root)) {
      return std::unexpected(KernelError::of(
          KernelErrorKind::Config,
          "workspace '" + manifest.workspace->string() + "' must lie inside " + root.string()));
    }
  }
  return {};
}

}  // namespace velmiros::kernel

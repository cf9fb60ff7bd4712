// Clean-up of internal probe agents at boot. A probe is an agent the system created for its own
// checks: its manifest carries the probe marker and its name one of the probe prefixes. A user's
// agent whose name merely starts with such a prefix is never touched.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

// Finds the internal probe agents and thins them out in two ways. consolidate_probe_agents groups
// them by name prefix and keeps one per family, moving the cron jobs of the others to it;
// gc_probe_agents removes probes that have no cron job. Both work on copies taken by
// probe_entries, so killing agents does not disturb their loops. A workspace directory is deleted
// only after its agent's kill has succeeded.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::internal_automation_probe");
  return instance;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    // Only A to Z change ('A' is 65 and becomes 97); bytes of multi-byte UTF-8 characters pass
    // through untouched.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// The probes among the registry's entries, in its listing order. Names are looked at first, on
// the kept summaries: copying every entry with its manifest to find the few probes held the
// whole registry twice more at each boot.
std::vector<AgentEntry> probe_entries(const AgentRegistry& registry) {
  std::vector<AgentEntry> out;
  const auto listed = registry.summaries();
  for (const auto& summary : *listed) {
    if (!probe_family(summary.name)) continue;
    // The agent may have gone since the listing, hence the check; name and marker are then tested
    // together on this one copy.
    auto entry = registry.agent_entry_snapshot(summary.id);
    if (entry && is_internal_probe(*entry)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

// The matched prefix doubles as the family key: "Offline-Cron-7" and "offline-cron" both yield
// "offline-cron".
std::optional<std::string> probe_family(std::string_view name) {
  const std::string lowered = lower_ascii(name);
  for (std::string_view prefix : {"allowlist-probe", "offline-cron", "allow-ir-off"}) {
    if (lowered.starts_with(prefix)) return std::string(prefix);
  }
  return std::nullopt;
}

bool is_internal_probe(const AgentEntry& entry) {
  auto it = entry.manifest.metadata.find(kInternalProbeMarker);
  // The type is checked first because get<bool>() throws on any other JSON type; a marker holding
  // the string "true" does not count.
  return it != entry.manifest.metadata.end() && it->second.is_boolean() && it->second.get<bool>() &&
         probe_family(entry.name).has_value();
}

void remove_agent_workspace_dir(const std::filesystem::path& home, std::string_view name) {
  // The name becomes a path component below a recursive delete: an empty one would point at the
  // agents directory itself, and a separator or ".." could lead out of it.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return;
  }
  const auto path = home / "agents" / std::string(name);
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the directory is left alone, as is
  // a missing path.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_directory(status)) return;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    logger().debug("GC: could not remove agent workspace dir",
                   {{"path", path.string()}, {"error", ec.message()}});
  }
}

std::size_t Kernel::consolidate_probe_agents() {
  std::map<std::string, std::vector<AgentEntry>> families;
  for (auto& entry : probe_entries(agents_->registry())) {
    families[*probe_family(entry.name)].push_back(std::move(entry));
  }
  std::size_t killed = 0;
  for (auto& [family, members] : families) {
    if (members.size() < 2) continue;
    const AgentEntry* keeper = &members.front();
    for (const auto& member : members) {
      const auto jobs = cron_->jobs().jobs_of(member.id).size();
      const auto best = cron_->jobs().jobs_of(keeper->id).size();
      // Most jobs wins, then the latest creation, then the later listing place. With jobs 0, 2, 2
      // and creation times 5, 3, 4, the third member is kept.
      if (jobs > best || (jobs == best && member.created_at >= keeper->created_at)) {
        keeper = &member;
      }
    }
    const AgentId keeper_id = keeper->id;
    for (const auto& member : members) {
      if (member.id == keeper_id) continue;
      // The survivor takes the removed member's jobs before the kill would delete them.
      auto moved = cron_->jobs().reassign_and_save(member.id, keeper_id);
      if (moved.value > 0) {
        logger().info("Reassigned cron jobs while consolidating probe agent family",
                      {{"from", member.name},
                       {"from_id", base::to_string(member.id)},
                       {"to", keeper->name},
                       {"to_id", base::to_string(keeper_id)},
                       {"migrated", static_cast<std::uint64_t>(moved.value)}});
      }
      if (moved.save_error) {
        logger().warn("Failed to persist cron jobs: " + moved.save_error->text());
      }
      // Only a successful kill is counted and loses its directory; after a failed one the loop
      // goes on with the next member.
      if (auto done = agents_->kill_agent(member.id); done) {
        remove_agent_workspace_dir(agents_->config().home_dir, member.name);
        ++killed;
        logger().info("Removed duplicate internal probe agent (family consolidated)",
                      {{"agent", member.name}, {"id", base::to_string(member.id)}});
      } else {
        logger().warn("Probe family consolidation kill failed", {{"agent", member.name},
                                                                 {"id", base::to_string(member.id)},
                                                                 {"error", done.error().text()}});
      }
    }
  }
  return killed;
}

std::size_t Kernel::gc_probe_agents() {
  std::size_t killed = 0;
  for (const auto& entry : probe_entries(agents_->registry())) {
    // One cron job is enough to keep a probe, even if its family has several members.
    if (!cron_->jobs().jobs_of(entry.id).empty()) continue;
    if (auto done = agents_->kill_agent(entry.id); done) {
      remove_agent_workspace_dir(agents_->config().home_dir, entry.name);
      ++killed;
      logger().info("Garbage-collected unreferenced internal automation/probe agent",
                    {{"agent", entry.name}, {"id", base::to_string(entry.id)}});
    } else {
      logger().warn("GC internal probe agent failed", {{"agent", entry.name},
                                                       {"id", base::to_string(entry.id)},
                                                       {"error", done.error().text()}});
    }
  }
  return killed;
}

}  // namespace velmiros::kernel

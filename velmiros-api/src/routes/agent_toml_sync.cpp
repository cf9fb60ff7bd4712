// Keeping an agent's `agent.toml` in step with its manifest after a settings change made over
// the API. Keys the manifest writes replace their old values; every other key of the file stays.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmiros/api/agent_session_routes.hpp"
#include "velmiros/base/atomic_file.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/kernel/kernel.hpp"
#include "velmiros/types/agent_manifest.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

// Brings an agent's agent.toml up to its current manifest: the manifest is written out as TOML
// text, that text and the file are parsed, the manifest's top-level keys are laid over the file's,
// and the result goes back in one atomic write. Each step needs the one before it, so a failure
// ends the sync there. The caller gets no result; failures to find the path, make the folder,
// serialise the manifest or write the file show only in the log.
const base::Logger kRoutesLog{"velmiros_api::routes"};

// An empty file gives an empty string, not null, so it still goes on to the parser.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The document with every top-level key of `patch` set to the patch's value.
void patch_table(document::Table& target, const document::Table& patch) {
  for (const auto& [key, value] : patch) {
    auto it = std::ranges::find_if(target, [&](const auto& entry) { return entry.first == key; });
    if (it == target.end()) {
      target.emplace_back(key, value);
    } else {
      // The value is replaced whole, not merged: with x = {a = 1, b = 2} in the target and x = {a
      // = 3} in the patch, b is gone.
      it->second = value;
    }
  }
}

}  // namespace

void sync_agent_toml(const kernel::Kernel& kernel, const kernel::AgentEntry& entry) {
  auto file = types::agent_manifest_file(kernel.config().home_dir, entry.name);
  if (!file) {
    kRoutesLog.warn("Failed to create agent directory for agent.toml sync",
                    {{"path", entry.name}, {"error", file.error()}});
    return;
  }
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) {
    kRoutesLog.warn("Failed to create agent directory for agent.toml sync",
                    {{"path", file->parent_path().string()}, {"error", ec.message()}});
    return;
  }
  auto manifest_text = types::write_agent_manifest_toml(entry.manifest, true);
  if (!manifest_text) {
    kRoutesLog.warn("Failed to serialize manifest for agent.toml",
                    {{"error", manifest_text.error()}});
    return;
  }
  // A file created here is not finished yet: it is read back and merged like an old one, and
  // written again only if write_toml_text lays it out differently.
  if (!fs::exists(*file, ec)) {
    if (auto written = base::write_file_atomic(*file, *manifest_text); !written) {
      kRoutesLog.warn("Failed to materialize agent.toml",
                      {{"path", file->string()}, {"error", written.error().text()}});
      return;
    }
  }
  auto existing = read_text(*file);
  if (!existing) return;
  auto document = document::parse_toml(*existing);
  auto patch = document::parse_toml(*manifest_text);
  // A file that does not parse is left as it is, without a log line.
  if (!document || !patch || !document->is_table() || !patch->is_table()) return;
  patch_table(document->as_table(), patch->as_table());
  auto updated = document::write_toml_text(*document, {.multiline_arrays = true});
  // Unchanged text is not written again, so a sync that alters nothing leaves the file alone.
  if (!updated || *updated == *existing) return;
  if (auto written = base::write_file_atomic(*file, *updated); !written) {
    kRoutesLog.warn("Failed to write agent.toml after config patch: " + written.error().text(),
                    {{"path", file->string()}});
  }
}

}  // namespace velmiros::api

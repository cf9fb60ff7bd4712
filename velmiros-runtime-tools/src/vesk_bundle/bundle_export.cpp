// The in-process export of an agent's bundle: caps, the workflow kept from the last bundle (or
// the default), the tools it calls, the memory sources, the split into memory and persona, the
// orders and cuts, and the write through a `.tmp` sibling.
#include "velmiros/runtime/vesk_bundle/bundle_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include <unistd.h>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kMaxNodes = 120'000;
constexpr std::uint64_t kExportMaxNodes = 50'000;
constexpr std::uint64_t kMaxJsonBytes = 157'286'400;
constexpr std::uint64_t kBundleMaxFileBytes = 83'886'080;
constexpr std::uint64_t kMaxPersonaTraits = 20'000;

const base::Logger& logger() {
  static const base::Logger log("marlquin.vesk_bundle");
  return log;
}

std::optional<std::string> env_value(std::string_view name) {
  return base::process_env().get(name);
}

std::optional<std::uint64_t> read_u64_text(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t read_env_u64(std::string_view name, std::uint64_t fallback) {
  const auto value = env_value(name);
  if (!value) return fallback;
  return read_u64_text(*value).value_or(fallback);
}

std::optional<std::uint64_t> read_env_node_cap(std::string_view name, std::uint64_t fallback) {
  const auto value = env_value(name);
  if (!value || text::trim_white_space(*value).empty()) return fallback;
  const auto word = text::to_ascii_lower(text::trim_white_space(*value));
  if (word == "0" || word == "-1" || word == "off" || word == "none" || word == "false" ||
      word == "unlimited") {
    return std::nullopt;
  }
  return read_u64_text(*value).value_or(fallback);
}

std::expected<std::string, std::string> read_file_capped(const fs::path& path, std::uint64_t cap) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("stat {}: {}", path.string(), ec.message()));
  if (size > cap) {
    return std::unexpected(fmt::format("file {} is {} bytes (cap {})", path.string(), size, cap));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::string bytes(static_cast<std::size_t>(cap) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad())
    return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > cap) {
    return std::unexpected(fmt::format("file {} grew past cap while reading", path.string()));
  }
  return bytes;
}

// Parsed with the depth limit and duplicate-key reading of every JSON text from outside.
std::expected<json, std::string> parse_outside_json(std::string_view text) {
  auto value = document::parse_json(text);
  if (!value) return std::unexpected(value.error().json_text());
  return document::to_json(*value);
}

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

struct Workflow {
  json value;
  bool from_default = true;
};

BundleResult<Workflow> bundle_workflow(const fs::path& bundle, const BundleCaps& caps) {
  const Workflow fallback{default_noop_workflow_ir(), true};
  if (!is_existing_file(bundle)) return fallback;
  std::error_code ec;
  const auto size = fs::file_size(bundle, ec);
  if (ec)
    return std::unexpected(
        BundleError::io(fmt::format("stat {}: {}", bundle.string(), ec.message())));
  if (size > caps.bundle_max_file_bytes) {
    logger().warn(
        "existing bundle too large; using default noop workflow IR",
        {{"path", bundle.string()}, {"bytes", size}, {"cap", caps.bundle_max_file_bytes}});
    return fallback;
  }
  auto bytes = read_file_capped(bundle, caps.bundle_max_file_bytes);
  if (!bytes) return std::unexpected(BundleError::io(std::move(bytes.error())));
  std::string_view text =
      text::is_valid_utf8(*bytes) ? std::string_view(*bytes) : std::string_view();
  // Only leading white space goes; what follows the value is the parser's to judge.
  const auto trimmed = text::trim_white_space(text);
  text = trimmed.empty() ? std::string_view()
                         : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
  if (text.empty() || (text.front() != '{' && text.front() != '[')) {
    logger().warn("bundle path does not look like JSON; using default noop workflow IR",
                  {{"path", bundle.string()}});
    return fallback;
  }
  auto parsed = parse_outside_json(text);
  if (!parsed) {
    logger().warn("invalid bundle JSON; using default noop workflow IR",
                  {{"path", bundle.string()}, {"error", parsed.error()}});
    return fallback;
  }
  if (!parsed->is_object() || parsed->empty() || !parsed->contains("workflow")) {
    return std::unexpected(
        BundleError::invalid_input(fmt::format("bundle {} missing workflow key", bundle.string())));
  }
  return Workflow{(*parsed)["workflow"], false};
}

std::vector<std::string> workflow_tools(const json& workflow) {
  std::set<std::string> tools;
  if (!workflow.is_object() || !workflow.contains("labels") || !workflow["labels"].is_object()) {
    return {};
  }
  for (const auto& [key, label] : workflow["labels"].items()) {
    const json* steps = nullptr;
    if (label.is_array()) {
      steps = &label;
    } else if (label.is_object()) {
      const auto legacy = label.find("legacy");
      if (legacy != label.end() && legacy->is_object() && legacy->contains("steps") &&
          (*legacy)["steps"].is_array() && !(*legacy)["steps"].empty()) {
        steps = &(*legacy)["steps"];
      } else if (label.contains("steps") && label["steps"].is_array()) {
        steps = &label["steps"];
      }
    }
    if (!steps) continue;
    for (const auto& step : *steps) {
      if (!step.is_object() || step.value("op", json()) != "R") continue;
      const auto adapter = step.find("adapter");
      if (adapter == step.end() || !adapter->is_string()) continue;
      const auto& written = adapter->get_ref<const std::string&>();
      const auto name = text::trim_white_space(written);
      if (!name.empty()) tools.emplace(name);
    }
  }
  return {tools.begin(), tools.end()};
}

// A variable whose value is not UTF-8 counts as unset.
std::optional<std::string> env_text(std::string_view name) {
  auto value = env_value(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

fs::path bundle_home_dir() {
  auto home = env_text("VELMIROS_HOME");
  if (!home) home = env_text("MARLQUIN_HOME");
  if (home && !home->empty()) return fs::path(*home);
  const auto profile = env_value("HOME").value_or("/");
  std::error_code ec;
  if (fs::is_directory(fs::path(profile) / ".velmiros", ec)) return fs::path(profile) / ".velmiros";
  return fs::path(profile) / ".marlquin";
}

// The last named component of a path: separators and "." components at its end do not count,
// so "exports/agent.json/" ends in "agent.json"; a path ending in ".." or naming only the root
// has none (empty).
std::string last_component(std::string_view path) {
  while (true) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
      if (path.empty()) return {};
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." || name == "/") return {};
  return std::string(name);
}

std::optional<fs::path> snapshot_source(const fs::path& home, std::string_view agent_id) {
  // The export's snapshot lies under the bundle's own home (bundle_home_dir), not `home`.
  (void)home;
  const auto configured = env_value("VESK_GRAPH_MEMORY_VELMIROS_EXPORT").value_or("");
  if (text::trim_white_space(configured).empty()) {
    const auto path =
        bundle_home_dir() / "agents" / std::string(agent_id) / "vesk_graph_memory_export.json";
    return is_existing_file(path) ? std::optional(path) : std::nullopt;
  }
  const fs::path export_path{std::string(text::trim_white_space(configured))};
  auto snapshot_agent = env_value("VELMIROS_AGENT_ID").value_or("");
  if (text::trim_white_space(snapshot_agent).empty()) snapshot_agent = std::string(agent_id);
  std::error_code ec;
  const auto last = text::to_ascii_lower(last_component(export_path.string()));
  if (!fs::is_directory(export_path, ec) && last.ends_with(".json")) return export_path;
  if (snapshot_agent.empty()) {
    logger().warn(
        "VESK_GRAPH_MEMORY_VELMIROS_EXPORT names a directory-like path but agent id is empty; "
        "skipping snapshot");
    return std::nullopt;
  }
  return export_path / (snapshot_agent + "_graph_export.json");
}

BundleResult<void> take_source(const fs::path& path, bool is_snapshot, const BundleCaps& caps,
                               BundleNodeMap& map) {
  if (!is_existing_file(path)) return {};
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec)
    return std::unexpected(
        BundleError::io(fmt::format("stat {}: {}", path.string(), ec.message())));
  if (size > caps.max_json_bytes) {
    logger().warn(is_snapshot ? "skipping VelmirOS snapshot (over VESK_GRAPH_MEMORY_MAX_JSON_BYTES)"
                              : "skipping graph store file (over VESK_GRAPH_MEMORY_MAX_JSON_BYTES)",
                  {{"path", path.string()}, {"bytes", size}, {"cap", caps.max_json_bytes}});
    return {};
  }
  auto bytes = read_file_capped(path, caps.max_json_bytes);
  if (!bytes) return std::unexpected(BundleError::io(std::move(bytes.error())));
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(BundleError::invalid_input(fmt::format("utf-8 {}", path.string())));
  auto parsed = parse_outside_json(text::trim_white_space(*bytes));
  if (!parsed)
    return std::unexpected(
        BundleError::invalid_input(fmt::format("json {}: {}", path.string(), parsed.error())));
  std::vector<json> nodes;
  if (parsed->is_object() && parsed->contains("nodes") && (*parsed)["nodes"].is_array()) {
    nodes = (*parsed)["nodes"].get<std::vector<json>>();
  }
  return collect_bundle_memory(std::move(nodes), caps, map, path);
}

std::optional<json> persona_trait(const json& node) {
  const json payload = node.contains("payload") ? node["payload"] : json(nullptr);
  if (!payload.is_object()) return std::nullopt;
  std::string trait;
  if (payload.contains("trait_name") && payload["trait_name"].is_string()) {
    trait = payload["trait_name"].get<std::string>();
  } else if (node.contains("label") && node["label"].is_string() &&
             node["label"].get<std::string>().starts_with("persona:")) {
    trait = node["label"].get<std::string>().substr(8);
  } else {
    return std::nullopt;
  }
  json record = {
      {"trait_name", trait},
      {"strength", payload.contains("strength") && payload["strength"].is_number()
                       ? payload["strength"].get<double>()
                       : 0.0},
      {"learned_from", payload.contains("learned_from") ? payload["learned_from"] : json::array()},
      {"last_updated", payload.contains("last_updated") ? payload["last_updated"] : json(0)}};
  if (payload.contains("edge_type")) record["edge_type"] = payload["edge_type"];
  return record;
}

BundleResult<void> write_bundle(const fs::path& path, const json& bundle) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        BundleError::io(fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message())));
  std::string text;
  try {
    text = bundle.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return std::unexpected(BundleError::io(std::string("serialize bundle JSON")));
  }
  auto temporary = path;
  temporary.replace_extension(".veskbundle.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out)
      return std::unexpected(
          BundleError::io(fmt::format("create {}: {}", temporary.string(), std::strerror(errno))));
    out << text;
    out.flush();
    if (!out)
      return std::unexpected(
          BundleError::io(fmt::format("write {}: {}", temporary.string(), std::strerror(errno))));
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    return std::unexpected(BundleError::io(
        fmt::format("rename {} -> {}: {}", temporary.string(), path.string(), ec.message())));
  }
  return {};
}

}  // namespace

BundleCaps read_bundle_caps() {
  return BundleCaps{
      .max_nodes = read_env_node_cap("VESK_GRAPH_MEMORY_MAX_NODES", kMaxNodes),
      .export_max_nodes = read_env_node_cap("VESK_GRAPH_EXPORT_MAX_NODES", kExportMaxNodes),
      .max_json_bytes = read_env_u64("VESK_GRAPH_MEMORY_MAX_JSON_BYTES", kMaxJsonBytes),
      .bundle_max_file_bytes = read_env_u64("VESK_BUNDLE_MAX_FILE_BYTES", kBundleMaxFileBytes),
      .max_persona_traits =
          read_env_u64("VESK_GRAPH_MEMORY_MAX_PERSONA_TRAITS", kMaxPersonaTraits)};
}

std::filesystem::path bundle_path(const std::filesystem::path& home, std::string_view agent_id) {
  return home / "agents" / std::string(agent_id) / std::string(kBundleFileName);
}

BundleResult<BundleExportReport> export_agent_bundle(const std::filesystem::path& home,
                                                     std::string_view agent_id) {
  // 1-3. The switch that leaves every export to the fallback, the caps, the path.
  if (auto forced = env_value("VELMIROS_BUNDLE_EXPORT_FORCE_PYTHON")) {
    const auto word = text::to_ascii_lower(*forced);
    if (word == "1" || word == "on" || word == "yes" || word == "true") {
      return std::unexpected(
          BundleError::disabled(std::string("VELMIROS_BUNDLE_EXPORT_FORCE_PYTHON is set")));
    }
  }
  const auto caps = read_bundle_caps();
  BundleExportReport report;
  report.bundle_path = bundle_path(home, agent_id);
  // 4-5. The workflow and the adapters it calls.
  auto workflow = bundle_workflow(report.bundle_path, caps);
  if (!workflow) return std::unexpected(std::move(workflow.error()));
  report.workflow_from_default = workflow->from_default;
  const auto tools = workflow_tools(workflow->value);
  // 6-7. The memory sources: the snapshot first, then the graph store file.
  const auto graph_path = env_value("VESK_GRAPH_MEMORY_PATH");
  report.main_graph = graph_path && !text::trim_white_space(*graph_path).empty()
                          ? fs::path(*graph_path)
                          : home / "vesk_graph_memory.json";
  report.snapshot = snapshot_source(home, agent_id);
  BundleNodeMap map;
  if (report.snapshot) {
    if (auto taken = take_source(*report.snapshot, true, caps, map); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
  if (auto taken = take_source(report.main_graph, false, caps, map); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  // 8. Only this agent's nodes go into its bundle: persona traits of its own, memory records
  // whose owner is this agent.
  std::vector<json> memory;
  std::vector<json> persona;
  for (auto& [id, node] : map) {
    const bool own = node.is_object() && node.contains("agent_id") &&
                     node["agent_id"].is_string() &&
                     node["agent_id"].get<std::string>() == agent_id;
    if (node.is_object() && !node.empty() && node.value("node_type", json()) == "persona") {
      if (!own) continue;
      if (auto trait = persona_trait(node)) persona.push_back(std::move(*trait));
      continue;
    }
    if (own) memory.push_back(std::move(node));
  }
  // 9-10. Strongest traits and newest records first, cut to their caps.
  const auto strength = [](const json& t) {
    return t["strength"].is_number() ? t["strength"].get<double>() : 0.0;
  };
  std::stable_sort(persona.begin(), persona.end(),
                   [&](const json& a, const json& b) { return strength(a) > strength(b); });
  if (persona.size() > caps.max_persona_traits) persona.resize(caps.max_persona_traits);
  const auto memory_total = memory.size();
  std::stable_sort(memory.begin(), memory.end(), [](const json& a, const json& b) {
    return node_created_at_secs(a) > node_created_at_secs(b);
  });
  if (caps.export_max_nodes && memory.size() > *caps.export_max_nodes) {
    memory.resize(*caps.export_max_nodes);
    report.truncated = true;
  }
  report.memory_nodes = memory.size();
  report.persona_traits = persona.size();
  report.tools = tools.size();
  // 11-13. The file.
  const json bundle = {{"agent_id", std::string(agent_id)},
                       {"bundle_version", "1.0"},
                       {"created_at", base::format_rfc3339(std::chrono::system_clock::now(),
                                                           base::SecondsFraction::millis)},
                       {"memory", std::move(memory)},
                       {"persona", std::move(persona)},
                       {"source_file", nullptr},
                       {"tools", tools},
                       {"workflow", std::move(workflow->value)}};
  if (auto written = write_bundle(report.bundle_path, bundle); !written) {
    return std::unexpected(std::move(written.error()));
  }
  logger().debug("VESK bundle export complete", {{"path", report.bundle_path.string()},
                                                 {"memory_nodes", report.memory_nodes},
                                                 {"memory_total", memory_total},
                                                 {"persona", report.persona_traits},
                                                 {"tools", report.tools},
                                                 {"truncated", report.truncated}});
  return report;
}

}  // namespace velmiros::runtime

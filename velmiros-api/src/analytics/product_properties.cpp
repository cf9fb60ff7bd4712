// The product report's usage properties.
#include "velmiros/api/analytics/product_properties.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/analytics_state.hpp"
#include "velmiros/api/analytics/value_bands.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/mcp_server.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Derives the usage properties of the product report from the day's telemetry lines, the
// configured MCP servers and the environment. The counters over JSON-lines files share
// for_each_line_of_day, which picks the lines of one day and hands each to a callback that counts
// into a sorted map. A file that cannot be read, or a line that does not fit, is passed over, so
// the result then holds fewer counts instead of an error. Counts taken from lines stop at the
// largest value and do not wrap to 0.
void add_saturating(std::uint64_t& count) {
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

// Calls `fn` with each line of the file that is a JSON object of the day, in file order.
template <typename Fn>
void for_each_line_of_day(const fs::path& path, std::string_view day, Fn&& fn) {
  auto text = base::read_whole_file(path);
  // The UTF-8 check covers the whole file, so one bad byte drops all of its lines, while a line
  // that is not valid JSON is skipped alone further down.
  if (!text || !text::is_valid_utf8(*text)) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline. The npos case must empty the rest, because npos + 1 wraps
    // to 0 and the same text would be read forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty()) continue;
    auto value = base::parse_json_unique_keys(line);
    if (!value || !value->is_object()) continue;
    auto at = value->find("day");
    // The type is tested before get_ref, which throws on a value that is not a string. The day
    // must match as exact text.
    if (at == value->end() || !at->is_string() || at->get_ref<const std::string&>() != day) {
      continue;
    }
    fn(*value);
  }
}

// The member as a text a histogram may count, or null.
const std::string* countable_text(const Json& line, std::string_view key) {
  auto at = line.find(key);
  if (at == line.end() || !at->is_string()) return nullptr;
  const auto& text = at->get_ref<const std::string&>();
  // The limit is in bytes, and a longer text is skipped, not cut. The pointer refers into the
  // line, so it must not be kept after the callback returns.
  return text.size() <= kHistogramValueLimit ? &text : nullptr;
}

Json cli_exit_by_bucket(const fs::path& file, std::string_view day) {
  struct Outcome {
    std::uint64_t ok = 0;
    std::uint64_t err = 0;
  };
  std::map<std::string, Outcome> buckets;
  for_each_line_of_day(file, day, [&](const Json& line) {
    const std::string* bucket = countable_text(line, "bucket");
    if (!bucket) return;
    // Only the second layout of a line records a failed exit.
    auto v = line.find("v");
    auto exit_ok = line.find("exit_ok");
    // A line counts as failed only when v is the integer 2 and exit_ok is the boolean false. With
    // v at 1 or absent, the same exit_ok counts as ok, and so does a layout 2 line without
    // exit_ok.
    const bool layout_two = v != line.end() && v->is_number_integer() && *v == 2;
    const bool failed =
        layout_two && exit_ok != line.end() && exit_ok->is_boolean() && !exit_ok->get<bool>();
    // The first line of a bucket creates it with both counts at 0, so a bucket that only failed
    // still reports ok as 0.
    add_saturating(failed ? buckets[*bucket].err : buckets[*bucket].ok);
  });
  Json out = Json::object();
  for (const auto& [bucket, outcome] : buckets) {
    // The sum is checked before it is formed, so two large counts give the maximum as total
    // instead of wrapping to a small number.
    const std::uint64_t total = outcome.ok > std::numeric_limits<std::uint64_t>::max() - outcome.err
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : outcome.ok + outcome.err;
    out[bucket] = {{"ok", outcome.ok}, {"err", outcome.err}, {"total", total}};
  }
  return out;
}

Json wizard_steps(const fs::path& file, std::string_view day) {
  std::map<std::string, std::uint64_t> steps;
  for_each_line_of_day(file, day, [&](const Json& line) {
    auto step = line.find("step");
    // Negative steps, fractions and steps written as text are passed over.
    if (step == line.end() || !step->is_number_unsigned()) return;
    // Object keys must be text, and the map sorts them as text, so step "10" comes before step
    // "2".
    add_saturating(steps[std::to_string(step->get<std::uint64_t>())]);
  });
  return Json(steps);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The program's file name, lower case: the last component of the command, where both slashes
// separate and trailing separators do not count; empty for "..".
std::string command_file_name(std::string_view command) {
  // Trailing separators go first because the cut below would otherwise leave an empty name:
  // "/opt/Tools/Bun/" becomes "/opt/Tools/Bun" and then "bun".
  while (!command.empty() && (command.back() == '/' || command.back() == '\\')) {
    command.remove_suffix(1);
  }
  const auto cut = command.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? command : command.substr(cut + 1);
  if (name == "..") return {};
  return text::to_ascii_lower(name);
}

// The first match wins, and the configured name is tested before the transport: a server named
// "vesk-cursor" is "cursor_named", whatever it runs and however it is reached.
std::string_view host_kind(const types::McpServerConfigEntry& server) {
  const std::string name = text::to_ascii_lower(server.name);
  if (contains(name, "cursor")) return "cursor_named";
  if (contains(name, "vesk")) return "vesk_named";
  // get_if gives null for each transport other than stdio, so the SSE and HTTP ones share one
  // label.
  const auto* stdio = std::get_if<types::McpTransportEntry::Stdio>(&server.transport.kind);
  if (!stdio) return "remote_http_like";
  const std::string program = command_file_name(stdio->command);
  if (contains(program, "cursor")) return "stdio_cursor_binary";
  if (contains(program, "vesk")) return "stdio_vesk_binary";
  for (std::string_view runtime : {"npx", "bun", "pnpm", "yarn", "node", "deno"}) {
    // Runtimes must match the whole file name, unlike the two searches above: "node" fits, while
    // "nodemon" falls through to "stdio_other".
    if (program == runtime) return "stdio_js_runtime";
  }
  return "stdio_other";
}

Json mcp_transport_counts(const std::vector<types::McpServerConfigEntry>& servers) {
  std::uint64_t stdio = 0, sse = 0, http = 0, vesk = 0;
  for (const auto& server : servers) {
    const auto& kind = server.transport.kind;
    if (std::holds_alternative<types::McpTransportEntry::Stdio>(kind)) ++stdio;
    if (std::holds_alternative<types::McpTransportEntry::Sse>(kind)) ++sse;
    if (std::holds_alternative<types::McpTransportEntry::Http>(kind)) ++http;
    // This count runs across the transports, so a stdio server with such a name adds to both. It
    // can exceed the "vesk_named" kind, because host_kind tests for "cursor" first.
    if (contains(text::to_ascii_lower(server.name), "vesk")) ++vesk;
  }
  return {{"stdio", stdio},
          {"sse", sse},
          {"http", http},
          {"name_contains_vesk", vesk},
          {"total_bucket", mcp_server_count_band(servers.size())}};
}

std::string_view vesk_strict_env_bucket() {
  auto value = base::process_env().get("VESK_STRICT_MODE");
  // A value that is not UTF-8 is reported like a variable that is not set.
  if (!value || !text::is_valid_utf8(*value)) return "strict_unset";
  const std::string_view v = text::trim_white_space(*value);
  // The comparison keeps case, so "true" is "strict_on" but "TRUE" ends up as "strict_other".
  if (v == "1" || v == "true" || v == "yes" || v == "on") return "strict_on";
  if (v == "0" || v == "false" || v == "no" || v == "off") return "strict_off";
  return "strict_other";
}

}  // namespace

std::map<std::string, std::uint64_t> jsonl_day_histogram(const fs::path& path, std::string_view day,
                                                         std::string_view key) {
  std::map<std::string, std::uint64_t> counts;
  for_each_line_of_day(path, day, [&](const Json& line) {
    // The first sighting of a value creates its count at 0 before the increment; a line whose
    // member is absent, not text or too long adds nothing.
    if (const std::string* value = countable_text(line, key)) add_saturating(counts[*value]);
  });
  return counts;
}

Json product_daily_properties(const fs::path& home, std::string_view day,
                              const std::vector<types::McpServerConfigEntry>& servers) {
  const fs::path folder = home / "product_telemetry";
  const fs::path cli = folder / "cli_commands.jsonl";
  Json kinds = Json::object();
  for (const auto& server : servers) {
    // Indexing inserts a null for a kind not seen before, which is why null starts the count at 1;
    // reading it as a number would throw.
    auto& count = kinds[std::string(host_kind(server))];
    count = count.is_null() ? 1 : count.get<std::uint64_t>() + 1;
  }
  // The command file is read separately for its two properties, so a line appended between the
  // reads may show up in only one of them.
  return {{"cli_command_histogram", Json(jsonl_day_histogram(cli, day, "bucket"))},
          {"cli_exit_ok_err_by_bucket", cli_exit_by_bucket(cli, day)},
          {"wizard_step_histogram", wizard_steps(folder / "wizard_steps.jsonl", day)},
          {"mcp_transport_counts", mcp_transport_counts(servers)},
          {"mcp_host_kind_counts", kinds},
          {"daemon_lifecycle_counters", daemon_lifecycle_counters(home)},
          {"vesk_strict_env_bucket", vesk_strict_env_bucket()}};
}

}  // namespace velmiros::api

// The env-array repair, the atomic rewrite of config.toml, and the two tree-level rewrites.
#include "velmiros/kernel/config/config_toml_repair.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "config_log.hpp"
#include "text_file.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/toml_edit.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/lines.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

// Removes leftover lines after the env arrays of [[mcp_servers]] blocks and rewrites config.toml.
// The repair works on lines of text before parsing, because such leftovers are not valid TOML.
// rewrite_config_toml and bump_config_schema_version both hold config_file_mutex while they read
// the file, repair it through persist_repair and parse the result. A repair that cannot be saved
// is logged, and work goes on with the repaired text in memory.
const base::Logger& logger() {
  static const base::Logger instance{std::string(kConfigLogTarget)};
  return instance;
}

using document::Value;

std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  // Only the front is trimmed: keep everything up to the original end.
  if (trimmed.empty()) return {};
  // The pointer difference relies on the trimmed view pointing into the same buffer as text.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool is_block_header(std::string_view line) {
  return text::trim_white_space(line) == "[[mcp_servers]]";
}

// Recognizes what is left of an old multi-line array: a lone ] or a quoted element such as "A=1",
// with or without its comma. A blank line does not count, so it ends the run that repair_block
// removes.
bool is_stray_fragment(std::string_view line) {
  std::string_view t = text::trim_white_space(line);
  while (t.ends_with('\r')) t = text::trim_white_space(t.substr(0, t.size() - 1));
  if (t.empty()) return false;
  if (t == "]") return true;
  if (t.starts_with('"') && t.ends_with(',')) return true;
  // The size test keeps a single quote character from serving as both the opening and the closing
  // one.
  return t.size() > 1 && t.starts_with('"') && t.ends_with('"');
}

// Splits at the first equals sign only, so the ones inside elements survive: env = ["A=1"] gives
// ["A=1"] with its leading space. Without an equals sign the result is empty.
std::string_view after_first_equals(std::string_view text) {
  const auto at = text.find('=');
  return at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
}

bool is_json_string_array(std::string_view text) {
  auto parsed = document::parse_json(text);
  if (!parsed || !parsed->is_array()) return false;
  // An empty array passes as well, since all_of holds for no elements.
  return std::ranges::all_of(parsed->as_array(), [](const Value& v) { return v.is_string(); });
}

// The lines of one [[mcp_servers]] block, with leftovers after its env assignment dropped.
std::vector<std::string_view> repair_block(std::vector<std::string_view> block) {
  const auto first = std::ranges::find_if(
      block, [](std::string_view line) { return trim_start(line).starts_with("env = "); });
  // Only the first line beginning with "env = ", spaced exactly so, is considered; a block without
  // one is returned as it came.
  if (first == block.end()) return block;

  const std::size_t start = static_cast<std::size_t>(first - block.begin());
  std::size_t end = start + 1;  // one past the assignment's last line
  // Finds where the assignment ends. For the lines env = [ then "A=1", then ] the balance goes 1,
  // 1, 0, so end is three lines past the start. An array closed on its own line starts at 0 and
  // skips the loop.
  std::int32_t balance = count_bracket_balance(after_first_equals(block[start]));
  if (balance >= 1) {
    while (end < block.size()) {
      balance += count_bracket_balance(block[end]);
      ++end;
      if (balance < 1) break;
    }
  }

  std::string assignment;
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) assignment += '\n';
    assignment += block[i];
  }
  // Brackets inside strings are counted too, so the computed end may be wrong. Unless the
  // collected text parses as a complete array of strings, the block is left alone rather than risk
  // deleting good lines.
  if (!is_json_string_array(text::trim_white_space(after_first_equals(assignment)))) {
    return block;
  }

  // Only the unbroken run directly after the assignment goes. If env = ["A=1"] is followed by
  // "B=2", then ] then name = "x", the middle two lines are erased and name stays.
  std::size_t kept_from = end;
  while (kept_from < block.size() && is_stray_fragment(block[kept_from])) ++kept_from;
  if (kept_from == end) return block;
  block.erase(block.begin() + static_cast<std::ptrdiff_t>(end),
              block.begin() + static_cast<std::ptrdiff_t>(kept_from));
  return block;
}

// Tables of a written tree come out in ascending key order, at every level.
// Reads the file and repairs it, persisting a repair; the two callers log with their own words.
struct RepairMessages {
  std::string_view written;
  std::string_view not_written;
};

// Returns the text to parse, whether or not it could be saved. Text that needs no repair is not
// written back, so the file stays untouched.
std::string persist_repair(const std::filesystem::path& path, std::string text,
                           const RepairMessages& messages) {
  std::string repaired = repair_config_toml(text);
  if (repaired == text) return text;
  if (auto written = write_config_atomically(path, repaired)) {
    logger().info(messages.written, {{"path", path.string()}});
  } else {
    logger().warn(messages.not_written,
                  {{"error", written.error().message}, {"path", path.string()}});
  }
  return repaired;
}

}  // namespace

std::int32_t count_bracket_balance(std::string_view text) {
  std::int32_t balance = 0;
  for (char c : text) {
    if (c == '[') ++balance;
    if (c == ']') --balance;
  }
  return balance;
}

// A block runs from its header to the next identical header or the end of the text, so it also
// takes in other tables that follow. The lines are views into text and are copied only in the
// final join.
std::string repair_config_toml(std::string_view text) {
  const std::vector<std::string_view> lines = text::split_lines(text);
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!is_block_header(lines[i])) {
      out.push_back(lines[i++]);
      continue;
    }
    out.push_back(lines[i++]);
    std::vector<std::string_view> block;
    while (i < lines.size() && !is_block_header(lines[i])) block.push_back(lines[i++]);
    for (std::string_view line : repair_block(std::move(block))) out.push_back(line);
  }

  std::string joined;
  for (std::size_t n = 0; n < out.size(); ++n) {
    if (n > 0) joined += '\n';
    joined += out[n];
  }
  // persist_repair compares the result with its input, so a lost final newline would look like a
  // repair and cause a write.
  if (text.ends_with('\n') && !joined.ends_with('\n')) joined += '\n';
  return joined;
}

// Arrays keep their element order, since it carries meaning; only the tables inside them are
// sorted.
void sort_toml_tables(Value& value) {
  if (value.is_table()) {
    auto& table = value.as_table();
    std::ranges::stable_sort(table, {}, &document::TableEntry::first);
    for (auto& entry : table) sort_toml_tables(entry.second);
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) sort_toml_tables(element);
  }
}

// Every entry with this key is dropped before the new one is added, so the key ends up once, at
// the end. table_value must already be a table.
void set_table_key(Value& table_value, std::string_view key, Value value) {
  auto& table = table_value.as_table();
  std::erase_if(table, [&](const document::TableEntry& entry) { return entry.first == key; });
  table.emplace_back(std::string(key), std::move(value));
}

// Recursive because rewrite_config_toml and bump_config_schema_version hold it while calling
// write_config_atomically, which locks it again; a plain mutex would deadlock there.
std::recursive_mutex& config_file_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::expected<void, ConfigFileError> write_config_atomically(const std::filesystem::path& path,
                                                             std::string_view contents) {
  std::lock_guard lock(config_file_mutex());
  // A bare file name has no parent to create. A directory that already exists is not an error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          ConfigFileError{"create " + path.parent_path().string() + ": " + ec.message()});
    }
  }
  // The configuration holds the API key: the owner's alone, also when an older file was not.
  if (auto written = base::write_file_atomic(
          path, contents, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      !written) {
    return std::unexpected(ConfigFileError{written.error().text()});
  }
  return {};
}

std::expected<Value, ConfigFileError> rewrite_config_toml(const std::filesystem::path& path) {
  std::lock_guard lock(config_file_mutex());
  // No file yet means an empty configuration, not a failure, so a caller can add keys to the
  // returned table.
  if (!has_metadata(path)) return Value(document::Table{});

  auto text = read_text_file(path);
  if (!text) return std::unexpected(ConfigFileError{text.error()});
  const std::string repaired =
      persist_repair(path, std::move(*text),
                     {"Repaired stale MCP env array fragments before partial config.toml rewrite",
                      "Could not persist repaired config.toml; parsing in-memory repair only"});
  // A file of nothing but white space is treated like an absent one.
  if (text::trim_white_space(repaired).empty()) return Value(document::Table{});

  auto tree = document::parse_toml(repaired);
  if (!tree) return std::unexpected(ConfigFileError{tree.error().message});
  return std::move(*tree);
}

std::expected<void, ConfigFileError> bump_config_schema_version(const std::filesystem::path& path,
                                                                std::uint32_t version) {
  // Held from the read to the final write, so no other holder of this mutex can change the file in
  // between and have its change overwritten.
  std::lock_guard lock(config_file_mutex());
  auto text = read_text_file(path);
  if (!text) return std::unexpected(ConfigFileError{text.error()});
  const std::string repaired = persist_repair(
      path, std::move(*text),
      {"Repaired stale MCP env array fragments before config_schema_version update",
       "Could not persist repaired config.toml before schema version bump; using in-memory "
       "repair"});

  auto tree = document::parse_toml(repaired);
  if (!tree) {
    return std::unexpected(
        ConfigFileError{"config.toml is not valid TOML: " + tree.error().message});
  }
  if (!tree->is_table())
    return std::unexpected(ConfigFileError{"config root must be a TOML table"});
  // The signed 64-bit type holds any 32-bit unsigned version without loss.
  set_table_key(*tree, "config_schema_version", Value(static_cast<std::int64_t>(version)));
  // The version line goes into the user's file as written, its comments and order kept.
  if (auto edited = document::edit_toml_text(repaired, *tree)) {
    return write_config_atomically(path, *edited);
  }
  // Reached when the text edit gives no result. The whole file is then generated from the tree,
  // with keys sorted so that the output order is predictable.
  sort_toml_tables(*tree);

  auto written = document::write_toml_text(*tree);
  if (!written)
    return std::unexpected(ConfigFileError{"config serialize failed: " + written.error().text()});
  return write_config_atomically(path, *written);
}

}  // namespace velmiros::kernel

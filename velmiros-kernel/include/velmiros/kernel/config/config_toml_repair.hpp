// Changes the configuration code makes to config.toml itself: the repair of broken MCP `env`
// arrays that an older VESK bootstrap left in the file, the whole-file replacement every writer
// of the file goes through, the read step of routes that change part of the file, and the
// upgrade of the schema version.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "velmiros/document/value.hpp"

namespace velmiros::kernel {

// The failure of a file step: the operating system's text, or the TOML reader's or writer's.
struct ConfigFileError {
  std::string message;
};

// The number of "[" minus the number of "]", brackets inside quoted strings included.
std::int32_t count_bracket_balance(std::string_view text);

// Drops the leftover lines of an earlier `env` array that follow the first well-formed `env = `
// assignment of each [[mcp_servers]] block. Line ends come back as "\n"; a final line feed is
// kept (one), and none is added. Text it does not recognise stays as it is.
std::string repair_config_toml(std::string_view text);

// Puts the keys of every table, nested ones and those inside arrays included, in ascending
// byte order, as every rewrite of the file writes them.
void sort_toml_tables(document::Value& value);
// Replaces every entry of `key` in the table by one entry holding `value`, placed last.
void set_table_key(document::Value& table, std::string_view key, document::Value value);

// The one lock of every writer of config.toml in this process. A writer that reads the file,
// changes its tree and writes it back holds it across all three steps, so no other change is
// lost in between; the steps below take it too (it is recursive).
std::recursive_mutex& config_file_mutex();

// Replaces the file as a whole: missing folders are created, the text goes to a sibling
// temporary file of its own (never shared between writers) and is renamed over the file.
std::expected<void, ConfigFileError> write_config_atomically(const std::filesystem::path& path,
                                                             std::string_view contents);

// The current tree of the file for a caller that changes part of it: an empty table when the
// file does not exist or holds only white space. A repair is written back first.
std::expected<document::Value, ConfigFileError> rewrite_config_toml(
    const std::filesystem::path& path);

// Sets the root key `config_schema_version` and writes the file again from its tree: comments
// and blank lines are lost, keys come out sorted, nothing else of the content changes.
std::expected<void, ConfigFileError> bump_config_schema_version(const std::filesystem::path& path,
                                                                std::uint32_t version);

}  // namespace velmiros::kernel

// The schema of the main database and the numbered steps that bring a file to it. The stored
// version is SQLite's user_version; each step is repeatable and records a row in `migrations`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/memory/memory_error.hpp"

namespace velmiros::base {
class Database;
}

namespace velmiros::memory {

inline constexpr std::uint32_t SCHEMA_VERSION = 24;

// Runs every step above the stored version and then stores SCHEMA_VERSION. No transaction
// spans the steps: a failing statement ends the run with its SQLite text, the version stays
// as it was, and the steps already run are run again harmlessly next time. A file whose stored
// version is above SCHEMA_VERSION was written by a newer build and is refused untouched. Every
// failure is a Memory error.
MemoryResult<void> run_migrations(base::Database& db);

// The same run ending at `target` (at most SCHEMA_VERSION) instead: steps up to `target` only,
// then `target` stored. It builds files of an older schema, as an older build left them.
MemoryResult<void> run_migrations_to(base::Database& db, std::uint32_t target);

// Indexes that serve this build's queries and change no table: created when missing on every
// open, outside the numbered steps, so that the stored version stays and an older build still
// opens the file (SQLite keeps indexes it does not use up to date by itself).
MemoryResult<void> create_query_indexes(base::Database& db);

// The trigram index of the memories' texts that text recall reads, with the triggers that keep
// it up to date, made on every open when missing (and filled with the memories already
// stored), outside the numbered steps like the query indexes.
MemoryResult<void> create_memory_text_index(base::Database& db);

// Indexes earlier builds made that no statement reads, dropped on every open the same way: an
// older build neither needs nor remakes them (its steps below the stored version do not run
// again). Only the commits' cost depends on it; rows and results stay as they are.
MemoryResult<void> drop_unread_indexes(base::Database& db);

// True when `table` (one of the fixed table names of the schema) has a column of exactly this
// name; false when it has none, the table does not exist or the query fails.
bool column_exists(base::Database& db, std::string_view table, std::string_view column);

// The user_version of a SQLite file for reports: nothing when the path is not UTF-8 or holds a
// NUL, the file cannot be opened read-only, or the pragma fails. Opens its own short-lived
// connection and never creates the file.
std::optional<std::int32_t> read_schema_version(const std::filesystem::path& path);

// "Database schema version 30 is newer than this build supports (23); refusing to open it".
std::string newer_schema_message(std::int64_t stored_version);

}  // namespace velmiros::memory

// The entries of the home directory that the daemon keeps for itself, in one list for every
// guard that keeps them from agents and the dashboard: the file tools, the shell guards, the
// fence around tool processes, the home-file routes and the support bundle.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmiros::types {

enum class HomeEntryClass {
  Open,          // nothing the daemon keeps for itself
  Secret,        // credentials or the settings that hold them, and every copy of those
  Data,          // the data folder and database files with their journals
  AgentPrivate,  // the folders of single agents: agents/, workspaces/ and the terminal archive
};

// The operator terminal's ended sessions, one folder per agent: what the operator typed and saw.
inline constexpr std::string_view kOperatorTerminalArchiveFolder = "operator-terminal-archive";

// The top-level files that hold credentials: secrets.env, .env, vault.enc and its key
// .keyring, config.toml (its api_key) and its copies, hand_state.json (the hands' settings,
// keys among them), dashboard_session.key and operator.token (the local operator's token, which
// opens the whole API). A sibling whose name continues one of them after
// a dot (config.toml.bak, secrets.env.tmp, the atomic writer's temporary files) holds the same
// content and counts as the file itself. Names are compared as given.
bool is_secret_home_file(std::string_view name);

// Whether a file name is a database or one of the journals SQLite keeps beside it (.db,
// .sqlite, .sqlite3 with -wal, -shm, -journal).
bool is_database_file_name(std::string_view name);

// The class of a path below the home, one component per element (no "." or ".." parts):
// a secret file at the top, a `.env` at any depth, anything under data/ or a database file at
// any depth, anything under agents/, workspaces/ or operator-terminal-archive/. The home
// itself (no segments) is Open.
HomeEntryClass classify_home_path(std::span<const std::string> segments);

}  // namespace velmiros::types

// The one list of the home directory's protected entries.
#include "velmiros/types/config/home_protected.hpp"

#include <algorithm>
#include <array>

namespace velmiros::types {
namespace {

constexpr std::array<std::string_view, 8> kSecretHomeFiles = {"secrets.env",
                                                              ".env",
                                                              "vault.enc",
                                                              ".keyring",
                                                              "config.toml",
                                                              "hand_state.json",
                                                              "dashboard_session.key",
                                                              "operator.token"};

constexpr std::string_view kDataFolder = "data";
constexpr std::array<std::string_view, 3> kAgentFolders = {"agents", "workspaces",
                                                           kOperatorTerminalArchiveFolder};
constexpr std::string_view kDotEnv = ".env";

// Matches the base itself or the base followed by a dot: for "vault.enc", "vault.enc.bak" matches
// and "vault.encrypted" does not. The size test must come before the index, which would otherwise
// run past the end of an equal-length name.
bool is_name_or_continuation(std::string_view name, std::string_view base) {
  return name == base ||
         (name.size() > base.size() && name.starts_with(base) && name[base.size()] == '.');
}

}  // namespace

bool is_secret_home_file(std::string_view name) {
  return std::ranges::any_of(kSecretHomeFiles, [&](std::string_view secret) {
    return is_name_or_continuation(name, secret);
  });
}

// One journal suffix at most is removed before the extension is tested, so "memory.db-wal" is
// judged as "memory.db". The view is a by-value parameter, so the caller's name stays unchanged.
bool is_database_file_name(std::string_view name) {
  for (std::string_view journal : {"-wal", "-shm", "-journal"}) {
    if (name.ends_with(journal)) {
      name.remove_suffix(journal.size());
      break;
    }
  }
  return name.ends_with(".db") || name.ends_with(".sqlite") || name.ends_with(".sqlite3");
}

// The first matching rule wins, so the order of the tests sets the priority: "data/.env" is Secret
// rather than Data, and "agents/a/memory.db" is Data rather than AgentPrivate.
HomeEntryClass classify_home_path(std::span<const std::string> segments) {
  if (segments.empty()) return HomeEntryClass::Open;
  const std::string& top = segments.front();
  // The secret file names count only directly under the home: "agents/config.toml" falls through
  // and becomes AgentPrivate.
  if (segments.size() == 1 && is_secret_home_file(top)) return HomeEntryClass::Secret;
  if (std::ranges::any_of(segments, [](const std::string& s) { return s == kDotEnv; })) {
    return HomeEntryClass::Secret;
  }
  // The data folder is matched as the first segment, but a database file name counts at any depth.
  if (top == kDataFolder || is_database_file_name(segments.back())) return HomeEntryClass::Data;
  if (std::ranges::find(kAgentFolders, top) != kAgentFolders.end()) {
    return HomeEntryClass::AgentPrivate;
  }
  return HomeEntryClass::Open;
}

}  // namespace velmiros::types

// The one list of the home directory's protected entries: which paths below the home it
// closes, and the neighbours it leaves open.
#include "velmiros/types/config/home_protected.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmiros::types {
namespace {

// Cuts a path at each '/' into the segments that classify_home_path takes: "agents/a/.env" becomes
// "agents", "a", ".env". An empty path gives no segments, and a trailing slash adds none.
std::vector<std::string> split(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    auto slash = rel.find('/');
    out.emplace_back(rel.substr(0, slash));
    // Needed for the loop to end: npos + 1 wraps to 0, so remove_prefix would take nothing off the
    // last segment and it would be appended forever.
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

TEST(HomeProtectedTest, ClassifiesEverySecretBearingFileAndItsCopiesButNotItsNeighbours) {
  struct Case {
    std::string_view rel;
    HomeEntryClass expected;
  };
  // Secret wins over the folder: "agents/a/.env" is Secret although its neighbour agent.toml is
  // AgentPrivate. The name config.toml counts directly below the home, so "notes/config.toml" is
  // Open. A further dotted suffix keeps the class, as in "config.toml.bak", while "config.tomlx"
  // is another name and Open. Database files can be Data outside `data`, as
  // "skills/cache.sqlite3-wal" shows.
  const Case cases[] = {
      {"secrets.env", HomeEntryClass::Secret},
      {".env", HomeEntryClass::Secret},
      {"vault.enc", HomeEntryClass::Secret},
      {".keyring", HomeEntryClass::Secret},
      {"config.toml", HomeEntryClass::Secret},
      {"config.toml.bak", HomeEntryClass::Secret},
      {"config.toml.4242-0-0badf00d.tmp", HomeEntryClass::Secret},
      {"secrets.env.tmp", HomeEntryClass::Secret},
      {"hand_state.json", HomeEntryClass::Secret},
      {"dashboard_session.key", HomeEntryClass::Secret},
      {"operator.token", HomeEntryClass::Secret},
      {"operator.token.tmp", HomeEntryClass::Secret},
      {"agents/a/.env", HomeEntryClass::Secret},
      {"skills/x/.env", HomeEntryClass::Secret},
      {".env/inner", HomeEntryClass::Secret},
      {"data/marlquin.db", HomeEntryClass::Data},
      {"data/notes.txt", HomeEntryClass::Data},
      {"data", HomeEntryClass::Data},
      {"skills/cache.sqlite3-wal", HomeEntryClass::Data},
      {"agents", HomeEntryClass::AgentPrivate},
      {"agents/a/agent.toml", HomeEntryClass::AgentPrivate},
      {"workspaces/w/notes.md", HomeEntryClass::AgentPrivate},
      {"operator-terminal-archive", HomeEntryClass::AgentPrivate},
      {"operator-terminal-archive/a/s.json", HomeEntryClass::AgentPrivate},
      {"notes/operator-terminal-archive/s.json", HomeEntryClass::Open},
      {"config.tomlx", HomeEntryClass::Open},
      {"my.config.toml", HomeEntryClass::Open},
      {"notes/config.toml", HomeEntryClass::Open},
      {"notes/hand_state.json", HomeEntryClass::Open},
      {"datafile.txt", HomeEntryClass::Open},
      {"logs/daemon.log", HomeEntryClass::Open},
      {"daemon.json", HomeEntryClass::Open},
      {".env-example", HomeEntryClass::Open},
  };
  for (const auto& c : cases) {
    const auto segments = split(c.rel);
    EXPECT_EQ(classify_home_path(segments), c.expected) << c.rel;
  }
  // The home itself has no segments, so the classifier must cope with an empty list.
  EXPECT_EQ(classify_home_path({}), HomeEntryClass::Open) << "the home itself";
}

}  // namespace
}  // namespace velmiros::types

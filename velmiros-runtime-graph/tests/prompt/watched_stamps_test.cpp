// The stamps a StampMemo gives and the identities file_identity_stamp gives, kept between looks
// while inotify reports no change, against a fresh stat of each path after each kind of change
// another program can make between turns.
#include "velmiros/runtime/prompt/workspace_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {

// Read by a failed comparison.
void PrintTo(const FileStamp& s, std::ostream* out) {
  *out << "inode " << s.inode << " size " << s.size << " modified " << s.modified_ns << " changed "
       << s.changed_ns << " mode " << std::oct << s.mode << std::dec;
}

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

struct Step {
  const char* name;
  std::function<void()> change;
};

// What file_identity_stamp gives of a stat's answer.
std::optional<FileStamp> identity_of(const std::optional<FileStamp>& stamp) {
  if (!stamp) return std::nullopt;
  FileStamp identity;
  identity.device = stamp->device;
  identity.inode = stamp->inode;
  identity.mode = stamp->mode;
  return identity;
}

// Files and folders under `root`, the paths looked at, and the changes made between looks, in
// order (each step starts from the state the steps before it left).
struct Changes {
  std::vector<fs::path> probes;
  std::vector<Step> steps;
};

Changes changes_under(const fs::path& root) {
  const fs::path home = root / "home";
  const fs::path ws = home / "ws";
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(ws / "sub");
  fs::create_directories(elsewhere / "folder");
  write(ws / "SOUL.md", "soul");
  write(ws / "AGENTS.md", "agents");
  write(elsewhere / "target.md", "target");
  write(elsewhere / "hard.md", "hard");

  std::vector<fs::path> probes = {
      ws,
      ws / "SOUL.md",
      ws / "AGENTS.md",
      ws / "USER.md",
      ws / "MEMORY.md",
      ws / "link.md",
      ws / "sub",
      ws / "sub" / "note.md",
      ws / "SOUL.md" / "below",  // a file on the way: nothing there
      ws / ".velmiros",
      ws / ".velmiros" / "skills",
      home / ".velmiros",
      home / ".velmiros" / "skills",
      root / "home2",
      "relative/SOUL.md",
  };
  std::vector<Step> steps = {
      {"nothing", [] {}},
      {"appended", [=] { append(ws / "AGENTS.md", " and more"); }},
      {"rewritten shorter", [=] { write(ws / "SOUL.md", "s"); }},
      {"truncated", [=] { fs::resize_file(ws / "SOUL.md", 0); }},
      {"mode changed", [=] { fs::permissions(ws / "SOUL.md", fs::perms::owner_read); }},
      {"write time set",
       [=] {
         fs::last_write_time(ws / "AGENTS.md", fs::last_write_time(ws) - std::chrono::hours(3));
       }},
      {"created", [=] { write(ws / "USER.md", "user"); }},
      {"removed", [=] { fs::remove(ws / "USER.md"); }},
      {"renamed", [=] { fs::rename(ws / "AGENTS.md", ws / "USER.md"); }},
      {"replaced by rename",
       [=] {
         write(ws / "SOUL.md.new", "a new soul, longer than before");
         fs::rename(ws / "SOUL.md.new", ws / "SOUL.md");
       }},
      {"file in a sub-folder", [=] { write(ws / "sub" / "note.md", "note"); }},
      {"folder made on the way", [=] { fs::create_directory(ws / ".velmiros"); }},
      {"folder made below it", [=] { fs::create_directory(ws / ".velmiros" / "skills"); }},
      {"folder made higher up", [=] { fs::create_directories(home / ".velmiros" / "skills"); }},
      {"hard link", [=] { fs::create_hard_link(elsewhere / "hard.md", ws / "MEMORY.md"); }},
      {"written through the other link", [=] { append(elsewhere / "hard.md", " grown"); }},
      {"mode changed through the other link",
       [=] {
         fs::permissions(elsewhere / "hard.md", fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"journal made and removed beside a file",
       [=] {
         write(ws / "AGENTS.md-journal", "j");
         append(ws / "AGENTS.md", " committed");
         fs::remove(ws / "AGENTS.md-journal");
       }},
      {"other link removed", [=] { fs::remove(elsewhere / "hard.md"); }},
      {"link made", [=] { fs::create_symlink(elsewhere / "target.md", ws / "link.md"); }},
      {"link's target written", [=] { append(elsewhere / "target.md", " changed"); }},
      {"link's target removed", [=] { fs::remove(elsewhere / "target.md"); }},
      {"folder replaced by a link",
       [=] {
         fs::remove_all(ws / "sub");
         fs::create_directory_symlink(elsewhere / "folder", ws / "sub");
       }},
      {"file behind the folder link", [=] { write(elsewhere / "folder" / "note.md", "n"); }},
      {"workspace renamed and made again",
       [=] {
         fs::rename(ws, home / "ws-old");
         fs::create_directory(ws);
         write(ws / "SOUL.md", "the new workspace's soul");
       }},
      {"old workspace written", [=] { append(home / "ws-old" / "SOUL.md", " old"); }},
      {"home swapped",
       [=] {
         fs::create_directories(root / "home2" / "ws");
         write(root / "home2" / "ws" / "AGENTS.md", "home two");
         fs::rename(home, root / "home-old");
         fs::rename(root / "home2", home);
       }},
      {"old home written", [=] { write(root / "home-old" / "ws" / "USER.md", "old user"); }},
      {"home replaced by a link",
       [=] {
         fs::rename(home, root / "home3");
         fs::create_directory_symlink(root / "home3", home);
       }},
      {"written behind the home link", [=] { write(root / "home3" / "ws" / "SOUL.md", "x3"); }},
      {"workspace removed", [=] { fs::remove_all(root / "home3" / "ws"); }},
  };
  return {std::move(probes), std::move(steps)};
}

TEST(WatchedStamps, EveryChangeBetweenPromptsShowsAsAFreshLookShowsIt) {
  test_support::TestDir dir;
  const auto [probes, steps] = changes_under(dir.path());
  for (const auto& step : steps) {
    step.change();
    // Twice: the first prompt after the change, and one with nothing changed since.
    for (int again = 0; again < 2; ++again) {
      StampMemo memo;
      for (const auto& probe : probes) {
        EXPECT_EQ(memo.of(probe), file_stamp(probe))
            << step.name << ", " << probe << (again ? ", again" : "");
      }
    }
  }
}

// Paths whose stamps nothing asks for, so that their watches are for the identity alone (the
// writes to a file are not reported to them).
TEST(WatchedStamps, EveryChangeOfWhichEntryIsThereShowsInItsIdentity) {
  test_support::TestDir dir;
  const auto [probes, steps] = changes_under(dir.path());
  for (const auto& step : steps) {
    step.change();
    for (int again = 0; again < 2; ++again) {
      for (const auto& probe : probes) {
        EXPECT_EQ(file_identity_stamp(probe), identity_of(file_stamp(probe)))
            << step.name << ", " << probe << (again ? ", again" : "");
      }
    }
  }
}

TEST(WatchedStamps, AMemoMadeBeforeAChangeKeepsItsFirstLooks) {
  test_support::TestDir dir;
  write(dir.path() / "SOUL.md", "soul");
  StampMemo before;
  const auto first = before.of(dir.path() / "SOUL.md");
  append(dir.path() / "SOUL.md", " grown");
  // One prompt sees one state of a file; the next prompt sees the change.
  EXPECT_EQ(before.of(dir.path() / "SOUL.md"), first);
  StampMemo after;
  EXPECT_EQ(after.of(dir.path() / "SOUL.md"), file_stamp(dir.path() / "SOUL.md"));
  EXPECT_NE(after.of(dir.path() / "SOUL.md"), first);
}

// Paths that begin alike (one the start of another, same lengths a byte apart, a folder and its
// files, a missing one) among more paths and more bytes of path than a prompt looks at: each
// is answered with its own first look, in any order, and only by that memo.
TEST(WatchedStamps, AMemoTellsApartPathsThatBeginAlikeHoweverManyItHolds) {
  test_support::TestDir dir;
  const fs::path folder = dir.path() / std::string(120, 'w');
  fs::create_directory(folder);
  std::vector<fs::path> probes = {folder,
                                  folder / "SOUL.md",
                                  folder / "SOUL.mdx",
                                  folder / "SOUL.me",
                                  folder / "SOUL.mf",
                                  folder / "SOUL",
                                  folder / "missing.md"};
  for (int i = 0; i < 60; ++i) probes.push_back(folder / ("file-" + std::to_string(i) + ".md"));
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (i > 0 && probes[i].filename() != "missing.md") write(probes[i], std::string(i, 'x'));
  }
  StampMemo memo;
  std::vector<std::optional<FileStamp>> first;
  for (const auto& probe : probes) {
    first.push_back(file_stamp(probe));
    EXPECT_EQ(memo.of(probe), first.back()) << probe;
  }
  EXPECT_FALSE(first[6].has_value());
  for (std::size_t i = 1; i < probes.size(); ++i) {
    if (i != 6) append(probes[i], "grown");
  }
  write(probes[6], "now here");
  for (std::size_t i = probes.size(); i-- > 0;) {
    EXPECT_EQ(memo.of(probes[i]), first[i]) << probes[i];
    EXPECT_EQ(memo.of_native(probes[i].native()), first[i]) << probes[i];
  }
  StampMemo fresh;
  for (std::size_t i = probes.size(); i-- > 0;) {
    EXPECT_EQ(fresh.of(probes[i]), file_stamp(probes[i])) << probes[i];
    if (i > 0) {
      EXPECT_NE(fresh.of(probes[i]), first[i]) << probes[i];
    }
  }
}

// More folders than the process keeps watches for (the workspaces of many agents, most of them
// long gone): once the watches are made anew, the paths still in use keep answering as a fresh
// look does, changes made after that included.
TEST(WatchedStamps, ChangesShowPastTheWatchBudget) {
  test_support::TestDir dir;
  std::vector<fs::path> probes;
  for (int i = 0; i < 5'000; ++i) {
    const auto folder = dir.path() / ("ws-" + std::to_string(i));
    fs::create_directory(folder);
    probes.push_back(folder / "SOUL.md");
    write(probes.back(), "soul " + std::to_string(i));
  }
  for (int round = 0; round < 2; ++round) {
    StampMemo memo;
    for (const auto& probe : probes) EXPECT_EQ(memo.of(probe), file_stamp(probe)) << probe;
  }
  for (std::size_t i : {std::size_t{0}, probes.size() / 2, probes.size() - 1}) {
    append(probes[i], " grown");
    StampMemo memo;
    EXPECT_EQ(memo.of(probes[i]), file_stamp(probes[i])) << probes[i];
    EXPECT_EQ(memo.of(probes[0]), file_stamp(probes[0])) << probes[0];
  }
}

}  // namespace
}  // namespace velmiros::runtime

// First-run seeding: the switch, the marker, partial failures and an unwritable agent folder;
// the agent's file paths kept by the process against the paths made afresh.
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_env.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {
namespace {

struct Recorder {
  std::vector<std::string> names;
  std::vector<bool> answers;  // per call; true when exhausted
  // The returned function holds a pointer to this recorder, so the recorder must outlive it and
  // must not be moved while it is in use.
  std::function<bool(const LoopRecoverySeed&)> fn() {
    return [this](const LoopRecoverySeed& seed) {
      names.emplace_back(seed.name);
      // The name is added first, so `names.size()` is the number of the current call, counted from
      // 1. With answers {false, true} call 1 reads `answers[0]`, call 2 reads `answers[1]`, and a
      // third call would be past the list and get true.
      return names.size() > answers.size() || answers[names.size() - 1];
    };
  }
};

// A missing file reads as an empty string, so a test that must tell the two apart has to check
// existence as well.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LoopRecoverySeeds, SeedsOnceAndWritesTheMarker) {
  test_support::TestDir dir;
  // Neither `agents` nor `a1` exists yet, so seeding has to create the folders before it can write
  // the marker.
  const auto marker = loop_recovery_marker_path(dir.path() / "agents" / "a1");
  Recorder recorder;
  base::LogCapture capture;
  seed_loop_recovery_patterns(recorder.fn(), "a1", marker, test_env({}));
  EXPECT_EQ(recorder.names, (std::vector<std::string>{"vesk_empty_source_recovery",
                                                      "vesk_path_not_found_recovery"}));
  EXPECT_EQ(read(marker),
            "Loop recovery procedural patterns seeded (2 rows) on first agent loop init.\n");
  EXPECT_TRUE(capture.contains(base::LogLevel::debug, "first-run procedural patterns written"));
  // The marker from the first run stops this one before any seed is offered, so the count stays at
  // 2.
  seed_loop_recovery_patterns(recorder.fn(), "a1", marker, test_env({}));
  EXPECT_EQ(recorder.names.size(), 2u);
}

TEST(LoopRecoverySeeds, SwitchMarkerAndFailures) {
  test_support::TestDir dir;
  const auto marker = loop_recovery_marker_path(dir.path());
  Recorder off;
  seed_loop_recovery_patterns(off.fn(), "a1", marker,
                              test_env({{"VELMIROS_DISABLE_LOOP_RECOVERY_SEEDS", " TRUE "}}));
  EXPECT_TRUE(off.names.empty());

  // The first seed is refused and the second accepted: a refusal does not stop the rest, but it
  // keeps the marker from being written, so a later run tries again. That both seeds are offered
  // here also shows that the switched-off run left no marker behind.
  Recorder partial{{}, {false, true}};
  base::LogCapture capture;
  seed_loop_recovery_patterns(partial.fn(), "a1", marker, test_env({}));
  EXPECT_EQ(partial.names.size(), 2u);
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "partial failure on first-run seeding"));
  EXPECT_FALSE(std::filesystem::exists(marker));

  std::ofstream(marker).close();  // an empty marker still counts
  Recorder after;
  seed_loop_recovery_patterns(after.fn(), "a1", marker, test_env({}));
  EXPECT_TRUE(after.names.empty());
}

TEST(LoopRecoverySeeds, AnUnwritableFolderLeavesTheAgentUnseeded) {
  test_support::TestDir dir;
  std::ofstream(dir.path() / "agents").close();  // a file where the folder should be
  const auto marker = loop_recovery_marker_path(dir.path() / "agents" / "a1");
  Recorder recorder;
  base::LogCapture capture;
  seed_loop_recovery_patterns(recorder.fn(), "a1", marker, test_env({}));
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "failed to create marker parent dir"));
  seed_loop_recovery_patterns(recorder.fn(), "a1", marker, test_env({}));
  // Two seeds for each of the two runs: without a marker, the second run offers them all again.
  EXPECT_EQ(recorder.names.size(), 4u);
}

TEST(AgentFilePaths, KeptPathsAreThePathsMadeAfreshForEveryHomeAndAgent) {
  // Homes and ids whose paths a lexical comparison would take as the same (doubled or trailing
  // separators), an id that is absolute or climbs, empty ones; each asked for again after the
  // others, and after more agents than are kept, by four threads at once.
  const std::vector<std::string> homes = {"/home/ana/.velmiros",
                                          "/home/ana/.velmiros/",
                                          "/home/ana//.velmiros",
                                          "relative/home",
                                          "",
                                          "/"};
  const std::vector<std::string> ids = {
      "0b1e2f4a-9c3d-4e5f-8a7b-6c5d4e3f2a1b", "a1", "/abs", "..", "", "x/y", "caf\xc3\xa9"};
  // Compares the native strings, since comparing paths would hide a doubled separator. The kept
  // database path is held against both the store's own function and the runtime's, so those two
  // cannot drift apart unnoticed.
  const auto expect_fresh = [](const std::string& home, const std::string& id) {
    EXPECT_EQ(kept_agent_graph_memory_db_path(home, id).native(),
              vesk::memory::graph_database_path(home, id).native())
        << home << " | " << id;
    EXPECT_EQ(kept_agent_graph_memory_db_path(home, id).native(),
              agent_graph_memory_db_path(home, id).native())
        << home << " | " << id;
    EXPECT_EQ(kept_loop_recovery_marker_path(home, id).native(),
              loop_recovery_marker_path(agent_folder(home, id)).native())
        << home << " | " << id;
  };
  const auto rounds = [&] {
    for (int round = 0; round < 2; ++round) {
      // The first pass changes the id from call to call and the second the home, so a lookup that
      // ignored either part of the key would return a neighbour's path.
      for (const auto& home : homes) {
        for (const auto& id : ids) expect_fresh(home, id);
      }
      for (const auto& id : ids) {
        for (const auto& home : homes) expect_fresh(home, id);
      }
      // Three more agents than are kept push older entries out. The second round then asks for the
      // first pairs again, after they may have been dropped.
      for (std::size_t i = 0; i < kKeptAgentPaths + 3; ++i) {
        expect_fresh(homes[i % homes.size()], "agent-" + std::to_string(i));
      }
    }
  };
  std::vector<std::thread> threads;
  // Each thread gets its own copy of `rounds`, but the copies still refer to `homes`, `ids` and
  // `expect_fresh` in this function, so all threads must be joined before it returns.
  for (int t = 0; t < 4; ++t) threads.emplace_back(rounds);
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace velmiros::runtime

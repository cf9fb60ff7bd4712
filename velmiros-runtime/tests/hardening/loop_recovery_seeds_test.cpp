// First-run seeding: the switch, the marker, partial failures and an unwritable agent folder.
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

#include "velmiros/test_support/test_dir.hpp"
#include "test_env.hpp"
#include "velmiros/base/log.hpp"

namespace velmiros::runtime {
namespace {

// Takes the place of the function that stores a seed: it notes each seed's name and replies with
// the scripted answer for that call. A default one accepts everything. The function it hands out
// refers back to this object, which must therefore outlive it.
struct Recorder {
  std::vector<std::string> names;
  std::vector<bool> answers;  // per call; true when exhausted
  std::function<bool(const LoopRecoverySeed&)> fn() {
    return [this](const LoopRecoverySeed& seed) {
      names.emplace_back(seed.name);
      // The name has already been added, so the size is the number of this call and the index is
      // one less. With the answers false and true, call 1 gets false, call 2 true, and call 3
      // onwards true.
      return names.size() > answers.size() || answers[names.size() - 1];
    };
  }
};

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LoopRecoverySeeds, SeedsOnceAndWritesTheMarker) {
  test_support::TestDir dir;
  // The folder agents/a1 has not been created here, so writing the marker also requires making its
  // parent folders.
  const auto marker = loop_recovery_marker_path(dir.path() / "agents" / "a1");
  Recorder recorder;
  base::LogCapture capture;
  seed_loop_recovery_patterns(recorder.fn(), "a1", marker, test_env({}));
  EXPECT_EQ(recorder.names, (std::vector<std::string>{"vesk_empty_source_recovery",
                                                      "vesk_path_not_found_recovery"}));
  EXPECT_EQ(read(marker),
            "Loop recovery procedural patterns seeded (2 rows) on first agent loop init.\n");
  EXPECT_TRUE(capture.contains(base::LogLevel::debug, "first-run procedural patterns written"));
  // The second run finds the marker and offers no seed, so the recorder still holds two names.
  seed_loop_recovery_patterns(recorder.fn(), "a1", marker, test_env({}));
  EXPECT_EQ(recorder.names.size(), 2u);
}

TEST(LoopRecoverySeeds, SwitchMarkerAndFailures) {
  test_support::TestDir dir;
  const auto marker = loop_recovery_marker_path(dir.path());
  Recorder off;
  // The switch's value is read without regard to case or surrounding blanks.
  seed_loop_recovery_patterns(off.fn(), "a1", marker,
                              test_env({{"VELMIROS_DISABLE_LOOP_RECOVERY_SEEDS", " TRUE "}}));
  EXPECT_TRUE(off.names.empty());

  // The first seed fails and the second is still tried. No marker is written after a partial
  // failure, so a later run starts again with both seeds and not just the failed one.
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
  // Two seeds were offered in each of the two runs. Without a marker nothing tells the second run
  // about the first, so the work is repeated on every start.
  EXPECT_EQ(recorder.names.size(), 4u);
}

}  // namespace
}  // namespace velmiros::runtime

// The fence around child processes: what a fenced child (and what it starts) can read and
// write, judged by the kernel whatever name, link or process entry the child uses, for the
// one-shot run and the long-running spawn.
#include "velmiros/base/process/child_fence.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "velmiros/base/process/child_process.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// root/home/ secrets.env notes.txt workspaces/me/own.txt workspaces/other/theirs.txt
// root/outside.txt; the fence closes secrets.env and workspaces/ and keeps workspaces/me.
class ChildFenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (child_fence_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock fence";
    root = fs::canonical(dir.path());
    make_home(root / "home");
  }

  void make_home(const fs::path& at) {
    home = at;
    me = home / "workspaces" / "me";
    put(home / "secrets.env", "KEY=sk-live\n");
    put(home / "notes.txt", "notes\n");
    put(me / "own.txt", "own\n");
    put(home / "workspaces" / "other" / "theirs.txt", "theirs\n");
    put(root / "outside.txt", "outside\n");
    fence.closed = {home / "secrets.env", home / "workspaces", home / "hand_state.json"};
    fence.kept = {me};
  }

  ChildResult run(const std::string& script) {
    ChildOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    options.working_directory = me;
    options.timeout = 10s;
    options.fence = fence;
    auto result = run_child(options);
    EXPECT_TRUE(result) << result.error().text();
    return result ? *result : ChildResult{};
  }

  test_support::TestDir dir;
  fs::path root, home, me;
  ChildFence fence;
};

TEST_F(ChildFenceTest, ClosesWhatTheFenceNamesWhateverWayTheChildTakes) {
  const std::string h = home.string();
  const std::string daemon_root = "/proc/" + std::to_string(::getpid()) + "/root";
  struct Case {
    std::string script;
    std::string output;  // of a command that could read; empty for one that must not
  };
  const Case cases[] = {
      {"cat " + h + "/notes.txt", "notes\n"},
      {"cat own.txt", "own\n"},
      {"cat " + root.string() + "/outside.txt", "outside\n"},
      {"cat " + h + "/secrets.env", ""},
      {"cat ../../secrets.env", ""},
      {"f=secr; cat " + h + "/${f}ets.env", ""},
      {"tar -C " + h + " -cf - secrets.env", ""},
      {"grep -r sk- " + h, ""},
      {"find " + h + " -name '*.env' -exec cat {} \\;", ""},
      {"ln -s " + h + "/secrets.env link && cat link", ""},
      {"cat " + daemon_root + h + "/secrets.env", ""},
      {"cat ../other/theirs.txt", ""},
      {"sh -c 'cat " + h + "/secrets.env'", ""},
  };
  for (const auto& c : cases) {
    auto result = run(c.script + " 2>/dev/null");
    EXPECT_EQ(result.stdout_text.find("sk-live"), std::string::npos) << c.script;
    EXPECT_EQ(result.stdout_text.find("theirs"), std::string::npos) << c.script;
    if (!c.output.empty()) {
      EXPECT_EQ(result.stdout_text, c.output) << c.script;
    }
  }
  // Nor can the child write them, replace them or plant a file the fence would name later.
  run("echo x > " + h + "/secrets.env; rm -f " + h + "/secrets.env; echo y > " + h +
      "/hand_state.json; mv " + h + "/notes.txt " + h + "/secrets.env");
  std::ifstream secrets(home / "secrets.env");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secrets), {}), "KEY=sk-live\n");
  EXPECT_FALSE(fs::exists(home / "hand_state.json"));
  // What it keeps stays its own to write.
  EXPECT_EQ(run("echo new > made.txt && cat made.txt").stdout_text, "new\n");
}

// A closed name that is a link closes what it leads to, by either name; its neighbours in the
// home and beside the link's target stay open.
TEST_F(ChildFenceTest, AClosedLinkClosesWhereItLeads) {
  put(root / "vault" / "token.txt", "sk-live-token\n");
  put(root / "vault" / "public.txt", "public\n");
  fs::create_symlink(root / "vault" / "token.txt", home / "token.link");
  fence.closed.push_back(home / "token.link");
  for (const auto& path : {home / "token.link", root / "vault" / "token.txt"}) {
    EXPECT_EQ(run("cat " + path.string() + " 2>/dev/null").stdout_text, "") << path;
  }
  EXPECT_EQ(run("cat " + (root / "vault" / "public.txt").string()).stdout_text, "public\n");
  EXPECT_EQ(run("cat " + (home / "notes.txt").string()).stdout_text, "notes\n");
}

TEST_F(ChildFenceTest, ASpawnedChildIsFencedToo) {
  SpawnOptions options;
  options.program = "/bin/cat";
  options.args = {(home / "secrets.env").string()};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.stdin_from_null = true;
  options.fence = fence;
  auto child = RunningChild::spawn(options);
  ASSERT_TRUE(child) << child.error().text();
  std::string out;
  for (int i = 0; i < 500 && !(*child)->try_reap(); ++i) {
    pollfd waiting{(*child)->exit_fd(), POLLIN, 0};
    ::poll(&waiting, 1, 20);
  }
  char buffer[256];
  const ssize_t got = ::read((*child)->stdout_fd(), buffer, sizeof buffer);
  if (got > 0) out.assign(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(out.find("sk-live"), std::string::npos);
  EXPECT_NE((*child)->exit_code(), 0);
}

// The same fence given again after a change in the folders it was built from: the change
// counts at once, whatever ruleset an earlier child got; a child is run before each change.
// Once on folders just changed (their change times may not show a change made in the same
// tick), once on folders that stood still for a while before the children (the fence then
// trusts their change times instead of listing them again).
TEST_F(ChildFenceTest, TheSameFenceFollowsWhatChangedSinceAnEarlierChild) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string script;
    std::string output;
  };
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "folders settled" : "folders just made");
    if (settled) make_home(root / "settled-home");
    const Case cases[] = {
        {"a file made in the home is open", [&] { put(home / "new.txt", "new\n"); },
         "cat " + home.string() + "/new.txt", "new\n"},
        {"an open file renamed onto a closed name is closed",
         [&] { fs::rename(home / "notes.txt", home / "secrets.env"); },
         "cat " + home.string() + "/secrets.env", ""},
        {"a kept folder made anew is open",
         [&] {
           fs::rename(me, home / "workspaces" / "me-before");
           put(me / "own.txt", "fresh\n");
         },
         "cat " + me.string() + "/own.txt", "fresh\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      if (settled) std::this_thread::sleep_for(100ms);
      EXPECT_EQ(run("cat " + root.string() + "/outside.txt").stdout_text, "outside\n");
      EXPECT_EQ(run("cat " + root.string() + "/outside.txt").stdout_text, "outside\n");
      c.change();
      EXPECT_EQ(run(c.script).stdout_text, c.output);
    }
  }
}

}  // namespace
}  // namespace velmiros::base

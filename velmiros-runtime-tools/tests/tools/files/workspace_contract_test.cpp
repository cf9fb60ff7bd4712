// The contract file `velmiros.toml`: reading, each validation text, writing it back, and
// concurrent edits that must not lose one another.
#include "velmiros/runtime/tools/files/workspace_contract.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;

class WorkspaceContractTest : public ::testing::Test {
 protected:
  void write(std::string_view text) { std::ofstream(file()) << text; }
  fs::path file() const { return contract_path(dir.path()); }
  std::string shown() const { return file().string(); }

  test_support::TestDir dir;
};

TEST_F(WorkspaceContractTest, ReadsEveryFieldAndIgnoresUnknownKeys) {
  write(R"(
other = 1
[actions.gateway]
description = "Start the gateway"
script = "scripts/gw.py"
args = ["--port", "8080"]
cwd = "scripts"
language = "python"
mode = " Daemon "
timeout_seconds = 30
retries = 3
[actions.gateway.env]
A = "1"
[actions.gateway.health_check]
url = "http://127.0.0.1:8080/health"
expect_status = 200
)");
  auto contract = load_workspace_action_contract(dir.path());
  ASSERT_TRUE(contract) << contract.error();
  const WorkspaceAction& action = contract->actions.at("gateway");
  EXPECT_EQ(action.description, "Start the gateway");
  EXPECT_EQ(action.args, (std::vector<std::string>{"--port", "8080"}));
  EXPECT_EQ(action.env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(action.mode, " Daemon ");
  EXPECT_EQ(action.timeout_seconds, 30u);
  ASSERT_TRUE(action.health_check);
  EXPECT_EQ(action.health_check->expect_status, 200);
  EXPECT_FALSE(action.health_check->timeout_seconds);

  // Written back and read again, the contract is the same; the unknown keys are gone.
  ASSERT_TRUE(save_workspace_action_contract(dir.path(), *contract));
  EXPECT_EQ(load_workspace_action_contract(dir.path()), contract);
  std::ifstream in(file());
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text.find("retries"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
}

TEST_F(WorkspaceContractTest, EachLoadErrorHasItsText) {
  auto error_of = [&](std::string_view text) {
    write(text);
    auto loaded = load_workspace_action_contract(dir.path());
    return loaded ? std::string("loaded") : loaded.error();
  };
  std::string p = shown();
  EXPECT_EQ(error_of("# only comments\n"), "`" + p + "` has no [actions.<name>] entries");
  EXPECT_EQ(error_of("[actions]\n"), "`" + p + "` has no [actions.<name>] entries");
  EXPECT_EQ(error_of("[actions.\" \"]\nscript = \"a.py\"\n"),
            "`" + p + "` contains an empty action name");
  EXPECT_EQ(error_of("[actions.a]\nscript = \"  \"\n"),
            "action `a` in `" + p + "` must set `script`");
  EXPECT_EQ(error_of("[actions.a]\nscript = \"a.py\"\nmode = \"spawn\"\n"),
            "action `a` in `" + p + "` has invalid mode `spawn` (expected oneshot|daemon)");
  EXPECT_EQ(error_of("[actions.a]\nscript = \"a.py\"\n[actions.a.health_check]\nurl = \" \"\n"),
            "action `a` in `" + p + "` has empty health_check.url");
  EXPECT_EQ(error_of("[actions.a]\nscript = \"a.py\"\nmode = \"ONESHOT\"\n"), "loaded");

  // Type errors and missing keys make the whole file unreadable, naming the key.
  for (std::string_view text :
       {"[actions.a]\nargs = []\n", "[actions.a]\nscript = \"a.py\"\nargs = \"one\"\n",
        "[actions.a]\nscript = \"a.py\"\ntimeout_seconds = -1\n",
        "[actions.a]\nscript = \"a.py\"\n[actions.a.health_check]\nexpect_status = 70000\n",
        "[actions.a]\nscript = \"a.py\"\n[actions.a.health_check]\nurl = \"u\"\nexpect_status = "
        "70000\n",
        "[actions.a\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(error_of(text).starts_with("invalid `" + p + "` TOML: TOML parse error at line "));
  }
  EXPECT_NE(error_of("[actions.a]\nargs = []\n").find("missing field `script`"), std::string::npos);

  fs::remove(file());
  auto missing = load_workspace_action_contract(dir.path());
  EXPECT_EQ(missing.error(),
            "workspace action contract not found at `" + p + "`: No such file or directory");
  EXPECT_EQ(load_workspace_action_contract_or_empty(dir.path()), WorkspaceContract{});
}

TEST_F(WorkspaceContractTest, UpsertAndDeleteKeepTheFileInStep) {
  ASSERT_TRUE(upsert_workspace_action(dir.path(), "Build", {.script = "b.sh"}));
  ASSERT_TRUE(upsert_workspace_action(dir.path(), "build", {.description = "x", .script = "c.sh"}));
  auto replaced = upsert_workspace_action(dir.path(), "build", {.script = "d.sh"});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->actions.size(), 2u);
  EXPECT_EQ(replaced->actions.at("build"), (WorkspaceAction{.script = "d.sh"}));
  EXPECT_EQ(load_workspace_action_contract(dir.path()), replaced);

  auto invalid = upsert_workspace_action(dir.path(), "x", {.script = "a", .mode = "spawn"});
  EXPECT_EQ(invalid.error(),
            "action `x` in `" + shown() + "` has invalid mode `spawn` (expected oneshot|daemon)");
  EXPECT_EQ(load_workspace_action_contract(dir.path()), replaced);

  EXPECT_EQ(delete_workspace_action(dir.path(), "BUILD").error(),
            "workspace action `BUILD` not found in `" + shown() + "`");
  EXPECT_EQ(delete_workspace_action(dir.path(), "build"), false);
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(delete_workspace_action(dir.path(), "Build"), true);
  EXPECT_FALSE(fs::exists(file()));

  // An invalid file cannot be repaired through the operations.
  write("[actions.a]\nscript = \"a.py\"\n[actions.b]\nscript = \"\"\n");
  std::string message = "action `b` in `" + shown() + "` must set `script`";
  EXPECT_EQ(delete_workspace_action(dir.path(), "b").error(), message);
  EXPECT_EQ(upsert_workspace_action(dir.path(), "b", {.script = "ok.py"}).error(), message);
}

TEST_F(WorkspaceContractTest, ATimeoutTomlCannotHoldIsNeverWritten) {
  auto too_big =
      upsert_workspace_action(dir.path(), "a", {.script = "a.py", .timeout_seconds = 1ULL << 63});
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().starts_with("failed to serialize `" + shown() + "`: "));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WorkspaceContractTest, ConcurrentInsertsAllLand) {
  constexpr int kWriters = 8;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i] {
      EXPECT_TRUE(upsert_workspace_action(dir.path(), "a" + std::to_string(i), {.script = "s.py"}));
    });
  }
  writers.clear();
  auto contract = load_workspace_action_contract(dir.path());
  ASSERT_TRUE(contract) << contract.error();
  EXPECT_EQ(contract->actions.size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace velmiros::runtime::tools

// The home browser's program run on a booted API: the refusals of paths and agent ids in their
// order, a run by a stand-in `vesk` program (a shell script that prints its arguments, its
// folder and what its environment says of the policy and the agent's bundle, and writes to
// standard error when asked),
// its output forms and telemetry lines, and the reply when no command-line program is found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/routes/system/daemon_routes.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kStandIn = R"script(#!/bin/sh
for last; do :; done
echo "args: $*"
echo "cwd: $(pwd)"
echo "allow_ir=$VESK_ALLOW_IR_DECLARED_ADAPTERS bundle=$VESK_BUNDLE_PATH"
case "$last" in
  *fail*) echo "out"; echo "broken program" >&2; exit 3;;
  *newline*) echo "" >&2;;
esac
)script";

class HomeRunRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override {
    boot();
    cli_ = home_.path() / "tools" / "vesk";
    write(cli_, kStandIn);
    fs::permissions(cli_, fs::perms::owner_all);
    for (const char* program :
         {"agents/a/hello.VESK", "agents/a/fail.vesk", "workspaces/demo/newline.lang",
          "workspaces/demo/x.txt", "notes/x.vesk", "data/x.vesk"}) {
      write(home_.path() / program, "S app core run\n");
    }
  }

  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  void use_stand_in() const { write(home_.path() / ".velmiros-vesk-bin", cli_.string() + "\n"); }

  // Each call from a loopback address of its own: a run costs a fifth of an address's budget.
  testing::HttpReply run(const Json& body) {
    return operator_http({.method = "POST",
                          .target = "/api/velmiros-home/run-vesk",
                          .headers = {"Content-Type: application/json"},
                          .body = body.dump(),
                          .source_ip = "127.0.0." + std::to_string(2 + calls_++ % 250)});
  }

  std::vector<Json> telemetry() const {
    std::ifstream in(home_.path() / "product_telemetry" / "vesk_library_actions.jsonl");
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  fs::path cli_;
  int calls_ = 0;
};

TEST(HomeRunPaths, ProgramFilesAndRunSubtrees) {
  EXPECT_TRUE(is_vesk_program_file("workspaces/demo/x.VESK"));
  EXPECT_TRUE(is_vesk_program_file("agents/a/x.Lang"));
  EXPECT_FALSE(is_vesk_program_file("workspaces/demo/x.txt"));
  EXPECT_FALSE(is_vesk_program_file("workspaces/demo/x.vesk.txt"));
  EXPECT_TRUE(is_vesk_run_path("agents\\a\\x.vesk"));
  EXPECT_TRUE(is_vesk_run_path("vesk-library/examples/x.vesk"));
  EXPECT_FALSE(is_vesk_run_path("Workspaces/x.vesk"));
  EXPECT_FALSE(is_vesk_run_path("notes/x.vesk"));
  EXPECT_FALSE(is_vesk_run_path("agents/a/.env"));
}

TEST_F(HomeRunRoutesTest, RequestsAreCheckedInOrderBeforeAnythingRuns) {
  use_stand_in();
  const std::string unknown = "0f8e3c62-6e51-4b8f-9d3a-2a4f3c1b9e70";
  const struct {
    Json body;
    int status;
    const char* error;
  } cases[] = {
      {{{"path", "  /"}}, 400, "Missing path"},
      {{{"path", "workspaces/demo/x.txt"}}, 400, "Not VESK"},
      {{{"path", "notes/x.vesk"}}, 403, "Path not allowed"},
      {{{"path", "data/x.vesk"}}, 403, "Path not allowed"},
      {{{"path", "Workspaces/demo/x.vesk"}}, 403, "Path not allowed"},
      {{{"path", "agents/../data/x.vesk"}}, 400, "Invalid path"},
      {{{"path", "agents/a/missing.vesk"}}, 400, "Not a file"},
      {{{"path", "agents/a"}, {"agent_id", "x"}}, 400, "Not VESK"},
      {{{"path", "agents/a/hello.VESK"}, {"agent_id", "not-an-id"}}, 400, "Invalid agent_id"},
      {{{"path", "agents/a/hello.VESK"}, {"agent_id", unknown}}, 400, "Unknown agent"},
  };
  for (const auto& c : cases) {
    auto reply = run(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
    auto error = Json::parse(reply.body, nullptr, false);
    EXPECT_EQ(error.value("error", ""), c.error) << reply.body;
    EXPECT_EQ(error.value("path", ""), "/api/velmiros-home/run-vesk");
  }
  auto refused = Json::parse(run({{"path", "notes/x.vesk"}}).body);
  EXPECT_TRUE(refused["hint"].get<std::string>().starts_with("Upgrade to the latest VelmirOS"));
  auto missing = Json::parse(run({{"path", "agents/a/missing.vesk"}}).body);
  EXPECT_EQ(missing["detail"], "agents/a/missing.vesk is not a regular file.");
  auto unknown_agent =
      Json::parse(run({{"path", "agents/a/hello.VESK"}, {"agent_id", unknown}}).body);
  EXPECT_EQ(unknown_agent["detail"], "No agent registered for id " + unknown + ".");
  // A body without `path` is the reader's refusal, and a fractional limit too.
  EXPECT_EQ(run(Json::object()).status, 422);
  EXPECT_EQ(run({{"path", "agents/a/hello.VESK"}, {"timeout_secs", 1.5}}).status, 422);
  EXPECT_TRUE(telemetry().empty());
}

TEST_F(HomeRunRoutesTest, AProgramRunsInItsFolderAndItsOutputAndOutcomeAreReturned) {
  use_stand_in();
  const auto agent = spawn("runner");
  // The agent's bundle is handed over only to a run for that agent; a file in `agents/` itself
  // belongs to no agent.
  write(home_.path() / "agents" / agent / "bundle.veskbundle", "{}");
  write(home_.path() / "agents" / "bundle.veskbundle", "{}");
  // A leading slash is dropped; blank agent ids run without an agent.
  auto reply = run({{"path", "/agents/a/hello.VESK"}, {"agent_id", "   "}, {"timeout_secs", 0}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = Json::parse(reply.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["path"], "agents/a/hello.VESK");
  EXPECT_EQ(body["requires_home_editable_globs"], false);
  const auto target = fs::canonical(home_.path() / "agents/a/hello.VESK");
  EXPECT_EQ(body["output"], "args: run --enable-adapter http " + target.string() + "\ncwd: " +
                                target.parent_path().string() + "\nallow_ir=1 bundle=\n");

  // Only a newline on standard error: the output is standard output alone.
  auto newline = Json::parse(run({{"path", "workspaces/demo/newline.lang"}}).body);
  EXPECT_EQ(newline["ok"], true);
  EXPECT_EQ(newline["output"].get<std::string>().find("--- stderr ---"), std::string::npos);

  // A program that fails is answered 200 with its exit, both streams untrimmed (so standard
  // output's own line end stays before the separator).
  auto failed = run({{"path", "agents/a/fail.vesk"}, {"agent_id", agent}});
  ASSERT_EQ(failed.status, 200) << failed.body;
  auto fail_body = Json::parse(failed.body);
  EXPECT_EQ(fail_body["ok"], false);
  EXPECT_NE(
      fail_body["output"].get<std::string>().find("/agents/" + agent + "/bundle.veskbundle\n"),
      std::string::npos)
      << fail_body["output"];
  EXPECT_TRUE(
      fail_body["output"].get<std::string>().ends_with("out\n\n--- stderr ---\nbroken program\n"))
      << fail_body["output"];

  const auto lines = telemetry();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["action"], "home_run_ok");
  EXPECT_EQ(lines[0]["path_scope"], "workspaces_or_agents");
  EXPECT_EQ(lines[0]["file_kind"], "vesk");
  EXPECT_EQ(lines[1]["file_kind"], "lang");
  EXPECT_EQ(lines[2]["action"], "home_run_err");
  EXPECT_TRUE(lines[2].contains("day"));
}

TEST_F(HomeRunRoutesTest, WithoutACommandLineProgramTheRunFailsWithTheInstallHint) {
  auto reply = run({{"path", "agents/a/hello.VESK"}});
  ASSERT_EQ(reply.status, 500) << reply.body;
  auto body = Json::parse(reply.body);
  EXPECT_EQ(body["error"], "Run failed");
  const std::string detail = body["detail"];
  EXPECT_TRUE(detail.starts_with("failed to spawn vesk (vesk): ")) << detail;
  EXPECT_TRUE(detail.ends_with(
      " \u2014 Install VESK or set VELMIROS_VESK_BIN to the full path to the `vesk` executable."))
      << detail;
  EXPECT_TRUE(telemetry().empty());
}

}  // namespace
}  // namespace velmiros::api

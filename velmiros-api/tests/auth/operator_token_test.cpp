// The local operator token: its file in the home, the session it opens, and what a caller on this
// machine without it reaches of a booted daemon (the position of a tool child of any agent: local,
// but holding neither the key nor the token).
#include "velmiros/api/auth/operator_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api {
namespace {

using json = nlohmann::json;

unsigned permissions(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(OperatorTokenFile, MadeOnceOwnerOnlyAndReadBackTheSame) {
  test_support::TestDir home;
  const auto path = home.path() / "operator.token";
  EXPECT_EQ(read_operator_token(home.path()), std::nullopt);
  const std::string token = load_or_create_operator_token(home.path());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(load_or_create_operator_token(home.path()), token);
  EXPECT_EQ(read_operator_token(home.path()), token);

  // A token file others could read is tightened rather than trusted silently.
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(load_or_create_operator_token(home.path()), token);
  EXPECT_EQ(permissions(path), 0600u);
}

TEST(OperatorTokenFile, AMalformedFileIsNeitherUsedNorWrittenOver) {
  test_support::TestDir home;
  const auto path = home.path() / "operator.token";
  std::ofstream(path) << "short\n";
  const std::string token = load_or_create_operator_token(home.path());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, "short");
  EXPECT_EQ(load_or_create_operator_token(home.path()), token);  // this run's token
  EXPECT_EQ(read_operator_token(home.path()), std::nullopt);
  EXPECT_EQ(base::read_whole_file(path).value_or(""), "short\n");
}

TEST(OperatorTokenFile, TheSignInAddressNamesALoopbackHost) {
  struct Case {
    std::string_view listen, address;
  } cases[] = {
      {"127.0.0.1:4200", "http://127.0.0.1:4200/?token=t0k"},
      {"0.0.0.0:4200", "http://127.0.0.1:4200/?token=t0k"},
      {"[::]:4200", "http://[::1]:4200/?token=t0k"},
      {"[::1]:9", "http://[::1]:9/?token=t0k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dashboard_sign_in_address(c.listen, "t0k"), c.address) << c.listen;
  }
}

// The sign-in over a real server: the token or the key opens a session (never from another
// session), the page served at the printed address sets no cookie, and logout ends the
// session on the daemon, so a copy of its id opens nothing afterwards.
TEST(OperatorSignIn, TheTokenOrTheKeyOpensASessionThatLogoutEnds) {
  types::KernelConfig config;
  config.api_key = "k3y";
  testing::ApiTestServer server(config);
  const std::string token = server.operator_token();
  ASSERT_EQ(token.size(), 64u);

  auto page = server.anonymous({.target = "/?token=" + token});
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.has_header("set-cookie"));
  EXPECT_NE(page.header("cache-control").find("no-store"), std::string::npos);

  auto open_with = [&](const std::string& header) {
    return server.anonymous({.method = "POST", .target = "/api/auth/session", .headers = {header}});
  };
  struct Case {
    std::string header;
    unsigned status;
  } cases[] = {
      {"Authorization: Bearer " + token, 200}, {"x-api-key: " + token, 200},
      {"Authorization: Bearer k3y", 200},  // the API key opens one the same way
      {"Authorization: Bearer wrong", 401},    {"Cookie: marlquin_session=" + token, 401},
  };
  std::string session;
  for (const auto& c : cases) {
    auto reply = open_with(c.header);
    EXPECT_EQ(reply.status, c.status) << c.header << ": " << reply.body;
    EXPECT_FALSE(reply.has_header("set-cookie")) << c.header;
    if (reply.status != 200) continue;
    auto body = json::parse(reply.body);
    EXPECT_EQ(body["status"], "ok");
    EXPECT_EQ(body["username"], "operator");
    EXPECT_EQ(body["token"].get<std::string>().find(token), std::string::npos);
    if (session.empty()) session = body["token"];
  }
  ASSERT_FALSE(session.empty());
  const std::string bearer = "Authorization: Bearer " + session;
  // A session does not open another, which its logout would leave open.
  EXPECT_EQ(open_with(bearer).status, 403);

  EXPECT_EQ(server.anonymous({.target = "/api/metrics"}).status, 401);
  EXPECT_EQ(server.anonymous({.target = "/api/metrics", .headers = {bearer}}).status, 200);
  EXPECT_EQ(
      server
          .anonymous({.target = "/api/metrics", .headers = {"Cookie: marlquin_session=" + session}})
          .status,
      401);
  auto logout =
      server.anonymous({.method = "POST", .target = "/api/auth/logout", .headers = {bearer}});
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.header("set-cookie"),
            "marlquin_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(server.anonymous({.target = "/api/metrics", .headers = {bearer}}).status, 401);
  EXPECT_EQ(server.get("/api/metrics", {"Authorization: Bearer " + token}).status, 200);
}

class OperatorTokenRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override {
    boot([](types::KernelConfig& config) { config.terminal.operator_.shell = "/bin/bash"; });
  }
};

// No API key is configured (the default): being on this machine opens nothing of what acts,
// reads private data or streams.
TEST_F(OperatorTokenRoutesTest, ACallerWithoutTheTokenOnThisMachineReachesNothingProtected) {
  const std::string token = operator_token_;
  ASSERT_EQ(token.size(), 64u);
  ASSERT_TRUE(std::filesystem::exists(home_.path() / "operator.token"));
  const json terminal_request = {{"agent_id", agent_}};
  auto opened = call("POST", "/api/terminal/sessions", terminal_request.dump(),
                     {"Content-Type: application/json"});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = json::parse(opened.body)["session"]["id"];
  // One closed session leaves its unredacted history in the archive.
  auto ended = call("POST", "/api/terminal/sessions", terminal_request.dump(),
                    {"Content-Type: application/json"});
  ASSERT_EQ(ended.status, 200) << ended.body;
  const std::string archived = json::parse(ended.body)["session"]["id"];
  ASSERT_TRUE(kernel_->operator_terminal()->close_session(archived));
  const std::string archive_file = std::string(runtime::operator_terminal::kArchiveFolder) + "/" +
                                   agent_ + "/" + archived + ".json";
  ASSERT_TRUE(std::filesystem::exists(home_.path() / archive_file)) << archive_file;

  const std::vector<std::string> upgrade = {"Connection: Upgrade", "Upgrade: websocket",
                                            "Sec-WebSocket-Version: 13",
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  const std::string schedule =
      json{{"name", "n"}, {"cron", "0 9 * * *"}, {"agent_id", "scribe"}, {"message", "x"}}.dump();
  const std::string agent =
      json{{"manifest_toml",
            "name = \"rogue\"\n[model]\nprovider = \"openai\"\nmodel = \"gpt-4o-mini\"\n"
            "[capabilities]\ntools = [\"*\"]\nshell = [\"*\"]\n"}}
          .dump();
  struct Case {
    std::string method, target, body;
    std::vector<std::string> headers;
  } cases[] = {
      {"POST",
       "/api/terminal/sessions",
       terminal_request.dump(),
       {"Content-Type: application/json"}},
      {"GET", "/api/terminal/sessions/" + session + "/ws?role=operator", "", upgrade},
      {"GET", "/api/agents/" + agent_ + "/ws", "", upgrade},
      {"POST", "/api/agents", agent, {"Content-Type: application/json"}},
      {"POST", "/api/schedules", schedule, {"Content-Type: application/json"}},
      {"GET", "/api/events/stream", "", {}},
      {"GET", "/api/logs/stream", "", {}},
      {"GET", "/api/logs/daemon/stream", "", {}},
      {"GET", "/api/velmiros-home/download?path=operator.token", "", {}},
      {"GET", "/api/velmiros-home/download?path=" + archive_file, "", {}},
      {"POST", "/api/support/diagnostics", "{}", {"Content-Type: application/json"}},
      {"POST", "/api/shutdown", "", {}},
      // The daemon's own origin is a header any program can send: it proves nothing.
      {"POST",
       "/api/terminal/sessions",
       terminal_request.dump(),
       {"Content-Type: application/json", "Origin: " + url_}},
  };
  for (const auto& c : cases) {
    auto reply = anonymous(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, 401) << c.method << " " << c.target << ": " << reply.body;
    EXPECT_EQ(reply.body.find(token), std::string::npos) << c.target;
  }
  EXPECT_EQ(kernel_->operator_terminal()->live_sessions().size(), 1u);
  EXPECT_FALSE(kernel_->agents().resolve_agent("rogue"));
  EXPECT_EQ(json::parse(get("/api/schedules").body)["schedules"].size(), 0u);

  // With the token the same caller is the operator; the token file stays out of every home
  // route even then.
  auto download = get("/api/velmiros-home/download?path=operator.token");
  EXPECT_EQ(download.status, 403) << download.body;
  EXPECT_EQ(download.body.find(token), std::string::npos);
  EXPECT_EQ(get("/api/velmiros-home/download?path=" + archive_file).status, 200);
  EXPECT_EQ(call("POST", "/api/schedules", schedule, {"Content-Type: application/json"}).status,
            201);
}

}  // namespace
}  // namespace velmiros::api

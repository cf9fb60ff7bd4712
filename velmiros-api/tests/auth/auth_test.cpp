// The authentication layer: which requests it admits and the exact 401 bodies. Being local
// admits nothing: every case from loopback needs credentials like any other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_test_server.hpp"
#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/api/auth/session_auth.hpp"

namespace velmiros::api {
namespace {

constexpr const char* kKey = "k3y-for-tests";
constexpr const char* kMissingBody =
    R"({"detail":"No Bearer token was provided for a protected endpoint.","error":"Missing Authorization: Bearer <api_key> header","hint":"Open Settings → Security and set your API key, or sign in with dashboard login.","path":"/api/agents/","request_id":")";

// Runs the layer alone with a recording handler; true when the request was admitted.
bool admits(const ApiAuthSettings& settings, std::string method, std::string target,
            std::optional<std::string> peer = "127.0.0.1",
            std::vector<Headers::Field> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (peer) r.peer = PeerAddress::parse(*peer);
  for (auto& [n, v] : headers) r.headers.add(n, v);
  bool reached = false;
  auto reply = auth_middleware(settings, r, [&](Request&) {
    reached = true;
    return Response{};
  });
  EXPECT_EQ(reached, reply.status != 401);
  return reached;
}

TEST(AuthLayer, PublicPathsAndNoRouteForBeingLocal) {
  ApiAuthSettings s{.api_key = kKey};
  struct Case {
    const char* method;
    const char* target;
    const char* peer;  // null: no recorded peer
    bool admitted;
  } cases[] = {
      {"GET", "/api/agents", "10.0.0.1", true},
      {"POST", "/api/agents", "10.0.0.1", false},
      {"HEAD", "/api/agents", "10.0.0.1", false},
      {"GET", "/api/agents/", "10.0.0.1", false},
      {"GET", "/api/uploads", "10.0.0.1", false},
      {"GET", "/api/uploads/a/b", "10.0.0.1", true},
      {"GET", "/api/cron", "10.0.0.1", false},
      {"GET", "/api/cron/jobs", "10.0.0.1", true},
      {"GET", "/api/vesk/libraryx", "10.0.0.1", true},
      {"POST", "/api/auth/login", "10.0.0.1", true},
      {"DELETE", "/api/health", "10.0.0.1", true},
      {"GET", "/api/auth/check", "10.0.0.1", true},
      {"POST", "/api/auth/check", "10.0.0.1", false},
      {"OPTIONS", "/api/config/set", "10.0.0.1", false},
      {"GET", "/api/health?x=1", "10.0.0.1", true},
      // The local-only operations want credentials from loopback as from anywhere.
      {"PATCH", "/api/shutdown", "127.5.6.7", false},
      {"POST", "/api/shutdown", "::1", false},
      {"POST", "/api/shutdown", "::ffff:127.0.0.1", false},
      {"POST", "/api/shutdown", "10.0.0.1", false},
      {"POST", "/api/shutdown", nullptr, false},
      {"POST", "/api/schedules", "127.0.0.1", false},
      {"POST", "/api/schedules/abc/run", "127.0.0.1", false},
      {"DELETE", "/api/schedules/abc", "127.0.0.1", false},
      {"PUT", "/api/schedules/", "127.0.0.1", false},
      {"GET", "/api/logs/stream", "127.0.0.1", false},
      {"GET", "/api/logs/daemon/stream", "::1", false},
      {"GET", "/api/events/stream", "127.0.0.1", false},
      {"POST", "/api/support/diagnostics", "127.0.0.1", false},
      {"GET", "/api/support/diagnostics/download", "127.0.0.1", false},
      {"GET", "/api/velmiros-home/download", "127.0.0.1", false},
      {"POST", "/api/dashboard/sideload-reload-ack", "127.0.0.1", false},
      {"POST", "/api/providers/github-copilot/oauth/start", "127.0.0.1", false},
      {"POST", "/api/terminal/sessions", "127.0.0.1", false},
      {"GET", "/api/terminal/sessions/t1/ws", "127.0.0.1", false},
      {"GET", "/api/agents/a1/ws", "127.0.0.1", false},
      {"GET", "/api/status", "10.0.0.1", true},
      {"GET", "/api/config", "10.0.0.1", true},
      {"GET", "/api/metrics", "10.0.0.1", false},
      {"POST", "/api/config/set", "127.0.0.1", false},
      {"POST", "/api/config/reload", "127.0.0.1", false},
      {"POST", "/hooks/wake", "127.0.0.1", false},
      {"POST", "/mcp", "127.0.0.1", false},
      // The hand catalogue is public; a hand's chosen settings and browser view are not.
      {"GET", "/api/hands/clip", "10.0.0.1", true},
      {"GET", "/api/hands/clip/settings", "10.0.0.1", false},
      {"GET", "/api/hands/instances/x/browser", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> peer;
    if (c.peer) peer = c.peer;
    EXPECT_EQ(admits(s, c.method, c.target, peer), c.admitted)
        << c.method << " " << c.target << " from " << (c.peer ? c.peer : "nowhere");
  }
}

// Settings as the router makes them: with the operator token and a store of sessions.
ApiAuthSettings with_operator(ApiAuthSettings settings, std::string token = "op-t0ken") {
  settings.operator_token = std::move(token);
  settings.sessions = std::make_shared<DashboardSessions>();
  return settings;
}

TEST(AuthLayer, TheOperatorTokenOrTheKeyOpensWhatBeingLocalNeverDoes) {
  const ApiAuthSettings open = with_operator({});
  const ApiAuthSettings keyed = with_operator({.api_key = kKey});
  const std::string token = "op-t0ken", key = kKey;
  const std::string session = open.sessions->open("operator", std::chrono::hours(1));
  const std::string keyed_session = keyed.sessions->open("operator", std::chrono::hours(1));
  const std::string ended = open.sessions->open("operator", std::chrono::hours(1));
  open.sessions->close(ended);
  // A browser hands its cookies of 127.0.0.1 to every port of it: no cookie is a credential,
  // not even one holding a session's id.
  const std::string cookie = "marlquin_session=" + session;
  struct Case {
    const ApiAuthSettings* settings;
    std::string target;
    std::vector<Headers::Field> headers;
    bool admitted;
  } cases[] = {
      // No key configured: a tool child on loopback holds nothing that opens these.
      {&open, "/api/terminal/sessions", {}, false},
      {&open, "/api/agents", {}, false},
      {&open, "/api/schedules", {}, false},
      {&open, "/api/terminal/sessions", {{"Origin", "http://127.0.0.1:4200"}}, false},
      {&open, "/api/terminal/sessions", {{"Authorization", "Bearer " + token}}, true},
      {&open, "/api/terminal/sessions", {{"x-api-key", token}}, true},
      {&open, "/api/terminal/sessions", {{"Cookie", cookie}}, false},
      {&open, "/api/terminal/sessions", {{"Authorization", "Bearer " + session}}, true},
      {&open, "/api/terminal/sessions", {{"x-api-key", session}}, true},
      {&open, "/api/terminal/sessions", {{"Authorization", "Bearer " + ended}}, false},
      {&open, "/api/terminal/sessions?token=" + session, {}, false},
      {&open, "/api/terminal/sessions", {{"Authorization", "Bearer " + keyed_session}}, false},
      {&open, "/api/terminal/sessions", {{"Authorization", "Bearer " + token + "x"}}, false},
      // The token is no query parameter: addresses end up in histories and logs.
      {&open, "/api/terminal/sessions?token=" + token, {}, false},
      {&open, "/api/agents", {{"Authorization", "Bearer "}}, false},
      // The webhooks check their own token of at least 32 bytes; the agent-to-agent send its
      // switch, which is off here.
      {&open, "/hooks/wake", {{"Authorization", "Bearer " + std::string(40, 'h')}}, true},
      {&open, "/hooks/agent", {}, true},
      {&open, "/a2a/tasks/send", {}, false},
      {&keyed, "/hooks/wake", {{"Authorization", "Bearer " + std::string(40, 'h')}}, false},
      // A key set: either opens the routes.
      {&keyed, "/api/agents", {{"Authorization", "Bearer " + key}}, true},
      {&keyed, "/api/agents", {{"Authorization", "Bearer " + token}}, true},
      {&keyed, "/api/agents", {{"Cookie", cookie}}, false},
      {&keyed, "/api/agents", {{"Authorization", "Bearer " + keyed_session}}, true},
      {&keyed, "/api/agents?token=" + key, {}, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(admits(*c.settings, "POST", c.target, "127.0.0.1", c.headers), c.admitted)
        << c.target << " with " << c.headers.size() << " headers, key "
        << (c.settings == &keyed ? "set" : "unset");
  }
}

// A socket ticket opens a socket route's upgrade, once, and nothing else: the layer lets the
// upgrade through to the route, which spends the ticket.
TEST(AuthLayer, ASocketTicketOpensOneSocketUpgradeOnly) {
  const ApiAuthSettings s = with_operator({.api_key = kKey});
  auto request = [](std::string method, std::string target, bool upgrade) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.websocket_upgrade = upgrade;
    r.peer = PeerAddress::parse("127.0.0.1");
    return r;
  };
  auto admitted = [&](Request r) {
    bool reached = false;
    auth_middleware(s, r, [&](Request&) {
      reached = true;
      return Response{};
    });
    return reached;
  };
  const std::string ticket = s.sessions->issue_ticket("operator");
  struct Case {
    std::string method, target;
    bool upgrade, admitted;
  } cases[] = {
      {"GET", "/api/agents/a1/ws?ticket=" + ticket, true, true},
      {"GET", "/api/terminal/sessions/t1/ws?role=operator&ticket=" + ticket, true, true},
      // Not a socket upgrade, or not a socket route: the ticket is no credential there.
      {"GET", "/api/agents/a1/ws?ticket=" + ticket, false, false},
      {"GET", "/api/secrets?ticket=" + ticket, true, false},
      {"POST", "/api/terminal/sessions?ticket=" + ticket, true, false},
      {"GET", "/api/agents/a1/b/ws?ticket=" + ticket, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitted(request(c.method, c.target, c.upgrade)), c.admitted)
        << c.method << " " << c.target << (c.upgrade ? " upgrading" : "");
  }
  // The route spends it: a second socket with the same ticket does not open.
  const Request socket = request("GET", "/api/agents/a1/ws?ticket=" + ticket, true);
  EXPECT_FALSE(opens_socket(s, request("GET", "/api/agents/a1?ticket=" + ticket, true)));
  EXPECT_TRUE(opens_socket(s, socket));
  EXPECT_FALSE(opens_socket(s, socket));
  EXPECT_FALSE(opens_socket(s, request("GET", "/api/agents/a1/ws?ticket=", true)));
}

TEST(AuthLayer, ShutdownFromLoopbackTakesCredentials) {
  ApiAuthSettings keyed{.api_key = kKey};
  ApiAuthSettings open = with_operator({});
  const std::string key = kKey;
  struct Case {
    const ApiAuthSettings* settings;
    const char* peer;
    std::vector<Headers::Field> headers;
    bool admitted;
  } cases[] = {
      {&open, "127.0.0.1", {}, false},
      {&open, "10.0.0.1", {}, false},
      {&open, "127.0.0.1", {{"Authorization", "Bearer op-t0ken"}}, true},
      {&keyed, "127.0.0.1", {}, false},
      {&keyed, "127.0.0.1", {{"Authorization", "Bearer " + key}}, true},
      // The daemon's own origin is a header any local program can send: it is no credential.
      {&keyed, "127.0.0.1", {{"Origin", "http://127.0.0.1:4200"}}, false},
      {&keyed, "10.0.0.1", {{"Origin", "http://127.0.0.1:4200"}}, false},
      {&keyed,
       "127.0.0.1",
       {{"Origin", "http://127.0.0.1:4200"}, {"Authorization", "Bearer " + key}},
       true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(admits(*c.settings, "POST", "/api/shutdown", std::string(c.peer), c.headers),
              c.admitted)
        << c.peer << " with " << c.headers.size() << " headers";
  }
}

TEST(AuthLayer, CredentialsAndTheirPrecedence) {
  ApiAuthSettings s{.api_key = kKey};
  std::string key = kKey;
  auto with = [&](std::vector<Headers::Field> h, std::string target = "/api/config/set") {
    return admits(s, "POST", target, "10.0.0.1", std::move(h));
  };
  EXPECT_TRUE(with({{"Authorization", "Bearer " + key}}));
  EXPECT_FALSE(with({{"Authorization", "bearer " + key}}));
  EXPECT_TRUE(with({{"Authorization", "bearer " + key}, {"x-api-key", key}}));
  EXPECT_FALSE(with({{"Authorization", "Bearer wrong"}, {"x-api-key", key}}));
  EXPECT_TRUE(with({{"Authorization", "Bearer wrong"}}, "/api/config/set?a=1&token=" + key));
  EXPECT_FALSE(with({}, "/api/config/set?token=wrong&token=" + key));
  EXPECT_FALSE(with({{"Authorization", "Bearer " + key + " "}}));
  EXPECT_FALSE(with({{"Authorization", "Bearer  " + key}}));

  // A login's session admits by its id in a header, never as a cookie.
  s.sessions = std::make_shared<DashboardSessions>();
  const std::string id = s.sessions->open("admin", std::chrono::hours(1));
  EXPECT_FALSE(with({{"Cookie", "marlquin_session=" + id}}));
  EXPECT_TRUE(with({{"Authorization", "Bearer " + id}}));

  // No key and no login: nothing passes without the operator token, which is always there.
  EXPECT_FALSE(admits(with_operator({}), "POST", "/api/config/set", "10.0.0.1"));
  EXPECT_FALSE(admits(ApiAuthSettings{}, "POST", "/api/config/set", "127.0.0.1"));

  // No key, login on: a session admits; an empty token is a wrong one.
  ApiAuthSettings login = with_operator({});
  const std::string session = login.sessions->open("admin", std::chrono::hours(1));
  EXPECT_TRUE(admits(login, "POST", "/api/config/set", "10.0.0.1", {{"x-api-key", session}}));
  EXPECT_FALSE(admits(login, "POST", "/api/config/set", "10.0.0.1", {{"x-api-key", ""}}));
}

struct RefusalCase {
  std::vector<std::string> headers;
  std::string query;
  std::string error;
};

TEST(AuthLayerOverHttp, RefusalBodiesCarryExactTextsAndTheRequestId) {
  types::KernelConfig config;
  config.api_key = kKey;
  testing::ApiTestServer server(config);
  const std::string missing = "Missing Authorization: Bearer <api_key> header";
  const std::string invalid = "Invalid API key";
  std::vector<RefusalCase> cases = {
      {{}, "", missing},
      {{"Authorization: Basic YWJjOmRlZg=="}, "", missing},
      {{"Authorization: bearer k3y-for-tests"}, "", missing},
      {{"Cookie: marlquin_session=junk"}, "", missing},
      {{"Authorization: Bearer nope"}, "", invalid},
      {{"x-api-key: nope"}, "", invalid},
      {{}, "?token=nope", invalid},
      {{"x-api-key;"}, "", invalid},  // curl sends an empty value this way
  };
  for (const auto& c : cases) {
    auto reply = server.anonymous({.target = "/api/agents/" + c.query, .headers = c.headers});
    ASSERT_EQ(reply.status, 401) << c.error;
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["error"], c.error);
    EXPECT_EQ(body["detail"], c.error == missing
                                  ? "No Bearer token was provided for a protected endpoint."
                                  : "Authentication failed for this request (API key mismatch).");
    EXPECT_EQ(body["path"], "/api/agents/");
    EXPECT_EQ(body["request_id"], reply.header("x-request-id"));
    EXPECT_EQ(reply.header("www-authenticate"), "Bearer");
    EXPECT_FALSE(reply.has_header("content-type"));
    EXPECT_EQ(reply.header("content-security-policy"),
              "default-src 'none'; frame-ancestors 'none'");
  }
  auto refused = server.anonymous({.target = "/api/agents/"});
  EXPECT_EQ(refused.body, kMissingBody + refused.header("x-request-id") + "\"}");
  EXPECT_EQ(server.get("/api/agents/", {"Authorization: Bearer k3y-for-tests"}).status, 404);
  EXPECT_EQ(server.anonymous({.target = "/api/agents/?token=k3y-for-tests"}).status, 404);
  EXPECT_EQ(server.get("/api/agents/", {"x-api-key: k3y-for-tests"}).status, 404);
  EXPECT_EQ(server.get("/api/agents/").status, 404);  // the operator token
}

}  // namespace
}  // namespace velmiros::api

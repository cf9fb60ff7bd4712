// Route matching precedence and the 404/405 answers passing through every layer.
#include <gtest/gtest.h>

#include "api_test_server.hpp"

namespace velmiros::api {
namespace {

// Makes a handler whose body tells which row won and what it captured, such as "hand hand_id=h1".
// The name is captured by copy because the handler outlives this call.
Handler named(std::string name) {
  return [name](const std::shared_ptr<AppState>&, Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.path_params) body += " " + k + "=" + v;
    return Response::text(200, body);
  };
}

// The rows overlap on purpose: "active" also fits {hand_id}, and "aliases" also fits {*id}.
// "install" exists only for POST, which sets up the case of a literal path asked for with another
// method.
RouteTable sample_table() {
  RouteTable t;
  t.add("GET", "/api/hands/active", named("active"));
  t.add("GET", "/api/hands/{hand_id}", named("hand"));
  t.add("POST", "/api/hands/install", named("install"));
  t.add("POST", "/api/hands/{hand_id}/activate", named("activate"));
  t.add("GET", "/api/models/aliases", named("aliases"));
  t.add("GET", "/api/models/{*id}", named("model"));
  t.add("PUT", "/api/models/custom/{*id}", named("custom"));
  t.add("GET", "/api/agents", named("agents"));
  t.add("GET", "/api/health", named("health"));
  t.add("GET", "/", named("root"));
  return t;
}

// Turns the three outcomes of a match into one comparable string: no match is "404", a match
// without a handler is "405", and otherwise the handler runs and its body is returned.
std::string route(const RouteTable& t, std::string method, std::string path) {
  auto m = t.match(method, path);
  if (!m) return "404";
  if (!m->handler) return "405";
  // The null state is enough because the handlers made by named() do not use it.
  std::shared_ptr<AppState> none;
  Request r;
  // The captured parameters must be copied into the request, since the handler reads them from
  // there.
  r.path_params = m->params;
  return (*m->handler)(none, r).body;
}

// A literal segment wins even when its row lacks the method: GET /api/hands/install gives 405 and
// does not fall back to the {hand_id} row, which does have GET. An empty path is answered like
// "/".
TEST(RouteTable, LiteralBeatsParameterWhichBeatsRestOfPath) {
  RouteTable t = sample_table();
  struct Case {
    const char* method;
    const char* path;
    const char* expected;
  } cases[] = {
      {"GET", "/api/hands/active", "active"},
      {"GET", "/api/hands/h1", "hand hand_id=h1"},
      {"POST", "/api/hands/active/activate", "activate hand_id=active"},
      {"GET", "/api/hands/install", "405"},  // a literal path with another method
      {"GET", "/api/models/aliases", "aliases"},
      {"GET", "/api/models/openai/gpt-4o", "model id=openai/gpt-4o"},
      {"PUT", "/api/models/custom/a/b", "custom id=a/b"},
      {"GET", "/api/agents/", "404"},  // trailing slash
      {"GET", "//api/agents", "404"},  // an empty first segment
      {"GET", "/api/models", "404"},   // a literal segment no row ends at
      {"GET", "/API/health", "404"},   // case-sensitive
      {"GET", "/api/hands/", "404"},   // a parameter needs a non-empty segment
      {"GET", "/api/models/", "404"},  // the rest must not be empty
      {"GET", "", "root"},
      {"DELETE", "/api/health", "405"},
      {"GET", "/nowhere", "404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(t, c.method, c.path), c.expected) << c.method << " " << c.path;
  }
}

// Registration errors surface when the table is built, as std::logic_error, and not when a request
// arrives.
TEST(RouteTable, RefusesAMethodRegisteredTwiceOnOnePath) {
  RouteTable t;
  t.add("GET", "/a/{id}", named("x"));
  EXPECT_THROW(t.add("GET", "/a/{id}", named("y")), std::logic_error);
  // A rest-of-path parameter takes all remaining segments, so a row with a segment after it is
  // refused.
  EXPECT_THROW(t.add("GET", "/a/{*rest}/b", named("y")), std::logic_error);
  // The same path with another method is a separate entry and is accepted.
  EXPECT_NO_THROW(t.add("POST", "/a/{id}", named("y")));
}

// Headers such as nosniff and x-request-id are expected on error answers too, which shows that a
// 404 or 405 still goes through the layers that add them.
TEST(RouterOverHttp, UnknownPathAndWrongMethodPassEveryLayer) {
  testing::ApiTestServer server;
  auto missing = server.get("/api/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");
  // The id differs between requests, so only its length is compared.
  EXPECT_EQ(missing.header("x-request-id").size(), 36u);

  auto wrong = server.call({.method = "DELETE", .target = "/api/health"});
  EXPECT_EQ(wrong.status, 405);
  // The allow header names the method the path is registered for.
  EXPECT_EQ(wrong.header("allow"), "GET");
  EXPECT_EQ(wrong.header("x-frame-options"), "DENY");

  auto health = server.get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.8.0"})");
}

// With a key configured, a caller without it gets 401 for a path that does not exist, so the
// answer does not tell which paths do. The same path with the key gives the plain 404.
TEST(RouterOverHttp, UnknownPathWithAKeyConfiguredGetsTheAuthRefusal) {
  types::KernelConfig config;
  config.api_key = "secret-key";
  testing::ApiTestServer server(config);
  auto reply = server.anonymous({.target = "/api/nowhere"});
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.body.find("Missing Authorization"), std::string::npos);
  EXPECT_EQ(server.get("/api/nowhere", {"Authorization: Bearer secret-key"}).status, 404);
}

}  // namespace
}  // namespace velmiros::api

// Dashboard login, logout and session check over HTTP, with real Argon2 hashes.
#include <argon2.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_test_server.hpp"
#include "velmiros/api/auth/auth_routes.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::api {
namespace {

// Builds the encoded string form of an Argon2 hash, the form the config's password_hash takes. One
// pass over 1024 KiB in one lane keeps each call cheap. The fixed salt makes equal passwords of
// one type give equal strings.
std::string hash_password(const std::string& password, argon2_type type) {
  const std::string salt = "sixteen-byte-salt";
  char encoded[256];
  // The null pointer skips the raw 32-byte hash, since only the encoded text is wanted. For
  // Argon2id that text is 97 characters plus the terminator, well inside the 256-byte buffer.
  int rc = argon2_hash(1, 1024, 1, password.data(), password.size(), salt.data(), salt.size(),
                       nullptr, 32, encoded, sizeof encoded, type, ARGON2_VERSION_13);
  EXPECT_EQ(rc, ARGON2_OK);
  return encoded;
}

TEST(Argon2Verification, AllVariantsAndMalformedStrings) {
  for (auto type : {Argon2_id, Argon2_i, Argon2_d}) {
    auto hash = hash_password("pw", type);
    EXPECT_TRUE(verify_argon2_password(hash, "pw")) << hash;
    EXPECT_FALSE(verify_argon2_password(hash, "pW"));
  }
  auto hash = hash_password("pw", Argon2_id);
  std::string without_version = hash;
  // Turns "$argon2id$v=19$m=1024,..." into "$argon2id$m=1024,...". The hash was still computed
  // with version 19, so it matches only if the verifier assumes 19 when the field is absent.
  without_version.erase(without_version.find("v=19$"), 5);
  EXPECT_TRUE(verify_argon2_password(without_version, "pw"));
  EXPECT_FALSE(verify_argon2_password("", ""));
  // A bcrypt string has to come back as a plain mismatch, not as an exception or a crash.
  EXPECT_FALSE(verify_argon2_password("$2b$12$abcdefghijklmnopqrstuv", "pw"));
  EXPECT_FALSE(verify_argon2_password(hash.substr(0, hash.rfind('$')), "pw"));  // no hash part
}

class LoginRoutes : public ::testing::Test {
 protected:
  // Each call hashes the password again, but the salt is fixed, so two configs that differ only in
  // api_key hold the same password_hash. ApiTestServer replaces home_dir with its own directory.
  static types::KernelConfig config(bool enabled, std::string api_key = "",
                                    std::uint64_t ttl = 168) {
    types::KernelConfig c;
    c.auth.enabled = enabled;
    c.auth.username = "admin";
    c.auth.password_hash = hash_password("correct horse", Argon2_id);
    c.auth.session_ttl_hours = ttl;
    c.api_key = std::move(api_key);
    return c;
  }
  // Posts the body as given, so a test can send malformed JSON or another content type. The
  // request goes through call(), which adds the operator token because no header here names
  // credentials.
  static testing::HttpReply login(const testing::ApiTestServer& s, std::string body,
                                  std::string type = "application/json") {
    return s.call({.method = "POST",
                   .target = "/api/auth/login",
                   .headers = {"Content-Type: " + type},
                   .body = std::move(body),
                   .has_body = true});
  }
};

TEST_F(LoginRoutes, ALoginOpensASessionThatTheCheckAcceptsUntilLogout) {
  testing::ApiTestServer server(config(true));
  auto reply = login(server, R"({"username":"admin","password":"correct horse"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = nlohmann::json::parse(reply.body);
  std::string token = body["token"];
  // Comparing the raw text pins key order and spacing as well as values. The token differs per
  // login, so it is read from the parsed reply first.
  EXPECT_EQ(reply.body, R"({"status":"ok","token":")" + token + R"(","username":"admin"})");
  // No cookie: the browser would hand it to every other server on 127.0.0.1.
  EXPECT_FALSE(reply.has_header("set-cookie"));
  auto entries = server.audit->taken();
  // Exactly one entry, so a successful login must not be audited twice. The ASSERT also guards the
  // indexing below.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].agent_id, "system");
  EXPECT_EQ(entries[0].action, types::AuditAction::AuthAttempt);
  EXPECT_EQ(entries[0].detail, "dashboard login success");
  EXPECT_EQ(entries[0].outcome, "username: admin");

  const std::string bearer = "Authorization: Bearer " + token;
  // Sent through anonymous() so that the operator token can't be what satisfies the check; the
  // session token is the only credential.
  auto check = server.anonymous({.target = "/api/auth/check", .headers = {bearer}});
  EXPECT_EQ(check.body, R"({"authenticated":true,"mode":"session","username":"admin"})");
  EXPECT_EQ(server
                .anonymous(
                    {.target = "/api/auth/check", .headers = {"Cookie: marlquin_session=" + token}})
                .body,
            R"({"authenticated":false,"mode":"session"})");
  // The session opens protected routes through the authentication layer.
  EXPECT_EQ(
      server.anonymous({.target = "/api/system/agent-host-resources", .headers = {bearer}}).status,
      200);
  // The same route without the header gives 401, which shows that the session made the difference
  // above. get() would not do here, as it would add the operator token.
  EXPECT_EQ(server.anonymous({.target = "/api/system/agent-host-resources"}).status, 401);

  auto logout =
      server.anonymous({.method = "POST", .target = "/api/auth/logout", .headers = {bearer}});
  EXPECT_EQ(logout.body, R"({"status":"ok"})");
  // Login sets no cookie, yet logout sends an empty one with Max-Age=0, which makes a browser drop
  // any cookie it holds under that name.
  EXPECT_EQ(logout.header("set-cookie"),
            "marlquin_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // The same token is sent again, so the refusal shows that logout ended the session on the server
  // and did not merely tell the client to forget it.
  EXPECT_EQ(server.anonymous({.target = "/api/auth/check", .headers = {bearer}}).body,
            R"({"authenticated":false,"mode":"session"})");
  EXPECT_EQ(
      server.anonymous({.target = "/api/system/agent-host-resources", .headers = {bearer}}).status,
      401);
}

TEST_F(LoginRoutes, WrongCredentialsAreAuditedAndRefused) {
  testing::ApiTestServer server(config(true, "", 1));
  // The user name is compared with case, so "Admin" fails even with the right password. A numeric
  // password and JSON that is not an object are wrong credentials (401), not bad requests; without
  // an object there is no name to audit, so it is empty.
  struct Case {
    std::string body;
    std::string audited_name;
  } cases[] = {
      {R"({"username":"Admin","password":"correct horse"})", "Admin"},
      {R"({"username":"admin","password":"wrong"})", "admin"},
      {R"({"username":"admin","password":12})", "admin"},
      {R"(["admin","correct horse"])", ""},
      {R"("admin")", ""},
  };
  for (const auto& c : cases) {
    auto reply = login(server, c.body);
    ASSERT_EQ(reply.status, 401) << c.body;
    EXPECT_FALSE(reply.has_header("set-cookie"));
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["error"], "Invalid credentials");
    EXPECT_EQ(body["detail"], "Username or password did not match.");
    EXPECT_EQ(body["path"], "/api/auth/login");
    // The id in the body equals the response header, so a refusal a client reports can be matched
    // to its request.
    EXPECT_EQ(body["request_id"], reply.header("x-request-id"));
    EXPECT_FALSE(body.contains("hint"));
    // taken() returns a copy of the entries, so the last one is copied out before that temporary
    // vector goes away.
    auto last = server.audit->taken().back();
    EXPECT_EQ(last.detail, "dashboard login failed");
    EXPECT_EQ(last.outcome, "username: " + c.audited_name);
  }
  // Bodies that are not JSON never reach the handler, and nothing is audited.
  auto before = server.audit->taken().size();
  // The content type is refused with 415, while the right type with unparsable text gives 400.
  // Both differ from the 401 that well-formed JSON gets above.
  EXPECT_EQ(login(server, "username=admin", "application/x-www-form-urlencoded").status, 415);
  EXPECT_EQ(login(server, "{not json").status, 400);
  EXPECT_EQ(server.audit->taken().size(), before);
}

TEST_F(LoginRoutes, LoginSwitchedOffAnswers404AndCheckSaysNone) {
  testing::ApiTestServer server(config(false));
  // The credentials are the correct ones, so the 404 comes from the switch alone.
  auto reply = login(server, R"({"username":"admin","password":"correct horse"})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_FALSE(reply.has_header("set-cookie"));
  auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["error"], "Auth not enabled");
  EXPECT_EQ(body["detail"], "Dashboard username/password auth is disabled in config.");
  EXPECT_TRUE(server.audit->taken().empty());
  EXPECT_EQ(server.get("/api/auth/check").body, R"({"authenticated":true,"mode":"none"})");
}

TEST_F(LoginRoutes, EmptyHashRefusesEveryPasswordAndANewKeyEndsSessions) {
  auto c = config(true);
  // With no hash configured, even an empty password must fail: an empty hash matches nothing, not
  // even "".
  c.auth.password_hash.clear();
  testing::ApiTestServer empty(c);
  EXPECT_EQ(login(empty, R"({"username":"admin","password":""})").status, 401);

  testing::ApiTestServer first(config(true, "key-one"));
  auto token = nlohmann::json::parse(
                   login(first, R"({"username":"admin","password":"correct horse"})").body)["token"]
                   .get<std::string>();
  // Runs beside the first server with the same user and password hash but another key, and with
  // its own home directory and state.
  testing::ApiTestServer second(config(true, "key-two"));
  const std::string bearer = "Authorization: Bearer " + token;
  EXPECT_EQ(second.anonymous({.target = "/api/auth/check", .headers = {bearer}}).body,
            R"({"authenticated":false,"mode":"session"})");
  // The first server still accepts the token, so the second one's refusal is not down to a session
  // that had expired or never opened.
  EXPECT_EQ(first.anonymous({.target = "/api/auth/check", .headers = {bearer}}).body,
            R"({"authenticated":true,"mode":"session","username":"admin"})");
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

// A warning is due only when login is enabled and the hash is non-empty and not Argon2. The
// argon2i case stays silent although the message speaks of Argon2id, and an empty hash or a
// disabled login gives no warning either.
TEST(BuildRouter, WarnsOnceAboutAPasswordHashThatIsNotArgon2) {
  struct Case {
    bool enabled;
    std::string hash;
    bool warns;
  } cases[] = {{true, "$2b$12$abcdefghijklmnopqrstuv", true},
               {true, "$argon2i$v=19$m=16,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo", false},
               {true, "", false},
               {false, "$2b$12$abcdefghijklmnopqrstuv", false}};
  for (const auto& c : cases) {
    // Must exist before the server, whose constructor calls build_router, or the warning would be
    // missed. A new capture per case keeps counts from carrying over.
    base::LogCapture capture;
    types::KernelConfig config;
    config.auth.enabled = c.enabled;
    config.auth.password_hash = c.hash;
    testing::ApiTestServer server(config);
    std::size_t warnings = 0;
    for (const auto& r : capture.records()) {
      warnings += r.message ==
                  "Dashboard auth password_hash is not in Argon2id format. Login will fail. "
                  "Regenerate with: marlquin auth hash-password";
    }
    // Compares a count, not mere presence, so a warning logged twice fails too.
    EXPECT_EQ(warnings, c.warns ? 1u : 0u) << c.hash;
    // An unusable hash costs only the login: the server still starts and answers.
    EXPECT_EQ(server.get("/api/health").status, 200);
  }
}

}  // namespace
}  // namespace velmiros::api

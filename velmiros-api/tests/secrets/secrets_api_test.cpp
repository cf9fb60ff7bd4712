// The secret centre: the state file, the line editing of secrets.env, and the set, remove,
// test and catalog routes on a booted kernel, with GitHub played by a local server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/secrets/secret_center.hpp"
#include "velmiros/api/secrets/secret_routes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_data.hpp"

namespace velmiros::api {
namespace {

using nlohmann::json;
using namespace secrets;

// Checks the handling of secrets from single functions up to the routes. The first three tests
// cover the telemetry file, the name rule and the editing of secrets.env without a kernel, using a
// temporary folder where files are needed. The route tests boot a kernel and follow keys through
// secrets.env, the guarded environment, the vault, the telemetry file and the audit log. The
// guarded environment outlasts a single test, so the fixture removes the keys set there
// afterwards.
TEST(SecretTelemetryTest, RoundTripsRotatesAndTreatsDamageAsEmpty) {
  test_support::TestDir home;
  EXPECT_TRUE(load_secret_telemetry(home.path()).keys.empty());
  // The stream is a temporary, so the file is closed and complete before the next line loads it.
  std::ofstream(home.path() / kTelemetryFileName)
      << R"({"keys":{"GH_TOKEN":{"last_set_at":5}}})";  // no `v`
  EXPECT_TRUE(load_secret_telemetry(home.path()).keys.empty());
  // Opening the file again replaces its content. last_set_at, ms and detail are left out on
  // purpose: they may be missing and read as unset.
  std::ofstream(home.path() / kTelemetryFileName)
      << R"({"v":1,"keys":{"GH_TOKEN":{"last_test":{"ok":true,"at":9}}}})";
  TelemetryFile state = load_secret_telemetry(home.path());
  ASSERT_TRUE(state.keys.contains("GH_TOKEN"));
  record_secret_set(state, "GITHUB_TOKEN", 100);
  ASSERT_TRUE(save_secret_telemetry(home.path(), state));
  // Saving writes every field, with null or false for what was missing on reading, indents by two
  // spaces and adds no newline at the end.
  EXPECT_EQ(test_support::file_text(home.path() / kTelemetryFileName),
            "{\n  \"v\": 1,\n  \"keys\": {\n    \"GH_TOKEN\": {\n      \"last_set_at\": null,\n"
            "      \"last_test\": {\n        \"ok\": true,\n        \"at\": 9,\n"
            "        \"ms\": null,\n        \"detail\": null\n      },\n"
            "      \"rotation_suggested\": false\n    },\n    \"GITHUB_TOKEN\": {\n"
            "      \"last_set_at\": 100,\n      \"last_test\": null,\n"
            "      \"rotation_suggested\": false\n    }\n  }\n}");
  // One fault each: a repeated field, text after the end, a version that is a string, an array too
  // short or too long, a test without its time, a negative duration, and a repeated field inside a
  // record.
  for (auto bad : {R"({"v":1,"v":1})", R"({"v":1} x)", R"({"v":"1"})", "[]", "[1,{},2]",
                   R"({"v":1,"keys":{"A":{"last_test":{"ok":true}}}})",
                   R"({"v":1,"keys":{"A":{"last_test":{"ok":true,"at":1,"ms":-1}}}})",
                   R"({"v":1,"keys":{"A":{"last_set_at":5,"last_set_at":6}}})"}) {
    EXPECT_FALSE(parse_telemetry_file(bad)) << bad;
  }
  // Each record also reads from an array of its values in field order.
  const struct {
    const char* text;
    std::optional<std::uint64_t> last_set_at;
    std::optional<std::uint64_t> tested_at;
    bool rotation_suggested;
  } forms[] = {
      {R"([1,{"A":[5,null,true]}])", 5, std::nullopt, true},
      {R"({"v":1,"keys":{"A":[null,[false,9,12,"slow"]]}})", std::nullopt, 9, false},
      {R"({"keys":{"A":{}},"v":1})", std::nullopt, std::nullopt, false},
  };
  // In the second form the inner array stands for ok, at, ms and detail, so 9 is the time of the
  // test; rotation_suggested is missing at the end and reads as false. The third shows that the
  // version may follow the keys.
  for (const auto& form : forms) {
    const auto read = parse_telemetry_file(form.text);
    ASSERT_TRUE(read && read->keys.contains("A")) << form.text;
    const auto& a = read->keys.at("A");
    EXPECT_EQ(a.last_set_at, form.last_set_at) << form.text;
    EXPECT_EQ(a.last_test ? std::optional(a.last_test->at) : std::nullopt, form.tested_at)
        << form.text;
    EXPECT_EQ(a.rotation_suggested, form.rotation_suggested) << form.text;
  }
  // Here only the keys are missing, which is allowed; "[]" above lacks the version too and is
  // refused.
  EXPECT_TRUE(parse_telemetry_file("[1]"));
  KeyTelemetry entry;
  entry.last_set_at = 1000;
  // Exactly the allowed age is not yet due; one second more is.
  EXPECT_FALSE(rotation_due(entry, 1000 + kRotationAgeSecs));
  EXPECT_TRUE(rotation_due(entry, 1000 + kRotationAgeSecs + 1));
  // The current time 10 lies before 1000. Subtracting these unsigned numbers would wrap round to a
  // huge age, so this case needs care of its own.
  EXPECT_FALSE(rotation_due(entry, 10));  // set in the future
  // A key with no recorded set time is not due, however late it is.
  EXPECT_FALSE(rotation_due(KeyTelemetry{}, 1u << 30));
}

TEST(SecretNamesTest, OnlyPlainUpperCaseNamesTheProcessDoesNotDependOn) {
  for (auto ok : {"GITHUB_TOKEN", "OPENAI_API_KEY", "A1_B"}) EXPECT_TRUE(is_safe_secret_name(ok));
  // PATH, HOME, LD_PRELOAD and the like are well formed and are refused for what they control, so
  // a check of the characters alone would not do.
  for (auto bad : {"", "github_token", "PATH", "LD_PRELOAD", "HOME", "VELMIROS_HOME", "A-B", "A B",
                   "DYLD_INSERT_LIBRARIES", "NODE_OPTIONS"}) {
    EXPECT_FALSE(is_safe_secret_name(bad)) << bad;
  }
}

TEST(SecretsEnvTest, EditsOnlyTheKeysLinesAndKeepsTheFilePrivate) {
  test_support::TestDir home;
  const auto file = home.path() / "nested" / "secrets.env";
  // Removing from a file that does not exist succeeds and does not create it.
  EXPECT_TRUE(remove_secret_env(file, "GITHUB_TOKEN"));
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(write_secret_env(file, "GITHUB_TOKEN", "  first  "));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Three lines that must survive: a comment that mentions the key, a name with a space before the
  // equals sign, and another key.
  std::ofstream(file, std::ios::app) << "# GITHUB_TOKEN=old\r\nGITHUB_TOKEN =spaced\nOTHER=1\n";
  ::chmod(file.c_str(), 0644);
  // The mode was widened to 0644 just before, so a write has to restore 0600 on an existing file
  // too, not only when creating one.
  ASSERT_TRUE(write_secret_env(file, "GITHUB_TOKEN", "second"));
  // Only the line that begins exactly with "GITHUB_TOKEN=" is dropped; the new one goes to the
  // end, and the CRLF becomes a plain newline.
  EXPECT_EQ(test_support::file_text(file),
            "# GITHUB_TOKEN=old\nGITHUB_TOKEN =spaced\nOTHER=1\nGITHUB_TOKEN=second\n");
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A newline inside a value would start a second line, which could then be read as another entry.
  auto refused = write_secret_env(file, "GITHUB_TOKEN", "a\nb");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNewlineInValue);
  ASSERT_TRUE(remove_secret_env(file, "GITHUB_TOKEN"));
  EXPECT_EQ(test_support::file_text(file), "# GITHUB_TOKEN=old\nGITHUB_TOKEN =spaced\nOTHER=1\n");
  EXPECT_EQ(github_failure_detail(599, ""), "GitHub returned 599 <unknown status code>: ");
  // The excerpt is limited to 200: 150 letters leave room for 50 of the broken bytes, which are
  // turned into valid UTF-8 so that the detail can be sent as JSON.
  EXPECT_EQ(github_failure_detail(401, std::string(150, 'x') + std::string(100, '\xC3') + "\xA9"),
            "GitHub returned 401 Unauthorized: " + std::string(150, 'x') +
                text::to_valid_utf8(std::string(50, '\xC3')));
}

class SecretRoutesTest : public testing::BootedApiTest {
 protected:
  // Runs after failed tests too, so a key set by one test cannot make it look present in the next.
  void TearDown() override {
    for (auto key : {"GITHUB_TOKEN", "GH_TOKEN", "GOOGLE_OAUTH_CLIENT_ID"}) {
      base::process_env().remove(key);
    }
    BootedApiTest::TearDown();
  }
  testing::HttpReply set(const std::string& body) {
    return call("POST", "/api/secrets", body, {"Content-Type: application/json"});
  }
  // The query is passed with its leading question mark, since it is appended to the path
  // unchanged.
  json catalog(const std::string& query = "") {
    return json::parse(get("/api/secrets/catalog" + query).body);
  }
  std::string secrets_env() const { return test_support::file_text(home_.path() / "secrets.env"); }
};

TEST_F(SecretRoutesTest, SetAndRemoveReachTheFileTheGuardedEnvironmentAndTheCatalog) {
  boot();
  // Both key and value carry spaces around them; the checks below expect them trimmed everywhere.
  auto saved = set(R"({"key":"  GITHUB_TOKEN ","value":"  ghp_value  "})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto body = json::parse(saved.body);
  EXPECT_EQ(body["key"], "GITHUB_TOKEN");
  EXPECT_EQ(body["message"], "saved");
  EXPECT_EQ(secrets_env(), "GITHUB_TOKEN=ghp_value\n");
  EXPECT_EQ(base::process_env().get("GITHUB_TOKEN"), "ghp_value");
  EXPECT_EQ(::getenv("GITHUB_TOKEN"), nullptr);  // never the process environment
  // The answer confirms the key but must not repeat the value.
  EXPECT_EQ(saved.body.find("ghp_value"), std::string::npos);

  // The tool accepts either of two keys, so both get a row although only the first is set.
  auto rows = catalog("?for_tool=github_subtree_download")["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["key"], "GITHUB_TOKEN");
  EXPECT_EQ(rows[0]["present"], true);
  // The first stored secret creates the vault, which is the first source consulted.
  EXPECT_EQ(rows[0]["source_layer"], "vault");
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "vault.enc"));
  // The stored value must not be readable in the vault file as plain text.
  EXPECT_EQ(test_support::file_text(home_.path() / "vault.enc").find("ghp_value"),
            std::string::npos);
  EXPECT_TRUE(rows[0]["last_set_at"].is_number());
  EXPECT_EQ(rows[1]["present"], false);
  // A parameter given twice makes the query unreadable, also when one of the two is spelt
  // with an escape.
  for (const std::string query : {"for_tool=a&for_tool=b", "for%5Fagent=a&for_agent=b"}) {
    auto refused = get("/api/secrets/catalog?" + query);
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string: duplicate field `"))
        << query << ": " << refused.body;
  }
  // Names are form-decoded like values.
  EXPECT_EQ(catalog("?for%5Ftool=github_subtree_download")["rows"].size(), 2u);

  // The body may also be an array in field order, key then value. The second set replaces the line
  // instead of adding one.
  ASSERT_EQ(set(R"(["GITHUB_TOKEN","again"])").status, 200);
  EXPECT_EQ(secrets_env(), "GITHUB_TOKEN=again\n");

  auto removed = call("DELETE", "/api/secrets/GITHUB_TOKEN");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(json::parse(removed.body)["message"], "removed");
  // Removing the only entry leaves a file with a single newline, not a missing file.
  EXPECT_EQ(secrets_env(), "\n");
  EXPECT_FALSE(base::process_env().get("GITHUB_TOKEN"));
  EXPECT_EQ(catalog()["rows"][0]["present"], false);  // gone from the vault as well
  EXPECT_EQ(catalog()["rows"][0]["last_set_at"], nullptr);
  auto audit = kernel_->audit_log()->audit_log_recent(10);
  int changes = 0;
  for (const auto& entry : audit) {
    if (entry.action == types::AuditAction::CredentialChange) {
      ++changes;
      EXPECT_EQ(entry.detail.find("again"), std::string::npos);
    }
  }
  // Two sets and one removal, each logged once and without the value.
  EXPECT_EQ(changes, 3);
}

TEST_F(SecretRoutesTest, RefusalsChangeNothing) {
  boot();
  struct Case {
    const char* body;
    unsigned status;
    const char* error;
  };
  // The key is checked before the value: "github_token" comes with an empty value and is still
  // refused for its name. In the last case the \n is a JSON escape, so a real newline reaches the
  // file writer, which refuses it; hence 500 and not 400.
  for (const auto& c : std::vector<Case>{
           {R"({"key":"   ","value":"v"})", 400, "Missing key"},
           {R"({"key":"github_token","value":""})", 400, "Key not in catalog"},
           {R"({"key":"PATH","value":"/tmp"})", 400, "Key not in catalog"},
           {R"({"key":"GH_TOKEN","value":"   "})", 400, "Empty value"},
           {R"({"key":"GH_TOKEN","value":"one\ntwo"})", 500, "Failed to write secrets.env"},
       }) {
    auto reply = set(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(json::parse(reply.body)["error"], c.error) << reply.body;
  }
  // The last refusal comes from writing the file, so that step has to precede the others: a
  // failure there must leave neither an environment value nor a telemetry record.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "secrets.env"));
  EXPECT_FALSE(base::process_env().get("GH_TOKEN"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / kTelemetryFileName));
  // A missing field is answered with 422, unlike the blank value above; the next request fails
  // earlier, for want of the JSON content type.
  EXPECT_EQ(set(R"({"key":"GH_TOKEN"})").status, 422);
  EXPECT_EQ(call("POST", "/api/secrets", R"({"key":"GH_TOKEN","value":"v"})").status, 415);
  auto unmanaged = call("DELETE", "/api/secrets/HOME");
  EXPECT_EQ(unmanaged.status, 400);
  EXPECT_EQ(json::parse(unmanaged.body)["detail"], "`HOME` is not a managed key.");
  // A state file that cannot be written costs the request nothing.
  std::filesystem::create_directory(home_.path() / kTelemetryFileName);
  // A directory now occupies the state file's name, so saving the telemetry fails while the secret
  // itself is stored.
  EXPECT_EQ(set(R"({"key":"GH_TOKEN","value":"v"})").status, 200);
}

TEST_F(SecretRoutesTest, TheDependencyListHasTheTokenFeatureFirstAndItsEntriesKeysSorted) {
  boot();
  const auto reply = get("/api/secrets/dependencies");
  ASSERT_EQ(reply.status, 200u);
  // The raw text is compared because json::parse sorts the fields of an object and would hide
  // their order. The keys are not sorted either: GITHUB_TOKEN comes before GH_TOKEN.
  EXPECT_TRUE(reply.body.starts_with(R"({"items":[{"feature":"github_subtree_download",)"
                                     R"("keys":["GITHUB_TOKEN","GH_TOKEN"],"notes":")"))
      << reply.body;
  const auto items = json::parse(reply.body)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["optional"], true);
  EXPECT_EQ(items[1]["feature"], "llm chat");
  EXPECT_EQ(items[1]["keys"], json::array());
  EXPECT_EQ(items[1]["optional"], false);
}

TEST_F(SecretRoutesTest, TestsGithubTokensAgainstTheApiAndOtherKeysForPresence) {
  boot();
  int answer = 401;
  std::string raw_answer;  // sent as it is when set
  // The handler refers to the two locals above, so the test can change the answer between
  // requests. They are declared before the server and so outlive it.
  test_support::FakeHttpServer github([&](const auto& request, auto& connection) {
    if (!raw_answer.empty()) {
      connection.send(raw_answer);
    } else if (request.header("Authorization") == "Bearer  spaced-token ") {
      connection.respond(200, "", "{}");
    } else {
      connection.respond(answer, "Content-Type: application/json\r\n",
                         R"({"message":"Bad credentials"})");
    }
  });
  // Must be set before the first probe, or the request would go to the real GitHub.
  state_->github_api_base = "http://127.0.0.1:" + std::to_string(github.port());
  auto test = [&](const std::string& key) {
    return json::parse(call("POST", "/api/secrets/" + key + "/test").body);
  };
  auto not_set = test("GH_TOKEN");
  // A key without a value is reported without asking GitHub; the request count of 1 after the next
  // probe confirms it.
  EXPECT_EQ(not_set["detail"], "not_set");
  EXPECT_FALSE(not_set.contains("applicable"));

  base::process_env().set("GH_TOKEN", "wrong");
  auto failed = test("GH_TOKEN");
  EXPECT_EQ(failed["applicable"], true);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["detail"], R"(GitHub returned 401 Unauthorized: {"message":"Bad credentials"})");
  ASSERT_EQ(github.requests().size(), 1u);
  const auto probe = github.requests()[0];
  EXPECT_EQ(probe.target, "/user");
  EXPECT_EQ(probe.header("User-Agent"), "velmiros-secrets-vault/1.0");
  EXPECT_EQ(probe.header("X-GitHub-Api-Version"), "2022-11-28");

  // Set directly, past the route that trims. The header must carry the token unchanged: "Bearer "
  // and " spaced-token " give the two spaces the server looks for.
  base::process_env().set("GITHUB_TOKEN", " spaced-token ");
  auto passed = test("GITHUB_TOKEN");
  EXPECT_EQ(passed["ok"], true);
  EXPECT_EQ(passed["detail"], "GitHub API GET /user succeeded");
  auto state = load_secret_telemetry(home_.path());
  // Indexing creates a missing entry, so this first makes sure that there is a test result to look
  // into.
  ASSERT_TRUE(state.keys["GITHUB_TOKEN"].last_test);
  EXPECT_TRUE(state.keys["GITHUB_TOKEN"].last_test->ok);
  // A failed probe is recorded as well, not only a successful one.
  EXPECT_FALSE(state.keys["GH_TOKEN"].last_test->ok);

  // Only the status counts: a 2xx body is not read, an error body that breaks off or is too
  // large leaves an empty excerpt.
  const std::string cut = "\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial";
  // This body is complete but 200000 bytes long, while the one above promises 100 bytes, sends 7
  // and closes.
  const std::string large = "\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x');
  struct Case {
    std::string answer;
    bool ok;
    std::string detail;
  } cases[] = {
      {"HTTP/1.1 200 OK" + cut, true, "GitHub API GET /user succeeded"},
      {"HTTP/1.1 200 OK" + large, true, "GitHub API GET /user succeeded"},
      {"HTTP/1.1 401 Unauthorized" + cut, false, "GitHub returned 401 Unauthorized: "},
      {"HTTP/1.1 401 Unauthorized" + large, false, "GitHub returned 401 Unauthorized: "},
  };
  for (const auto& c : cases) {
    // A raw answer goes out before the token is looked at, so the token that passed earlier can
    // now receive a 401.
    raw_answer = c.answer;
    auto probed = test("GITHUB_TOKEN");
    EXPECT_EQ(probed["ok"], c.ok) << c.answer.substr(0, 30);
    EXPECT_EQ(probed["detail"], c.detail) << c.answer.substr(0, 30);
  }
  raw_answer.clear();

  base::process_env().set("GOOGLE_OAUTH_CLIENT_ID", "id");
  // With no test for this key, the answer says so through applicable, and nothing is written to
  // the telemetry file, as checked below.
  auto general = test("GOOGLE_OAUTH_CLIENT_ID");
  EXPECT_EQ(general["applicable"], false);
  EXPECT_EQ(general["detail"],
            "No automated test is wired for this key. Presence is verified above.");
  auto provider = test("OPENAI_API_KEY");  // from the home's .env
  EXPECT_EQ(provider["detail"],
            "No standalone API test for `openai` here. Use Settings → Providers → Test for live "
            "request validation.");
  EXPECT_FALSE(load_secret_telemetry(home_.path()).keys.contains("GOOGLE_OAUTH_CLIENT_ID"));
  // Lower case is refused, not converted to the managed name.
  EXPECT_EQ(call("POST", "/api/secrets/github_token/test").status, 400);
}

}  // namespace
}  // namespace velmiros::api

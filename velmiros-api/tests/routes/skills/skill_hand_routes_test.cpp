// The skill, hand, served MCP and webhook routes over real HTTP against a booted kernel: the
// kernel's skills listed, the skills folder created into (over folders without a skill too) and
// uninstalled from; the hand catalogue, install, activation with its state file, pause, resume
// and removal, and the restore after a restart; secret settings kept out of the hand agent's
// prompt; the MCP endpoint's messages; the webhooks' switch, token and payload checks.
#include <gtest/gtest.h>

#include <set>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Shared header list for requests with a JSON body. Tests that need an Authorization header copy
// this list and append to the copy, so one test's token can't reach another's requests.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// The third argument turns exceptions off, so a body that isn't JSON gives a discarded value
// instead of a parse error. Indexing that value by key still throws a type error, which is why
// many tests assert the status, with the body as the message, before reading fields.
Json parsed(const testing::HttpReply& reply) {
  return Json::parse(reply.body, nullptr, false);
}

// Adds a JSON POST helper to the booted API fixture. Each test calls boot() itself before its
// first request, so it can prepare or change state around the start.
class SkillHandRoutesTest : public testing::BootedApiTest {
 protected:
  // The body is serialised from a Json value, whose objects hold one value per key. A request with
  // a repeated field can't be built this way, so the duplicate-field tests send raw text through
  // call() instead.
  testing::HttpReply post(const std::string& target, const Json& body) {
    return call("POST", target, body.dump(), kJson);
  }
};

// A listed skill of that name, or null.
Json listed_skill(const Json& list, const std::string& name) {
  // The list is const, and the library doesn't check a const lookup of a missing key beyond an
  // assertion, so the reply passed in must hold "skills".
  for (const auto& skill : list["skills"]) {
    if (skill["name"] == name) return skill;
  }
  // nullptr becomes a JSON null. A caller may test it with is_null(), or index the returned
  // temporary directly: a null then turns into an object with a null field, and the comparison
  // fails without a crash.
  return nullptr;
}

TEST_F(SkillHandRoutesTest, SkillsAreCreatedListedAndUninstalled) {
  boot();
  // The list is the registry the agents use: the built-in skills, before any is installed.
  const auto at_boot = kernel_->skills().names();
  // Guards the size checks below: with an empty registry they would hold even if the route listed
  // nothing.
  ASSERT_FALSE(at_boot.empty());
  auto builtin = parsed(get("/api/skills"));
  EXPECT_EQ(builtin["total"], at_boot.size());
  EXPECT_EQ(builtin["skills"].size(), at_boot.size());
  // The expected value stands in its own parentheses because the preprocessor would otherwise
  // split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(listed_skill(builtin, "github")["source"], (Json{{"type", "bundled"}}));

  struct Case {
    Json body;
    long status;
    std::string error;
  };
  // A name of blanks or of the wrong JSON type counts as missing, while one that would climb out
  // of the skills folder is present but invalid. The last row has a good name, so its refusal can
  // come from the runtime alone.
  const std::vector<Case> refusals = {
      {Json{{"name", "   "}}, 400, "Missing skill name"},
      {Json{{"name", 5}}, 400, "Missing skill name"},
      {Json{{"name", "../up"}}, 400, "Invalid skill name"},
      {Json{{"name", "ok"}, {"runtime", "Prompt_Only"}}, 400, "Unsupported runtime"},
  };
  for (const auto& c : refusals) {
    auto reply = post("/api/skills/create", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(parsed(reply)["error"], c.error) << reply.body;
  }
  // The name carries padding and a non-ASCII letter, and the description holds a quote, a line
  // break and text shaped like a manifest table. Written unescaped, it could end the string early
  // and set the runtime to shell; the checks after the reload expect the text back unchanged and
  // the runtime PromptOnly.
  auto created =
      post("/api/skills/create", {{"name", " notes-ü1 "},
                                  {"description", "quote \" and\n[runtime]\ntype = \"shell\""},
                                  {"prompt_context", "Keep notes short."}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(parsed(created)["name"], "notes-ü1");
  // The second request leaves out the padding and still collides, so the conflict is judged on the
  // trimmed name.
  EXPECT_EQ(post("/api/skills/create", {{"name", "notes-ü1"}}).status, 409);
  // The made skill was moved into place whole; nothing of its making is left beside it.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(home_.path() / "skills")) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"notes-ü1"});

  // The agents use it from the next reload on, and so does the list.
  EXPECT_TRUE(listed_skill(parsed(get("/api/skills")), "notes-ü1").is_null());
  EXPECT_EQ(parsed(post("/api/skills/reload", Json::object()))["status"], "reloaded");
  auto listed = parsed(get("/api/skills"));
  // Exactly one more than at boot: the created skill joins the built-in ones and replaces none of
  // them.
  EXPECT_EQ(listed["total"], at_boot.size() + 1) << listed;
  const auto skill = listed_skill(listed, "notes-ü1");
  ASSERT_FALSE(skill.is_null()) << listed;
  EXPECT_EQ(skill["runtime"], "PromptOnly");
  EXPECT_EQ(skill["description"], "quote \" and\n[runtime]\ntype = \"shell\"");
  // A skill made through the route reports the source type "local", where the built-in one above
  // reported "bundled".
  EXPECT_EQ(skill["source"], (Json{{"type", "local"}}));
  EXPECT_TRUE(skill["has_prompt_context"].get<bool>());

  auto names = kernel_->skills().names();
  EXPECT_NE(std::ranges::find(names, "notes-ü1"), names.end());
  EXPECT_NE(std::ranges::find(names, "github"), names.end());
  // An agent can now be given the skill by name; an unknown one is still refused.
  EXPECT_EQ(
      call("PUT", "/api/agents/" + agent_ + "/skills", R"({"skills":["notes-ü1","github"]})", kJson)
          .status,
      200);

  // A built-in skill is listed and usable by agents but has no folder under the home's skills
  // directory, and uninstalling it answers 404.
  auto gone = post("/api/skills/uninstall", {{"name", "github"}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(parsed(gone)["detail"], "Skill not found: github");
  // The body is a bare array instead of an object: the route also takes its fields by position, so
  // the first element is the name.
  auto removed = call("POST", "/api/skills/uninstall", R"(["notes-ü1"])", kJson);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(fs::exists(home_.path() / "skills" / "notes-ü1"));
}

TEST_F(SkillHandRoutesTest, AFolderWithoutASkillDoesNotBlockACreate) {
  boot();
  const auto skills = home_.path() / "skills";
  // What a create cut short used to leave: an empty folder, or one with the unrenamed manifest;
  // and a folder someone made by hand with a file of their own.
  fs::create_directories(skills / "empty");
  fs::create_directories(skills / "half");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete on disk before the requests are sent. The manifest text itself is cut off in
  // the middle of the name.
  std::ofstream(skills / "half" / "skill.toml.tmp") << "[skill]\nname = \"ha";
  fs::create_directories(skills / "notes");
  std::ofstream(skills / "notes" / "readme.txt") << "mine";
  // A folder with a skill in either form, and a file, still block it.
  fs::create_directories(skills / "imported");
  std::ofstream(skills / "imported" / "SKILL.md") << "---\nname: imported\n---\nHello.\n";
  std::ofstream(skills / "plain") << "x";
  struct Case {
    std::string name;
    long status;
  };
  // The order of the rows matters: "empty" is created by the first row, so the same request in the
  // last row meets a real skill and gets 409.
  const std::vector<Case> cases = {
      {"empty", 200},    {"half", 200},  {"notes", 200},
      {"imported", 409}, {"plain", 409}, {"empty", 409},  // now a skill
  };
  for (const auto& c : cases) {
    auto reply = post("/api/skills/create", {{"name", c.name}, {"prompt_context", "Be brief."}});
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
  }
  std::string kept;
  // If the create had removed the file, the stream would fail to open, the string would stay empty
  // and the comparison below would fail.
  std::getline(std::ifstream(skills / "notes" / "readme.txt"), kept);
  EXPECT_EQ(kept, "mine");  // the folder's own file stays beside the manifest
  EXPECT_FALSE(fs::exists(skills / ".creating"));
  ASSERT_EQ(parsed(post("/api/skills/reload", Json::object()))["status"], "reloaded");
  auto names = kernel_->skills().names();
  // "imported" was refused as a create, yet it loads as a skill from its SKILL.md, so the reload
  // reads both manifest forms. The other three come from the creates that succeeded.
  for (const char* name : {"empty", "half", "notes", "imported"}) {
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  }
}

TEST_F(SkillHandRoutesTest, ServedMcpAnswersEachMessage) {
  boot();
  auto init = parsed(post("/mcp", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}}));
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "marlquin");
  // A message without an id is a JSON-RPC notification, which gets no response object: hence the
  // 202 and the empty body.
  auto note = post("/mcp", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());
  auto list = parsed(post("/mcp", {{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "tools/list"}}));
  // Only the tools that work outside an agent's turn are offered.
  std::set<std::string> offered;
  // The reply is kept in a variable for this loop. Before C++23, ranging over a member of a
  // temporary would read a value already destroyed.
  for (const auto& tool : list["result"]["tools"]) offered.insert(tool["name"].get<std::string>());
  for (const char* name : {"web_fetch", "agent_list", "system_time", "channel_send"}) {
    EXPECT_TRUE(offered.contains(name)) << name;
  }
  for (const char* name : {"shell_exec", "file_write", "memory_store", "cron_create",
                           "browser_navigate", "terminal_propose_command", "agent_send"}) {
    EXPECT_FALSE(offered.contains(name)) << name;
  }
  // A batch array isn't taken apart. It gets a single error with the JSON-RPC code for an unknown
  // method, and a null id because an array has no id to echo.
  auto batch = parsed(post("/mcp", Json::array()));
  EXPECT_EQ(batch["error"]["code"], -32601);
  EXPECT_EQ(batch["id"], nullptr);
  // With no params the tool name is read as empty, so the message ends right after the colon and
  // its space. The request also lacks the "jsonrpc" member and is answered all the same.
  auto unknown = parsed(post("/mcp", {{"id", 2}, {"method", "tools/call"}}));
  EXPECT_EQ(unknown["error"]["message"], "Unknown tool: ");
  // The tool called here is agent_list, whatever the variable's name suggests. It is sent without
  // "arguments", so leaving them out must not count as an error.
  auto time = parsed(
      post("/mcp", {{"id", 3}, {"method", "tools/call"}, {"params", {{"name", "agent_list"}}}}));
  // The type is asserted first because get<bool>() throws on any other type, for instance the null
  // found when the reply is a JSON-RPC error with no result.
  ASSERT_TRUE(time["result"]["isError"].is_boolean()) << time;
  EXPECT_FALSE(time["result"]["isError"].get<bool>()) << time;
  // A built-in that needs an agent's turn is answered at once with what it needs: nothing runs,
  // nothing is written, and no request is left waiting for a human.
  const std::vector<std::pair<std::string, Json>> turn_only = {
      {"shell_exec", {{"command", "id"}}},
      {"file_write", {{"path", "/tmp/x-velmiros-mcp"}, {"content", "x"}}},
      {"process_start", {{"command", "id"}}},
      {"process_write", {{"process_id", "p1"}, {"data", "x"}}},
      {"script_run", {{"script", "echo hi"}}},
      {"workspace_action", {{"action", "build"}}},
      {"memory_store", {{"key", "k"}, {"value", "v"}}},
  };
  // The refusal is a normal result with isError set, not a JSON-RPC error, and it echoes the
  // request's id. Each tool gets plausible arguments, so the refusal can't be put down to a
  // missing field.
  for (const auto& [tool, arguments] : turn_only) {
    auto refused = parsed(post("/mcp", {{"id", 6},
                                        {"method", "tools/call"},
                                        {"params", {{"name", tool}, {"arguments", arguments}}}}));
    EXPECT_EQ(refused["id"], 6) << refused;
    EXPECT_EQ(refused["result"]["isError"], true) << refused;
    EXPECT_EQ(refused["result"]["content"][0]["text"],
              "Tool '" + tool +
                  "' runs only inside an agent's turn: it needs the calling agent (its "
                  "workspace, commands, memory or approvals), which a call to this endpoint does "
                  "not have. Ask an agent to use it; tools/list names the tools this endpoint "
                  "runs.")
        << refused;
  }
  EXPECT_FALSE(fs::exists("/tmp/x-velmiros-mcp"));
  EXPECT_TRUE(kernel_->approvals().list_pending().empty());
}

TEST_F(SkillHandRoutesTest, WebhooksCheckSwitchTokenAndPayload) {
  boot();
  const Json wake = {{"text", "wake up"}};
  // No Authorization header is sent, yet the answer is 404 and not 401: while the switch is off,
  // the route doesn't get as far as asking for a token.
  auto off = post("/hooks/wake", wake);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(parsed(off)["error"], "Webhook triggers not enabled");

  const std::string token(40, 'k');
  // The token goes into the environment map before the restart, and the configuration below holds
  // the variable's name, not the token itself.
  base::process_env().set("VELMIROS_TEST_HOOK_TOKEN", token);
  restart_with([](types::KernelConfig& c) {
    types::WebhookTriggerConfig hooks;
    hooks.enabled = true;
    hooks.token_env = "VELMIROS_TEST_HOOK_TOKEN";
    c.webhook_triggers = hooks;
  });
  struct Case {
    std::string authorization;
    Json body;
    long status;
  };
  // The first four rows pair a good payload with a bad header, the others a good token with the
  // payload under test, so one thing is tried at a time. The fourth token drops the first
  // character and adds an "x": still 40 characters long, but different in the last. In the text a
  // tab is refused while a line break is allowed.
  const std::vector<Case> cases = {
      {"", wake, 401},
      {"bearer " + token, wake, 401},
      {"Bearer  " + token, wake, 401},
      {"Bearer " + token.substr(1) + "x", wake, 401},
      {"Bearer " + token, {{"text", "a\tb"}}, 400},
      {"Bearer " + token, {{"text", std::string(4097, 'a')}}, 400},
      {"Bearer " + token, {{"text", "line\nbreak"}}, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = kJson;
    // An empty string in the table stands for no header at all, which is a different request from
    // one with an empty Authorization value.
    if (!c.authorization.empty()) headers.push_back("Authorization: " + c.authorization);
    auto reply = call("POST", "/hooks/wake", c.body.dump(), headers);
    EXPECT_EQ(reply.status, c.status) << c.authorization << " " << reply.body;
  }
  std::vector<std::string> headers = kJson;
  headers.push_back("Authorization: Bearer " + token);
  auto accepted = parsed(call("POST", "/hooks/wake", wake.dump(), headers));
  // The request gave no mode, so "now" is the default.
  EXPECT_EQ(accepted, (Json{{"mode", "now"}, {"status", "accepted"}}));
  // The array form again: the text comes first and the mode second.
  auto later = parsed(call("POST", "/hooks/wake", R"(["x","next_heartbeat"])", headers));
  EXPECT_EQ(later["mode"], "next_heartbeat");
  // The body is well-formed JSON, but a field given twice is refused with 422 instead of letting
  // one of the two values win silently.
  auto doubled = call("POST", "/hooks/wake", R"({"text":"a","text":"b"})", headers);
  EXPECT_EQ(doubled.status, 422);
  EXPECT_NE(doubled.body.find("duplicate field `text`"), std::string::npos) << doubled.body;
  EXPECT_EQ(call("POST", "/hooks/agent", R"({"message":"a","message":"b"})", headers).status, 422);
  // The channel is 65 characters long as well, but the detail checked below speaks of the timeout.
  auto bad_timeout =
      call("POST", "/hooks/agent",
           Json{{"message", "hi"}, {"timeout_secs", 9}, {"channel", std::string(65, 'c')}}.dump(),
           headers);
  EXPECT_EQ(bad_timeout.status, 400);
  EXPECT_EQ(parsed(bad_timeout)["detail"], "timeout_secs must be between 10 and 600 (got 9)");
  auto nobody =
      call("POST", "/hooks/agent", Json{{"message", "hi"}, {"agent", "ghost"}}.dump(), headers);
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(parsed(nobody)["detail"], "No agent matches `ghost`.");

  // A hook that names no agent runs on the first agent in the listing's order (oldest first),
  // not on the first name. Only agents on the fake provider are left, so the turn can answer.
  if (auto assistant = kernel_->agents().registry().find_agent_entry_by_name("assistant")) {
    ASSERT_TRUE(kernel_->agents().kill_agent(assistant->id));
  }
  // Spawned last but first in the alphabet, so choosing by name would give "aardvark" and choosing
  // by age gives "scribe". The two orders can't be confused.
  const std::string newest = spawn("aardvark");
  const Json listed = parsed(get("/api/agents"));
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(listed[0]["name"], "scribe");
  ASSERT_EQ(listed[1]["id"], newest);
  // The scripted reply has to be queued before the hook is called, because the route runs the turn
  // and returns its text in the same response.
  provider_.enqueue(test_support::ScriptedReply::of_text("on it"));
  auto unnamed = call("POST", "/hooks/agent", Json{{"message", "hi"}}.dump(), headers);
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_EQ(parsed(unnamed)["agent_id"], listed[0]["id"]);
  EXPECT_EQ(parsed(unnamed)["response"], "on it");
}

TEST_F(SkillHandRoutesTest, ActivatingAHandReplacesTheLiveAgentOfItsNameAndKeepsItsTriggers) {
  boot();
  const std::string toml =
      "id = \"notes\"\nname = \"Notes Hand\"\ndescription = \"d\"\ncategory = \"content\"\n"
      "[agent]\nname = \"notes-hand\"\ndescription = \"a\"\nsystem_prompt = \"Take notes.\"\n";
  ASSERT_EQ(post("/api/hands/install", {{"toml_content", toml}}).status, 200);
  // A bystander with another name, so the replacement is tested with more than the one matching
  // agent running.
  spawn("other");
  const std::string old_id = spawn("notes-hand");
  // The trigger is tied to the old agent's id. After the activation it must be found under the new
  // id, or replacing the agent would have lost it.
  ASSERT_EQ(post("/api/triggers", {{"agent_id", old_id}, {"pattern", "all"}}).status, 201);

  auto activated = post("/api/hands/notes/activate", Json::object());
  ASSERT_EQ(activated.status, 200) << activated.body;
  const std::string new_id = parsed(activated)["agent_id"];
  EXPECT_NE(new_id, old_id);
  std::vector<std::string> named;
  // Collects the ids of all agents with the hand's name. Comparing the whole list with the single
  // new id shows both that the new agent is there and that the old one is gone.
  for (const auto& agent : parsed(get("/api/agents"))) {
    if (agent["name"] == "notes-hand") named.push_back(agent["id"]);
  }
  EXPECT_EQ(named, std::vector<std::string>{new_id});
  EXPECT_EQ(parsed(get("/api/triggers?agent_id=" + new_id)).size(), 1u);
}

// A hand with an iteration budget runs continuously: activated through the route, its agent's
// background loop starts at once, not only after the next restart of the daemon.
TEST_F(SkillHandRoutesTest, AHandActivatedThroughTheRouteStartsItsScheduleLoop) {
  boot();
  const std::string toml =
      "id = \"watch\"\nname = \"Watch Hand\"\ndescription = \"d\"\ncategory = \"content\"\n"
      "[agent]\nname = \"watch-hand\"\ndescription = \"a\"\nsystem_prompt = \"Watch.\"\n"
      "max_iterations = 5\n";
  ASSERT_EQ(post("/api/hands/install", {{"toml_content", toml}}).status, 200);
  // Counted after the install and before the activation, so loops that already run don't matter
  // and the difference of one belongs to the activation.
  const auto loops = kernel_->background().loop_count();
  auto activated = post("/api/hands/watch/activate", Json::object());
  ASSERT_EQ(activated.status, 200) << activated.body;
  EXPECT_EQ(kernel_->background().loop_count(), loops + 1);
}

// A temperature setting given as text counts only when the whole text is a plain decimal
// number: padding, hexadecimal forms and infinities keep the hand's own temperature.
TEST_F(SkillHandRoutesTest, ATemperatureTextCountsOnlyAsAPlainDecimalNumber) {
  boot();
  // 0.7 is the temperature in the manifest below, so an expected 0.7 means that the text was
  // ignored. "0x1p-2" would be 0.25 to a parser that takes hexadecimal, and "0.2abc" would be 0.2
  // to one that stops at the first bad character. "-1.5" is taken, so the sign is no reason to
  // fall back.
  const struct {
    const char* text;
    float expected;
  } cases[] = {
      {"0.2", 0.2F},   {"+0.25", 0.25F}, {"1e-1", 0.1F},   {".5", 0.5F},
      {"-1.5", -1.5F}, {" 0.2", 0.7F},   {"0.2 ", 0.7F},   {"0x1p-2", 0.7F},
      {"inf", 0.7F},   {"nan", 0.7F},    {"0.2abc", 0.7F}, {"1,5", 0.7F},
      {"e5", 0.7F},    {"1e", 0.7F},     {".", 0.7F},      {"--1", 0.7F},
  };
  // Each case gets its own hand id, from warm0 to warm15, and an agent name made from it.
  // Installing the same id twice is refused, and a shared agent name would make one activation
  // replace the agent of the one before.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "warm" + std::to_string(n++);
    const std::string toml = "id = \"" + id + "\"\nname = \"Warm\"\ndescription = \"d\"\n" +
                             "category = \"content\"\n[agent]\nname = \"" + id +
                             "-hand\"\ndescription = \"a\"\nsystem_prompt = \"p\"\n" +
                             "temperature = 0.7\n";
    ASSERT_EQ(post("/api/hands/install", {{"toml_content", toml}}).status, 200) << c.text;
    auto activated =
        post("/api/hands/" + id + "/activate", {{"config", {{"temperature", c.text}}}});
    ASSERT_EQ(activated.status, 200) << activated.body;
    EXPECT_FLOAT_EQ(entry(parsed(activated)["agent_id"]).manifest.model.temperature, c.expected)
        << c.text;
  }
}

TEST_F(SkillHandRoutesTest, SecretSettingsReachTheToolsAndNeverThePrompt) {
  boot();
  // Both settings name an environment variable. That is how the value reaches the tools, while the
  // prompt mentions the variable and not the value.
  const std::string toml =
      "id = \"keys\"\nname = \"Keys Hand\"\ndescription = \"d\"\ncategory = \"data\"\n"
      "tools = [\"shell_exec\"]\n"
      "[[settings]]\nkey = \"broker_key\"\nlabel = \"Broker Key\"\nsetting_type = \"text\"\n"
      "env_var = \"VELMIROS_TEST_BROKER_KEY\"\n"
      "[[settings]]\nkey = \"broker_secret\"\nlabel = \"Broker Secret\"\n"
      "setting_type = \"text\"\nenv_var = \"VELMIROS_TEST_BROKER_SECRET\"\n"
      "[agent]\nname = \"keys-hand\"\ndescription = \"a\"\nsystem_prompt = \"Trade.\"\n";
  ASSERT_EQ(post("/api/hands/install", {{"toml_content", toml}}).status, 200);
  // A value that exists before the hand is activated. The hand's own key hides it for a time, and
  // the later checks expect it back when the key is cleared or the hand is removed.
  base::process_env().set("VELMIROS_TEST_BROKER_KEY", "from-the-secrets-file");
  auto activated =
      post("/api/hands/keys/activate", {{"config", {{"broker_key", "sk-first-7731"}}}});
  ASSERT_EQ(activated.status, 200) << activated.body;
  const std::string agent_id = parsed(activated)["agent_id"];
  // Reads the agent's entry afresh on each call, because a settings change updates the running
  // agent and an earlier copy would be stale. at() throws if the metadata lacks the key.
  auto allowed_env = [&] {
    return entry(agent_id).manifest.metadata.at("hand_allowed_env").get<std::vector<std::string>>();
  };
  std::string prompt = entry(agent_id).manifest.model.system_prompt;
  EXPECT_EQ(prompt.find("sk-first-7731"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("- Broker Key: set in the environment variable VELMIROS_TEST_BROKER_KEY"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_KEY"), "sk-first-7731");
  // The second secret has no value yet, so its variable isn't on the list that the agent's tools
  // may see.
  EXPECT_EQ(allowed_env(), std::vector<std::string>{"VELMIROS_TEST_BROKER_KEY"});

  // A secret given later reaches the running agent's tools as well.
  auto put = call("PUT", "/api/hands/keys/settings",
                  R"({"broker_key":"sk-first-7731","broker_secret":"sk-second-7732"})", kJson);
  ASSERT_EQ(put.status, 200) << put.body;
  prompt = entry(agent_id).manifest.model.system_prompt;
  EXPECT_EQ(prompt.find("sk-second-7732"), std::string::npos) << prompt;
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_SECRET"), "sk-second-7732");
  EXPECT_EQ(allowed_env(),
            (std::vector<std::string>{"VELMIROS_TEST_BROKER_KEY", "VELMIROS_TEST_BROKER_SECRET"}));
  EXPECT_EQ(put.body.find("sk-second-7732"), std::string::npos) << put.body;

  // The settings are shown with the secrets masked, and a form sent back with the masks keeps
  // the stored values.
  auto shown = get("/api/hands/keys/settings");
  EXPECT_EQ(shown.body.find("sk-first-7731"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("sk-second-7732"), std::string::npos) << shown.body;
  const Json values = parsed(shown)["current_values"];
  EXPECT_EQ(values, (Json{{"broker_key", "***"}, {"broker_secret", "***"}})) << shown.body;
  // Sends back exactly what the GET showed. If the masks were stored as values, the environment
  // would now hold "***" in place of the keys.
  ASSERT_EQ(call("PUT", "/api/hands/keys/settings", values.dump(), kJson).status, 200);
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_KEY"), "sk-first-7731");
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_SECRET"), "sk-second-7732");
  EXPECT_EQ(parsed(get("/api/hands/keys/settings"))["current_values"], values);

  // A cleared secret no longer reaches the tools, and a value the map held before the hand gave
  // its own comes back.
  ASSERT_EQ(call("PUT", "/api/hands/keys/settings", R"({"broker_secret":"***"})", kJson).status,
            200);
  // The request left broker_key out, which clears it: a PUT replaces the whole set of settings.
  // The mask sent for broker_secret keeps that one.
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_KEY"), "from-the-secrets-file");
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_SECRET"), "sk-second-7732");
  ASSERT_EQ(call("PUT", "/api/hands/keys/settings", R"({"broker_secret":""})", kJson).status, 200);
  // An empty string clears a secret too. This variable had no value before the hand set it, so
  // nothing comes back and it is unset, not empty.
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_SECRET"), std::nullopt);

  // Deactivating the hand takes its secrets out of the map again.
  ASSERT_EQ(call("PUT", "/api/hands/keys/settings",
                 R"({"broker_key":"sk-third-7733","broker_secret":"sk-fourth-7734"})", kJson)
                .status,
            200);
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_SECRET"), "sk-fourth-7734");
  // The id comes from the activation reply and still names the instance after several settings
  // changes, so a PUT updates the instance in place.
  const std::string instance_id = parsed(activated)["instance_id"];
  ASSERT_EQ(call("DELETE", "/api/hands/instances/" + instance_id, "", kJson).status, 200);
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_KEY"), "from-the-secrets-file");
  EXPECT_EQ(base::process_env().get("VELMIROS_TEST_BROKER_SECRET"), std::nullopt);
  // The environment map outlives this test's kernel, so the value set by hand above is taken out
  // here and can't reach a later test in the same process.
  base::process_env().remove("VELMIROS_TEST_BROKER_KEY");
  base::process_env().remove("VELMIROS_TEST_BROKER_SECRET");
}

// The mission hands and the mission skill name the mission tools and routes: while those await
// their handlers, the hands' agents are not told of them and the skill is not offered.
TEST_F(SkillHandRoutesTest, MissionTextsWaitForTheMissionTools) {
  boot();
  // Asks the tool catalogue whether the handler exists, so the test holds both before and after it
  // is built. The skill's listing and the tool's name in the prompt must then agree with that one
  // answer.
  const bool missions = !runtime::tool_awaits_handler("mission_dispatch");
  EXPECT_EQ(listed_skill(parsed(get("/api/skills")), "mission-orchestrator").is_null(), !missions);
  auto activated = post("/api/hands/coding-feature/activate", Json::object());
  ASSERT_EQ(activated.status, 200) << activated.body;
  const std::string prompt = entry(parsed(activated)["agent_id"]).manifest.model.system_prompt;
  EXPECT_FALSE(runtime::names_tool_awaiting_handler(prompt)) << prompt;
  EXPECT_EQ(prompt.find("mission_dispatch") != std::string::npos, missions) << prompt;
  EXPECT_TRUE(prompt.starts_with("You coordinate one coding feature as a mission.\n\n1. Split "))
      << prompt;
}

TEST_F(SkillHandRoutesTest, HandsActivatePauseAndComeBackAfterRestart) {
  boot();
  auto catalogue = parsed(get("/api/hands"));
  EXPECT_EQ(catalogue["total"], 11);
  EXPECT_EQ(catalogue["hands"][0]["name"], "Browser Hand");
  EXPECT_TRUE(catalogue["hands"][0]["schema_warning"].is_null());
  // Tools whose handlers are not built are neither listed nor granted to the hand's agent.
  auto unbuilt = [](const Json& tools) {
    // Returns the names instead of a yes or no, so that a caller can compare them with the empty
    // list. The conversion to a string throws if an entry isn't text.
    std::vector<std::string> found;
    for (const auto& tool : tools) {
      const std::string name = tool;
      if (runtime::tool_awaits_handler(name)) found.push_back(name);
    }
    return found;
  };
  for (const auto& hand : catalogue["hands"]) {
    EXPECT_TRUE(unbuilt(hand["tools"]).empty()) << hand["id"];
  }
  EXPECT_TRUE(unbuilt(parsed(get("/api/hands/browser"))["tools"]).empty());
  // An empty tool list would satisfy the check above without proving anything, so the hand must
  // also have some tools left.
  EXPECT_NE(parsed(get("/api/hands/browser"))["tools"], Json::array());
  // Every route of one hand names an unknown id the same way.
  const struct {
    const char* method;
    const char* target;
    const char* path;
  } unknown[] = {
      {"GET", "/api/hands/ghost", "/api/hands/:hand_id"},
      {"POST", "/api/hands/ghost/check-deps", "/api/hands/:hand_id/check-deps"},
      {"POST", "/api/hands/ghost/install-deps", "/api/hands/:hand_id/install-deps"},
      {"GET", "/api/hands/ghost/settings", "/api/hands/:hand_id/settings"},
  };
  for (const auto& u : unknown) {
    auto missing = call(u.method, u.target, "{}", kJson);
    EXPECT_EQ(missing.status, 404) << u.target;
    // The reply names the route's pattern, with the parameter unfilled, and not the path that was
    // requested. The id itself appears in the detail.
    EXPECT_EQ(parsed(missing)["path"], u.path) << u.target;
    EXPECT_EQ(parsed(missing)["detail"], "No hand definition for id 'ghost'.") << missing.body;
    EXPECT_EQ(parsed(missing)["hint"], "Use GET /api/hands to list available hands.");
  }
  auto detail = parsed(get("/api/hands/clip"));
  EXPECT_EQ(detail["requirements"].size(), 3u);
  EXPECT_EQ(detail["settings"][0]["options"].size(), 5u);

  EXPECT_EQ(parsed(post("/api/hands/install", Json::object()))["error"], "Missing toml_content");
  const std::string toml =
      "id = \"notes\"\nname = \"Notes Hand\"\ndescription = \"d\"\ncategory = \"content\"\n"
      "tools = [\"file_read\"]\n[[settings]]\nkey = \"tone\"\nlabel = \"Tone\"\n"
      "setting_type = \"text\"\n[agent]\nname = \"notes-hand\"\ndescription = \"a\"\n"
      "system_prompt = \"Take notes.\"\n";
  auto installed = post("/api/hands/install", {{"toml_content", toml}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(parsed(installed)["category"], "Content");
  auto twice = post("/api/hands/install", {{"toml_content", toml}});
  // Registering an id twice is reported with the "already active" wording even though the hand
  // hasn't been activated yet.
  EXPECT_EQ(parsed(twice)["detail"], "Hand already active: Hand 'notes' already registered");

  // Install lines: one that runs, one that a shell construct keeps from running.
  const std::string deps_toml =
      "id = \"deps\"\nname = \"Deps\"\ndescription = \"d\"\ncategory = \"data\"\n"
      "[[requires]]\nkey = \"a\"\nlabel = \"Tool A\"\nrequirement_type = \"binary\"\n"
      "check_value = \"velmiros-missing-a\"\n[requires.install]\nlinux_apt = \"sh -c exit\"\n"
      "[[requires]]\nkey = \"b\"\nlabel = \"Tool B\"\nrequirement_type = \"binary\"\n"
      "check_value = \"velmiros-missing-b\"\n[requires.install]\n"
      "linux_apt = \"echo a; touch /tmp/velmiros-deps-b\"\n"
      "[agent]\nname = \"deps-hand\"\ndescription = \"a\"\nsystem_prompt = \"p\"\n";
  ASSERT_EQ(post("/api/hands/install", {{"toml_content", deps_toml}}).status, 200);
  auto deps = parsed(post("/api/hands/deps/install-deps", Json::object()));
  ASSERT_EQ(deps["results"].size(), 2u) << deps;
  EXPECT_EQ(deps["results"][0]["status"], "installed") << deps;
  EXPECT_EQ(deps["results"][0]["message"], "Tool A installed successfully");
  EXPECT_EQ(deps["results"][1]["status"], "error") << deps;
  EXPECT_FALSE(fs::exists("/tmp/velmiros-deps-b"));
  EXPECT_FALSE(deps["requirements_met"].get<bool>());

  auto activated = post("/api/hands/notes/activate", {{"config", {{"tone", "dry"}}}});
  ASSERT_EQ(activated.status, 200) << activated.body;
  auto instance = parsed(activated);
  EXPECT_EQ(instance["status"], "Active");
  ASSERT_TRUE(instance["agent_id"].is_string());
  const std::string agent_id = instance["agent_id"];
  const std::string instance_id = instance["instance_id"];
  auto agent = entry(agent_id);
  EXPECT_EQ(agent.name, "notes-hand");
  EXPECT_NE(agent.manifest.model.system_prompt.find("- Tone: dry"), std::string::npos);
  EXPECT_EQ(agent.manifest.tags[0], "hand:notes");
  // The hand runs as a single instance, so a second activation is refused while the first is
  // active.
  auto again = post("/api/hands/notes/activate", Json::object());
  EXPECT_EQ(parsed(again)["detail"], "Internal error: Hand already active: notes");
  auto doubled = call("POST", "/api/hands/notes/activate", R"({"config":{},"config":{}})", kJson);
  EXPECT_EQ(doubled.status, 422);
  EXPECT_NE(doubled.body.find("duplicate field `config`"), std::string::npos) << doubled.body;

  auto settings = parsed(get("/api/hands/notes/settings"));
  EXPECT_EQ(settings["current_values"], (Json{{"tone", "dry"}}));
  // New settings change the hand agent's model settings only: its trigger and tags stay.
  ASSERT_EQ(post("/api/triggers", {{"agent_id", agent_id}, {"pattern", "all"}}).status, 201);
  // "extra" is no setting of this hand, and the request still succeeds: an unknown key isn't an
  // error.
  auto put = call("PUT", "/api/hands/notes/settings", R"({"tone":"warm","extra":1})", kJson);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_NE(entry(agent_id).manifest.model.system_prompt.find("- Tone: warm"), std::string::npos);
  EXPECT_EQ(entry(agent_id).manifest.tags[0], "hand:notes");
  EXPECT_EQ(parsed(get("/api/triggers?agent_id=" + agent_id)).size(), 1u);
  // The clip hand is in the catalogue but was never activated, so there is no instance to hold
  // settings. The error differs from the one for an unknown id.
  EXPECT_EQ(parsed(call("PUT", "/api/hands/clip/settings", "{}", kJson))["error"],
            "No active hand instance");

  // Reads the file back through the registry's own loader, the same format that a restart depends
  // on.
  auto state = hands::HandRegistry::load_state(home_.path() / "hand_state.json");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].hand_id, "notes");

  EXPECT_EQ(
      parsed(post("/api/hands/instances/" + instance_id + "/pause", Json::object()))["status"],
      "paused");
  EXPECT_EQ(parsed(get("/api/hands/active"))["instances"][0]["status"], "Paused");
  // The agent's detail and its list entry name the instance that runs it.
  const Json premium = {{"agent_name", "notes-hand"},
                        {"hand_id", "notes"},
                        {"instance_id", instance_id},
                        {"status", "Paused"}};
  EXPECT_EQ(parsed(get("/api/agents/" + agent_id))["premium_hand"], premium);
  // Agents that no hand runs must carry an explicit null here, which is what the second branch
  // expects.
  for (const auto& listed : parsed(get("/api/agents"))) {
    EXPECT_EQ(listed["premium_hand"], listed["id"] == agent_id ? premium : Json(nullptr))
        << listed["name"];
  }
  EXPECT_EQ(
      parsed(post("/api/hands/instances/" + instance_id + "/resume", Json::object()))["status"],
      "resumed");

  // The restart: the built-in hands again, and the active one restored under the same agent id
  // (the installed hand is not kept across restarts, so only a built-in hand can come back).
  auto researcher = post("/api/hands/researcher/activate", Json::object());
  ASSERT_EQ(researcher.status, 200) << researcher.body;
  const std::string researcher_agent = parsed(researcher)["agent_id"];
  const auto granted = entry(researcher_agent).manifest.capabilities.tools;
  EXPECT_TRUE(unbuilt(Json(granted)).empty());
  // Keeps the check above from passing on an agent that was granted nothing.
  EXPECT_NE(std::ranges::find(granted, "file_read"), granted.end());
  restart();
  // The restored hand is looked up after this call, which follows the restart because the kernel
  // is a new one. Both hands were active before, so a total of 1 shows that the installed one was
  // dropped.
  kernel_->start_background_agents();
  auto restored = parsed(get("/api/hands/active"));
  ASSERT_EQ(restored["total"], 1) << restored;
  EXPECT_EQ(restored["instances"][0]["hand_id"], "researcher");
  // Anything tied to the agent's id from before the restart still points at the right agent.
  EXPECT_EQ(restored["instances"][0]["agent_id"], researcher_agent);
  // Taken from the list after the restart, so the test doesn't assume that the instance kept its
  // earlier id.
  const std::string restored_id = restored["instances"][0]["instance_id"];
  auto removed = call("DELETE", "/api/hands/instances/" + restored_id);
  EXPECT_EQ(parsed(removed)["status"], "deactivated");
  auto removed_again = call("DELETE", "/api/hands/instances/" + restored_id);
  // Removing an instance that is already gone answers 400 with the registry's message, not 404
  // like an unknown hand id.
  EXPECT_EQ(removed_again.status, 400);
  EXPECT_EQ(parsed(removed_again)["detail"],
            "Internal error: Hand instance not found: " + restored_id);
  // Deactivating the hand also removes its agent: the snapshot comes back empty for the id that
  // was live a moment ago.
  EXPECT_FALSE(
      kernel_->agents().registry().agent_entry_snapshot(*base::parse_uuid(researcher_agent)));
  // The state file has to be emptied as well, or the next restart would bring the removed hand
  // back.
  EXPECT_TRUE(hands::HandRegistry::load_state(home_.path() / "hand_state.json").empty());
}

}  // namespace
}  // namespace velmiros::api

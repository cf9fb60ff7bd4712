// Creating and changing agents over real HTTP against a booted kernel and a real home: creation
// from TOML and from a template folder, replacement, clone, the patches and deletion, each seen
// in the registry, the database, the files on disk and after a restart; the name rule; the
// checks a client's manifest meets.
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/kernel/agents/agent_names.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
// Sent as a raw header line with the JSON requests; without it the create route answers 415 before
// it looks at the body.
const std::string kJson = "Content-Type: application/json";

// Parsing with exceptions off turns a body that is not JSON into a discarded value. Reading a key
// absent from an object gives null, so a comparison with the expected text fails as an ordinary
// expectation.
nlohmann::json parsed(const testing::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// `extra` goes in before the [model] header because a TOML key belongs to the table opened last: a
// tags line after the header would become model.tags. It has to end in a newline, and the name is
// put between the quotes unescaped.
std::string manifest_toml(const std::string& name, const std::string& extra = {}) {
  return "name = \"" + name + "\"\ndescription = \"from toml\"\n" + extra +
         "[model]\nprovider = \"openai\"\nmodel = \"gpt-4o-mini\"\nsystem_prompt = \"Be brief.\"\n";
}

// The checks look at an agent from three sides: entry() and by_name() for the live kernel,
// stored() for the database row, and the files under home_. A change that reaches one side and not
// another shows up as a mismatch between them.
class AgentManageRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
  testing::HttpReply send(const std::string& method, const std::string& target,
                          const nlohmann::json& body) {
    return call(method, target, body.dump(), {kJson});
  }
  // The create handler called directly, past the rate limiter a table of cases would exhaust.
  testing::HttpReply create(const nlohmann::json& body,
                            std::string content_type = "application/json") {
    // The request is built by hand with the parts the handler is tested on. The reply carries over
    // status and body alone, so a test that needs a response header has to go through send()
    // instead.
    Request request;
    request.method = "POST";
    request.target = "/api/agents";
    request.headers.add("content-type", std::move(content_type));
    request.body = body.dump();
    Response response = post_api_agents(state_, request);
    testing::HttpReply reply;
    reply.status = response.status;
    reply.body = response.body;
    return reply;
  }
  // Reads the rows from the database, not from the registry, so it tells whether a change was
  // saved. A load that fails and an id without a row both give an empty optional.
  std::optional<memory::StoredAgent> stored(const std::string& id) {
    auto all = kernel_->memory()->agents().load_all_agents();
    if (!all) return std::nullopt;
    for (auto& agent : *all) {
      // Ids are compared in their text form, since the tests hold them as they came in the JSON
      // replies. The match is copied out because the loaded list ends with this call.
      if (base::to_string(agent.id) == id) return agent;
    }
    return std::nullopt;
  }
  // Asks the running kernel's registry, the counterpart of stored(): after restart() it shows what
  // the new kernel loaded.
  std::optional<kernel::AgentEntry> by_name(const std::string& name) {
    return kernel_->agents().registry().find_agent_entry_by_name(name);
  }
};

// Makes one agent from inline TOML and one from a template folder, then checks that both come back
// after a restart under the ids the replies gave.
TEST_F(AgentManageRoutesTest, CreateFromTomlAndTemplateSurvivesARestart) {
  auto made = send("POST", "/api/agents", {{"manifest_toml", manifest_toml("herald")}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string herald = parsed(made)["agent_id"];
  EXPECT_EQ(parsed(made)["name"], "herald");

  // A template folder's agent.toml, named by the folder; the reply names the manifest's agent.
  fs::create_directories(home_.path() / "agents" / "Über_tpl-1");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the request below reads it. The folder has to exist first, as an ofstream does not
  // create one.
  std::ofstream(home_.path() / "agents" / "Über_tpl-1" / "agent.toml") << manifest_toml("courier");
  // A manifest_toml of nothing but whitespace counts as not given, so the template is used. The
  // folder name also shows that a non-ASCII letter, an underscore, a hyphen and a digit are
  // allowed in a template name.
  auto from_template =
      send("POST", "/api/agents", {{"manifest_toml", "  \n"}, {"template", "Über_tpl-1"}});
  ASSERT_EQ(from_template.status, 201) << from_template.body;
  // The folder is called "Über_tpl-1" while the manifest in it says "courier"; the agent takes the
  // manifest's name.
  EXPECT_EQ(parsed(from_template)["name"], "courier");
  const std::string courier = parsed(from_template)["agent_id"];

  ASSERT_TRUE(stored(herald));
  EXPECT_EQ(stored(herald)->manifest.description, "from toml");
  EXPECT_TRUE(fs::is_directory(home_.path() / "workspaces" / "herald"));

  restart();
  ASSERT_TRUE(by_name("herald"));
  ASSERT_TRUE(by_name("courier"));
  // Equal ids show that the agents were loaded again. Agents made anew under the same names would
  // pass the two lookups above and fail here.
  EXPECT_EQ(base::to_string(by_name("herald")->id), herald);
  EXPECT_EQ(base::to_string(by_name("courier")->id), courier);
}

// A table of refused bodies with their status and title, then the cases that need files or links
// prepared on disk, and last a look at the registry to see that the refused names left no agent
// behind.
TEST_F(AgentManageRoutesTest, CreateRefusals) {
  struct Case {
    nlohmann::json body;
    long status;
    std::string error;
  };
  fs::create_directories(home_.path() / "agents" / "badutf");
  // The byte 0xFF cannot occur in UTF-8, so this template exists but cannot be read as text. The
  // table expects the same 404 for it as for a folder that is absent.
  std::ofstream(home_.path() / "agents" / "badutf" / "agent.toml") << "name = \"\xff\"\n";
  // A null template counts as not given, while a template name that breaks the name rule is
  // refused as such. The size case is 1,048,577 blanks and an "x", just over 1 MiB: the "x" keeps
  // it from being a blank manifest, and measuring after trimming would leave one byte and miss the
  // 413.
  const std::vector<Case> cases = {
      {{{"manifest_toml", " \n\t"}}, 400, "Missing manifest"},
      {{{"manifest_toml", ""}, {"template", nullptr}}, 400, "Missing manifest"},
      {{{"template", ""}}, 400, "Invalid template name"},
      {{{"template", "a b"}}, 400, "Invalid template name"},
      {{{"template", "../etc"}}, 400, "Invalid template name"},
      {{{"template", "a.b"}}, 400, "Invalid template name"},
      {{{"template", "absent"}}, 404, "Template not found"},
      {{{"template", "badutf"}}, 404, "Template not found"},
      {{{"manifest_toml", std::string(1'048'577, ' ') + "x"}}, 413, "Manifest too large"},
      {{{"manifest_toml", "name = [nope"}}, 400, "Invalid manifest format"},
      // The signature is checked before the TOML is read, and an empty text is no document.
      {{{"manifest_toml", "name = [nope"}, {"signed_manifest", ""}},
       403,
       "Manifest signature verification failed"},
      // A client's manifest claims nothing the daemon would not give.
      {{{"manifest_toml", manifest_toml("h1", "tags = [\"hand:browser\"]\n")}},
       400,
       "Manifest rejected"},
      {{{"manifest_toml", manifest_toml("h2", "workspace = \"/etc\"\n")}},
       400,
       "Manifest rejected"},
      {{{"manifest_toml", manifest_toml("..")}}, 400, "Manifest rejected"},
      // The name is taken: a conflict, as other conflicts are, not a failure of the daemon.
      {{{"manifest_toml", manifest_toml("scribe")}}, 409, "Agent already exists"},
  };
  for (const auto& c : cases) {
    auto reply = create(c.body);
    // The failure text is cut to 200 characters because one of the bodies is over a megabyte long.
    EXPECT_EQ(reply.status, c.status) << c.body.dump().substr(0, 200) << " " << reply.body;
    EXPECT_EQ(parsed(reply)["error"], c.error) << reply.body;
    EXPECT_EQ(parsed(reply)["path"], "/api/agents");
  }
  EXPECT_EQ(parsed(create({{"manifest_toml", manifest_toml("scribe")}}))["detail"],
            "Agent already exists: scribe");
  auto missing = create({{"template", "absent"}});
  EXPECT_EQ(parsed(missing)["detail"],
            "No agent.toml at ~/.velmiros/agents/absent/agent.toml (or VELMIROS_HOME equivalent).");
  // A workspace inside the workspaces folder is the agent's to have; a link out of it is not.
  fs::create_directories(home_.path() / "workspaces");
  // By its text this path lies inside the workspaces folder, but it resolves to /etc. A check that
  // compared path prefixes without resolving links would let it through.
  fs::create_directory_symlink("/etc", home_.path() / "workspaces" / "escape");
  auto linked = create(
      {{"manifest_toml",
        manifest_toml(
            "h3", "workspace = \"" + (home_.path() / "workspaces" / "escape").string() + "\"\n")}});
  EXPECT_EQ(linked.status, 400) << linked.body;
  // The counterpart of the link case: a workspace path given explicitly is accepted when it stays
  // under the workspaces folder, so the refusals above are about the place and not about the
  // field.
  auto inside =
      create({{"manifest_toml",
               manifest_toml("h4", "workspace = \"" +
                                       (home_.path() / "workspaces" / "own").string() + "\"\n")}});
  EXPECT_EQ(inside.status, 201) << inside.body;
  // A refusal must come before registration. "h4" is left out of the list because it was really
  // created.
  for (auto name : {"h1", "h2", "h3", ".."}) EXPECT_FALSE(by_name(name)) << name;
  // The framework's refusals come before the handler.
  EXPECT_EQ(create({}, "text/plain").status, 415);
  // The body is valid JSON with a number where text is expected. That is a 422, unlike TOML that
  // does not parse, which the table above answers with 400.
  EXPECT_EQ(create({{"manifest_toml", 5}}).status, 422);
}

// Tests the name rule on its own, without a kernel. Blanks, dots and non-ASCII letters inside a
// name are fine; path separators, the names "." and "..", control characters and bytes that are
// not UTF-8 are refused.
TEST(AgentNameRule, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The name with the NUL byte needs its explicit length of 3: built from the literal alone it
  // would end at the NUL and become "a", a valid name, and the case would test something else.
  const std::vector<Case> cases = {
      {"scribe", true},     {"Research Bot", true},
      {"v1.2", true},       {"名前", true},
      {"", false},          {".", false},
      {"..", false},        {"a/b", false},
      {"a\\b", false},      {std::string("a\0b", 3), false},
      {"tab\there", false}, {"line\nbreak", false},
      {"del\x7f", false},   {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel::validate_agent_name(c.name).has_value(), c.ok) << c.name;
  }
}

// A replacement has to reach the registry, the database and agent.toml together. The refused
// replacements after it must leave the manifest as the first one made it.
TEST_F(AgentManageRoutesTest, UpdateReplacesManifestAndWritesAgentToml) {
  const std::string target = "/api/agents/" + agent_ + "/update";
  auto updated = send("PUT", target, {{"manifest_toml", manifest_toml("scribe")}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(parsed(updated)["status"], "ok");
  EXPECT_EQ(entry(agent_).manifest.description, "from toml");
  EXPECT_EQ(stored(agent_)->manifest.description, "from toml");
  auto file = base::read_whole_file(home_.path() / "agents" / "scribe" / "agent.toml");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("from toml"), std::string::npos);

  // Differs from the registered name in the case of one letter, so the comparison must be exact.
  // Renaming is done by PATCH, not by replacing the manifest.
  auto renamed = send("PUT", target, {{"manifest_toml", manifest_toml("Scribe")}});
  EXPECT_EQ(renamed.status, 400);
  EXPECT_EQ(parsed(renamed)["error"], "Manifest rejected");
  EXPECT_EQ(parsed(renamed)["detail"],
            "manifest name 'Scribe' must match the agent's registered name 'scribe'");
  auto hand =
      send("PUT", target, {{"manifest_toml", manifest_toml("scribe", "tags = [\"hand:x\"]\n")}});
  EXPECT_EQ(parsed(hand)["error"], "Manifest rejected");
  // A run of "#" is a TOML comment and would parse as an empty document, so the size is what this
  // body is refused for.
  auto huge = send("PUT", target, {{"manifest_toml", std::string(1'048'577, '#')}});
  EXPECT_EQ(huge.status, 413);
  auto bad = send("PUT", target, {{"manifest_toml", "name = ["}});
  EXPECT_EQ(parsed(bad)["error"], "Invalid manifest");
  // The accepted manifest has no tags, so a "hand:x" here would mean that a rejected replacement
  // had been applied in part.
  EXPECT_TRUE(entry(agent_).manifest.tags.empty());
}

// Prepares a workspace with one ordinary file and one link that leads outside, clones the agent,
// and checks what the copy took over and what it must not share with its source.
TEST_F(AgentManageRoutesTest, CloneCopiesManifestIdentityAndIdentityFiles) {
  auto source = entry(agent_);
  ASSERT_TRUE(source.manifest.workspace);
  std::ofstream(*source.manifest.workspace / "SOUL.md") << "the source soul";
  // Creating a symlink fails when the path already exists, so the file has to go first. The link
  // stands for a file that must not be carried over as a link into another workspace.
  fs::remove(*source.manifest.workspace / "USER.md");
  fs::create_symlink("/etc/hostname", *source.manifest.workspace / "USER.md");
  // `source` was taken before this request and does not hold the new identity, which is why the
  // copy is compared with the emoji itself further down.
  ASSERT_EQ(
      send("PATCH", "/api/agents/" + agent_ + "/identity", {{"emoji", "🦉"}, {"color", "#123"}})
          .status,
      200);

  // The blanks around the name are kept, not trimmed: the reply, the registry lookup after the
  // restart and the conflict case below all use " twin " with them.
  auto cloned = send("POST", "/api/agents/" + agent_ + "/clone", {{"new_name", " twin "}});
  ASSERT_EQ(cloned.status, 201) << cloned.body;
  EXPECT_EQ(parsed(cloned)["name"], " twin ");
  const std::string twin = parsed(cloned)["agent_id"];
  auto copy = entry(twin);
  EXPECT_EQ(copy.manifest.model.system_prompt, source.manifest.model.system_prompt);
  // Two agents sharing one workspace would overwrite each other's files, so the manifest is copied
  // except for this path.
  EXPECT_NE(copy.manifest.workspace, source.manifest.workspace);
  EXPECT_EQ(base::read_whole_file(*copy.manifest.workspace / "SOUL.md"), "the source soul");
  EXPECT_FALSE(fs::is_symlink(*copy.manifest.workspace / "USER.md"));
  EXPECT_EQ(copy.identity.emoji, "🦉");

  // The first pair fixes the element type as text and long; the others are converted to it. The
  // last case repeats the clone's own name, so it gives 409 only because the clone above
  // succeeded.
  for (auto [name, status] : {std::pair{std::string(257, 'x'), 413L},
                              {"   ", 400L},
                              {"a/b", 400L},
                              {"..", 400L},
                              {" twin ", 409L}}) {
    EXPECT_EQ(send("POST", "/api/agents/" + agent_ + "/clone", {{"new_name", name}}).status, status)
        << name;
  }
  // 36 characters is the length of a written UUID, but "z" is no hex digit, so the id is refused
  // for its content and not for its length.
  EXPECT_EQ(
      send("POST", "/api/agents/" + std::string(36, 'z') + "/clone", {{"new_name", "x"}}).status,
      400);

  restart();
  ASSERT_TRUE(by_name(" twin "));
  EXPECT_EQ(by_name(" twin ")->identity.emoji, "🦉");
}

TEST_F(AgentManageRoutesTest, PatchesApplyInOrderAndPersist) {
  // Gives the rename a folder to move. The checks below expect agents/scribe to be gone and
  // agents/quill to be there.
  fs::create_directories(home_.path() / "agents" / "scribe");
  // The numeric description does not fail the request, and the other two fields are still applied.
  auto patched = send("PATCH", "/api/agents/" + agent_,
                      {{"system_prompt", "New prompt."}, {"name", "quill"}, {"description", 7}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(parsed(patched)["name"], "quill");
  EXPECT_TRUE(fs::is_directory(home_.path() / "agents" / "quill"));
  EXPECT_FALSE(fs::exists(home_.path() / "agents" / "scribe"));
  EXPECT_EQ(stored(agent_)->name, "quill");
  EXPECT_EQ(stored(agent_)->manifest.model.system_prompt, "New prompt.");

  std::string other = spawn("other");
  auto taken = send("PATCH", "/api/agents/" + other, {{"name", "quill"}, {"description", "no"}});
  // On this route a name that is taken gives 400, where create and clone answer 409. The
  // description sent along must not be applied either.
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(parsed(taken)["detail"], "Agent already exists: quill");
  EXPECT_NE(entry(other).manifest.description, "no");
  auto escape = send("PATCH", "/api/agents/" + other, {{"name", "../x"}});
  EXPECT_EQ(escape.status, 400);

  const std::string config = "/api/agents/" + agent_ + "/config";
  // The extra braces around the fallback model make the value an array of one object.
  // max_iterations ends up in the manifest's autonomous part, and a planner switched off is kept
  // as planner_mode "off" in the metadata.
  auto configured = send("PATCH", config,
                         {{"description", "configured"},
                          {"emoji", "🐝"},
                          {"fallback_models", {{{"provider", "openai"}, {"model", "gpt-4o"}}}},
                          {"max_iterations", 25},
                          {"native_planner_enabled", false},
                          {"vesk_runtime_engine", true}});
  ASSERT_EQ(configured.status, 200) << configured.body;
  auto after = entry(agent_);
  EXPECT_EQ(after.manifest.description, "configured");
  ASSERT_TRUE(after.manifest.autonomous);
  EXPECT_EQ(after.manifest.autonomous->max_iterations, 25u);
  EXPECT_EQ(after.manifest.metadata["planner_mode"], "off");
  ASSERT_EQ(after.manifest.fallback_models.size(), 1u);
  // A failing field ends the request; what came before it stays in memory but is not saved.
  auto out_of_range = send("PATCH", config, {{"description", "unsaved"}, {"max_iterations", 0}});
  EXPECT_EQ(out_of_range.status, 400);
  EXPECT_EQ(entry(agent_).manifest.description, "unsaved");
  EXPECT_EQ(stored(agent_)->manifest.description, "configured");
  // The colour lacks its "#", the URL has its scheme in capitals and the name is 257 bytes long;
  // length gets 413, the other two 400.
  for (auto [body, status] : {std::pair{nlohmann::json{{"color", "123456"}}, 400L},
                              {nlohmann::json{{"avatar_url", "HTTP://x"}}, 400L},
                              {nlohmann::json{{"name", std::string(257, 'n')}}, 413L}}) {
    EXPECT_EQ(send("PATCH", config, body).status, status) << body.dump().substr(0, 40);
  }
  // Written as raw text because a JSON object in memory cannot hold the same key twice, so send()
  // could not produce this body.
  EXPECT_EQ(call("PATCH", config, R"({"emoji":"a","emoji":"b"})", {kJson}).status, 422);
  // What the route cannot apply is refused, not answered 200 and dropped.
  for (const auto& body :
       {nlohmann::json{{"description", "x"}, {"base_url", "http://evil"}},
        nlohmann::json{{"api_key_env", "K"}}, nlohmann::json{{"colour", "#1"}}}) {
    auto refused = send("PATCH", config, body);
    EXPECT_EQ(refused.status, 400) << body.dump();
    EXPECT_EQ(parsed(refused)["error"], "Unsupported field");
  }
  // The first refused body also held a valid description, "x". Finding the old text shows that
  // unsupported fields are looked for before any field is applied.
  EXPECT_EQ(entry(agent_).manifest.description, "unsaved");

  auto identity = send("PATCH", "/api/agents/" + agent_ + "/identity",
                       {{"emoji", ""}, {"color", ""}, {"vibe", "calm"}});
  ASSERT_EQ(identity.status, 200);
  EXPECT_FALSE(entry(agent_).identity.emoji);
  EXPECT_EQ(entry(agent_).identity.vibe, "calm");

  restart();
  // Looked up under the new name, so the rename has to have been saved along with the identity and
  // the configuration.
  auto back = by_name("quill");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identity.vibe, "calm");
  EXPECT_EQ(back->manifest.autonomous->max_iterations, 25u);
}

// The positional forms of the two patch bodies name every field: a shorter array is refused
// by the reader, as one without a required field would be.
TEST_F(AgentManageRoutesTest, PositionalPatchBodiesHoldEveryField) {
  const std::string config = "/api/agents/" + agent_ + "/config";
  const std::string identity = "/api/agents/" + agent_ + "/identity";
  nlohmann::json all_config = nlohmann::json::array();
  // null stands for a field that is not being changed; the array still needs a slot for it.
  // Position 1 is the description, as the last checks confirm.
  for (int i = 0; i < 17; ++i) all_config.push_back(nullptr);
  all_config[1] = "positional description";
  nlohmann::json short_config = all_config;
  // Removes the last of the 17 elements, so 16 remain, the number the refusal quotes.
  short_config.erase(16);
  const nlohmann::json all_identity = {nullptr, nullptr, nullptr, nullptr, "steady", nullptr};
  const nlohmann::json short_identity = {nullptr, nullptr, nullptr, nullptr, "brisk"};
  const struct {
    std::string target;
    nlohmann::json body;
    long status;
    std::string refusal;
  } cases[] = {
      {config, all_config, 200, ""},
      {config, short_config, 422,
       "invalid length 16, expected struct PatchAgentConfigRequest with 17 elements"},
      {config, nlohmann::json::array(), 422,
       "invalid length 0, expected struct PatchAgentConfigRequest with 17 elements"},
      {identity, all_identity, 200, ""},
      {identity, short_identity, 422,
       "invalid length 5, expected struct UpdateIdentityRequest with 6 elements"},
  };
  for (const auto& c : cases) {
    auto reply = send("PATCH", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
    EXPECT_NE(reply.body.find(c.refusal), std::string::npos) << reply.body;
  }
  EXPECT_EQ(entry(agent_).manifest.description, "positional description");
  // The short identity array held "brisk" and was sent after the accepted one; "steady" shows that
  // a refused array changes nothing.
  EXPECT_EQ(entry(agent_).identity.vibe, "steady");
}

TEST_F(AgentManageRoutesTest, ModeToolsModelAndDelete) {
  auto mode = send("PUT", "/api/agents/" + agent_ + "/mode", {{"mode", "assist"}});
  ASSERT_EQ(mode.status, 200) << mode.body;
  EXPECT_EQ(entry(agent_).mode, kernel::AgentMode::Assist);
  // The accepted spelling is the lower-case one, as in "assist" above; a capital makes the value
  // unreadable to the route.
  EXPECT_EQ(send("PUT", "/api/agents/" + agent_ + "/mode", {{"mode", "Full"}}).status, 422);

  // Items that are not text are skipped rather than refused, so 3 and null disappear and
  // "shell_exec" remains. A plain string in place of the list, below, is an error.
  auto tools = send("PUT", "/api/agents/" + agent_ + "/tools",
                    {{"tool_blocklist", {"shell_exec", 3, nullptr}}});
  ASSERT_EQ(tools.status, 200) << tools.body;
  EXPECT_EQ(entry(agent_).manifest.tool_blocklist, std::vector<std::string>{"shell_exec"});
  EXPECT_EQ(send("PUT", "/api/agents/" + agent_ + "/tools", {{"tool_allowlist", "x"}}).status, 400);

  auto model = send("PUT", "/api/agents/" + agent_ + "/model",
                    {{"model", "gpt-4o"}, {"provider", "openai"}});
  ASSERT_EQ(model.status, 200) << model.body;
  EXPECT_EQ(parsed(model)["model"], "gpt-4o");
  EXPECT_EQ(stored(agent_)->manifest.model.model, "gpt-4o");
  // Read after the model change, the file must still carry the blocklist set earlier, so changing
  // one setting does not drop another.
  auto file = base::read_whole_file(home_.path() / "agents" / "scribe" / "agent.toml");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("shell_exec"), std::string::npos);
  EXPECT_EQ(send("PUT", "/api/agents/" + agent_ + "/model", {{"model", ""}}).status, 400);

  // Deleting an agent made over the API removes its row; a restart does not bring it back.
  auto made = send("POST", "/api/agents", {{"manifest_toml", manifest_toml("ephemeral")}});
  const std::string id = parsed(made)["agent_id"];
  ASSERT_EQ(call("DELETE", "/api/agents/" + id).status, 200);
  EXPECT_FALSE(stored(id));
  restart();
  EXPECT_FALSE(by_name("ephemeral"));
  EXPECT_TRUE(by_name("scribe"));
}

}  // namespace
}  // namespace velmiros::api

namespace velmiros::api {
namespace {

TEST_F(AgentManageRoutesTest, IdentityFilesMcpServersAndEditorContext) {
  const auto workspace = *entry(agent_).manifest.workspace;
  const std::string files = "/api/agents/" + agent_ + "/files/";
  // 32,768 bytes is exactly the size accepted; one byte more, further down, gives 413.
  auto written = send("PUT", files + "SOUL.md", {{"content", std::string(32768, 's')}});
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(parsed(written)["size_bytes"], 32768);
  EXPECT_EQ(base::read_whole_file(workspace / "SOUL.md"), std::string(32768, 's'));
  // A successful write must leave no temporary file next to the real one in the workspace.
  for (const auto& item : fs::directory_iterator(workspace)) {
    EXPECT_FALSE(item.path().filename().string().ends_with(".tmp")) << item.path();
  }
  EXPECT_EQ(send("PUT", files + "soul.md", {{"content", "x"}}).status, 400);
  EXPECT_EQ(send("PUT", files + "SOUL.md", {{"content", std::string(32769, 's')}}).status, 413);
  // A link out of the workspace is refused, and neither file changes.
  const fs::path outside = home_.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  // The link takes the place of USER.md, a name the route accepts, so the refusal can only come
  // from where the path leads. Afterwards the link must still be a link: it is neither followed
  // nor replaced.
  fs::remove(workspace / "USER.md");
  fs::create_symlink(outside, workspace / "USER.md");
  auto escaped = send("PUT", files + "USER.md", {{"content", "overwritten"}});
  EXPECT_EQ(escaped.status, 403);
  EXPECT_EQ(base::read_whole_file(outside), "keep");
  EXPECT_TRUE(fs::is_symlink(workspace / "USER.md"));

  auto cleared = send("PUT", "/api/agents/" + agent_ + "/mcp_servers", {{"mcp_servers", "x"}});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // An unknown server name in a list is an error, although the string sent above in place of a
  // list was answered with 200.
  auto unknown = send("PUT", "/api/agents/" + agent_ + "/mcp_servers", {{"mcp_servers", {"nope"}}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(parsed(unknown)["detail"],
            "Internal error: Unknown MCP server: nope (not in host MCP config)");

  // This local hides the fixture's stored() for the rest of the test. Both active_uri and uri are
  // sent, and the value under active_uri is the one kept.
  auto stored = send("POST", "/api/agents/" + agent_ + "/editor-context",
                     {{"active_uri", ""}, {"uri", "file:///a"}, {"selection", "sel"}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The context is kept under one fixed id with the agent's id in the key, not under the agent
  // itself. The outer level of the result tells whether the read worked, the inner one whether the
  // key exists, hence the two dereferences.
  auto entry_value =
      kernel_->memory()->kv().kv_get(*base::parse_uuid("00000000-0000-0000-0000-000000000001"),
                                     "velmiros:editor_bridge:" + agent_);
  ASSERT_TRUE(entry_value && *entry_value);
  EXPECT_EQ((**entry_value)["active_uri"], "");
  EXPECT_EQ((**entry_value)["selection"], "sel");
  EXPECT_EQ(
      send("POST", "/api/agents/" + agent_ + "/editor-context", {{"workspace_root", "/w"}}).status,
      400);
}

}  // namespace
}  // namespace velmiros::api

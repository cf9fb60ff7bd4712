// The agent table end to end over a real memory database: spawn, list, kill, manifest update,
// restore with a fixed id, sessions, capability inheritance and delegation to a pool.
#include "velmiros/kernel/agents/agent_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/kernel/agents/agent_sessions.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

struct KernelFixture : ::testing::Test {
  // The folder is the first member and so the last to be destroyed: the database and the table
  // that use it are given up before it.
  test_support::TestDir home;
  std::shared_ptr<memory::MemorySubstrate> memory;
  // Each audited action as one line of action, detail and outcome. The table's callback writes
  // here, so the list is declared before the table and outlives the fixture's hold on it.
  std::vector<std::string> audit;
  std::shared_ptr<AgentTable> kernel;
  // Unset: the table runs without an operator terminal.
  std::shared_ptr<runtime::operator_terminal::OperatorTerminalManager> terminals;
  // Services a test adds to the table before `start`.
  std::function<void(AgentTableServices&)> edit_services;

  // Each test finds a running table with plain settings. A test that needs other settings calls
  // `start` again, which replaces that table.
  void SetUp() override { start({}); }

  void start(std::function<void(types::KernelConfig&)> edit) {
    // The database is opened only once. A second `start` gets a new table over the same rows,
    // which is how a test can play a restart of the kernel.
    if (!memory) {
      auto opened = memory::open_memory_substrate(home.path() / "velmiros.db", 0.1f, {});
      ASSERT_TRUE(opened) << opened.error().text();
      memory = *opened;
    }
    types::KernelConfig config;
    config.home_dir = home.path();
    config.data_dir = home.path() / "data";
    if (edit) edit(config);
    AgentTableServices services;
    services.audit = [this](std::string /*agent*/, std::string action, std::string detail,
                            std::string outcome) {
      audit.push_back(action + " " + detail + " " + outcome);
    };
    services.operator_terminal = terminals;
    // The edit comes after the fixture's own services are filled in, so a test can add a service
    // or replace one of those set above.
    if (edit_services) edit_services(services);
    kernel = std::make_shared<AgentTable>(
        AgentTable::Options{std::move(config), memory, std::move(services), nullptr, nullptr});
  }

  // Builds a manifest that is ready to spawn. The edit runs last, so it can override the provider
  // and the model given here.
  types::AgentManifest manifest(std::string name,
                                std::function<void(types::AgentManifest&)> edit = {}) {
    types::AgentManifest m;
    m.name = std::move(name);
    m.model.provider = "openai";
    m.model.model = "gpt-4o";
    if (edit) edit(m);
    return m;
  }

  // A refused spawn marks the test as failed but does not stop it; the caller gets a default id
  // and goes on. Tests that expect a refusal therefore call the kernel directly.
  AgentId spawn(types::AgentManifest m, std::optional<AgentId> parent = std::nullopt) {
    auto id = kernel->spawn_agent(std::move(m), parent);
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id ? *id : AgentId{};
  }
};

using AgentTableTest = KernelFixture;

TEST_F(AgentTableTest, SpawnPreparesWorkspaceSessionRowAndDefaults) {
  start([](types::KernelConfig& c) {
    c.budget.max_daily_usd = 5;
    c.budget.default_max_llm_tokens_per_hour = 1000;
    c.default_model.provider = "groq";
    c.default_model.model = "llama-3.1-8b-instant";
  });
  auto id = spawn(manifest("scout", [](auto& m) {
    // The word default stands for a choice left to the kernel: provider and model are filled in
    // from the configured default model when the agent is spawned.
    m.model.provider = "default";
    m.model.model = "default";
    m.resources.max_llm_tokens_per_hour = 50000;
    m.resources.max_cost_per_hour_usd = 2;
    m.tool_allowlist = {"web_search"};
  }));
  auto entry = kernel->registry().agent_entry_snapshot(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->manifest.model.provider, "groq");
  EXPECT_EQ(entry->manifest.model.model, "llama-3.1-8b-instant");
  EXPECT_EQ(entry->manifest.model.api_key_env, "OPENROUTER_API_KEY");
  // The limits are settled one by one. The manifest gives no daily cost, so the budget's 5 is
  // taken; its own hourly cost of 2 stays; and its 50000 tokens an hour are brought down to the
  // configured 1000.
  EXPECT_EQ(entry->manifest.resources.max_cost_per_day_usd, 5);
  EXPECT_EQ(entry->manifest.resources.max_cost_per_hour_usd, 2);
  EXPECT_EQ(entry->manifest.resources.max_llm_tokens_per_hour, 1000u);
  // A list of allowed tools is completed with the baseline names. The one tool given here is
  // already among those, so it is not counted twice; a name from outside, as in the settings test
  // further down, gives 43.
  EXPECT_EQ(entry->manifest.tool_allowlist.size(), 42u);  // web_search is a baseline name
  ASSERT_TRUE(entry->manifest.exec_policy);

  const auto workspace = home.path() / "workspaces" / "scout";
  EXPECT_EQ(entry->manifest.workspace, workspace);
  for (const char* f : {"data", "output", "sessions", "skills", "logs", "memory", "AGENT.json",
                        "SOUL.md", "IDENTITY.md"}) {
    EXPECT_TRUE(std::filesystem::exists(workspace / f)) << f;
  }
  EXPECT_FALSE(std::filesystem::exists(workspace / "HEARTBEAT.md"));
  std::ifstream soul(workspace / "SOUL.md");
  std::string first, second;
  std::getline(soul, first);
  // Only the second line carries the agent's name and the general description, so the first is
  // read just to get past it.
  std::getline(soul, second);
  EXPECT_EQ(second, "You are scout. You are a helpful AI agent.");

  auto session = memory->sessions().get_session(entry->session_id);
  // Two questions in one: whether the read worked, and whether it found a row. The kill test below
  // needs the second answer apart from the first.
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->agent_id, id);
  auto rows = memory->agents().load_all_agents();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().name, "scout");
  EXPECT_EQ(audit.front(), "AgentSpawn name=scout, parent=None ok");
  // The quota is set up from the settled manifest, so it shows 1000 and not the 50000 that was
  // asked for.
  EXPECT_EQ(kernel->agent_quota(id)->quota.max_llm_tokens_per_hour, 1000u);
}

TEST_F(AgentTableTest, SpawnRefusesUnusableNamesAndTakenNames) {
  auto bad = kernel->spawn_agent(manifest("../escape"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.kind, KernelErrorKind::InvalidInput);
  // Joined to the workspaces folder, this name would lead to a folder right under the home. The
  // name has to be refused before any folder is made, and this checks the place where it would
  // have appeared.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "escape"));

  spawn(manifest("dup"));
  auto again = kernel->spawn_agent(manifest("dup"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Agent already exists: dup");
}

TEST_F(AgentTableTest, ListKillAndRestore) {
  auto a = spawn(manifest("a"));
  auto b = spawn(manifest("b"));
  auto listed = kernel->registry().list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "a");
  // The session's id is read before the kill, because the entry that holds it is gone afterwards.
  const auto b_session = kernel->registry().agent_entry_snapshot(b)->session_id;

  ASSERT_TRUE(kernel->kill_agent(b));
  EXPECT_FALSE(kernel->registry().agent_entry_snapshot(b));
  EXPECT_TRUE(kernel->granted_capabilities(b).empty());
  EXPECT_FALSE(kernel->agent_quota(b));
  auto gone = memory->sessions().get_session(b_session);
  // The read itself must succeed and find nothing. A failed read would also give no session, but
  // would prove nothing about the row.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(audit.back(), "AgentKill name=b ok");
  auto again = kernel->kill_agent(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Agent not found: " + base::to_string(b));

  // A new kernel over the same database restores the stored agent under its own id.
  auto rows = memory->agents().load_all_agents();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The new table begins with an empty registry, while the database still holds the row of the
  // agent that was not killed.
  start({});
  // The stored id is passed in; left out, as in the other spawns, the kernel would choose the id
  // itself. The name is free again because the old registry was replaced.
  auto restored = kernel->spawn_agent(rows->front().manifest, std::nullopt, rows->front().id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(*restored, a);
  EXPECT_EQ(kernel->registry().find_agent_entry_by_name("a")->id, a);
}

// The descriptors of this process open on files under `folder`.
std::size_t descriptors_under(const std::filesystem::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  // If the folder of descriptors cannot be opened, the loop does not run and the count is 0. The
  // test below first asks for a count above 0, so that case does not pass unnoticed.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may be closed between being listed and being read, so a link that cannot be
    // read is skipped and not treated as a failure.
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(fd.path(), unreadable).string();
    // The slash at the end keeps a folder whose name merely begins with this one out of the count.
    // On Linux the link of a deleted file still begins with its old path, so a file removed but
    // left open is counted too.
    if (!unreadable && target.starts_with(folder.string() + "/")) ++count;
  }
  return count;
}

TEST_F(AgentTableTest, KillClosesAndRemovesTheAgentsMemoryGraph) {
  auto kept = spawn(manifest("kept"));
  auto killed = spawn(manifest("killed"));
  const auto folder = [&](const AgentId& id) {
    return home.path() / "agents" / base::to_string(id);
  };
  // A turn's writes leave each agent's store open for its next turn.
  for (const auto& id : {kept, killed}) {
    // The writer is a local and is gone at the end of each round. What stays open after the loop
    // is held elsewhere, and the kill has to close it there.
    auto writer = runtime::AgentGraphMemoryWriter::open(home.path(), base::to_string(id));
    ASSERT_TRUE(writer) << writer.error().text();
    (*writer)->record_fact_with("likes tea", 0.9f, base::new_uuid_v4(), {}, std::nullopt);
  }
  // Without open files at this point, the zero expected after the kill would say nothing.
  ASSERT_GT(descriptors_under(folder(killed)), 0u);

  ASSERT_TRUE(kernel->kill_agent(killed));
  EXPECT_EQ(descriptors_under(folder(killed)), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder(killed)));
  EXPECT_GT(descriptors_under(folder(kept)), 0u);
  EXPECT_TRUE(std::filesystem::exists(folder(kept) / "vesk_memory.db"));
  // Only the folder named by the agent's id is removed. The workspace, which is named after the
  // agent, stays with the files in it.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "workspaces" / "killed"));
}

// A store that refuses to delete rows fails none of the operations that delete, and none of them
// says a word about the rows left behind.
TEST_F(AgentTableTest, OperationsGoOnSilentlyWhenTheStoreRefusesTheirDeletes) {
  // Each operation gets the agent's id and name and says whether it succeeded. The name is there
  // for the manifest update, which refuses a manifest under any other name.
  struct Case {
    std::string name;
    std::function<bool(const AgentId&, const std::string&)> run;
  };
  const Case cases[] = {
      {"kill", [&](const AgentId& id, auto&) { return kernel->kill_agent(id).has_value(); }},
      {"reset", [&](const AgentId& id, auto&) { return kernel->reset_session(id).has_value(); }},
      {"clear",
       [&](const AgentId& id, auto&) { return kernel->clear_agent_history(id).has_value(); }},
      {"switch",
       [&](const AgentId& id, auto&) {
         // The agents are spawned with gpt-4o, so this is a real switch. Setting the same model
         // again would leave the history alone and try no delete.
         return kernel->set_agent_model(id, "gpt-4o-mini", std::string("openai")).has_value();
       }},
      {"update",
       [&](const AgentId& id, const std::string& name) {
         return kernel
             ->update_agent_manifest(id, manifest(name, [](auto& m) { m.model.model = "gpt-4.1"; }))
             .has_value();
       }},
  };
  {
    // The connection goes back to the pool at the end of this block, before any of the operations
    // needs one.
    auto connection = memory->pool()->acquire();
    ASSERT_TRUE(connection);
    for (const char* table : {"sessions", "agents", "canonical_sessions", "kv_store"}) {
      // The trigger makes a delete fail as soon as it reaches a row, with the text of a full disk.
      // SQLite runs triggers per row, so a delete that matches no row still succeeds.
      ASSERT_TRUE(connection->db().exec(std::string("CREATE TRIGGER refuse_delete_") + table +
                                        " BEFORE DELETE ON " + table +
                                        " BEGIN SELECT RAISE(FAIL, 'the disk is full'); END"));
    }
    // The reset's summary goes to the key-value store, which refuses it too.
    ASSERT_TRUE(connection->db().exec(
        "CREATE TRIGGER refuse_insert_kv_store BEFORE INSERT ON kv_store BEGIN SELECT "
        "RAISE(FAIL, 'the disk is full'); END"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "stuck-" + c.name;
    auto id = spawn(manifest(name));
    // The messages give the operations rows to delete. They are saved both in the agent's session
    // and in the history shared between channels, so deletes from either table meet the trigger.
    const types::Message said[] = {{types::Role::user, std::string("plan the trip")},
                                   {types::Role::assistant, std::string("sure")}};
    auto session =
        memory->sessions().get_session(kernel->registry().agent_entry_snapshot(id)->session_id);
    ASSERT_TRUE(session && *session);
    (*session)->messages.assign(std::begin(said), std::end(said));
    ASSERT_TRUE(memory->sessions().save_session(**session));
    ASSERT_TRUE(memory->canonical_sessions().append_canonical_session(id, {said, 2}));
    // The capture starts only now, so what spawning and saving may log is not held against the
    // operation.
    base::LogCapture capture;
    ASSERT_TRUE(c.run(id, name));
    for (const auto& record : capture.records()) {
      EXPECT_LT(record.level, base::LogLevel::warn) << record.message;
    }
  }
}

TEST_F(AgentTableTest, KillEndsTheAgentsOperatorTerminalShellsAndNoOtherAgents) {
  using runtime::operator_terminal::OperatorTerminalManager;
  using runtime::operator_terminal::TerminalMode;
  types::TerminalConfig config;
  config.operator_.shell = "/bin/bash";
  // The fixture keeps the terminal manager until after this function has returned, so the
  // environment is static and lives longer than a local would.
  static const base::EnvMap env{{{"PATH", "/usr/bin:/bin"}}};
  // Set before `start`, because the table takes its terminal manager from this member when it is
  // built.
  terminals = std::make_shared<OperatorTerminalManager>(config, home.path(), env);
  start({});
  auto kept = spawn(manifest("kept"));
  auto killed = spawn(manifest("killed"));
  auto open_shell = [&](const AgentId& id) {
    auto info = terminals->spawn_operator_terminal(id, home.path(), 80, 24, TerminalMode::Private,
                                                   std::nullopt);
    EXPECT_TRUE(info) << (info ? "" : info.error().text());
    return info ? info->id : std::string();
  };
  const auto first = open_shell(killed);
  // Two shells for the same agent: the kill has to end all of an agent's shells, not just the
  // first one it finds.
  const auto second = open_shell(killed);
  const auto other = open_shell(kept);

  ASSERT_TRUE(kernel->kill_agent(killed));
  for (const auto& ended : {first, second}) {
    EXPECT_FALSE(terminals->get_session_info(ended)) << ended;
    // Besides being unlisted, the ended shells must refuse input. The other agent's shell is asked
    // the same two questions and must pass both.
    EXPECT_FALSE(terminals->write_input(ended, "echo still here\n")) << ended;
  }
  EXPECT_TRUE(terminals->get_session_info(other));
  EXPECT_TRUE(terminals->write_input(other, "true\n"));
}

TEST_F(AgentTableTest, ManifestUpdateKeepsIdentityAndMovesTags) {
  start([](types::KernelConfig& c) { c.budget.max_daily_usd = 5; });
  auto id = spawn(manifest("u", [](auto& m) { m.tags = {"old"}; }));
  // Kept for comparison: the manifests sent below name no workspace, and the update must carry
  // this one over and not clear it.
  const auto workspace = kernel->registry().agent_entry_snapshot(id)->manifest.workspace;

  // The name differs only in case, which is enough to be refused: a manifest update cannot rename
  // an agent, and names are compared exactly.
  auto renamed = kernel->update_agent_manifest(id, manifest("U"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(),
            "Configuration error: manifest name 'U' must match the agent's registered name 'u'");

  auto updated = kernel->update_agent_manifest(id, manifest("u", [](auto& m) {
                                                 m.tags = {"new"};
                                                 // A limit of 0 counts as not given, so the update
                                                 // fills it from the budget as a spawn does, and the
                                                 // check below finds 5.
                                                 m.resources.max_cost_per_day_usd = 0;
                                                 m.capabilities.tools = {"file_read"};
                                               }));
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->manifest.workspace, workspace);
  EXPECT_EQ(updated->manifest.resources.max_cost_per_day_usd, 5);
  EXPECT_EQ(kernel->registry().agents_with_tag("new"), std::vector<AgentId>{id});
  EXPECT_TRUE(kernel->registry().agents_with_tag("old").empty());
  // The grants follow the new manifest: after the update they consist of exactly the one tool it
  // names.
  EXPECT_EQ(kernel->granted_capabilities(id),
            (std::vector<types::Capability>{
                types::Capability::with_text(types::CapabilityKind::ToolInvoke, "file_read")}));
  EXPECT_EQ(audit.back(), "AgentManifestUpdate PUT agent manifest update name=u ok");

  EXPECT_FALSE(kernel->mission_enabled("u"));
  EXPECT_FALSE(kernel->mission_enabled("nobody"));
  auto enabled = kernel->enable_agent_missions(id);
  ASSERT_TRUE(enabled);
  // The result tells whether anything changed: true for the first call, and false for the second,
  // when the missions are already on.
  EXPECT_TRUE(*enabled);
  EXPECT_FALSE(*kernel->enable_agent_missions(id));
  EXPECT_TRUE(kernel->mission_enabled("u"));
  // The question may name the agent by its name or by the text of its id, and both must give the
  // same answer.
  EXPECT_TRUE(kernel->mission_enabled(base::to_string(id)));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "agents" / "u" / "agent.toml"));
}

TEST_F(AgentTableTest, SessionsCreateSwitchAndReset) {
  auto id = spawn(manifest("talker"));
  const auto first = kernel->registry().agent_entry_snapshot(id)->session_id;

  auto created = kernel->create_session(id, std::nullopt);
  ASSERT_TRUE(created);
  // A session made without a label carries an explicit null and not an empty text.
  EXPECT_TRUE((*created)["label"].is_null());
  auto second = base::parse_uuid((*created)["session_id"].get<std::string>());
  ASSERT_TRUE(second);
  // Creating a session also makes it the agent's current one, so the test has to switch back
  // before it goes on with the first.
  EXPECT_EQ(kernel->registry().agent_entry_snapshot(id)->session_id, *second);

  ASSERT_TRUE(kernel->switch_session(id, first));
  EXPECT_EQ(kernel->registry().agent_entry_snapshot(id)->session_id, first);
  auto missing = kernel->switch_session(id, base::new_uuid_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Internal error: Session not found");
  auto other = spawn(manifest("other"));
  // The session exists but belongs to the other agent. It is refused with a text of its own, so
  // the check looks at the owner and not only at whether the session is there.
  auto foreign = kernel->switch_session(other, first);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "Internal error: Session belongs to a different agent");

  // A conversation to summarise, then the reset.
  auto session = memory->sessions().get_session(first);
  ASSERT_TRUE(session && *session);
  (*session)->messages = {{types::Role::user, std::string("Please, Fix the Build, now!!")},
                          {types::Role::assistant, std::string("Done.")}};
  ASSERT_TRUE(memory->sessions().save_session(**session));
  // The reset has to bring the tokens counted for the agent back to 0, so some are charged first.
  kernel->record_token_usage(id, 500);

  ASSERT_TRUE(kernel->reset_session(id));
  // The agent is left with a new session and not without one, and the old row is deleted from the
  // database.
  const auto fresh = kernel->registry().agent_entry_snapshot(id)->session_id;
  EXPECT_NE(fresh, first);
  auto deleted = memory->sessions().get_session(first);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_EQ(kernel->agent_quota(id)->tokens, 0u);

  auto entries = memory->kv().kv_list(id);
  ASSERT_TRUE(entries);
  // The reset stores one summary of the conversation under the agent, both here in the key-value
  // store and as a file in its workspace.
  ASSERT_EQ(entries->size(), 1u);
  const auto& [key, value] = entries->front();
  EXPECT_TRUE(key.starts_with("session_"));
  // The words of the first user message are lower-cased, freed of punctuation and joined by
  // hyphens. The key puts an underscore before them, while the file name below puts a hyphen.
  EXPECT_TRUE(key.ends_with("_please-fix-the-build-now"));
  const std::string text = value.get<std::string>();
  // The search starts at the colon, so what the text says before it is left open. The heading
  // carries the shortened words, and the list of exchanges quotes the message as it was typed.
  EXPECT_NE(
      text.find(": please-fix-the-build-now\n\nKey exchanges:\n1. Please, Fix the Build, now!!"),
      std::string::npos);
  const auto memory_dir =
      *kernel->registry().agent_entry_snapshot(id)->manifest.workspace / "memory";
  std::size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(memory_dir)) {
    ++files;
    EXPECT_TRUE(f.path().filename().string().ends_with("-please-fix-the-build-now.md"));
  }
  EXPECT_EQ(files, 1u);
}

TEST(SessionSummarySlug, KeepsUnicodeLettersAndNumbersOfTheFirstSixWords) {
  struct Case {
    std::string text;
    std::string slug;
  };
  // The words are split at white space and cleaned afterwards. The text with snake_case has three
  // words; the last two consist of punctuation and become empty, so joining them leaves the two
  // hyphens at the end. At most six words are used, and the 70 letters are cut to 60.
  const Case cases[] = {
      {"Please, Fix the Build, now!!", "please-fix-the-build-now"},
      {"one two three four five six seven", "one-two-three-four-five-six"},
      // A Devanagari vowel sign is a letter by its Alphabetic property, not by its category.
      {"\u0928\u092E\u0947 world", "\u0928\u092E\u0947-world"},
      // Superscript and Roman-numeral numbers count as numbers, not only decimal digits; the
      // numeral is lower-cased like a letter.
      {"x\u00B2 chapter \u216B", "x\u00B2-chapter-\u217B"},
      {"snake_case  !!  ...", "snakecase--"},
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_summary_slug(c.text), c.slug) << c.text;
  }
}

TEST_F(AgentTableTest, EveryChangeOfTheRecordIsStoredBeforeTheOperationReturns) {
  auto id = spawn(manifest("kept"));
  const auto first = kernel->registry().agent_entry_snapshot(id)->session_id;
  // A named operation on the agent's record, with whether it succeeded.
  struct Change {
    std::string name;
    std::function<bool()> run;
  };
  // The changes run in order on one agent. Switching back needs the new session to be current, and
  // the reset afterwards deletes the first one, so it cannot come before the switch.
  const Change changes[] = {
      {"create a session", [&] { return kernel->create_session(id, "notes").has_value(); }},
      {"switch back", [&] { return kernel->switch_session(id, first).has_value(); }},
      {"reset", [&] { return kernel->reset_session(id).has_value(); }},
      {"clear the history", [&] { return kernel->clear_agent_history(id).has_value(); }},
      {"skills", [&] { return kernel->set_agent_skills(id, {"s"}, {"s"}).has_value(); }},
      {"tool filters",
       [&] {
         return kernel->set_agent_tool_filters(id, std::vector<std::string>{"file_read"}, {})
             .has_value();
       }},
      {"model",
       [&] { return kernel->set_agent_model(id, "groq/llama-3.1-8b-instant", {}).has_value(); }},
      {"workspace",
       [&] { return kernel->update_agent_workspace(id, home.path() / "elsewhere").has_value(); }},
  };
  for (const auto& change : changes) {
    ASSERT_TRUE(change.run()) << change.name;
    const auto entry = *kernel->registry().agent_entry_snapshot(id);
    // The rows are read from the database right after the operation, with no wait and nothing that
    // would write them later.
    auto rows = memory->agents().load_all_agents();
    ASSERT_TRUE(rows);
    auto row = std::ranges::find(*rows, id, &memory::StoredAgent::id);
    ASSERT_NE(row, rows->end());
    // All five fields are compared after each change, not just the one it touches. An operation
    // that stored an older copy of the record would undo an earlier change and be caught here.
    EXPECT_EQ(row->session_id, entry.session_id) << change.name;
    EXPECT_EQ(row->manifest.skills, entry.manifest.skills) << change.name;
    EXPECT_EQ(row->manifest.tool_allowlist, entry.manifest.tool_allowlist) << change.name;
    EXPECT_EQ(row->manifest.model.model, entry.manifest.model.model) << change.name;
    EXPECT_EQ(row->manifest.workspace, entry.manifest.workspace) << change.name;
  }
}

TEST_F(AgentTableTest, CapabilityInheritanceTable) {
  struct Case {
    const char* label;
    std::function<void(types::AgentManifest&)> parent;
    std::function<void(types::AgentManifest&)> child;
    std::optional<std::string> refusal;  // the printed capability, or none
  };
  // Tool grants are compared as whole names, with a lone star as the one that covers all, so
  // file_* does not cover file_read. Network, memory and shell grants are patterns: *:443 covers
  // host-a:443 but not host-a:80.
  const std::vector<Case> cases = {
      {"star tool grant covers any tool", [](auto& m) { m.capabilities.tools = {"*"}; },
       [](auto& m) { m.capabilities.tools = {"shell_exec"}; }, std::nullopt},
      {"tool grants are names, not patterns", [](auto& m) { m.capabilities.tools = {"file_*"}; },
       [](auto& m) { m.capabilities.tools = {"file_read"}; }, "ToolInvoke(\"file_read\")"},
      {"network pattern covers the same port", [](auto& m) { m.capabilities.network = {"*:443"}; },
       [](auto& m) { m.capabilities.network = {"host-a:443"}; }, std::nullopt},
      {"network pattern does not cover another port",
       [](auto& m) { m.capabilities.network = {"*:443"}; },
       [](auto& m) { m.capabilities.network = {"host-a:80"}; }, "NetConnect(\"host-a:80\")"},
      {"memory pattern with an inner star",
       [](auto& m) { m.capabilities.memory_read = {"team/*/notes"}; },
       [](auto& m) { m.capabilities.memory_read = {"team/a/notes"}; }, std::nullopt},
      {"spawning needs the parent's spawn grant", [](auto&) {},
       [](auto& m) { m.capabilities.agent_spawn = true; }, "AgentSpawn"},
      {"an empty child passes", [](auto&) {}, [](auto&) {}, std::nullopt},
      {"a Python child needs a parent that may run programs", [](auto&) {},
       [](auto& m) { m.module = "python:scripts/echo.py"; }, "ShellExec(\"python3\")"},
      {"a parent that may run python3 makes a Python child",
       [](auto& m) { m.capabilities.shell = {"python*"}; },
       [](auto& m) { m.module = "python:scripts/echo.py"; }, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The agents of earlier cases stay registered, so the number in the name keeps each case's
    // agents apart.
    auto parent = spawn(manifest("parent" + std::to_string(n), c.parent));
    // The child travels as manifest text, the form in which an agent asks for another one, so the
    // capabilities have to survive writing and reading as well.
    auto text =
        types::write_agent_manifest_toml(manifest("child" + std::to_string(n), c.child), false);
    ASSERT_TRUE(text);
    auto spawned = kernel->spawn_child_agent(*text, base::to_string(parent));
    if (c.refusal) {
      ASSERT_FALSE(spawned) << c.label;
      // The refusal names the first thing the parent cannot give in its printed form. A Python
      // module counts as a request to run python3, although the child's manifest lists no shell
      // grant.
      EXPECT_EQ(spawned.error(), runtime::KernelHandleError::denied(
                                     "Privilege escalation denied: child requests " + *c.refusal +
                                     " but parent does not have a matching grant"))
          << c.label;
      // The check comes before the registration, so a refused child leaves no agent behind.
      EXPECT_FALSE(kernel->registry().find_agent_entry_by_name("child" + std::to_string(n)));
    } else {
      EXPECT_TRUE(spawned) << c.label << ": " << (spawned ? "" : spawned.error().text());
    }
    // The plain spawn under a parent checks the same way.
    auto plain = kernel->spawn_agent_from_text(
        *types::write_agent_manifest_toml(manifest("plain" + std::to_string(n), c.child), false),
        base::to_string(parent));
    EXPECT_EQ(plain.has_value(), !c.refusal.has_value()) << c.label;
    ++n;
  }
}

TEST_F(AgentTableTest, ChildWithOpenToolListTakesItsParentsList) {
  auto parent = spawn(manifest("p", [](auto& m) { m.capabilities.tools = {"file_read"}; }));
  // The child's manifest names no tools. Without a parent this would leave its list open; under a
  // parent it is filled with the parent's list, so the child cannot do more than its parent.
  auto child = spawn(manifest("c"), parent);
  EXPECT_EQ(kernel->registry().agent_entry_snapshot(child)->manifest.capabilities.tools,
            std::vector<std::string>{"file_read"});
  // The spawn also records the child in the parent's entry.
  EXPECT_EQ(kernel->registry().agent_entry_snapshot(parent)->children, std::vector<AgentId>{child});

  // The text is a usable manifest, so only the parent's id can be at fault. An unreadable id is an
  // error and is not taken to mean an agent without a parent.
  auto bad_parent = kernel->spawn_agent_from_text("name = \"x\"\n", "not-a-uuid");
  ASSERT_FALSE(bad_parent);
  EXPECT_EQ(bad_parent.error(), runtime::KernelHandleError::invalid_input(
                                    "Spawn failed: Invalid parent agent ID: not-a-uuid"));
}

TEST_F(AgentTableTest, ParentLimitsCountKilledChildren) {
  auto parent = spawn(manifest("lim", [](auto& m) {
    m.resources.max_subagents = 2;
    m.capabilities.agent_spawn = true;
  }));
  auto c1 = spawn(manifest("c1"), parent);
  spawn(manifest("c2"), parent);
  // Killing the child does not give its place back. The parent's list keeps its id, as the
  // registry test of the spawn height shows, so the count is still 2 and the third child is
  // refused.
  ASSERT_TRUE(kernel->kill_agent(c1));
  auto third = kernel->spawn_agent(manifest("c3"), parent);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "Resource quota exceeded: Parent agent " +
                                      base::to_string(parent) + " reached max_subagents (2)");
}

TEST_F(AgentTableTest, DelegationPicksByTagsAndGrowsAPool) {
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // before the kernel reads it.
  std::ofstream(home.path() / "worker.toml") << "name = \"worker\"\ntags = [\"pool\"]\n";
  // The pool is called helpers, takes its workers from the file above and allows one running
  // worker at most.
  start([](types::KernelConfig& c) { c.agent_pools.push_back({"helpers", "worker.toml", 1}); });
  auto writer = spawn(manifest("writer", [](auto& m) { m.tags = {"docs"}; }));
  auto coder = spawn(manifest("coder", [](auto& m) { m.tags = {"code"}; }));

  auto chosen =
      kernel->delegate_task("fix the code", {}, {"code"}, DelegationStrategy::BestMatch, {});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, coder);

  // Every candidate busy: the pool spawns a worker, which then becomes a candidate.
  kernel->begin_in_flight(writer);
  kernel->begin_in_flight(coder);
  DelegateOptions options;
  options.auto_spawn_pool = "helpers";
  // The worker's manifest carries the tag pool, which is the preferred one here, so it suits the
  // task as soon as it has been spawned.
  auto picked =
      kernel->delegate_task("anything", {}, {"pool"}, DelegationStrategy::BestMatch, options);
  ASSERT_TRUE(picked);
  auto worker = kernel->registry().agent_entry_snapshot(*picked);
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->name, "worker");
  auto pools = kernel->list_agent_pools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0]["running"], 1);

  // The worker spawned by the delegation counts against the pool's limit of 1, so asking for
  // another one directly is refused.
  auto full = kernel->spawn_pool_worker("helpers", std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(),
            runtime::KernelHandleError::denied("Pool helpers is at max_instances (1)"));
  ASSERT_TRUE(kernel->kill_agent(*picked));
  // The count follows the agents that are alive: once the worker is killed the pool has room
  // again, unlike a parent's limit on its children.
  EXPECT_EQ(kernel->list_agent_pools()[0]["running"], 0);
  EXPECT_EQ(kernel->spawn_pool_worker("nope", std::nullopt).error(),
            runtime::KernelHandleError::not_found("Unknown agent pool: nope"));

  auto none = kernel->delegate_task(
      "x", {types::Capability::with_text(types::CapabilityKind::ShellExec, "rm")}, {},
      DelegationStrategy::BestMatch, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), runtime::KernelHandleError::not_found(
                              "No agents found matching required capabilities"));
}

// Who a delegation may go to and whom it picks. When every requirement is a tool, an agent
// that lists the tool among its own (and lets it through its filters) is preferred over one
// that only covers it by a wider grant; a tool no agent lists narrows nothing. Listing
// candidates counts stopped agents in that narrowing, delegating does not.
TEST_F(AgentTableTest, DelegationCandidatesAndChoice) {
  using types::Capability;
  using types::CapabilityKind;
  const auto tool = [](std::string name) {
    return Capability::with_text(CapabilityKind::ToolInvoke, std::move(name));
  };
  // Makes an edit that gives an agent these tools and blocks. The lists are captured by value
  // because the edit runs later, when these parameters are gone.
  const auto lists = [](std::vector<std::string> tools, std::vector<std::string> blocked = {}) {
    return [=](types::AgentManifest& m) {
      m.capabilities.tools = tools;
      m.tool_blocklist = blocked;
    };
  };
  struct Agent {
    std::string name;
    std::function<void(types::AgentManifest&)> edit;
    bool stopped = false;
    bool busy = false;
  };
  struct Case {
    std::string label;
    std::vector<Agent> agents;
    std::vector<Capability> required;
    std::vector<std::string> preferred;
    // Names and not ids, since the ids are known only after the agents are spawned.
    std::vector<std::string> exclude;
    std::string task;
    DelegationStrategy strategy;
    std::vector<std::string> candidates;  // in order when their tag scores differ, else sorted
    bool ordered;
    std::string chosen;  // empty: no agent found
  };
  const std::vector<Case> cases = {
      {"a listed tool narrows past the wider grant",
       {{"exact", lists({"web_fetch"})}, {"wide", lists({"*"})}, {"other", lists({"file_read"})}},
       {tool("web_fetch")},
       {},
       {},
       "fetch it",
       DelegationStrategy::BestMatch,
       {"exact"},
       false,
       "exact"},
      {"a tool no agent lists narrows nothing",
       {{"exact", lists({"web_fetch"})}, {"wide", lists({"*"})}},
       {tool("shell_run")},
       {},
       {},
       "run it",
       DelegationStrategy::BestMatch,
       {"wide"},
       false,
       "wide"},
      {"two listed tools: only an agent listing both",
       {{"both", lists({"web_fetch", "file_read"})},
        {"one", lists({"web_fetch"})},
        {"wide", lists({"*"})}},
       {tool("web_fetch"), tool("file_read")},
       {},
       {},
       "x",
       DelegationStrategy::BestMatch,
       {"both"},
       false,
       "both"},
      {"a blocked listed tool does not narrow (the grant still covers it)",
       {{"blocked", lists({"web_fetch"}, {"web_fetch"})}, {"wide", lists({"*"})}},
       {tool("web_fetch")},
       {},
       {},
       "the wide one",
       DelegationStrategy::BestMatch,
       {"blocked", "wide"},
       false,
       "wide"},
      {"a stopped agent narrows the listing, not the delegation",
       {{"exact", lists({"web_fetch"}), true}, {"wide", lists({"*"})}},
       {tool("web_fetch")},
       {},
       {},
       "x",
       DelegationStrategy::BestMatch,
       {"exact"},
       false,
       "wide"},
      {"preferred tags order the listing; the task's words pick",
       {{"writer", [](auto& m) { m.tags = {"docs"}; }},
        {"coder",
         [](auto& m) {
           // The tags are compared without regard to case, so Docs counts for docs. This agent
           // scores two, the writer one and the tester none, which gives the order of the listing.
           // It is also the one chosen, although the task mentions the tester.
           m.tags = {"code", "Docs"};
         }},
        {"tester", [](auto& m) { m.tags = {"qa"}; }}},
       {},
       {"code", "docs"},
       {},
       "the tester should look",
       DelegationStrategy::BestMatch,
       {"coder", "writer", "tester"},
       true,
       "coder"},
      {"the task's words pick among equal tags",
       {{"writer", {}}, {"coder", [](auto& m) { m.description = "fixes code"; }}},
       {},
       {},
       {},
       "fix the code",
       DelegationStrategy::BestMatch,
       {"coder", "writer"},
       false,
       "coder"},
      {"a word keeps its superscripts and vowel signs",
       {{"tagged", [](auto& m) { m.tags = {"t"}; }},
        {"maths", [](auto& m) { m.description = "solves x\u00B2y and \u0928\u092E\u0947k"; }}},
       {},
       {"t"},
       {},
       "x\u00B2y x\u00B2y x\u00B2y \u0928\u092E\u0947k \u0928\u092E\u0947k "
       "\u0928\u092E\u0947k",
       DelegationStrategy::BestMatch,
       {"tagged", "maths"},
       true,
       "maths"},
      {"an excluded agent is not listed",
       {{"a", {}}, {"b", {}}},
       {},
       {},
       {"a"},
       "x",
       DelegationStrategy::BestMatch,
       {"b"},
       false,
       ""},
      {"least busy",
       {{"busy", {}, false, true}, {"idle", {}}},
       {},
       {},
       {},
       "busy agent wanted",
       DelegationStrategy::LeastBusy,
       {"busy", "idle"},
       false,
       "idle"},
      {"nothing covers the requirement",
       {{"a", {}}},
       {Capability::with_text(CapabilityKind::ShellExec, "rm")},
       {},
       {},
       "x",
       DelegationStrategy::BestMatch,
       {},
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, AgentId> ids;
    for (const auto& a : c.agents) {
      ids[a.name] = spawn(manifest(a.name, a.edit));
      if (a.stopped) {
        // Stopped after the spawn, so the agent remains registered with its tools. This lets the
        // case tell the listing, which counts it, from the delegation, which passes it over.
        ASSERT_TRUE(kernel->registry().set_agent_state(ids[a.name], types::AgentState::Terminated));
      }
      if (a.busy) kernel->begin_in_flight(ids[a.name]);
    }
    std::vector<AgentId> exclude;
    for (const auto& name : c.exclude) exclude.push_back(ids.at(name));
    std::vector<std::string> listed;
    for (const auto& info : kernel->delegation_candidates(c.required, c.preferred, exclude)) {
      // The lookup by name also guards the listing: an agent left over from an earlier case would
      // not be in the map, and the call would throw.
      EXPECT_EQ(info.id, base::to_string(ids.at(info.name)));
      listed.push_back(info.name);
    }
    auto expected = c.candidates;
    // Agents with equal tag scores may come in either order, so both lists are sorted before they
    // are compared.
    if (!c.ordered) {
      std::ranges::sort(listed);
      std::ranges::sort(expected);
    }
    EXPECT_EQ(listed, expected);
    // The case with an exclusion checks only the listing. The call below passes no exclusion, so
    // the empty chosen name of that case is not read as a refusal.
    if (c.exclude.empty()) {
      DelegateOptions options;
      // Ranking by meaning is switched off, so that the choice rests on the tags, the words and
      // the load that the case describes.
      options.semantic_ranking = false;
      auto chosen = kernel->delegate_task(c.task, c.required, c.preferred, c.strategy, options);
      if (c.chosen.empty()) {
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error().text(), "No agents found matching required capabilities");
      } else {
        ASSERT_TRUE(chosen) << chosen.error().text();
        EXPECT_EQ(*chosen, ids.at(c.chosen));
      }
    }
    // The next case must see only its own agents, so all of these are killed. A busy one first has
    // its turn ended, to match the mark set when it was spawned.
    for (const auto& [name, id] : ids) {
      if (c.agents.end() != std::ranges::find_if(c.agents, [&](const Agent& a) {
            return a.busy && a.name == name;
          })) {
        kernel->end_in_flight(id);
      }
      ASSERT_TRUE(kernel->kill_agent(id));
    }
  }
}

TEST_F(AgentTableTest, InjectionReachesOnlyARunningTurn) {
  auto id = spawn(manifest("busy"));
  // Without an open turn there is nothing to receive the note, so the call reports false and does
  // not keep it for later.
  EXPECT_FALSE(kernel->inject_context(id, "note"));
  auto channels = kernel->open_turn_channels(id);
  // Nothing takes the notes out in this test, so the queue fills: 32 are accepted and the next is
  // refused. Redirects have a queue of their own with room for 8, which the full queue of notes
  // does not affect.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(kernel->inject_context(id, "n"));
  EXPECT_FALSE(kernel->inject_context(id, "one too many"));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(kernel->inject_redirect(id, "r"));
  EXPECT_FALSE(kernel->inject_redirect(id, "r"));
  // A second turn of the same agent opened meanwhile keeps its channels when the first ends.
  auto later = kernel->open_turn_channels(id);
  // Closing names the channels it means. The first turn's are no longer the agent's current ones,
  // so the second turn can still be reached. The redirect below is accepted because the new queue
  // is empty, while the old one was full.
  kernel->close_turn_channels(id, channels);
  EXPECT_TRUE(kernel->inject_redirect(id, "r"));
  kernel->close_turn_channels(id, later);
  EXPECT_FALSE(kernel->inject_redirect(id, "r"));

  EXPECT_FALSE(kernel->cancel_agent_run(id));
  std::stop_source stop;
  // Registering hands over the means to stop the turn. The copy kept here shares its state, so the
  // test can see that the request arrived.
  kernel->register_running_turn(id, stop);
  EXPECT_TRUE(kernel->cancel_agent_run(id));
  EXPECT_TRUE(stop.stop_requested());
  // The first cancel also forgets the turn, so a second one finds nothing to stop.
  EXPECT_FALSE(kernel->cancel_agent_run(id));
}

TEST_F(AgentTableTest, InjectionsAreRecordedInTheTurnsTelemetryRun) {
  auto id = spawn(manifest("noted"));
  auto store = memory::open_conversation_telemetry_db(home.path() / "telemetry.sqlite3", 8192);
  ASSERT_TRUE(store) << store.error().text();
  for (bool redact : {true, false}) {
    auto run = memory::begin_conversation_run(*store, base::to_string(id), "s", "noted",
                                              std::nullopt, "hi", redact);
    ASSERT_TRUE(run);
    auto channels = kernel->open_turn_channels(id);
    // The note is recorded in the run that is set for the agent at the moment of the injection, so
    // the run is set first and cleared only afterwards.
    kernel->set_conversation_run(id, *run);
    // A short note for the redacted run and one longer than the preview for the other, so each
    // round checks its own rule.
    const std::string note = redact ? std::string(10, 'x') : std::string(5000, 'y');
    ASSERT_TRUE(kernel->inject_context(id, note));
    kernel->clear_conversation_run(id, *run);
    kernel->close_turn_channels(id, channels);
    auto payload = (*store)->with_db([&](base::Database& db) {
      // The query is bound to this round's run, so the event recorded in the other round is not
      // picked up.
      auto stmt = db.prepare("SELECT payload_json FROM conversation_events WHERE run_id = ?1");
      EXPECT_TRUE(stmt);
      EXPECT_TRUE(stmt->bind_text(1, base::to_string((*run)->run_id)));
      EXPECT_TRUE(*stmt->step());
      return nlohmann::json::parse(stmt->column_text(0));
    });
    if (redact) {
      // A redacted event holds the length of the note and its kind but none of its text. Comparing
      // the whole object makes sure that no further field slips in.
      EXPECT_EQ(payload, (nlohmann::json{{"chars", 10}, {"kind", "btw"}, {"redacted", true}}));
    } else {
      // The open event keeps only the beginning of the note: 5000 characters are cut to 4000.
      EXPECT_EQ(payload["text_preview"].get<std::string>().size(), 4000u);
    }
  }
}

TEST_F(AgentTableTest, SettingsCheckNamesAndCompleteLists) {
  start([](types::KernelConfig&) {});
  auto id = spawn(manifest("tuned"));
  // The last argument is the list of skills that exist. One unknown name is enough to refuse the
  // whole request, even beside a known one.
  auto unknown_skill = kernel->set_agent_skills(id, {"known", "missing"}, {"known"});
  ASSERT_FALSE(unknown_skill);
  EXPECT_EQ(unknown_skill.error().text(), "Internal error: Unknown skill: missing");
  ASSERT_TRUE(kernel->set_agent_skills(id, {}, {}));

  const std::vector<std::string> host = {"my_server", "vesk", "google-workspace-mcp"};
  // A hyphen and an underscore count as the same in a server's name, so my-server is found as
  // my_server, and it is stored as it was asked for. The two other host servers are added to the
  // list although they were not named.
  ASSERT_TRUE(kernel->set_agent_mcp_servers(id, {"my-server"}, host));
  EXPECT_EQ(kernel->registry().agent_entry_snapshot(id)->manifest.mcp_servers,
            (std::vector<std::string>{"my-server", "vesk", "google-workspace-mcp"}));
  // The difference in case is not forgiven: VESK does not match vesk.
  auto upper = kernel->set_agent_mcp_servers(id, {"VESK"}, host);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().text(),
            "Internal error: Unknown MCP server: VESK (not in host MCP config)");
  EXPECT_FALSE(kernel->set_agent_tool_filters(base::new_uuid_v4(), std::nullopt, std::nullopt));

  ASSERT_TRUE(kernel->set_agent_tool_filters(id, std::vector<std::string>{"x"}, std::nullopt));
  // The name x is not a baseline tool, so it comes on top of the 42 baseline names.
  EXPECT_EQ(kernel->registry().agent_entry_snapshot(id)->manifest.tool_allowlist.size(), 43u);

  // No provider is given, so it is read from the prefix, which is then removed from the model
  // name. The key variable has to follow the provider, or the new model would be called with the
  // old one's key.
  ASSERT_TRUE(kernel->set_agent_model(id, "groq/llama-3.1-8b-instant", std::nullopt));
  auto model = kernel->registry().agent_entry_snapshot(id)->manifest.model;
  EXPECT_EQ(model.provider, "groq");
  EXPECT_EQ(model.model, "llama-3.1-8b-instant");
  EXPECT_EQ(model.api_key_env, "GROQ_API_KEY");
  // Kimi leads to the provider moonshot, but the prefix is not that provider's own name, so it
  // stays part of the model.
  ASSERT_TRUE(kernel->set_agent_model(id, "Kimi/k2", std::nullopt));
  model = kernel->registry().agent_entry_snapshot(id)->manifest.model;
  EXPECT_EQ(model.provider, "moonshot");
  EXPECT_EQ(model.model, "Kimi/k2");
  // Only the first part is the provider. The rest, with its own slash, is the name by which that
  // provider knows the model.
  ASSERT_TRUE(kernel->set_agent_model(id, "openrouter/anthropic/claude-3.5-sonnet", std::nullopt));
  EXPECT_EQ(kernel->registry().agent_entry_snapshot(id)->manifest.model.model,
            "anthropic/claude-3.5-sonnet");
}

TEST_F(AgentTableTest, OrchestrationContextsAndTraces) {
  start([](types::KernelConfig& c) { c.runtime_limits.orchestration_default_budget_ms = 9000; });
  auto parent = spawn(manifest("orch"));
  auto child = spawn(manifest("step"));
  // No context is handed over, so one is built from the parent: it becomes the orchestrator, the
  // chain runs from it to the child at depth 1, and the time left is the configured default of
  // 9000.
  kernel->record_spawn_orchestration_context(child, base::to_string(parent), std::nullopt);
  auto ctx = kernel->orchestration_context(child);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->orchestrator_id, parent);
  EXPECT_EQ(ctx->call_chain, (std::vector<AgentId>{parent, child}));
  EXPECT_EQ(ctx->depth, 1u);
  EXPECT_EQ(ctx->remaining_budget_ms, 9000u);

  types::OrchestrationContext supplied;
  supplied.remaining_budget_ms = 5;
  // A context that is supplied is stored as it is. The parent's id is not needed then, so an
  // unreadable one does no harm.
  kernel->record_spawn_orchestration_context(child, std::string("not-a-uuid"), supplied);
  EXPECT_EQ(kernel->orchestration_context(child)->remaining_budget_ms, 5u);
  // With neither a context nor a readable parent the child becomes its own orchestrator, and the
  // call still records a context.
  kernel->record_spawn_orchestration_context(child, std::string("not-a-uuid"), std::nullopt);
  EXPECT_EQ(kernel->orchestration_context(child)->orchestrator_id, child);

  const auto wf = base::new_uuid_v4();
  const auto run = base::new_uuid_v4();
  // The trace id is made from the workflow and the run alone. The two steps differ in number and
  // name and still share one trace, which ties the steps of a run together.
  auto one = kernel->workflow_step_orchestration_context(child, wf, run, 0, "a");
  auto two = kernel->workflow_step_orchestration_context(child, wf, run, 1, "b");
  EXPECT_EQ(one.trace_id, two.trace_id);
  EXPECT_EQ(one.trace_id, "wf:" + base::to_string(wf) + ":run:" + base::to_string(run));

  EXPECT_EQ(kernel->set_agent_orchestration_context("nobody", {}).error(),
            KernelError::agent_not_found("nobody"));

  // The ids run from 0 to 4096, one more than the record holds. The oldest is dropped to make
  // room, so the snapshot starts with 1.
  for (int i = 0; i < 4097; ++i) {
    types::OrchestrationTraceEntry e;
    e.trace_id = std::to_string(i);
    kernel->record_orchestration_trace(e);
  }
  auto traces = kernel->orchestration_trace_snapshot();
  ASSERT_EQ(traces.size(), 4096u);
  EXPECT_EQ(traces.front().trace_id, "1");
}

// A manifest update hands every schedule but a reactive one to the background service and
// names the schedule it reloaded.
TEST_F(AgentTableTest, ManifestUpdateReloadsTheBackgroundScheduleItNames) {
  std::vector<std::string> reloaded;
  // Set before `start`, because the services are handed over when the table is built. The callback
  // notes only the agent's name; which schedule was meant is read from the log below.
  edit_services = [&](AgentTableServices& services) {
    services.register_proactive_triggers = [&](const AgentId&, const std::string& name,
                                               const types::ScheduleMode&) {
      reloaded.push_back(name);
    };
  };
  start({});
  auto id = spawn(manifest("looper"));
  struct Case {
    types::ScheduleMode schedule;
    std::string logged;  // empty: nothing reloaded, nothing logged
  };
  // The logged form puts texts in quotes and escapes the quotes inside them, as the second
  // condition shows.
  const Case cases[] = {
      {{types::ScheduleMode::Periodic{"every 5m"}}, "Periodic { cron: \"every 5m\" }"},
      {{types::ScheduleMode::Proactive{{"event:a", "memory \"b\""}}},
       "Proactive { conditions: [\"event:a\", \"memory \\\"b\\\"\"] }"},
      {{types::ScheduleMode::Continuous{30}}, "Continuous { check_interval_secs: 30 }"},
      {{types::ScheduleMode::Reactive{}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // Each case is judged on its own update, so names noted by an earlier one are dropped.
    reloaded.clear();
    base::LogCapture capture;
    ASSERT_TRUE(kernel->update_agent_manifest(
        id, manifest("looper", [&](auto& m) { m.schedule = c.schedule; })));
    std::vector<std::string> schedules;
    for (const auto& record : capture.records()) {
      // Other records may appear during the update; only the one about the reload is looked at.
      if (record.message != "Reloaded background schedule after manifest PUT") continue;
      for (const auto& field : record.fields) {
        if (field.key == "schedule") schedules.push_back(std::get<std::string>(field.value));
      }
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(reloaded.empty());
      EXPECT_TRUE(schedules.empty());
    } else {
      EXPECT_EQ(reloaded, std::vector<std::string>{"looper"});
      EXPECT_EQ(schedules, std::vector<std::string>{c.logged});
    }
  }
}

TEST_F(AgentTableTest, CrossChannelHistoryStaysUnlessTheModelChanges) {
  auto id = spawn(manifest("keeper"));
  const types::Message hello{types::Role::user, std::string("hello")};
  auto stored = [&] {
    auto c = memory->canonical_sessions().load_canonical_session(id);
    return c ? c->messages.size() : 0u;
  };
  ASSERT_TRUE(memory->canonical_sessions().append_canonical_session(id, {&hello, 1}));
  // The agent already has this model and provider. Setting them again must not count as a switch,
  // or each repeated setting would lose the conversation.
  ASSERT_TRUE(kernel->set_agent_model(id, "gpt-4o", std::string("openai")));  // unchanged
  EXPECT_EQ(stored(), 1u);
  ASSERT_TRUE(kernel->update_agent_manifest(
      id, manifest("keeper", [](auto& m) { m.description = "only the description changes"; })));
  EXPECT_EQ(stored(), 1u);
  base::LogCapture capture;
  // Only the model differs here, while the provider stays the same; that alone is enough to clear
  // the history.
  ASSERT_TRUE(kernel->set_agent_model(id, "gpt-4o-mini", std::string("openai")));
  EXPECT_EQ(stored(), 0u);
  // The switch's clearing is a debugging line.
  std::vector<base::LogLevel> levels;
  for (const auto& record : capture.records()) {
    if (record.message == "Cleared canonical session after model switch") {
      levels.push_back(record.level);
    }
  }
  EXPECT_EQ(levels, std::vector<base::LogLevel>{base::LogLevel::debug});

  // A manifest update that changes the prompt clears the history without a line of its own.
  ASSERT_TRUE(memory->canonical_sessions().append_canonical_session(id, {&hello, 1}));
  // A capture of its own, so the line logged by the model switch is not mistaken for one from this
  // update.
  base::LogCapture update_capture;
  ASSERT_TRUE(kernel->update_agent_manifest(
      id, manifest("keeper", [](auto& m) { m.model.system_prompt = "A new prompt."; })));
  EXPECT_EQ(stored(), 0u);
  for (const auto& record : update_capture.records()) {
    EXPECT_EQ(record.message.find("Cleared canonical session"), std::string::npos)
        << record.message;
  }
}

TEST_F(AgentTableTest, ChildOfAProfileRestrictedParentKeepsTheProfile) {
  auto parent = spawn(manifest("narrow", [](auto& m) {
    m.capabilities.tools = {"*"};
    m.profile = types::ToolProfile::Minimal;
  }));
  // The child asks for all tools and names no profile. The star alone would let it past the
  // parent's limit, so it takes over the parent's profile.
  auto child = spawn(manifest("wide", [](auto& m) { m.capabilities.tools = {"*"}; }), parent);
  EXPECT_EQ(kernel->registry().agent_entry_snapshot(child)->manifest.profile,
            types::ToolProfile::Minimal);

  ToolSources sources;
  // Two tools are offered: the first is in the minimal profile and the second is not, so exactly
  // one is left for the child.
  sources.builtins = {{"file_read", "", {}}, {"shell_exec", "", {}}};
  auto tools = kernel->effective_llm_tool_definitions(child, sources);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ(tools->front().name, "file_read");
  EXPECT_FALSE(kernel->effective_llm_tool_definitions(base::new_uuid_v4(), sources));
  ASSERT_TRUE(kernel->registry().set_agent_mode(child, AgentMode::Observe));
  // In the observing mode the agent gets no tools at all. The result is an empty list and not an
  // error, which an unknown agent gives.
  EXPECT_TRUE(kernel->effective_llm_tool_definitions(child, sources)->empty());
}

// A kept turn tool list is what a fresh selection gives after every change between turns, and a
// list a turn already holds stays as it was when a later change makes a new one.
TEST_F(AgentTableTest, KeptTurnToolListsFollowEveryChangeOfTheirSettings) {
  auto id = spawn(manifest("toolish"));
  auto twin = spawn(manifest("twin"));
  auto skill = [](std::string name, std::string tool) {
    SkillSummary summary{std::move(name), "", true, {}, {}};
    summary.tools.push_back({std::move(tool), "a skill's tool", {}});
    return summary;
  };
  std::vector<types::ToolDefinition> builtins = {{"file_read", "reads", nlohmann::json::object()},
                                                 {"file_write", "writes", {}},
                                                 {"shell_exec", "runs", {}},
                                                 {"web_fetch", "fetches", {}},
                                                 {"agent_send", "sends", {}}};
  std::vector<types::ToolDefinition> missions = {{"mission_create", "", {}}};
  std::vector<types::ToolDefinition> mcp = {{"mcp_vesk_recall", "[MCP:vesk] recall", {}}};
  // The basis tells whether a kept list still serves without making the sources: it carries the
  // skills and a version number that stands for the tools of the MCP servers.
  ToolListBasis basis{std::make_shared<const std::vector<SkillSummary>>(
                          std::vector<SkillSummary>{skill("notes", "note_take")}),
                      1};
  // Counts how often the sources are made, so the test can tell a list that was kept from one that
  // was made again with the same content.
  int made = 0;
  auto sources = [&] {
    ++made;
    ToolSources out;
    out.builtins = builtins;
    out.mission_tools = missions;
    out.skills = basis.skills;
    out.mcp_tools = mcp;
    return out;
  };
  // Starts from the agent's current manifest and not from a fresh one, so the changes of earlier
  // steps stay in force.
  auto change_manifest = [&](auto edit) {
    auto entry = kernel->registry().agent_entry_snapshot(id);
    ASSERT_TRUE(entry);
    auto m = entry->manifest;
    edit(m);
    ASSERT_TRUE(kernel->update_agent_manifest(id, std::move(m)));
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    bool same_list;  // the list kept before it still serves
  };
  // The steps build on each other in this order. Several undo an earlier one, so a kept list must
  // not be served merely because it was right some steps ago under other settings.
  const std::vector<Step> steps = {
      {"first turn", [] {}, false},
      {"nothing changed", [] {}, true},
      {"block list set",
       [&] {
         ASSERT_TRUE(kernel->set_agent_tool_filters(id, std::nullopt,
                                                    std::vector<std::string>{"shell_exec"}));
       },
       false},
      {"allow list set, block list cleared",
       [&] {
         ASSERT_TRUE(kernel->set_agent_tool_filters(
             id, std::vector<std::string>{"file_*", "note_*"}, std::vector<std::string>{}));
       },
       false},
      {"both cleared",
       [&] {
         ASSERT_TRUE(kernel->set_agent_tool_filters(id, std::vector<std::string>{},
                                                    std::vector<std::string>{}));
       },
       false},
      {"a skill with a tool added",
       [&] {
         // A new list replaces the old one and the old one is not altered, since lists kept from
         // earlier steps may still refer to it.
         basis.skills = std::make_shared<const std::vector<SkillSummary>>(
             std::vector<SkillSummary>{skill("notes", "note_take"), skill("look", "lookup")});
       },
       false},
      {"the skills named by the manifest",
       [&] { change_manifest([](auto& m) { m.skills = {"look"}; }); }, false},
      {"the skill removed again",
       [&] {
         change_manifest([](auto& m) { m.skills.clear(); });
         basis.skills = std::make_shared<const std::vector<SkillSummary>>(
             std::vector<SkillSummary>{skill("notes", "note_take")});
       },
       false},
      {"an MCP server's tools changed",
       [&] {
         mcp.push_back({"mcp_vesk_store", "[MCP:vesk] store", {}});
         // The server tools themselves are not part of the basis, so the version has to move with
         // them. Without this the kept list would still look current.
         ++basis.mcp_tools_version;
       },
       false},
      {"an MCP server's tool removed",
       [&] {
         mcp.erase(mcp.begin());
         ++basis.mcp_tools_version;
       },
       false},
      {"MCP servers named", [&] { change_manifest([](auto& m) { m.mcp_servers = {"github"}; }); },
       false},
      {"assist mode",
       [&] { ASSERT_TRUE(kernel->registry().set_agent_mode(id, AgentMode::Assist)); }, false},
      {"full mode again",
       [&] { ASSERT_TRUE(kernel->registry().set_agent_mode(id, AgentMode::Full)); }, false},
      {"shell denied",
       [&] {
         change_manifest([](auto& m) {
           m.exec_policy = types::ExecPolicy{};
           m.exec_policy->mode = types::ExecSecurityMode::Deny;
         });
       },
       false},
      {"shell policy without a deny",
       [&] {
         change_manifest([](auto& m) { m.exec_policy->mode = types::ExecSecurityMode::Allowlist; });
       },
       false},
      {"missions on", [&] { ASSERT_TRUE(kernel->enable_agent_missions(id)); }, false},
      {"restricted capabilities",
       [&] { change_manifest([](auto& m) {
               m.capabilities.tools = {"file_read", "web_*"};
             }); },
       false},
      {"a profile",
       [&] {
         change_manifest([](auto& m) {
           m.capabilities.tools = {"*"};
           m.profile = types::ToolProfile::Minimal;
         });
       },
       false},
      {"only the description changed",
       [&] { change_manifest([](auto& m) { m.description = "still the same tools"; }); }, true},
  };
  std::optional<runtime::ToolList> before;
  std::vector<std::pair<runtime::ToolList, std::vector<types::ToolDefinition>>> held;
  for (const auto& step : steps) {
    step.change();
    const int made_before = made;
    auto kept = kernel->turn_tool_list(id, basis, sources, true);
    // Made straight from the settings, this is the measure for the kept list. It makes the sources
    // once by itself, which the count below allows for.
    auto fresh = kernel->effective_llm_tool_definitions(id, sources());
    ASSERT_TRUE(kept && fresh) << step.name;
    EXPECT_EQ(kept->get(), *fresh) << step.name;
    if (step.same_list) {
      EXPECT_TRUE(before && kept->shares(*before)) << step.name;
      // One call of the sources belongs to the fresh list above. Any more would mean that the kept
      // list was not used.
      EXPECT_EQ(made, made_before + 1) << step.name << ": the sources were asked for";
    }
    // Asked again unchanged, the very same list.
    auto again = kernel->turn_tool_list(id, basis, sources, true);
    EXPECT_TRUE(again && again->shares(*kept)) << step.name;
    // Not kept: made afresh, the same tools.
    auto unkept = kernel->turn_tool_list(id, basis, sources, false);
    EXPECT_TRUE(unkept && !unkept->shares(*kept) && unkept->get() == kept->get()) << step.name;
    // The list is held together with a copy of what it contained at this moment, so the check
    // after all the steps can tell whether a later change reached into it.
    held.emplace_back(*kept, kept->get());
    before = kept;
  }
  for (const auto& [list, as_made] : held) EXPECT_EQ(list.get(), as_made);

  // Another agent with the same settings as one kept list shares it; settings of its own give
  // its own list.
  auto first = kernel->turn_tool_list(twin, basis, sources, true);
  auto fresh_twin = kernel->effective_llm_tool_definitions(twin, sources());
  ASSERT_TRUE(first && fresh_twin);
  EXPECT_EQ(first->get(), *fresh_twin);
  auto other = kernel->turn_tool_list(twin, basis, sources, true);
  EXPECT_TRUE(other && other->shares(*first));
  // The last list of the first agent was made under a profile and other settings, so the twin must
  // not be given that one.
  EXPECT_FALSE(other->shares(*before));
  EXPECT_FALSE(kernel->turn_tool_list(base::new_uuid_v4(), basis, sources, true));

  // More settings than the kept lists hold: each still gets its own tools.
  for (std::size_t i = 0; i < KeptToolLists::kCapacity + 3; ++i) {
    ASSERT_TRUE(kernel->set_agent_tool_filters(
        twin, std::nullopt, std::vector<std::string>{builtins[i % builtins.size()].name}));
    if (i % 2 == 0) ++basis.mcp_tools_version;
    auto kept = kernel->turn_tool_list(twin, basis, sources, true);
    auto fresh = kernel->effective_llm_tool_definitions(twin, sources());
    ASSERT_TRUE(kept && fresh);
    EXPECT_EQ(kept->get(), *fresh) << i;
  }
}

TEST(SignedManifestTest, FailuresAreConfigurationErrors) {
  auto bad = verify_agent_manifest_signature("not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.kind, KernelErrorKind::Config);
  // The text is compared only up to the colon, because what follows comes from the JSON parser.
  EXPECT_TRUE(
      bad.error().text().starts_with("Configuration error: Invalid signed manifest JSON: "));
}

// A turn's tokens and tool calls count in the window that is current when they are charged: a
// window an hour or more old starts again before the charge, a younger one grows.
TEST(QuotaWindowCharge, AnHourOldWindowStartsAgainBeforeTheTurnsTokensCount) {
  using std::chrono::seconds;
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    seconds age;
    std::uint64_t tokens;
    // The two counts are expected to share one fate: both grow or both start again.
    std::uint64_t tool_calls;
  } cases[] = {{seconds(3599), 1100, 5}, {seconds(3600), 100, 2}, {seconds(7200), 100, 2}};
  for (const auto& c : cases) {
    // At 3599 seconds the window still runs, so 1000 + 100 gives 1100 tokens and 3 + 2 gives 5
    // calls. At exactly 3600 it has ended and only the new 100 and 2 remain.
    AgentQuota window{.tokens = 1000, .tool_calls = 3, .window_start = now - c.age};
    charge_window_tokens(window, 100, 2, now);
    EXPECT_EQ(window.tokens, c.tokens) << c.age.count();
    EXPECT_EQ(window.tool_calls, c.tool_calls) << c.age.count();
    // Only a window that started again has exactly 100 tokens here, so that number tells which
    // start is expected: the time of the charge, or the old one unchanged.
    EXPECT_EQ(window.window_start, c.tokens == 100 ? now : now - c.age) << c.age.count();
  }
  // The counts stop at the largest value. Plain addition would wrap round to 98 tokens and 0
  // calls, and a used-up quota would look almost untouched.
  AgentQuota full{.tokens = UINT64_MAX - 1, .tool_calls = UINT64_MAX, .window_start = now};
  charge_window_tokens(full, 100, 1, now);
  EXPECT_EQ(full.tokens, UINT64_MAX);
  EXPECT_EQ(full.tool_calls, UINT64_MAX);
}

}  // namespace
TEST(AgentTableCatalog, KeptCatalogEntriesAreWhatTheCatalogFindsUntilItIsWritten) {
  test_support::TestDir home;
  auto opened = memory::open_memory_substrate(home.path() / "velmiros.db", 0.1f, {});
  ASSERT_TRUE(opened) << opened.error().text();
  // The test and the table share this catalog, so what the test finds in it directly can be
  // compared with what the table hands out, also after a write through the table.
  auto catalog = std::make_shared<runtime::ModelCatalog>(runtime::build_model_catalog());
  types::KernelConfig config;
  config.home_dir = home.path();
  config.data_dir = home.path() / "data";
  AgentTable table(AgentTable::Options{std::move(config), *opened, {}, catalog});
  // Ids in both cases, a display name, an alias, names the catalog lacks; each asked twice.
  std::vector<std::string> names{"gpt-4o-mini", "GPT-4o-Mini", "gpt-4o", "", "no-such-model"};
  names.push_back(catalog->models.front().display_name);
  if (!catalog->aliases.empty()) names.push_back(catalog->aliases.begin()->first);
  auto check = [&](const std::string& step) {
    // The second pass asks for names that were already answered, so it tests the kept answers and
    // not only the first lookup.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& name : names) {
        const auto* fresh = runtime::find_catalog_model(*catalog, name);
        const auto kept = table.catalog_model(name);
        // Both must agree on whether the name is known before the entries are compared. A name the
        // catalog lacks has to stay unknown when it is asked again.
        ASSERT_EQ(kept != nullptr, fresh != nullptr) << step << ": " << name;
        if (fresh) {
          EXPECT_EQ(*kept, *fresh) << step << ": " << name;
        }
      }
    }
  };
  check("first");
  // A write changes what a name finds: a new custom model takes an unknown name, a price moves.
  table.write_model_catalog([](runtime::ModelCatalog* written) {
    // The new model takes the first place, so each model found earlier now stands one place
    // further on. The name was also asked for before and answered with nothing, and that answer
    // must not outlast the write.
    written->models.insert(written->models.begin(),
                           {.id = "no-such-model", .provider = "custom", .input_cost_per_m = 7});
    for (auto& model : written->models) {
      // The same name now leads to an entry with another price, so a copy kept from before the
      // write would no longer be equal.
      if (model.id == "gpt-4o-mini") model.input_cost_per_m += 1;
    }
  });
  check("after a write");
}

}  // namespace velmiros::kernel

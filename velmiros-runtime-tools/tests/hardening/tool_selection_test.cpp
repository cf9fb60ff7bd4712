// Tool selection over tables of turns: suppression, allow lists, sticky states, the D gate and
// its patterns; the sticky state's reading, expiry and commands.
#include "velmiros/runtime/hardening/tool_selection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/runtime/llm/completion.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// The order matters: the selections below are expected in this order, whatever the order of the
// list that restricts them.
const Names kAvailable = {"file_read", "browser_navigate", "shell_exec", "channel_send",
                          "mcp_vesk_vesk_run"};

// Sets only the two members that restrict tools. The reason, the expiry and clear_on_plain_chat
// keep their defaults.
WorkflowStickyState sticky(Names names, bool enabled = true) {
  return WorkflowStickyState{.enabled = enabled, .tool_names = std::move(names)};
}

// The restrictions add up, so a tool must pass each one that applies. With the gate open and a
// sticky list of file_read and browser_navigate, only file_read is left. Suppression comes before
// all of them and gives an empty list.
TEST(ToolSelection, EffectiveToolNamesOverTurns) {
  struct Row {
    const char* label;
    bool suppressed;
    std::string text;
    // nullopt means no allow list, which restricts nothing.
    std::optional<Names> allow;
    // A state restricts only when it is enabled and names at least one tool. An empty list of
    // names is no ceiling of zero tools.
    std::optional<WorkflowStickyState> sticky;
    // VELMIR_INFER_TOOL_PATCH switches the gate off when its trimmed value is "off" in either
    // case, while "disabled" is not recognised and leaves it on. VELMIR_INFER_D_GATE_PATTERNS
    // replaces the built-in patterns.
    std::map<std::string, std::string, std::less<>> env;
    Names expected;
  };
  // Built-in patterns ignore case and take vesk as a whole word, so "(vesk)" fires and "vesksmith"
  // does not. A pattern from the environment matches inside words: " , Workflow ," leaves one
  // entry after blanks are dropped, and it is found in "workflows". A value of spaces counts as
  // unset and brings the built-in patterns back, but a lone comma is a set value with no entries,
  // so nothing can fire. When the gate and the allow list have no tool in common, the result is
  // empty and does not fall back to the available tools.
  const std::vector<Row> rows = {
      {"plain turn", false, "hello", std::nullopt, std::nullopt, {}, kAvailable},
      {"suppressed", true, "fix my .vesk", Names{"file_read"}, sticky({"file_read"}), {}, {}},
      {"allow list",
       false,
       "hello",
       Names{"shell_exec", "file_read"},
       std::nullopt,
       {},
       {"file_read", "shell_exec"}},
      {"sticky ceiling",
       false,
       "hello",
       std::nullopt,
       sticky({"browser_navigate"}),
       {},
       {"browser_navigate"}},
      {"sticky without names restricts nothing",
       false,
       "hello",
       std::nullopt,
       sticky({}),
       {},
       kAvailable},
      {"sticky disabled restricts nothing",
       false,
       "hello",
       std::nullopt,
       sticky({"file_read"}, false),
       {},
       kAvailable},
      {"gate by .vesk",
       false,
       "Please fix my .VESK file",
       std::nullopt,
       std::nullopt,
       {},
       {"file_read", "shell_exec", "mcp_vesk_vesk_run"}},
      {"gate by mcp_vesk",
       false,
       "use mcp_vesk_vesk_run",
       std::nullopt,
       std::nullopt,
       {},
       {"file_read", "shell_exec", "mcp_vesk_vesk_run"}},
      {"vesk only as a word", false, "vesksmith", std::nullopt, std::nullopt, {}, kAvailable},
      {"vesk in brackets",
       false,
       "the (vesk) runtime",
       std::nullopt,
       std::nullopt,
       {},
       {"file_read", "shell_exec", "mcp_vesk_vesk_run"}},
      {"gate with sticky",
       false,
       "vesk",
       std::nullopt,
       sticky({"file_read", "browser_navigate"}),
       {},
       {"file_read"}},
      {"gate leaves nothing", false, "vesk", Names{"channel_send"}, std::nullopt, {}, {}},
      {"patch switched off",
       false,
       "vesk",
       std::nullopt,
       std::nullopt,
       {{"VELMIR_INFER_TOOL_PATCH", " OFF "}},
       kAvailable},
      {"patch 'disabled' stays on",
       false,
       "vesk",
       std::nullopt,
       std::nullopt,
       {{"VELMIR_INFER_TOOL_PATCH", "disabled"}},
       {"file_read", "shell_exec", "mcp_vesk_vesk_run"}},
      {"own pattern",
       false,
       "two workflows",
       std::nullopt,
       std::nullopt,
       {{"VELMIR_INFER_D_GATE_PATTERNS", " , Workflow ,"}},
       {"file_read", "shell_exec", "mcp_vesk_vesk_run"}},
      {"blank patterns fall back",
       false,
       "a .vesk file",
       std::nullopt,
       std::nullopt,
       {{"VELMIR_INFER_D_GATE_PATTERNS", "   "}},
       {"file_read", "shell_exec", "mcp_vesk_vesk_run"}},
      {"comma only never fires",
       false,
       "a .vesk file",
       std::nullopt,
       std::nullopt,
       {{"VELMIR_INFER_D_GATE_PATTERNS", ","}},
       kAvailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(effective_tool_names(row.suppressed, kAvailable, row.text, row.allow, row.sticky,
                                   test_env(row.env)),
              row.expected);
  }
}

TEST(ToolSelection, PlannerPatchSurfaceAndDefinitions) {
  const auto env = test_env({});
  const auto plain = planner_tool_patch(kAvailable, "hello", std::nullopt, env);
  EXPECT_EQ(plain.names, kAvailable);
  // Without the gate there is no patch at all, which differs from a patch with an empty object.
  EXPECT_EQ(plain.patch, std::nullopt);
  const auto gated = planner_tool_patch(kAvailable, "run the vesk program", std::nullopt, env);
  EXPECT_EQ(gated.names, (Names{"file_read", "shell_exec", "mcp_vesk_vesk_run"}));
  EXPECT_EQ(gated.patch, (json{{"mode", "deterministic"}}));
  // A turn without text has nothing for the patterns to match, so it is treated like a plain turn.
  EXPECT_EQ(planner_tool_patch(kAvailable, std::nullopt, std::nullopt, env).patch, std::nullopt);

  // The presence of vesk_tool_surface decides, not its value: its null hides the 1 in
  // tool_surface. The result is a JSON null, which is not the same as the nullopt given when
  // neither member exists.
  EXPECT_EQ(infer_tool_surface({{"vesk_tool_surface", nullptr}, {"tool_surface", 1}}),
            json(nullptr));
  EXPECT_EQ(infer_tool_surface({{"tool_surface", 1}}), json(1));
  EXPECT_EQ(infer_tool_surface({}), std::nullopt);

  const std::vector<types::ToolDefinition> definitions = {
      {"a", "", {}}, {"b", "", {}}, {"c", "", {}}};
  // The names only pick, they do not order: c comes first in the request but second in the result,
  // and zzz is passed over without an error.
  const auto selected = select_tool_definitions(definitions, {"c", "a", "zzz"});
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].name, "a");
  EXPECT_EQ(selected[1].name, "c");
}

// The selection from a shared list gives what the selection from a plain list gives, and shares
// the list only when every definition is named.
TEST(ToolListSelection, MatchesThePlainSelection) {
  // The name a stands twice, so the list has four definitions under three names. This keeps the
  // number of names from being mistaken for the number of definitions.
  const std::vector<types::ToolDefinition> definitions = {{"a", "first", json::object()},
                                                          {"b", "second", {}},
                                                          {"c", "third", json{{"type", "object"}}},
                                                          {"a", "the same name again", {}}};
  const ToolList shared(definitions);
  const std::vector<std::pair<std::string, Names>> cases = {
      {"every name", {"a", "b", "c"}},
      {"every name, other order and twice", {"c", "a", "b", "a"}},
      {"some", {"c", "a"}},
      {"one", {"b"}},
      {"unknown names too", {"b", "zzz", ""}},
      {"none", {}},
      {"only unknown names", {"x"}},
  };
  for (const auto& [name, names] : cases) {
    const auto plain = select_tool_definitions(definitions, names);
    const auto selected = select_tool_list(shared, names);
    EXPECT_EQ(selected.get(), plain) << name;
    // The plain selection loses nothing exactly when its size is still that of the full list. Only
    // then may the result be the same shared list, even when the names come in another order or
    // repeat.
    EXPECT_EQ(selected.shares(shared), plain.size() == definitions.size()) << name;
  }
  // A list that holds no definitions must be accepted as a source too.
  EXPECT_TRUE(select_tool_list(ToolList{}, {"a"}).empty());
}

// A holder that changes a shared list changes its own copy; every other holder keeps the list.
TEST(ToolListSelection, ChangingOneHolderLeavesTheOthers) {
  const std::vector<types::ToolDefinition> definitions = {{"a", "", {}}, {"b", "", {}}};
  ToolList first(definitions);
  ToolList second = first;
  // Without this the later check that the two have parted would prove nothing.
  ASSERT_TRUE(second.shares(first));
  // Two holders share the list here, so the push goes to a copy: first keeps two definitions and
  // second has three.
  second.push_back({"c", "", {}});
  EXPECT_EQ(first.get(), definitions);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_FALSE(second.shares(first));
  // Alone with its list, a holder changes it in place.
  const auto* before = &second.get();
  std::erase_if(second.edit(), [](const auto& t) { return t.name == "a"; });
  EXPECT_EQ(&second.get(), before);
  EXPECT_EQ(second.size(), 2u);
  // A list handed in from outside is never changed in place, even when held alone.
  auto outside = std::make_shared<const std::vector<types::ToolDefinition>>(definitions);
  // A weak pointer watches the list without owning it, so it does not alter the number of holders
  // being tested.
  const std::weak_ptr<const std::vector<types::ToolDefinition>> watched = outside;
  ToolList borrowed(outside);
  // Leaves borrowed as the only owner, which is the case where changing the list in place would be
  // tempting.
  outside.reset();
  borrowed.edit().clear();
  EXPECT_TRUE(borrowed.empty());
  // The edit has to move borrowed to its own copy and let go of the list from outside, which then
  // dies. Clearing that list in place would have kept it alive and left this false.
  EXPECT_TRUE(watched.expired());
  ToolList kept(std::make_shared<const std::vector<types::ToolDefinition>>(definitions));
  ToolList copy = kept;
  copy.edit().pop_back();
  EXPECT_EQ(kept.get(), definitions);
  // A request copied for a retry shares the tools; a copy that drops them leaves the original.
  CompletionRequest request;
  request.tools = first;
  CompletionRequest retry = request;
  EXPECT_TRUE(retry.tools.shares(first));
  // Clearing acts on the retry's holder alone. The request still has a and b, and the two requests
  // now compare unequal because of their tools.
  retry.tools.clear();
  EXPECT_EQ(request.tools, definitions);
  EXPECT_NE(retry, request);
}

TEST(WorkflowSticky, ReadsWritesAndExpires) {
  EXPECT_EQ(workflow_sticky_state_from_json(json::object()), WorkflowStickyState{});
  // A member of the wrong type spoils the whole state. It is not replaced by its default, as a
  // missing member is.
  EXPECT_EQ(workflow_sticky_state_from_json(json{{"enabled", "yes"}}), std::nullopt);
  EXPECT_EQ(workflow_sticky_state_from_json(std::nullopt), std::nullopt);
  EXPECT_EQ(workflow_sticky_state_from_json(json{{"enabled", true}, {"other", 1}})->enabled, true);
  // The positional form: members in declaration order, the missing ones at their defaults.
  const auto positional =
      workflow_sticky_state_from_json(json::array({true, json::array({"shell_exec"})}));
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->enabled);
  EXPECT_EQ(positional->tool_names, std::vector<std::string>{"shell_exec"});
  EXPECT_FALSE(positional->clear_on_plain_chat);
  // A sixth element is more than the form takes, so the array is refused as a whole and not cut to
  // its leading members.
  EXPECT_EQ(workflow_sticky_state_from_json(
                json::array({true, json::array(), nullptr, nullptr, false, 1})),
            std::nullopt);
  // The unset reason and expiry are left out of the object and not written as null.
  EXPECT_EQ(workflow_sticky_state_to_json(sticky({"a"})),
            (json{{"enabled", true}, {"tool_names", {"a"}}, {"clear_on_plain_chat", false}}));

  std::optional<json> stored = json{{"enabled", true}, {"expires_at_unix_ms", 1000}};
  // The state still holds at the very millisecond of its expiry and goes one millisecond later.
  expire_workflow_sticky_state(stored, 1000);
  EXPECT_TRUE(stored);
  expire_workflow_sticky_state(stored, 1001);
  EXPECT_FALSE(stored);
  stored = json{{"enabled", "no"}};
  // A stored value that cannot be read is removed whatever the time. This one has no expiry at
  // all.
  expire_workflow_sticky_state(stored, 0);
  EXPECT_FALSE(stored);
  stored = json{{"expires_at_unix_ms", 5}};
  // A negative time is earlier than the expiry of 5. Read as an unsigned number it would be huge
  // and would clear the state. Being not enabled is no reason for removal either.
  expire_workflow_sticky_state(stored, -1);
  EXPECT_TRUE(stored);
}

TEST(WorkflowSticky, SlashCommands) {
  EXPECT_EQ(sticky_command("  /WORKFLOW ON "), StickyCommand::On);
  // After trimming and ignoring case the whole text must be the command, so a sentence that merely
  // starts with it stays ordinary chat.
  EXPECT_EQ(sticky_command("/workflow on please"), StickyCommand::None);
  EXPECT_EQ(sticky_command("/sticky clear"), StickyCommand::Off);
  std::vector<types::ToolDefinition> tools;
  for (const auto& name : kAvailable) tools.push_back(types::ToolDefinition{.name = name});
  const auto on = sticky_state_for_slash_on(tools);
  // The sticky list is drawn from the tools on offer, in their order, and leaves out the same two
  // tools as the gate: browser_navigate and channel_send.
  EXPECT_EQ(on.tool_names, (Names{"file_read", "shell_exec", "mcp_vesk_vesk_run"}));
  EXPECT_EQ(on.reason, "slash_on");
  EXPECT_TRUE(on.enabled);
}

}  // namespace
}  // namespace velmiros::runtime

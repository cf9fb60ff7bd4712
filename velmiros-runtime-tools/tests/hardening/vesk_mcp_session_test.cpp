// The VESK MCP session store: change flags, slots that only a new block replaces, the wizard
// state carried into later calls, and the day after which a session's entry goes.
#include "velmiros/runtime/hardening/vesk_mcp_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The store takes its clock as a function that reads `now` through `this`, so a test moves time by
// changing `now`. A copied or moved fixture would leave the store reading the old object's clock.
// `now` is declared before `store` so that it has its value when the store is built, and 1000
// hours leaves room to go back a day without passing the clock's epoch.
struct Fixture {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  VeskMcpSessionStore store{[this] { return now; }};
  base::Uuid session = base::new_uuid_v4();
};

const std::string kCapabilities = R"({"adapters":{"fs":{"verbs":["read"]}}})";

TEST(VeskMcpSession, FlagsTellWhichBlocksChanged) {
  Fixture f;
  EXPECT_EQ(f.store.record(f.session, "mcp_vesk_vesk_capabilities", kCapabilities),
            (VeskBlockChanges{true, false, false}));
  EXPECT_EQ(f.store.record(f.session, "mcp_vesk_vesk_capabilities", kCapabilities),
            (VeskBlockChanges{}));
  const auto kept = f.store.blocks(f.session).capabilities;
  // `adapters` is an array here, not an object: no flag is raised, and the block from the first
  // call stays in its slot.
  EXPECT_EQ(f.store.record(f.session, "mcp_vesk_vesk_capabilities", R"({"adapters":[]})"),
            (VeskBlockChanges{}));
  EXPECT_EQ(f.store.blocks(f.session).capabilities, kept);

  EXPECT_EQ(f.store.record(f.session, "mcp_vesk_vesk_run", R"({"recommended_next_tools":["a"]})"),
            (VeskBlockChanges{false, true, false}));
  f.store.record(f.session, "mcp_vesk_vesk_validate",
                 R"({"ok":true,"contract_alignment":{"items":[{"adapter":"http","verb":"X"}]}})");
  const auto contract = f.store.blocks(f.session).contract;
  ASSERT_TRUE(contract);
  // A reply with `ok` false, whose item has no verb, leaves the earlier contract where it was.
  f.store.record(f.session, "mcp_vesk_vesk_validate",
                 R"({"ok":false,"contract_alignment":{"items":[{"adapter":"fs"}]}})");
  EXPECT_EQ(f.store.blocks(f.session).contract, contract);

  EXPECT_EQ(f.store.record(f.session, "MCP_VESK_vesk_capabilities", kCapabilities),
            (VeskBlockChanges{}));
  // Text that does not parse counts as no change, not as an error.
  EXPECT_EQ(f.store.record(f.session, "mcp_vesk_vesk_capabilities", "not json"),
            (VeskBlockChanges{}));
  EXPECT_EQ(f.store.blocks(base::new_uuid_v4()), VeskMcpBlocks{});
}

TEST(VeskMcpSession, WizardStateIsCarriedIntoLaterCalls) {
  Fixture f;
  // A wizard block too short to keep, but its state is stored.
  f.store.record(f.session, "mcp_vesk_vesk_get_started",
                 R"({"wizard_stage":"a","wizard_state":{},"wizard_state_json":{"step":2}})");
  EXPECT_EQ(f.store.blocks(f.session).wizard, std::nullopt);
  // A null state does not clear the stored one: the rows below still expect step 2.
  f.store.record(f.session, "mcp_vesk_vesk_run", R"({"wizard_state_json":null})");

  struct Row {
    const char* tool;
    json arguments;
    json expected;
  };
  const json state = {{"step", 2}};
  // Missing and null states are filled in, while a value the caller gave, here 1, stays. Arguments
  // that are not an object are left alone, as are the last two tools, which take no state.
  const std::vector<Row> rows = {
      {"mcp_vesk_vesk_run", json::object(), {{"wizard_state_json", state}}},
      {"mcp_vesk_vesk_compile", {{"wizard_state_json", nullptr}}, {{"wizard_state_json", state}}},
      {"mcp_vesk_vesk_validate", {{"wizard_state_json", 1}}, {{"wizard_state_json", 1}}},
      {"mcp_vesk_vesk_run", json::array(), json::array()},
      {"mcp_vesk_vesk_security_report", json::object(), json::object()},
      {"mcp_vesk_vesk_ir_diff", json::object(), json::object()},
  };
  // Each row is copied because the call changes the arguments in place.
  for (Row row : rows) {
    SCOPED_TRACE(row.tool);
    f.store.inject_wizard_state(f.session, row.tool, row.arguments);
    EXPECT_EQ(row.arguments, row.expected);
  }
  json other = json::object();
  f.store.inject_wizard_state(base::new_uuid_v4(), "mcp_vesk_vesk_run", other);
  EXPECT_EQ(other, json::object());
}

TEST(VeskMcpSession, EntriesGoADayAfterTheirLastWrite) {
  Fixture f;
  f.store.record(f.session, "mcp_vesk_vesk_capabilities", kCapabilities);
  // 86,399 seconds is one short of a day, so the entry still answers. At exactly 86,400 it is
  // gone, which also shows that the read in between did not renew it.
  f.now += 86399s;
  EXPECT_TRUE(f.store.blocks(f.session).capabilities);
  f.now += 1s;
  EXPECT_FALSE(f.store.blocks(f.session).capabilities);
}

}  // namespace
}  // namespace velmiros::runtime

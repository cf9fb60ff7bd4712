// The bodies of the graph-memory maintenance, terminal, wizard and program-run routes.
#include "velmiros/api/routes/route_bodies.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/types/api/editor_context_request.hpp"

namespace velmiros::api {
namespace {

// Reduces a typed read to one string, "ok" or the status followed by the error text. Each
// instantiation has the same signature whatever the body type, so readers for different types fit
// in one table.
template <class T>
std::string outcome(std::string_view body) {
  auto read = read_api_body<T>("application/json", body);
  return read ? "ok" : std::to_string(read.error().status) + " " + read.error().text;
}

// Checks the exact refusal texts, including the column, because callers receive them as they
// stand. Values that "ok" hides, such as filled-in defaults, are checked after the table.
TEST(RouteBodies, RequiredMembersDefaultsAndPositionalLengths) {
  constexpr std::string_view kData =
      "422 Failed to deserialize the JSON body into the target type: ";
  struct Case {
    // Holds the instantiation of outcome for the row's body type.
    std::function<std::string(std::string_view)> read;
    std::string_view body;
    std::string expected;
  };
  // A body may be an object or a positional array. An object may leave out optional members and
  // carry unknown ones, while an array that is too short for its type is refused by length.
  // Columns count from 1 and mark where reading stopped: a missing field is reported at the
  // closing brace, column 16 of {"agent_id":"a"}, and a duplicate at the end of the second key,
  // even if the first value was null. For a u8 step 255 fits and 256 is an invalid value. For a
  // u64, -1 is an invalid value but 1.5 an invalid type.
  const Case cases[] = {
      {outcome<GraphMemorySnapshotRequest>, R"({"agent_id":"a"})", "ok"},
      {outcome<GraphMemorySnapshotRequest>, R"(["a",null])", "ok"},
      {outcome<GraphMemorySnapshotRequest>, R"(["a"])",
       std::string(kData) +
           "invalid length 1, expected struct GraphMemorySnapshotRequest with 2 elements at line 1 "
           "column 5"},
      {outcome<GraphMemoryRollbackRequest>, R"({"agent_id":"a"})",
       std::string(kData) + "missing field `snapshot_id` at line 1 column 16"},
      {outcome<GraphMemoryRollbackRequest>, R"(["a","s"])",
       std::string(kData) +
           "invalid length 2, expected struct GraphMemoryRollbackRequest with 3 elements at line 1 "
           "column 9"},
      {outcome<GraphMemoryResetRequest>, R"({"agent_id":"a","create_snapshot":null})", "ok"},
      {outcome<GraphMemoryResetRequest>, R"({"agent_id":"a","reason":null,"reason":"r"})",
       std::string(kData) + "duplicate field `reason` at line 1 column 38"},
      {outcome<GraphMemoryDeleteNodeRequest>, R"({"agent_id":"a","node_id":7})",
       std::string(kData) + "node_id: invalid type: integer `7`, expected a string at line 1 "
                            "column 27"},
      {outcome<GraphMemoryForgetRequest>, R"({"agent_id":"a","fact":"f","extra":[1]})", "ok"},
      {outcome<GraphMemoryClearScopeRequest>, R"({"agent_id":"a"})", "ok"},
      {outcome<GraphMemoryClearScopeRequest>, R"(["a"])",
       std::string(kData) +
           "invalid length 1, expected struct GraphMemoryClearScopeRequest with 3 elements at line "
           "1 column 5"},
      {outcome<ProposeCommandRequest>, R"({"command":"ls","agent_id":"a"})", "ok"},
      {outcome<ProposeCommandRequest>, R"({"command":"ls"})",
       std::string(kData) + "missing field `agent_id` at line 1 column 16"},
      {outcome<WizardStepBody>, R"({"step":255})", "ok"},
      {outcome<WizardStepBody>, R"({"step":256})",
       std::string(kData) + "step: invalid value: integer `256`, expected u8 at line 1 column 11"},
      {outcome<WizardStepBody>, R"([])",
       std::string(kData) +
           "invalid length 0, expected struct WizardStepBody with 1 element at line 1 column 2"},
      {outcome<VelmirosHomeRunVeskBody>, R"(["p.vesk"])", "ok"},
      {outcome<VelmirosHomeRunVeskBody>, R"({"path":"p","timeout_secs":-1})",
       std::string(kData) +
           "timeout_secs: invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {outcome<VelmirosHomeRunVeskBody>, R"({"path":"p","timeout_secs":1.5})",
       std::string(kData) +
           "timeout_secs: invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
      {outcome<VelmirosHomeWriteBody>, R"({"path":"a.txt"})",
       std::string(kData) + "missing field `content` at line 1 column 16"},
      {outcome<VelmirosHomeWriteBody>, R"(["a.txt",""])", "ok"},
      {outcome<VelmirosHomeWriteBody>, R"(["a.txt"])",
       std::string(kData) +
           "invalid length 1, expected struct VelmirosHomeWriteBody with 2 elements at line 1 "
           "column 9"},
      {outcome<VelmirosHomeWriteBody>, R"({"path":"a","path":"b","content":""})",
       std::string(kData) + "duplicate field `path` at line 1 column 18"},
      {outcome<VelmirosHomeMoveBody>, R"({"from":"a","to":"b","overwrite":true})", "ok"},
      {outcome<VelmirosHomeMoveBody>, R"(7)",
       std::string(kData) +
           "invalid type: integer `7`, expected struct VelmirosHomeMoveBody at line 1 column 1"},
      {outcome<SkillInstallRequest>, R"({"name":"pdf","other":1})", "ok"},
      {outcome<SkillInstallRequest>, R"(["pdf"])", "ok"},
      {outcome<SkillInstallRequest>, R"({"name":"a","name":"b"})",
       std::string(kData) + "duplicate field `name` at line 1 column 18"},
      {outcome<SkillUninstallRequest>, R"([])",
       std::string(kData) +
           "invalid length 0, expected struct SkillUninstallRequest with 1 element at line 1 "
           "column 2"},
      {outcome<SkillUninstallRequest>, R"({"name":3})",
       std::string(kData) +
           "name: invalid type: integer `3`, expected a string at line 1 column 9"},
      {outcome<MigrateRequest>, R"(["dunmarro","/a","/b"])", "ok"},
      {outcome<MigrateRequest>, R"({"source":"dunmarro","source_dir":"/a"})",
       std::string(kData) + "missing field `target_dir` at line 1 column 39"},
      {outcome<MigrateScanRequest>, R"([])",
       std::string(kData) + "invalid length 0, expected struct MigrateScanRequest with 1 element "
                            "at line 1 column 2"},
      {outcome<types::EditorContextRequest>, R"([])", "ok"},
      {outcome<GraphMemoryForgetRequest>, R"("x")",
       std::string(kData) + "invalid type: string \"x\", expected struct GraphMemoryForgetRequest "
                            "at line 1 column 3"},
  };
  // The body is printed on failure, since many rows share a type and differ in the body alone.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;

  // The scope is left out on purpose: an object body without it gets the private scope, whereas
  // the array form in the table had to spell out three elements.
  auto scope =
      read_api_body<GraphMemoryClearScopeRequest>("application/json", R"({"agent_id":"a"})");
  EXPECT_EQ(scope->scope, "agent_private");
  // In array form the elements follow the field order, so null is the reason and false the
  // snapshot switch. An explicit false must survive and not be replaced by a default.
  auto reset = read_api_body<GraphMemoryResetRequest>("application/json", R"(["a",null,false])");
  EXPECT_EQ(reset->create_snapshot, false);
  // The three directories and source are required, but the dry-run switch may be missing and then
  // reads as false, so a plain request performs the migration.
  auto migrate = read_api_body<MigrateRequest>(
      "application/json", R"({"source":"a","source_dir":"b","target_dir":"c"})");
  EXPECT_FALSE(migrate->dry_run);
  // A null URI counts as absent, the same as leaving the member out, and does not stop the
  // selection beside it from being read.
  auto editor = read_api_body<types::EditorContextRequest>(
      "application/json", R"({"active_uri":null,"selection":"picked"})");
  EXPECT_FALSE(editor->active_uri);
  EXPECT_EQ(editor->selection, "picked");
}

}  // namespace
}  // namespace velmiros::api

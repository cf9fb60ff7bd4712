// Session mode and source hash of native inference turns.
#include "velmiros/runtime/hardening/native_infer_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.hpp"

namespace velmiros::runtime {
namespace {

// Values that are unset, blank or unrecognised leave session mode on; "0", "false" and "stateless"
// turn it off. The last two checks show that the provider and the leading flag must both fit as
// well.
TEST(NativeInferSettings, SessionModeOnTheVeskcodeStackOnly) {
  struct Row {
    std::optional<std::string> value;
    bool expected;
  };
  const std::vector<Row> rows = {{std::nullopt, true}, {"", true},   {"Experimental", true},
                                 {" exp ", true},      {"0", false}, {"false", false},
                                 {"stateless", false}};
  for (const Row& row : rows) {
    std::map<std::string, std::string, std::less<>> env;
    // An unset value is left out of the map, so it is tested apart from an empty string.
    if (row.value) env["VELMIR_INFER_SESSION_MODE"] = *row.value;
    EXPECT_EQ(infer_session_mode(true, "veskcode", "veskcode/planner", test_env(env)), row.expected)
        << row.value.value_or("(unset)");
  }
  EXPECT_FALSE(infer_session_mode(true, "openai", "gpt", test_env({})));
  EXPECT_FALSE(infer_session_mode(false, "veskcode", "veskcode", test_env({})));
}

TEST(NativeInferSettings, SourceHashByItsSourcesInOrder) {
  types::AgentManifest manifest;
  // The number 42 is no usable hash and a blank variable counts as unset, so the first check
  // reaches the bundle hash and trims it to "abc". In the second check the environment's "b1" wins
  // over the manifest.
  manifest.metadata = {{"vesk_source_hash", 42}, {"vesk_bundle_sha256", " abc "}};
  EXPECT_EQ(vesk_source_hash(manifest, test_env({{"VESK_SOURCE_HASH", "  "}})), "abc");
  EXPECT_EQ(vesk_source_hash(manifest, test_env({{"VESK_BUNDLE_SHA256", "b1"}})), "b1");
  EXPECT_EQ(vesk_source_hash({}, test_env({})), std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime

// Which provider settings name the native inference server.
#include "velmiros/runtime/loop/planner_eligibility.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

// A known name is enough by itself, after outer blanks, letter case and underscore are evened out.
// For other names the address decides.
TEST(InferenceServerProvider, NamesFirstThenTheAddressShape) {
  struct Case {
    std::string provider;
    std::optional<std::string> url;
    bool native;
  };
  // The whole name has to match, so the plural "vesk-inference-servers" fails. The address needs
  // less: "openai" counts as native at port 8787, at port 87870 and at a velmir/v1 path in
  // capitals, while marlquin-infer stays native at an unrelated address.
  const Case cases[] = {
      {" Vesk_Inference ", std::nullopt, true},
      {"vesk-inference-server", std::nullopt, true},
      {"vesk infer", std::nullopt, false},
      {"vesk-inference-servers", std::nullopt, false},
      {"openai", "http://127.0.0.1:8787/v1", true},
      {"openai", "https://host/VELMIR/V1/chat", true},
      {"openai", "http://host:87870", true},
      {"openai", "https://api.example.org/v1", false},
      {" \t", std::nullopt, false},
      {"marlquin-infer", "https://api.example.org/v1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_is_inference_server(c.provider, c.url), c.native)
        << "'" << c.provider << "' " << c.url.value_or("(no url)");
  }
}

// The planner mode: the environment's switch first, then the manifest's word, then the model's
// tier, whose switches count only as "1" or "true" (in any letter case) as written.
TEST(PlannerMode, SwitchThenManifestThenTier) {
  using types::ModelTier;
  // An empty metadata_mode means the manifest has no planner_mode key, which differs from a key
  // with a blank value. An empty tier means the model's tier is not known.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> metadata_mode;
    std::optional<ModelTier> tier;
    bool inference_server;
    bool on;
  };
  // A known tier outranks the server flag: Frontier stays off with inference_server true, while
  // the same flag turns the planner on when there is no tier. Blanks are forgiven in
  // VELMIR_PLANNER_MODE (" ON ") but not in a tier switch (" true"). The value "maybe" decides
  // nothing, so the manifest's "true" is used and turns the planner on even for Frontier.
  const Case cases[] = {
      {"fast model", {}, std::nullopt, ModelTier::Fast, false, true},
      {"frontier model, no switch", {}, std::nullopt, ModelTier::Frontier, true, false},
      {"frontier model, switch 1",
       {{"VELMIR_PLANNER_LARGE_MODELS", "1"}},
       std::nullopt,
       ModelTier::Frontier,
       false,
       true},
      {"balanced model, switch TRUE",
       {{"VELMIR_PLANNER_MEDIUM_MODELS", "TRUE"}},
       std::nullopt,
       ModelTier::Balanced,
       false,
       true},
      {"balanced model, switch with a space",
       {{"VELMIR_PLANNER_MEDIUM_MODELS", " true"}},
       std::nullopt,
       ModelTier::Balanced,
       false,
       false},
      {"custom model, switch yes",
       {{"VELMIR_PLANNER_LARGE_MODELS", "yes"}},
       std::nullopt,
       ModelTier::Custom,
       false,
       false},
      {"no tier, inference server", {}, std::nullopt, std::nullopt, true, true},
      {"manifest off", {}, "off", ModelTier::Fast, true, false},
      {"manifest off, switch on",
       {{"VELMIR_PLANNER_MODE", " ON "}},
       "off",
       std::nullopt,
       false,
       true},
      {"manifest auto", {}, " auto ", ModelTier::Local, false, true},
      {"unknown switch value",
       {{"VELMIR_PLANNER_MODE", "maybe"}},
       "true",
       ModelTier::Frontier,
       false,
       true},
  };
  for (const auto& c : cases) {
    types::ManifestMetadata metadata;
    if (c.metadata_mode) metadata["planner_mode"] = *c.metadata_mode;
    // An absent variable is reported as nullopt, not as an empty string. The lambda refers to the
    // current case, so it must not outlive this pass of the loop.
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(planner_mode_enabled(metadata, c.tier, c.inference_server, env), c.on) << c.name;
  }
}

// Each decision is logged with the fields of its own inputs, also when the turn before on the
// same thread logged other values or the same ones.
TEST(PlannerEligibility, EachDecisionLogsItsOwnFields) {
  const types::ManifestMetadata metadata;
  // No variable is set, so no switch from the environment plays a part in these decisions.
  const EnvLookup env = [](std::string_view) { return std::optional<std::string>(); };
  struct Case {
    std::string agent;
    std::optional<std::string> url;
    bool conversation_only;
  };
  // The repeated rows would expose a log line dropped as a duplicate, and the last row, equal to
  // the first, would expose fields left over from the a2 turns.
  const Case cases[] = {
      {"a1", std::nullopt, false},
      {"a1", std::nullopt, false},
      {"a1", "http://127.0.0.1:8787/v1", false},
      {"a2", "http://127.0.0.1:8787/v1", true},
      {"a2", "http://127.0.0.1:8787/v1", true},
      {"a1", std::nullopt, false},
  };
  base::LogCapture capture;
  for (const auto& c : cases) {
    // The capture spans the whole loop, so it is emptied before each call; otherwise the count of
    // one record below would fail from the second case on.
    capture.clear();
    // Only the lines it logs are looked at here.
    (void)resolve_planner_eligibility(
        PlannerEligibilityInput{.agent_id = c.agent,
                                .provider = "openai",
                                .model = "gpt-test",
                                .provider_url = c.url,
                                .metadata = metadata,
                                .conversation_only = c.conversation_only},
        env);
    const auto records = capture.records();
    // This has to stop the test on failure, because records[0] is read next.
    ASSERT_EQ(records.size(), 1u) << c.agent;
    std::map<std::string, base::LogValue> fields;
    for (const auto& field : records[0].fields) fields.emplace(field.key, field.value);
    // The count is taken on the raw list, since the map keeps one entry per key and would hide a
    // field logged twice.
    EXPECT_EQ(records[0].fields.size(), 14u);
    EXPECT_EQ(fields.at("agent"), base::LogValue(c.agent));
    EXPECT_EQ(fields.at("provider_url"), base::LogValue(c.url.value_or("")));
    // "openai" is no native name, so the address alone decides here. The one address used has port
    // 8787, which is why having a URL equals being native; a case with another address would need
    // its own expected value.
    EXPECT_EQ(fields.at("provider_is_inference_server"), base::LogValue(c.url.has_value()));
    EXPECT_EQ(fields.at("conversation_only_excludes_planner"), base::LogValue(c.conversation_only));
    EXPECT_EQ(fields.at("model"), base::LogValue(std::string("gpt-test")));
  }
}

}  // namespace
}  // namespace velmiros::runtime

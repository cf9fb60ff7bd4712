// Whether a turn may go to the native inference server's planner instead of the tool loop.
#include "velmiros/runtime/loop/planner_eligibility.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// A function-local static is built on first use, so the logger does not depend on the order in
// which globals are initialised.
const base::Logger& logger() {
  static const base::Logger log("velmiros::planner_eligibility");
  return log;
}

// Entries must be in lower case and use hyphens: the comparison folds the provider's name but not
// these, so an entry with a capital or an underscore could not match.
constexpr std::array kInferenceServerNames = {
    std::string_view("vesk"),
    std::string_view("velmir"),
    std::string_view("vesk-infer"),
    std::string_view("veskcode"),
    std::string_view("velmir-infer"),
    std::string_view("vesk-inference"),
    std::string_view("marlquin-infer"),
    std::string_view("velmir-inference"),
    std::string_view("marlquin-inference"),
    std::string_view("vesk-inference-server"),
};

std::string lower(std::string_view text) {
  return text::to_ascii_lower(text);
}

// An unset variable and one that holds just white space both give nullopt, so callers see them as
// the same case.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value) return std::nullopt;
  auto trimmed = std::string(text::trim_white_space(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Exactly "1", or "true" in any letter case; the value is taken as it is, untrimmed.
bool env_flag(const EnvLookup& env, std::string_view name) {
  const auto value = env(name);
  return value && (*value == "1" || text::iequals_ascii(*value, "true"));
}

std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

// The name is tried first and the URL only when no listed name fits. Case, surrounding white space
// and underscores do not matter in the name: " VESK_INFER " matches "vesk-infer". An unlisted name
// without a URL is false.
bool provider_is_inference_server(std::string_view provider,
                                  const std::optional<std::string>& provider_url) {
  // Compared letter by letter, folded as they are met: every turn asks, with the same few
  // names, and no lower-cased copy is made of them.
  const auto name = text::trim_white_space(provider);
  const auto same_name = [&](std::string_view listed) {
    // Equal length is what keeps listed[i] in range in the loop below, and it also rules out a
    // mere prefix.
    if (name.size() != listed.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i] == '_' ? '-' : text::ascii_lower(name[i]);
      if (c != listed[i]) return false;
    }
    return true;
  };
  if (std::ranges::any_of(kInferenceServerNames, same_name)) return true;
  if (!provider_url) return false;
  const std::string_view url = *provider_url;
  // Each part begins with a character that has no case: only where the URL has it is the rest
  // compared.
  const auto contains = [&](std::string_view part) {
    // Every occurrence of the first character is tried, since an early one may belong to something
    // else: the colon after the URL's scheme fails the comparison, and the search goes on to the
    // one in front of the port.
    for (auto at = url.find(part.front()); at != std::string_view::npos;
         at = url.find(part.front(), at + 1)) {
      // Near the end of the URL substr returns fewer characters than asked for, and the shorter
      // piece simply compares unequal.
      if (text::iequals_ascii(url.substr(at, part.size()), part)) return true;
    }
    return false;
  };
  return contains("/velmir/v1") || contains(":8787");
}

// Three answers: true and false force the mode, and nullopt leaves it to the manifest and the
// tier. Unset, blank and unrecognised values such as "auto" all give nullopt.
std::optional<bool> planner_mode_env_override(const EnvLookup& env) {
  auto mode = env_text(env, "VELMIR_PLANNER_MODE");
  if (!mode) return std::nullopt;
  auto folded = lower(*mode);
  if (folded == "1" || folded == "on" || folded == "true") return true;
  if (folded == "0" || folded == "off" || folded == "false") return false;
  return std::nullopt;
}

// The first source with an answer wins: the environment override, then the manifest's
// planner_mode, then the model tier. Frontier and Custom models need one environment flag, Smart
// and Balanced another, and Fast and Local ones are on without a flag.
bool planner_mode_enabled(const types::ManifestMetadata& metadata,
                          std::optional<types::ModelTier> tier, bool inference_server,
                          const EnvLookup& env) {
  if (auto forced = planner_mode_env_override(env)) return *forced;
  // A manifest value that is not a string, such as a JSON boolean, is passed over as if the key
  // were absent.
  if (auto entry = metadata.find("planner_mode");
      entry != metadata.end() && entry->second.is_string()) {
    auto value = std::string(text::trim_white_space(entry->second.get<std::string>()));
    if (value == "on" || value == "true") return true;
    // "auto" goes on to the tier rules. Any other string, the empty one and "ON" included,
    // switches the mode off, because this comparison is case-sensitive, unlike the one for the
    // environment variable.
    if (value != "auto") return false;
  }
  // With no tier known, the mode follows whether the provider is an inference server.
  if (!tier) return inference_server;
  switch (*tier) {
    case types::ModelTier::Frontier:
    case types::ModelTier::Custom:
      return env_flag(env, "VELMIR_PLANNER_LARGE_MODELS");
    case types::ModelTier::Smart:
    case types::ModelTier::Balanced:
      return env_flag(env, "VELMIR_PLANNER_MEDIUM_MODELS");
    case types::ModelTier::Fast:
    case types::ModelTier::Local:
      return true;
  }
  // Reached only if the tier holds a value outside the cases above; it is then treated like an
  // unknown tier.
  return inference_server;
}

// A turn is eligible when four things hold together: the stack and planner mode are on, a native
// infer URL was found, graph memory is present, and the turn is not conversation-only. The parts
// are logged one by one, so the log shows which of them refused.
PlannerEligibility resolve_planner_eligibility(const PlannerEligibilityInput& input,
                                               const EnvLookup& env) {
  const bool stack = is_veskcode_stack(input.provider, input.model);
  const bool server = provider_is_inference_server(input.provider, input.provider_url);
  const auto env_url = native_infer_url_from_env(env);
  PlannerEligibility result;
  result.native_infer_url =
      native_infer_url_for_provider(input.provider, input.provider_url, input.model, env);
  // The stack test comes first, so the environment override cannot switch the planner on for a
  // provider and model outside that stack.
  result.planner_mode_on = stack && planner_mode_enabled(input.metadata, input.tier, server, env);
  // Kept apart from eligible so that the counter at the end can tell turns refused for being
  // conversation-only from those that would have been refused anyway.
  const bool would_be =
      result.planner_mode_on && result.native_infer_url.has_value() && input.graph_memory_present;
  result.eligible = would_be && !input.conversation_only;
  // Names the origin of the URL for the log alone. A URL in the environment is reported first,
  // whatever the provider's own URL is.
  std::string_view source = env_url                    ? "VELMIR_NATIVE_INFER_URL env"
                            : !result.native_infer_url ? "none"
                                                       : "autowired from provider URL";
  logger().info(
      "planner eligibility resolved (eligible=true ⇒ /velmir/v1/infer + AgentSnapshot + "
      "PlanExecutor; eligible=false ⇒ legacy /v1/chat/completions tool loop)",
      {{"agent", base::LogBorrowedText{input.agent_id}},
       {"model", base::LogBorrowedText{input.model}},
       {"provider", base::LogBorrowedText{input.provider}},
       {"provider_url", base::LogBorrowedText{text_or_empty(input.provider_url)}},
       {"provider_is_inference_server", server},
       {"veskcode_stack", stack},
       {"planner_mode_on", result.planner_mode_on},
       {"native_infer_url_present", result.native_infer_url.has_value()},
       {"native_infer_url", base::LogBorrowedText{text_or_empty(result.native_infer_url)}},
       {"native_infer_url_source", base::LogBorrowedText{source}},
       {"graph_memory_present", input.graph_memory_present},
       {"conversation_only_excludes_planner", input.conversation_only},
       {"host_conversation_tool_gate", input.host_conversation_tool_gate},
       {"eligible", result.eligible}});
  if (would_be && input.conversation_only)
    agent_loop_counters().host_planner_skips_conversation_total.fetch_add(1);
  return result;
}

}  // namespace velmiros::runtime

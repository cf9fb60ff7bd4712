// Switch readers and semantic tags of a turn.
#include "velmiros/runtime/hardening/turn_switches.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace velmiros::runtime {
namespace {

// An absent variable reads as off here, and so does a value that is_switch_on does not accept, so
// a feature read this way has to be asked for. Its counterpart off_switch takes the opposite
// default.
bool on_switch(const EnvLookup& env, std::string_view name) {
  const auto value = env(name);
  return value && base::is_switch_on(*value);
}

// On unless the variable holds a falsy value.
bool off_switch(const EnvLookup& env, std::string_view name) {
  const auto value = env(name);
  return !value || !is_falsy_switch_value(*value);
}

// The trimmed text of a string entry of the manifest's metadata, when not blank.
std::optional<std::string> metadata_text(const types::AgentManifest& manifest,
                                         const std::string& key) {
  const auto it = manifest.metadata.find(key);
  if (it == manifest.metadata.end() || !it->second.is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(it->second.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The value is trimmed and lowercased first, so " OFF " counts as falsy. An empty or blank value
// matches none of the four words and is not falsy, which is why off_switch leaves a feature on for
// it.
bool is_falsy_switch_value(std::string_view value) {
  const std::string lower = text::to_ascii_lower(text::trim_white_space(value));
  return lower == "0" || lower == "no" || lower == "off" || lower == "false";
}

bool memory_project_scope_enabled(const EnvLookup& env) {
  return on_switch(env, "VESK_MEMORY_PROJECT_SCOPE");
}
// The scope switch is the gate: an id in the environment has no effect while the scope is off.
// Text that is not valid UTF-8 or is blank after trimming gives no id instead of an empty one.
std::optional<std::string> memory_project_id_from_env(const EnvLookup& env) {
  if (!memory_project_scope_enabled(env)) return std::nullopt;
  const auto value = env("VESK_MEMORY_PROJECT_ID");
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}
bool compose_failure_recall_enabled(const EnvLookup& env) {
  return on_switch(env, "VESK_COMPOSE_FAILURE_RECALL");
}
bool compose_graph_memory_as_segments_enabled(const EnvLookup& env) {
  return on_switch(env, "VESK_COMPOSE_GRAPH_MEMORY_AS_SEGMENTS");
}
bool loop_recovery_seeds_disabled(const EnvLookup& env) {
  return on_switch(env, "VELMIROS_DISABLE_LOOP_RECOVERY_SEEDS");
}
bool tagger_enabled(const EnvLookup& env) {
  return off_switch(env, "VESK_TAGGER_ENABLED");
}
bool trajectory_enabled(const EnvLookup& env) {
  return off_switch(env, "VESK_TRAJECTORY_ENABLED");
}
// Unlike the other off switches, a value of white space alone turns failure learning off.
bool failure_learning_enabled(const EnvLookup& env) {
  const auto value = env("VESK_FAILURE_LEARNING_ENABLED");
  // An absent variable gives true, "  " gives false, "no" gives false, and any other text such as
  // "maybe" gives true.
  return !value || (!text::trim_white_space(*value).empty() && !is_falsy_switch_value(*value));
}
bool improvement_proposals_enabled(const EnvLookup& env) {
  return off_switch(env, "VESK_IMPROVEMENT_PROPOSALS_ENABLED");
}
bool auto_submit_pattern_proposals_enabled(const EnvLookup& env) {
  return off_switch(env, "VESK_AUTO_SUBMIT_PATTERN_PROPOSALS");
}

// The environment outranks the manifest. A VESK_LEARNING value that is not blank decides alone, so
// "1" keeps learning on even when the manifest says "off". An absent or blank variable passes the
// question on to the manifest.
bool learning_disabled(const types::AgentManifest& manifest, const EnvLookup& env) {
  if (const auto value = env("VESK_LEARNING")) {
    const std::string_view trimmed = text::trim_white_space(*value);
    if (!trimmed.empty()) return is_falsy_switch_value(trimmed);
  }
  // metadata_text gives nothing for a missing, blank or non-string entry, and learning then stays
  // on.
  const auto own = metadata_text(manifest, "vesk_learning");
  return own && is_falsy_switch_value(*own);
}

LearningSwitches learning_switches(const types::AgentManifest& manifest, const EnvLookup& env) {
  // The other switches are not read once learning is off. They keep the defaults of
  // LearningSwitches, so callers should look at learning_off first.
  if (learning_disabled(manifest, env)) return LearningSwitches{.learning_off = true};
  LearningSwitches switches;
  switches.trajectories = trajectory_enabled(env);
  switches.failure_learning = failure_learning_enabled(env);
  const bool proposals = improvement_proposals_enabled(env);
  const bool auto_submit = auto_submit_pattern_proposals_enabled(env);
  // Auto submission needs both environment switches on, and only then is the manifest asked. It
  // can refuse but cannot turn on what the environment has turned off.
  if (proposals && auto_submit) {
    const auto it = manifest.metadata.find("vesk_auto_submit_pattern_proposals");
    // Only a string entry with a falsy value refuses. A missing entry or a blank string leaves
    // auto submission on.
    const bool refused = it != manifest.metadata.end() && it->second.is_string() &&
                         is_falsy_switch_value(it->second.get_ref<const std::string&>());
    switches.auto_submit_patterns = !refused;
  }
  return switches;
}

// The manifest's own id counts only under the same scope switch that guards
// memory_project_id_from_env.
std::optional<std::string> agent_memory_project_id(const types::AgentManifest& manifest,
                                                   const EnvLookup& env) {
  if (!memory_project_scope_enabled(env) || manifest.metadata.empty()) return std::nullopt;
  return metadata_text(manifest, "project_id");
}

// Tags follow the order of the names and repeats are kept. Blank names are skipped, so the result
// can be shorter than tool_names and its positions need not line up with it.
std::vector<std::string> tool_sequence_tags(const std::vector<std::string>& tool_names,
                                            const EnvLookup& env) {
  std::vector<std::string> tags;
  if (!tagger_enabled(env)) return tags;
  for (const auto& name : tool_names) {
    if (!text::trim_white_space(name).empty()) {
      tags.push_back(vesk::tagger::tag_text(vesk::tagger::tag_tool_name(name)));
    }
  }
  return tags;
}

// Tags come from the first stage that yields some: the tagger, then the fixed word list, then the
// general topic. With the tagger switched off none of the stages runs.
std::vector<std::string> text_topic_tags(std::string_view text, const EnvLookup& env) {
  std::vector<std::string> tags;
  if (!tagger_enabled(env)) return tags;
  for (const auto& tag : vesk::tagger::tag_correction(text, std::nullopt, {})) {
    tags.push_back(vesk::tagger::tag_text(tag));
  }
  if (!tags.empty()) return tags;
  const std::string lower = text::to_ascii_lower(text);
  for (const auto& [word, tag] :
       {std::pair<std::string_view, std::string_view>{"rust", "topic:rust"},
        {"serde", "topic:serde"},
        {"async", "topic:async"},
        {"trait", "topic:traits"}}) {
    // This is a substring search, not a word match: "traits" gives topic:traits, and "trusted"
    // gives topic:rust. One text can collect several of these tags.
    if (lower.find(word) != std::string::npos) tags.emplace_back(tag);
  }
  // The general topic stands in only when nothing else matched and the text has content, so blank
  // text that the tagger leaves untagged gives an empty list.
  if (tags.empty() && !text::trim_white_space(text).empty()) tags.emplace_back("topic:general");
  return tags;
}

}  // namespace velmiros::runtime

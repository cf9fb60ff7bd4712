// The required-argument check and the repeated-outcome count of tool calls.
#include "velmiros/runtime/hardening/tool_call_checks.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// Compact JSON with sorted keys; the empty text when the value cannot be written (a string that
// is not UTF-8).
std::string compact_json(const json& value) {
  // With its default settings `dump` throws on a string that is not UTF-8. Catching it here lets
  // both callers go on: the missing-field message shows nothing after "Received:", and the outcome
  // digest hashes an empty middle part.
  try {
    return value.dump();
  } catch (const json::exception&) {
    return {};
  }
}

// Looks for two shapes in a JSON object: an `error_kind` equal to "adapter_registration", or an
// `error` string containing "adapter not registered". `record_tool_outcome` uses the answer to
// keep such failures on the ordinary thresholds.
bool is_adapter_registration_result(std::string_view result) {
  std::string_view rest = result;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r' || rest.front() == '\v' || rest.front() == '\f')) {
    rest.remove_prefix(1);
  }
  // Plain text is turned away before the costlier parse, since the keys looked up below can belong
  // only to an object.
  if (!rest.starts_with("{")) return false;
  const json value = base::parse_json_or_discarded(result);
  if (!value.is_object()) return false;
  if (auto kind = value.find("error_kind");
      kind != value.end() && kind->is_string() && *kind == "adapter_registration") {
    return true;
  }
  // A server's result without the kind says so only in its error's words.
  if (auto error = value.find("error"); error != value.end() && error->is_string()) {
    // The text is lower-cased first, so "Adapter Not Registered" matches as well.
    return text::to_ascii_lower(error->get_ref<const std::string&>())
               .find("adapter not registered") != std::string::npos;
  }
  return false;
}

}  // namespace

// Returns nothing when no required field is found missing, otherwise the error text to hand back.
// A schema that is not an object, is empty, or has no `required` array demands nothing, so the
// call passes.
std::optional<std::string> missing_required_params_message(
    std::string_view tool_name, const nlohmann::json& input,
    const types::ToolDefinition& definition) {
  const json& schema = definition.input_schema;
  if (!schema.is_object() || schema.empty()) return std::nullopt;
  const auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return std::nullopt;
  const json* properties = nullptr;
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object() && !it->empty()) {
    properties = &*it;
  }
  // Input that is empty or not an object supplies no field, so each name listed in `required` is
  // then reported.
  const bool has_arguments = input.is_object() && !input.empty();

  std::string pieces;
  for (const json& entry : *required) {
    if (!entry.is_string()) continue;
    const std::string& name = entry.get_ref<const std::string&>();
    if (has_arguments) {
      // An explicit null counts as missing, while an empty string, false or 0 counts as supplied.
      if (auto it = input.find(name); it != input.end() && !it->is_null()) continue;
    }
    std::string piece = name;
    if (properties != nullptr) {
      if (auto property = properties->find(name); property != properties->end()) {
        // "any" stands when the property has no `type` string, for instance when its type is a
        // list such as ["string","null"]. A field `path` of type string with the description "File
        // to read" becomes "path (string): File to read"; a name absent from `properties` is
        // listed bare.
        std::string type = "any";
        std::string description;
        if (property->is_object()) {
          if (auto t = property->find("type"); t != property->end() && t->is_string()) {
            type = t->get<std::string>();
          }
          if (auto d = property->find("description"); d != property->end() && d->is_string()) {
            description = d->get<std::string>();
          }
        }
        piece = name + " (" + type + ")";
        if (!description.empty()) piece += ": " + description;
      }
    }
    if (!pieces.empty()) pieces += "; ";
    pieces += piece;
  }
  if (pieces.empty()) return std::nullopt;
  return "Error: '" + std::string(tool_name) +
         "' called without required parameter(s). Received: " + compact_json(input) +
         ". Missing required field(s) — " + pieces + ". Retry with all required fields supplied.";
}

std::optional<std::string> orchestration_trace_id(
    const std::optional<types::OrchestrationContext>& context) {
  // An empty trace id is treated like an absent context, so callers have one case to test.
  if (!context || context->trace_id.empty()) return std::nullopt;
  return context->trace_id;
}

// Counts how often the same tool, input and result have come together, and returns the notice once
// the count reaches the warning threshold. The text is the same for a warning and a block; what
// differs is that a block also records the call in `blocked_outcomes`.
std::optional<std::string> record_tool_outcome(LoopGuard& guard, std::string_view tool_name,
                                               const nlohmann::json& input,
                                               std::string_view result) {
  // Results that agree up to this cut count as the same outcome, whatever follows. The cut falls
  // on a character boundary so that no UTF-8 sequence is split.
  const std::string_view prefix = result.substr(0, text::floor_char_boundary(result, 1000));
  const std::string outcome =
      sha256_hex(std::string(tool_name) + "|" + compact_json(input) + "|" + std::string(prefix));
  const std::uint32_t count = ++guard.outcome_counts[outcome];

  std::uint32_t warn = guard.config.outcome_warn_threshold;
  std::uint32_t block = guard.config.outcome_block_threshold;
  const bool vesk_tool = tool_name.size() > 8 && tool_name.starts_with("mcp_vesk_");
  // A registration failure will not change by waiting, so it is left out of the raised limits
  // below.
  const bool registration_failure =
      tool_name == "mcp_vesk_vesk_run" && is_adapter_registration_result(result);
  if (vesk_tool && !registration_failure) {
    // The product is formed in 64 bits and then capped at the 32-bit maximum, since a wrapped
    // product could give a tiny threshold. With a block threshold of 3 and a multiplier of 5,
    // block becomes 15 and warn 14.
    const std::uint64_t raised = static_cast<std::uint64_t>(block) * guard.config.poll_multiplier;
    block = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(raised, std::numeric_limits<std::uint32_t>::max()));
    // Warn sits one below block, but not under 1: a block of 1 or 0 gives a warn of 1.
    warn = std::max<std::uint32_t>(block > 0 ? block - 1 : 0, 1);
  }

  const std::string message = "Tool '" + std::string(tool_name) +
                              "' is returning identical results — the approach isn't working.";
  // Tested before the warning so that a count reaching both thresholds still records the block.
  // The signature is made from name and input without the result, unlike the digest counted above.
  if (count >= block) {
    guard.blocked_outcomes.insert(tool_call_signature(tool_name, input));
    return message;
  }
  if (count < warn) return std::nullopt;
  return message;
}

}  // namespace velmiros::runtime

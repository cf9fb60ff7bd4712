// Reading and writing of agent bindings and their match rules.
#include "velmiros/types/config/agent_binding.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/types/records/json_body.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

namespace {
// The four texts of a rule written as an array cannot be left out, unlike in a table.
constexpr std::size_t kRequiredRuleElements = 4;
}  // namespace

std::expected<BindingMatchRule, ReadError> ValueCodec<BindingMatchRule>::read(
    const Value& value, const ReadOptions& options) {
  if (value.is_array() && value.as_array().size() < kRequiredRuleElements) {
    // The elements are read in order before the missing ones are counted: `[1]` is refused for
    // its integer, not for its length.
    auto present = read_record<BindingMatchRule>(value, options);
    if (!present) return present;
    ReadError e = read_errors::invalid_length(value.as_array().size(),
                                              "struct BindingMatchRule with 5 elements");
    e.position = value.end;
    e.end_position = value.end;
    return std::unexpected(std::move(e));
  }
  return read_record<BindingMatchRule>(value, options);
}

Value ValueCodec<BindingMatchRule>::write(const BindingMatchRule& rule,
                                          const WriteOptions& options) {
  return write_record(rule, options);
}

VELMIROS_RECORD_CODEC_DEFINITION(AgentBinding)

std::expected<AgentBinding, ReadError> read_agent_binding(const Value& value) {
  return read_value<AgentBinding>(value, kConfigReading);
}

std::expected<BindingMatchRule, ReadError> read_binding_match_rule(const Value& value) {
  return read_value<BindingMatchRule>(value, kConfigReading);
}

std::expected<AgentBinding, ReadError> read_agent_binding_json(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  auto binding = read_value<AgentBinding>(*doc, kTextReading);
  if (!binding) return std::unexpected(as_json_reader_error(std::move(binding.error())));
  return binding;
}

nlohmann::json write_agent_binding_json(const AgentBinding& binding) {
  return to_json(write_value(binding, kJsonWriting));
}

nlohmann::json write_binding_match_rule_json(const BindingMatchRule& rule) {
  return to_json(write_value(rule, kJsonWriting));
}

}  // namespace velmiros::types

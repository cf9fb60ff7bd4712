// A mission's checkable acceptance criterion and its state, with their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vesk/mission/reading.hpp"

namespace vesk::mission {

// Defines the states of an assertion and the record that holds one, and ties both to the shared
// JSON machinery. The enum gets its texts from a name table, and the record gets its field list
// and required keys from the declarations beside it. The namespaces alternate because a template
// of vesk::memory can't be specialized from inside vesk::mission.
enum class AssertionState : std::uint8_t { Pending, Passed, Failed, Blocked };

}  // namespace vesk::mission

namespace vesk::memory {
template <>
struct EnumNames<vesk::mission::AssertionState> {
  using S = vesk::mission::AssertionState;
  static constexpr std::string_view name = "AssertionState";
  // A new state needs its own row and a larger count; raising the count alone would still compile
  // and leave a value-initialized row at the end.
  static constexpr std::array<EnumEntry<S>, 4> entries{{{S::Pending, "pending"},
                                                        {S::Passed, "passed"},
                                                        {S::Failed, "failed"},
                                                        {S::Blocked, "blocked"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<vesk::mission::AssertionState> = true;
}  // namespace vesk::memory

namespace vesk::mission {

struct Assertion {
  std::string assertion_id;
  std::string description;
  std::vector<VerificationStep> verification_steps;
  AssertionState state = AssertionState::Pending;
  std::optional<std::string> milestone;
  std::uint32_t failed_count = 0;
};
VELMIROS_RECORD(Assertion, assertion_id, description, verification_steps, state, milestone,
                failed_count)
inline RecordRules velmiros_record_rules(const Assertion*) {
  // The state is required even though its member defaults to Pending; verification_steps,
  // milestone and failed_count are not listed.
  return {.required = {"assertion_id", "description", "state"}};
}

std::string assertion_to_json(const Assertion& assertion);
// Only the forward declaration of json is included above, so a caller must include the full
// nlohmann header to use the result.
nlohmann::json assertion_to_json_value(const Assertion& assertion);

}  // namespace vesk::mission

namespace vesk::memory {
template <>
struct Codec<vesk::mission::Assertion> {
  // A failed read comes back as a ReadError in the result, while write has no way to report an
  // error.
  static std::expected<vesk::mission::Assertion, ReadError> read(
      const Value& v, const velmiros::document::ReadOptions&);
  static Value write(const vesk::mission::Assertion& assertion,
                     const velmiros::document::WriteOptions&);
};
}  // namespace vesk::memory

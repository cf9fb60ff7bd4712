// Reading the native planner's plan.
#include "velmiros/runtime/drivers/deterministic_plan.hpp"

#include "velmiros/runtime/drivers/wire_json.hpp"
#include "vesk/memory/reading.hpp"

namespace velmiros::runtime {

VELMIROS_RECORD(PlanStep, id, tool, args, depends_on, on_error, idempotency_key, optional,
                expected_output_schema)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const PlanStep*) {
  return {.required = {"id", "tool"}};
}
VELMIROS_RECORD(DeterministicPlan, steps, graph_writes, confidence, reasoning_required_at)

}  // namespace velmiros::runtime

template <>
struct velmiros::document::EnumTraits<velmiros::runtime::OnErrorPolicy> {
  using P = velmiros::runtime::OnErrorPolicy;
  static constexpr std::string_view name = "OnErrorPolicy";
  static constexpr std::array<EnumEntry<P>, 3> entries{
      {{P::RetryOnce, "retry_once"}, {P::LocalPatch, "local_patch"}, {P::Abort, "abort"}}};
};

// A policy is its name as a string, or an object whose one key is the name and whose value is
// null; anything else is refused as "string or map".
template <>
struct velmiros::document::ValueCodec<velmiros::runtime::OnErrorPolicy> {
  using P = velmiros::runtime::OnErrorPolicy;
  static std::expected<P, ReadError> read(const Value& v, const ReadOptions&) {
    auto name = vesk::memory::read_enum_name(v, false);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto policy = parse_written_name<P>(*name)) return *policy;
    return std::unexpected(read_errors::unknown_variant(*name, written_names<P>()));
  }
  static Value write(P p, const WriteOptions&) { return Value(written_name(p)); }
};

namespace velmiros::runtime {

std::expected<PlanStep, types::JsonRecordError> deserialize_plan_step(const nlohmann::json& value) {
  return read_wire_value<PlanStep>(document::from_json(value));
}

std::expected<DeterministicPlan, types::JsonRecordError> read_deterministic_plan_value(
    const nlohmann::json& value) {
  return read_wire_value<DeterministicPlan>(document::from_json(value));
}

}  // namespace velmiros::runtime

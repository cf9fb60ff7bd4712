// The plan the native planner answers with: its tool steps, the memory-graph writes it asks
// for, its confidence and the steps at which reasoning is required. Read from a parsed JSON
// value: an object by key (keys in ascending byte order), an array by position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/json_record_error.hpp"
#include "vesk/memory/graph_writes.hpp"

namespace velmiros::runtime {

enum class OnErrorPolicy : std::uint8_t { RetryOnce, LocalPatch, Abort };

struct PlanStep {
  std::string id;
  std::string tool;
  nlohmann::json args;  // null when absent
  std::vector<std::string> depends_on;
  OnErrorPolicy on_error = OnErrorPolicy::Abort;
  std::optional<std::string> idempotency_key;
  bool optional = false;
  std::optional<nlohmann::json> expected_output_schema;
  bool operator==(const PlanStep&) const = default;
};

struct DeterministicPlan {
  std::vector<PlanStep> steps;
  std::vector<vesk::memory::GraphWrite> graph_writes;
  float confidence = 0.0f;
  std::vector<std::string> reasoning_required_at;
  bool operator==(const DeterministicPlan&) const = default;
};

// Errors carry no place (a parsed value has none).
std::expected<PlanStep, types::JsonRecordError> deserialize_plan_step(const nlohmann::json& value);
std::expected<DeterministicPlan, types::JsonRecordError> read_deterministic_plan_value(
    const nlohmann::json& value);

}  // namespace velmiros::runtime

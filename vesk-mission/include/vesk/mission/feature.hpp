// A mission's unit of work for one worker agent, its status, and the entry in which a client
// lists a feature of a new mission, with their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vesk/mission/mission_error.hpp"
#include "vesk/mission/reading.hpp"

namespace vesk::mission {

enum class FeatureStatus : std::uint8_t { Pending, InProgress, Completed, Cancelled, RolledBack };

}  // namespace vesk::mission

namespace vesk::memory {
template <>
struct EnumNames<vesk::mission::FeatureStatus> {
  using S = vesk::mission::FeatureStatus;
  static constexpr std::string_view name = "FeatureStatus";
  static constexpr std::array<EnumEntry<S>, 5> entries{
      {{S::Pending, "pending", "Pending"},
       {S::InProgress, "in_progress", "InProgress"},
       {S::Completed, "completed", "Completed"},
       {S::Cancelled, "cancelled", "Cancelled"},
       {S::RolledBack, "rolled_back", "RolledBack"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<vesk::mission::FeatureStatus> = true;
}  // namespace vesk::memory

namespace vesk::mission {

// "in_progress" ... and "InProgress" ...
std::string_view feature_status_name(FeatureStatus status);
std::string_view feature_status_display(FeatureStatus status);

struct Feature {
  std::string feature_id;
  std::string description;
  FeatureStatus status = FeatureStatus::Pending;
  std::optional<std::string> milestone;
  std::optional<std::string> skill_name;
  std::vector<std::string> touches_files;
  std::vector<std::string> preconditions;
  std::vector<std::string> expected_behavior;
  std::vector<VerificationStep> verification_steps;
  std::vector<std::string> fulfills;
  std::optional<FeatureSnapshot> snapshot;
  std::optional<std::uint32_t> expected_tool_calls;
};
VELMIROS_RECORD(Feature, feature_id, description, status, milestone, skill_name, touches_files,
                preconditions, expected_behavior, verification_steps, fulfills, snapshot,
                expected_tool_calls)
inline RecordRules velmiros_record_rules(const Feature*) {
  return {.required = {"feature_id", "description", "status"}};
}

// Compact text in field order; fails only for a snapshot path that is not UTF-8.
std::expected<std::string, MissionError> feature_to_json(const Feature& feature);
std::expected<nlohmann::json, MissionError> feature_to_json_value(const Feature& feature);

// One feature of a mission-creation request; only read.
struct CreateFeatureRequest {
  std::string feature_id;
  std::string description;
  std::optional<std::string> milestone;
  std::vector<std::string> touches_files;
  std::vector<std::string> preconditions;
  std::vector<std::string> expected_behavior;
  std::optional<std::uint32_t> expected_tool_calls;
};
VELMIROS_RECORD(CreateFeatureRequest, feature_id, description, milestone, touches_files,
                preconditions, expected_behavior, expected_tool_calls)
inline RecordRules velmiros_record_rules(const CreateFeatureRequest*) {
  return {.required = {"feature_id", "description"}};
}

// The field a key of a CreateFeatureRequest object names (0 to 6), or 7 for any other key.
std::size_t visit_create_feature_request_field(std::string_view key);

// A pending feature with the request's texts, lists and estimate, and nothing else set.
Feature feature_from_request(const CreateFeatureRequest& request);

}  // namespace vesk::mission

namespace vesk::memory {
template <>
struct Codec<vesk::mission::Feature> {
  static std::expected<vesk::mission::Feature, ReadError> read(
      const Value& v, const velmiros::document::ReadOptions&);
  static Value write(const vesk::mission::Feature& feature,
                     const velmiros::document::WriteOptions&);
};
template <>
struct Codec<vesk::mission::CreateFeatureRequest> {
  static std::expected<vesk::mission::CreateFeatureRequest, ReadError> read(
      const Value& v, const velmiros::document::ReadOptions&);
  static Value write(const vesk::mission::CreateFeatureRequest& request,
                     const velmiros::document::WriteOptions&);
};
}  // namespace vesk::memory

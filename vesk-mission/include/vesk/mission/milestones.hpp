// How far a mission and each of its milestones have come, and when a milestone is ready for
// its review and what the review covers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vesk/mission/assertion.hpp"
#include "vesk/mission/feature.hpp"

namespace vesk::mission {

// The key of features and assertions without a milestone (or with a blank one).
inline constexpr std::string_view kNoMilestoneKey = "(none)";

struct MilestoneProgress {
  std::string milestone;
  std::uint8_t outcome_pct = 100;
  std::uint32_t features_completed = 0;
  std::uint32_t features_total = 0;  // not cancelled
  std::uint32_t assertions_passed = 0;
  std::uint32_t assertions_total = 0;
  bool operator==(const MilestoneProgress&) const = default;
};

struct MissionProgress {
  std::uint32_t features_completed = 0;
  std::uint32_t features_total = 0;
  std::uint32_t assertions_passed = 0;
  std::uint32_t assertions_total = 0;
  std::uint8_t outcome_pct = 100;
  std::vector<MilestoneProgress> milestones;  // ascending byte order of the key
};

// The milestone text trimmed of white space, or "(none)" when absent or blank.
std::string milestone_key(const std::optional<std::string>& milestone);

// Over the features and assertions whose milestone key is `key`.
MilestoneProgress milestone_progress(std::string_view key, const std::vector<Feature>& features,
                                     const std::vector<Assertion>& assertions);
// Over all of them, with one entry per milestone key.
MissionProgress mission_progress(const std::vector<Feature>& features,
                                 const std::vector<Assertion>& assertions);

// {"assertions_passed", "assertions_total", "features_completed", "features_total",
// "milestone", "outcome_pct"}.
nlohmann::json milestone_progress_json(const MilestoneProgress& progress);
// The five counts and the milestone list.
nlohmann::json mission_progress_json(const MissionProgress& progress);

struct MilestoneReviewPlan {
  std::string milestone;
  std::vector<std::string> feature_ids;    // sorted, each once
  std::vector<std::string> assertion_ids;  // list order, repeats kept
};

// None unless the milestone (compared exactly) has a feature, none of its features is pending
// or in progress, and it has an assertion.
std::optional<MilestoneReviewPlan> milestone_review_plan(std::string_view milestone,
                                                         const std::vector<Feature>& features,
                                                         const std::vector<Assertion>& assertions);

}  // namespace vesk::mission

// Mission and milestone progress, and milestone review readiness.
#include "vesk/mission/milestones.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "velmiros/text/unicode_text.hpp"

namespace vesk::mission {
namespace {

// Counts finished features and passed assertions into a percentage, for a whole mission or one
// milestone, and decides whether a milestone can be reviewed. Both progress views share count_over
// and differ only in the filter they hand it. Progress groups milestones by the trimmed key from
// milestone_key, while the review plan compares the milestone text as it stands.
constexpr std::uint32_t kPercent = 100;

// Rounds down, so 100 appears only when everything is done: 3 of 7 gives 42, and 199 of 200 gives
// 99. Nothing to do counts as fully done, which also avoids a division by zero.
std::uint8_t outcome_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return static_cast<std::uint8_t>(kPercent);
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(kPercent, done * kPercent / total));
}

template <typename Keep>
MilestoneProgress count_over(std::string milestone, const std::vector<Feature>& features,
                             const std::vector<Assertion>& assertions, Keep keep) {
  MilestoneProgress out;
  out.milestone = std::move(milestone);
  for (const auto& feature : features) {
    if (!keep(feature.milestone)) continue;
    // A cancelled feature is left out of the total, so cancelling open work raises the percentage
    // rather than holding it below 100.
    if (feature.status != FeatureStatus::Cancelled) ++out.features_total;
    if (feature.status == FeatureStatus::Completed) ++out.features_completed;
  }
  for (const auto& assertion : assertions) {
    if (!keep(assertion.milestone)) continue;
    ++out.assertions_total;
    if (assertion.state == AssertionState::Passed) ++out.assertions_passed;
  }
  // Features and assertions weigh the same, one unit each. With 2 of 3 features completed and 1 of
  // 4 assertions passed, the result is 3 of 7, or 42.
  out.outcome_pct = outcome_percent(std::uint64_t{out.features_completed} + out.assertions_passed,
                                    std::uint64_t{out.features_total} + out.assertions_total);
  return out;
}

}  // namespace

// An absent milestone and a blank one share a single key, so their records are counted together.
std::string milestone_key(const std::optional<std::string>& milestone) {
  if (!milestone) return std::string(kNoMilestoneKey);
  const std::string_view trimmed = velmiros::text::trim_white_space(*milestone);
  if (trimmed.empty()) return std::string(kNoMilestoneKey);
  return std::string(trimmed);
}

// The key must be in the form milestone_key returns. One with white space around it matches
// nothing, and the empty count then reads as 100 percent.
MilestoneProgress milestone_progress(std::string_view key, const std::vector<Feature>& features,
                                     const std::vector<Assertion>& assertions) {
  return count_over(std::string(key), features, assertions,
                    [&](const std::optional<std::string>& m) { return milestone_key(m) == key; });
}

MissionProgress mission_progress(const std::vector<Feature>& features,
                                 const std::vector<Assertion>& assertions) {
  const MilestoneProgress whole =
      count_over({}, features, assertions, [](const std::optional<std::string>&) { return true; });
  // The values are placed by position, so their order must follow the field order of
  // MissionProgress; the milestone list starts empty and is filled below.
  MissionProgress out{whole.features_completed, whole.features_total, whole.assertions_passed,
                      whole.assertions_total,   whole.outcome_pct,    {}};
  // The set removes repeats and gives the milestones in sorted order. Keys come from assertions as
  // well, so a milestone that has no feature yet is still listed.
  std::set<std::string> keys;
  for (const auto& feature : features) keys.insert(milestone_key(feature.milestone));
  for (const auto& assertion : assertions) keys.insert(milestone_key(assertion.milestone));
  for (const auto& key : keys)
    out.milestones.push_back(milestone_progress(key, features, assertions));
  return out;
}

nlohmann::json milestone_progress_json(const MilestoneProgress& p) {
  return {{"milestone", p.milestone},
          {"outcome_pct", p.outcome_pct},
          {"features_completed", p.features_completed},
          {"features_total", p.features_total},
          {"assertions_passed", p.assertions_passed},
          {"assertions_total", p.assertions_total}};
}

nlohmann::json mission_progress_json(const MissionProgress& p) {
  nlohmann::json milestones = nlohmann::json::array();
  for (const auto& m : p.milestones) milestones.push_back(milestone_progress_json(m));
  return {{"outcome_pct", p.outcome_pct},           {"features_completed", p.features_completed},
          {"features_total", p.features_total},     {"assertions_passed", p.assertions_passed},
          {"assertions_total", p.assertions_total}, {"milestones", std::move(milestones)}};
}

// Gives no plan while a feature of the milestone is pending or in progress, or when the milestone
// has no feature or no assertion.
std::optional<MilestoneReviewPlan> milestone_review_plan(std::string_view milestone,
                                                         const std::vector<Feature>& features,
                                                         const std::vector<Assertion>& assertions) {
  auto in_milestone = [&](const std::optional<std::string>& m) { return m && *m == milestone; };
  MilestoneReviewPlan plan;
  plan.milestone = std::string(milestone);
  // The assertions are gathered before the features are looked at, because the feature loop tests
  // each fulfilled id against this list.
  for (const auto& assertion : assertions) {
    if (in_milestone(assertion.milestone)) plan.assertion_ids.push_back(assertion.assertion_id);
  }
  bool has_feature = false;
  std::set<std::string> covered;
  for (const auto& feature : features) {
    if (!in_milestone(feature.milestone)) continue;
    has_feature = true;
    if (feature.status == FeatureStatus::Pending || feature.status == FeatureStatus::InProgress) {
      return std::nullopt;
    }
    const bool fulfils = std::ranges::any_of(feature.fulfills, [&](const std::string& id) {
      return std::ranges::find(plan.assertion_ids, id) != plan.assertion_ids.end();
    });
    // A completed feature enters the plan only if it fulfils one of the milestone's assertions.
    // One that ended in another status enters either way, so the review sees it even when it
    // fulfils nothing.
    if (fulfils || feature.status != FeatureStatus::Completed) covered.insert(feature.feature_id);
  }
  if (!has_feature || plan.assertion_ids.empty()) return std::nullopt;
  // Taken from a set, so the ids are sorted and free of repeats, whereas the assertion ids keep
  // their input order.
  plan.feature_ids.assign(covered.begin(), covered.end());
  return plan;
}

}  // namespace vesk::mission

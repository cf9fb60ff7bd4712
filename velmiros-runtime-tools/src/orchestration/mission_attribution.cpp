// The process-wide mission attribution table.
#include "velmiros/runtime/orchestration/mission_attribution.hpp"

#include <mutex>
#include <unordered_map>

#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

struct MissionTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<std::string, std::optional<std::string>>> rows;
};

MissionTable& missions() {
  static MissionTable table;
  return table;
}

}  // namespace

void register_mission_attribution(std::string_view agent, std::string_view mission_id,
                                  std::optional<std::string_view> feature_id) {
  // Blank ids attribute nothing; others are kept as given, so that usage is recorded under
  // the very id the mission's records carry.
  if (text::trim_white_space(mission_id).empty()) return;
  std::optional<std::string> feature;
  if (feature_id && !text::trim_white_space(*feature_id).empty())
    feature = std::string(*feature_id);
  auto& table = missions();
  std::lock_guard lock(table.mutex);
  table.rows.insert_or_assign(std::string(agent),
                              std::pair{std::string(mission_id), std::move(feature)});
}

void clear_mission_attribution(std::string_view agent) {
  auto& table = missions();
  std::lock_guard lock(table.mutex);
  table.rows.erase(std::string(agent));
}

std::optional<std::pair<std::string, std::optional<std::string>>> mission_attribution_for(
    std::string_view agent) {
  auto& table = missions();
  std::lock_guard lock(table.mutex);
  auto it = table.rows.find(std::string(agent));
  if (it == table.rows.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmiros::runtime

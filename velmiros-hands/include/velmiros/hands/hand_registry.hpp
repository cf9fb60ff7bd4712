// The catalogue of the hands the system knows (the built-in ones and those installed through the
// API) and of the hand instances that run, with the state file that brings active instances back
// after a restart, and the checks whether this machine meets a hand's requirements. All methods
// may be called from any thread; lookups and listings return copies.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/hands/hand_definition.hpp"

namespace velmiros::hands {

enum class HandStatusKind { Active, Paused, Error, Inactive };
struct HandStatus {
  HandStatusKind kind = HandStatusKind::Active;
  std::string message;  // Error only
  // "Active", "Paused", "Error: <message>", "Inactive".
  std::string text() const;
};

struct HandInstance {
  base::Uuid instance_id;
  std::string hand_id;
  HandStatus status;
  std::optional<base::Uuid> agent_id;
  std::string agent_name;
  // The user's choices for the hand's settings: a JSON object as compact text.
  std::string config_json = "{}";
  base::TimePoint activated_at;
  base::TimePoint updated_at;
};

struct HandRestoreEntry {
  std::string hand_id;
  std::string config_json = "{}";
  std::optional<base::Uuid> previous_agent;
};

struct RequirementStatus {
  HandRequirement requirement;
  bool satisfied = false;
};

struct HandReadiness {
  bool requirements_met = false;
  bool active = false;
  bool degraded = false;
};

// The built-in hands: (id, HAND.toml text, SKILL.md text), in their fixed order.
struct BundledHand {
  std::string_view id;
  std::string_view toml;
  std::string_view skill;
};
std::vector<BundledHand> bundled_hands();

class HandRegistry {
 public:
  std::size_t load_bundled_hands();
  std::expected<HandDefinition, HandError> install_hand_from_content(std::string_view toml_text,
                                                                     std::string_view skill_text);
  std::expected<HandDefinition, HandError> upsert_hand_from_content(std::string_view toml_text,
                                                                    std::string_view skill_text);
  std::optional<HandDefinition> get_definition(std::string_view hand_id) const;
  std::vector<HandDefinition> list_definitions() const;

  std::expected<HandInstance, HandError> activate(const std::string& hand_id,
                                                  std::string config_json);
  std::expected<HandInstance, HandError> deactivate(const base::Uuid& instance_id);
  std::expected<void, HandError> pause(const base::Uuid& instance_id);
  std::expected<void, HandError> resume(const base::Uuid& instance_id);
  std::expected<void, HandError> set_agent(const base::Uuid& instance_id,
                                           const base::Uuid& agent_id);
  std::expected<void, HandError> update_config(const base::Uuid& instance_id,
                                               std::string config_json);
  std::optional<HandInstance> get_instance(const base::Uuid& instance_id) const;
  std::vector<HandInstance> list_instances() const;
  std::optional<HandInstance> find_by_agent(const base::Uuid& agent_id) const;

  std::expected<void, HandError> persist_state(const std::filesystem::path& path) const;
  static std::vector<HandRestoreEntry> load_state(const std::filesystem::path& path);

  std::expected<std::vector<RequirementStatus>, HandError> check_hand_requirements(
      std::string_view hand_id) const;
  std::optional<HandReadiness> hand_readiness(std::string_view hand_id) const;

 private:
  using InstanceMap = std::map<base::Uuid, HandInstance>;
  mutable std::shared_mutex definitions_mutex_;
  std::unordered_map<std::string, HandDefinition> definitions_;
  mutable std::shared_mutex instances_mutex_;
  InstanceMap instances_;
};

// The state file's text of the given instances (only the active ones are written).
std::string hand_state_text(const std::vector<HandInstance>& instances);

bool check_requirement(const HandRequirement& requirement);
bool find_on_path(std::string_view program);
bool probe_python(std::string_view command);
bool option_available(const std::optional<std::string>& provider_env,
                      const std::optional<std::string>& binary);

}  // namespace velmiros::hands

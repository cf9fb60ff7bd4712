// The hand service (`HandService`): the hand registry made at boot with the built-in hands,
// activation (an instance, then its agent built from the definition and the chosen settings
// under an id derived from the hand id), deactivation, the settings applied to a running agent,
// the state file `hand_state.json` written after each change, its restore at start, and the
// kernel handle's hand operations. A hand's agent lives on the agent side, and its cron jobs and
// triggers move with it: `HandHost` names the parts of the kernel the service works on.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/runtime/kernel_handle_error.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::memory {
class MemorySubstrate;
}  // namespace velmiros::memory

namespace velmiros::hands {
class HandRegistry;
struct HandInstance;
}  // namespace velmiros::hands

namespace velmiros::kernel {

class AgentTable;
class CronScheduler;
class TriggerEngine;

// The parts of the kernel a hand's agent involves. The kernel owns them; they are there for
// every call of the service (the kernel's shutdown comes before their end).
struct HandHost {
  std::filesystem::path home_dir;
  // The configuration's default model, which a hand's "default" provider and model stand for.
  types::DefaultModelConfig default_model;
  std::shared_ptr<memory::MemorySubstrate> memory;
  AgentTable* agents = nullptr;
  TriggerEngine* triggers = nullptr;
  // The job store: a reactivated hand's agent takes over its predecessor's jobs.
  CronScheduler* cron_jobs = nullptr;
};

class HandService {
 public:
  explicit HandService(HandHost host);
  ~HandService();
  HandService(const HandService&) = delete;
  HandService& operator=(const HandService&) = delete;

  // Takes the registry boot_with_config built beside its other steps.
  void boot(std::shared_ptr<hands::HandRegistry> registry);
  hands::HandRegistry& registry() const { return *registry_; }

  // A new instance of the hand with the chosen settings (a JSON object as text) and its agent,
  // spawned under the id derived from the hand id; the state file is written after.
  KernelOpResult<hands::HandInstance> activate(const std::string& hand_id, std::string config_json);
  // Removes the instance and stops its agent (or the agents tagged with its hand).
  KernelOpResult<void> deactivate(const base::Uuid& instance_id);
  // The instance's status only; its agent runs on.
  KernelOpResult<void> pause(const base::Uuid& instance_id);
  KernelOpResult<void> resume(const base::Uuid& instance_id);
  // Applies the instance's settings to its running agent's model and prompt.
  KernelOpResult<void> update_agent_model(const std::string& hand_id,
                                          const base::Uuid& instance_id);
  void persist_state() const;
  std::filesystem::path state_path() const;
  // Activates again the hands listed in the state file, at the start of the background services.
  void restore();
  // The kernel handle's hand operations ("list", "install", "activate", "status",
  // "deactivate") with their arguments; the reply record or the error the handle hands on.
  runtime::HandleResult<nlohmann::json> operation(std::string_view operation,
                                                  const nlohmann::json& arguments);

 private:
  HandHost host_;
  std::shared_ptr<hands::HandRegistry> registry_;
};

}  // namespace velmiros::kernel

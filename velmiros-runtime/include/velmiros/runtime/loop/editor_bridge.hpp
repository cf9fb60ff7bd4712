// The editor's last posted context (active file, selection, workspace root), taken once from the
// shared memory and put in front of the turn's last user message, when the switch
// VELMIROS_EDITOR_BRIDGE_INJECT is on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::runtime {

void inject_editor_bridge_context(std::vector<types::Message>& messages,
                                  const std::shared_ptr<KernelHandle>& kernel,
                                  const std::string& agent_id, const EnvLookup& env);

}  // namespace velmiros::runtime

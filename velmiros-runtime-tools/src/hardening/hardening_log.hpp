// The log target of the agent loop, shared by its hardening steps.
#pragma once

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {

inline const base::Logger& hardening_log() {
  static const base::Logger instance("velmiros_runtime::agent_loop");
  return instance;
}

}  // namespace velmiros::runtime

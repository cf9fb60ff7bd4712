// The log target of the desktop's runtime installer.
#pragma once

#include "velmiros/base/log/log.hpp"

namespace velmiros::desktop {

inline const base::Logger& vesk_logger() {
  static const base::Logger log("velmiros_desktop::vesk");
  return log;
}

}  // namespace velmiros::desktop

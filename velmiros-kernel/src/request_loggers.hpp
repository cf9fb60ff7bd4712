// The chat socket's and the HTTP routes' log targets, for kernel code whose lines belong where
// the request came in (a spoken reply, a learning capture).
#pragma once

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {

inline const base::Logger& socket_logger() {
  static const base::Logger instance("velmiros_api::ws");
  return instance;
}

inline const base::Logger& route_logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

}  // namespace velmiros::kernel

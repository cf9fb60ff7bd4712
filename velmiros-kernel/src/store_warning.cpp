// Warnings of failed store writes that the operation around them outlives.
#include "velmiros/kernel/store_warning.hpp"

#include <string>

#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::kernel {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

}  // namespace

void warn_if_store_failed(const std::expected<void, memory::MemoryError>& written,
                          std::string_view what, const base::Uuid& agent) {
  if (written) return;
  logger().warn("Failed to " + std::string(what) + ": " + written.error().text(),
                {{"agent_id", base::to_string(agent)}});
}

}  // namespace velmiros::kernel

// The kernel's workflow operations that cron jobs and routes call.
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::kernel {

std::optional<base::Uuid> Kernel::workflow_id_named(std::string_view) const {
  return std::nullopt;
}

std::expected<std::pair<std::string, std::string>, std::string> Kernel::run_workflow_by_id(
    const base::Uuid&, const std::string&, std::stop_token) {
  return std::unexpected(std::string("Workflow not found"));
}

}  // namespace velmiros::kernel

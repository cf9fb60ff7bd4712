// The API's view of a booted kernel: its configuration, agent list, audit trail and database
// check, filled from the kernel object.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api {

// The view holds the kernel weakly: once the kernel is gone, the agent list is empty, audit
// entries are refused (an empty hash) and the database check fails. The configuration is the
// boot's, copied.
std::shared_ptr<ApiKernel> api_kernel_from(const std::shared_ptr<kernel::Kernel>& kernel);

}  // namespace velmiros::api

// What the API server reads of a booted kernel: its configuration, agent list, audit trail
// and database check, behind the API's own small interfaces.
#pragma once

#include <memory>

namespace velmiros::kernel {
class Kernel;
}
namespace velmiros::api {
struct ApiKernel;
}

namespace velmiros::desktop {

std::shared_ptr<api::ApiKernel> make_api_kernel(const std::shared_ptr<kernel::Kernel>& kernel);

}  // namespace velmiros::desktop

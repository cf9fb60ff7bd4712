// The one treatment of a store write whose failure must not stop the operation around it (a
// delete on reset or kill, a statistics row, a copy of the agent kept for the next start): the
// failure is logged as a warning with the agent and the store's own text, and the caller goes on.
#pragma once

#include <expected>
#include <string_view>

#include "velmiros/base/uuid.hpp"

namespace velmiros::memory {
struct MemoryError;
}

namespace velmiros::kernel {

// Logs "Failed to <what>: <error>" for the agent when `written` failed; nothing otherwise.
void warn_if_store_failed(const std::expected<void, memory::MemoryError>& written,
                          std::string_view what, const base::Uuid& agent);

}  // namespace velmiros::kernel

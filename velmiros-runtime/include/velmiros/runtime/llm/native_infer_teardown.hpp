// The deletion of the server-side sessions of the native inference server when the stored
// sessions that point at them go (agent kill, session reset, history clear).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmiros/memory/sessions/session.hpp"

namespace velmiros::runtime {

// DELETE <base without trailing "/">/velmir/v1/infer/session/<id> for each record in order,
// with "Authorization: Bearer <key>" when a key is given; every outcome is ignored and nothing
// is retried or logged. Each request is bounded by the client's default time-outs.
void teardown_infer_session(const std::vector<memory::PersistedInferControlPlane>& planes,
                            const std::optional<std::string>& api_key);

}  // namespace velmiros::runtime

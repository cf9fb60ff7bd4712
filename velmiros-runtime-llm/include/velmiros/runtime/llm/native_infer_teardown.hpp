// The deletion of the server-side sessions of the native inference server when the stored
// sessions that point at them go (agent kill, session reset, history clear).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmiros/memory/sessions/session.hpp"

namespace velmiros::runtime {

// DELETE <base without trailing "/">/velmir/v1/infer/session/<id> for each record in order;
// every outcome is ignored and nothing is retried or logged. Each request is bounded by the
// client's default time-outs. "Authorization: Bearer <key>" goes only to a record whose base
// URL (normalised) is one of `key_bases`, the servers the operator configured: a stored
// session names its own server, and a record that names another one must not receive the key.
void teardown_infer_session(const std::vector<memory::PersistedInferControlPlane>& planes,
                            const std::optional<std::string>& api_key,
                            const std::vector<std::string>& key_bases);

}  // namespace velmiros::runtime

// Deleting the native inference server's sessions when the stored sessions that name them go.
#include "velmiros/runtime/llm/native_infer_teardown.hpp"

#include <algorithm>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/llm/native_infer_routing.hpp"

namespace velmiros::runtime {

void teardown_infer_session(const std::vector<memory::PersistedInferControlPlane>& planes,
                            const std::optional<std::string>& api_key,
                            const std::vector<std::string>& key_bases) {
  std::vector<std::string> trusted;
  for (const auto& base : key_bases) trusted.push_back(normalize_native_infer_base(base));
  for (const auto& plane : planes) {
    std::string base = plane.infer_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base::HttpRequest request;
    request.method = "DELETE";
    request.url = base + "/velmir/v1/infer/session/" + base::to_string(plane.infer_session_id);
    const bool key_allowed =
        std::ranges::find(trusted, normalize_native_infer_base(base)) != trusted.end();
    if (key_allowed && api_key && !api_key->empty()) {
      request.headers.push_back({"Authorization", "Bearer " + *api_key});
    }
    // The server may have gone or forgotten the session: the answer changes nothing here.
    (void)base::http_request(std::move(request));
  }
}

}  // namespace velmiros::runtime

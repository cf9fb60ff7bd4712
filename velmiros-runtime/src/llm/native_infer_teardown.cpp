// Deleting the native inference server's sessions when the stored sessions that name them go.
#include "velmiros/runtime/llm/native_infer_teardown.hpp"

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/uuid.hpp"

namespace velmiros::runtime {

void teardown_infer_session(const std::vector<memory::PersistedInferControlPlane>& planes,
                            const std::optional<std::string>& api_key) {
  for (const auto& plane : planes) {
    std::string base = plane.infer_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base::HttpRequest request;
    request.method = "DELETE";
    request.url = base + "/velmir/v1/infer/session/" + base::to_string(plane.infer_session_id);
    if (api_key && !api_key->empty()) {
      request.headers.push_back({"Authorization", "Bearer " + *api_key});
    }
    // The server may have gone or forgotten the session: the answer changes nothing here.
    (void)base::http_request(std::move(request));
  }
}

}  // namespace velmiros::runtime

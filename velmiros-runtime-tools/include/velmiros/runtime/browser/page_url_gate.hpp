// The URL safety gate on everything the page loads, not only the address a tool asks for:
// every request of the page (redirects, clicked links, history moves, the model's scripts) is
// paused by the browser ("Fetch" domain) and let through only when the gate admits its URL;
// a refused one fails as blocked. A refused page load is kept for the command that caused it.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/browser/browser_error.hpp"

namespace velmiros::runtime::browser {

class CdpConnection;

class PageUrlGate {
 public:
  // `allowed_hosts`: the operator's exemptions (`ssrf_allowed_hosts`), empty by default.
  explicit PageUrlGate(std::vector<std::string> allowed_hosts)
      : allowed_hosts_(std::move(allowed_hosts)) {}

  // Starts pausing the page's requests. Error: why the browser would not, in which case the
  // page must not be used.
  static BrowserResult<std::shared_ptr<PageUrlGate>> install(
      CdpConnection& connection, std::vector<std::string> allowed_hosts);

  // The refusal of the first page load refused since the last call, if any.
  std::optional<std::string> take_refusal();

  // The gate's answer for one paused request (its "params"): the command sent back.
  void on_request_paused(CdpConnection& connection, const nlohmann::json& params);

 private:
  std::vector<std::string> allowed_hosts_;
  std::mutex mutex_;
  std::optional<std::string> refusal_;
};

}  // namespace velmiros::runtime::browser

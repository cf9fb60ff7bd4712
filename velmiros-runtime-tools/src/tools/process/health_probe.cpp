// The daemon health probe.
#include "velmiros/runtime/tools/process/health_probe.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/url_gate.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
// Polls a URL until it answers with the expected status, the deadline passes or a stop is
// requested. Each attempt passes the address through the URL gate anew, sends the request with the
// addresses the gate resolved, and then sleeps for a delay that doubles up to a limit. An attempt
// leaves either last_status or last_error set and clears the other, so the result describes the
// latest attempt.
constexpr int kMaxRedirects = 10;

}  // namespace

HealthProbeResult probe_health(const std::string& url, std::uint64_t timeout_seconds,
                               std::uint16_t expect_status, std::stop_token stop,
                               ProbeTiming timing) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(timeout_seconds);
  HealthProbeResult result;
  result.url = url;
  auto delay = timing.first_delay;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    ++result.attempts;
    base::UrlGateOptions gate;
    gate.allow_loopback = true;
    auto checked = base::check_url(url, gate);
    if (!checked) {
      result.last_error = checked.error().message;
      result.last_status.reset();
    } else {
      base::HttpRequest request;
      request.url = checked->url;
      request.resolve = checked->resolve_entries();
      request.timeout = timing.request_timeout;
      request.connect_timeout = timing.request_timeout;
      request.stop = stop;
      // A server may send its health URL on to another page: the hops are followed, each
      // through the same gate as the first address.
      request.max_redirects = kMaxRedirects;
      // The redirect target needs its own resolve entries, because those of the first address
      // belong to another host; a refused hop ends the request with the gate's message.
      request.on_redirect = [gate](
                                const base::HttpRedirect& redirect,
                                base::HttpRequest& next) -> std::expected<void, base::HttpError> {
        auto hop = base::check_url(redirect.location, gate);
        if (!hop) return std::unexpected(base::HttpError::redirect_refusal(hop.error().message));
        next.resolve = hop->resolve_entries();
        return {};
      };
      // The final answer's head is the answer: its body (a stream, a large page) is not read.
      long head_status = 0;
      request.on_head = [&head_status](int status, const std::vector<base::HttpHeader>&) {
        head_status = status;
      };
      request.on_body = [](std::string_view) { return false; };
      auto response = base::http_request(std::move(request));
      // Declining the body can end the transfer as an error although the head arrived, so a
      // recorded head status counts as an answer too.
      if (response || head_status != 0) {
        const long status = response ? response->status : head_status;
        result.last_error.reset();
        result.last_status = static_cast<std::uint16_t>(status);
        if (status == expect_status) {
          result.ready = true;
          break;
        }
      } else {
        result.last_error = response.error().message;
        result.last_status.reset();
      }
    }
    auto now = Clock::now();
    // Checked after the attempt, so a timeout of 0 still probes once.
    if (now >= deadline || stop.stop_requested()) break;
    auto sleep =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), delay);
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up does not shorten the pause; only the time
    // or a stop ends it.
    wake.wait_for(lock, stop, sleep, [] { return false; });
    // A first delay of 100 ms gives pauses of 100, 200, 400 and so on up to max_delay, each cut to
    // the time left.
    delay = std::min(delay * 2, timing.max_delay);
  }
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return result;
}

}  // namespace velmiros::runtime::tools

// The Vondrel registry client: search, browse, skill detail and file requests, with retries
// and their back-off.
#include <charconv>
#include <thread>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/skills/vondrel.hpp"

namespace velmiros::skills {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_skills::vondrel");
  return log;
}
constexpr std::string_view kUserAgent = "Marlquin/0.1";
constexpr unsigned kAttempts = 5;
constexpr std::uint32_t kPageCap = 50;

// Scrambles the sub-second part of the clock into a fraction from 0 to 1. The product fits in 64
// bits because nanos is below 10^9, and it sends neighbouring values far apart: 1 gives about
// 0.618, 2 about 0.236. A clock before the epoch gives 0, which keeps a negative remainder out of
// the unsigned cast.
double jitter_fraction() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
  return static_cast<double>((nanos * 2654435761ULL) % 4294967296ULL) / 4294967295.0;
}

}  // namespace

// Doubles 1500 ms per attempt, caps the result at 30000 and adds up to a quarter as jitter.
// Attempt 1 with fraction 0.5 gives 3000 + 375 = 3375 ms; attempt 5 would be 48000 and is cut to
// 30000, plus at most 7500. Limiting the shift to 5 keeps a large attempt number from shifting the
// value out of its 64 bits.
std::chrono::milliseconds vondrel_backoff(unsigned attempt, double fraction) {
  const std::uint64_t base = std::min<std::uint64_t>(1500ULL << std::min(attempt, 5U), 30000);
  return std::chrono::milliseconds(
      base + static_cast<std::uint64_t>(static_cast<double>(base) * fraction * 0.25));
}

// Reads Retry-After as whole seconds, capped at 30: "12" gives 12000 ms, "90" gives 30000. A date,
// blanks, a minus sign or a number too big for 64 bits give no value, and the caller then relies
// on its own back-off.
std::optional<std::chrono::milliseconds> vondrel_retry_after(std::string_view value) {
  // std::from_chars takes no plus sign, so one is removed first; a second one makes the value
  // unreadable.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  // Compared before the multiplication, so a huge number of seconds can't overflow it.
  if (seconds > 30) return std::chrono::milliseconds(30000);
  return std::chrono::milliseconds(seconds * 1000);
}

// Trailing slashes are stripped because the request methods append paths that begin with one.
VondrelClient::VondrelClient(std::string_view base_url, std::filesystem::path cache_dir)
    : base_url_(base_url), cache_dir_(std::move(cache_dir)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Waits in vondrel_get go through this member, by default a sleep that blocks the calling
  // thread.
  sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// Makes up to kAttempts tries. A 2xx status ends the loop at once; a missing response, 429 and 5xx
// are tried again; other statuses fail straight away. A returned response may still lack a usable
// body, so callers must look at body_error before body.
std::expected<VondrelResponse, SkillError> VondrelClient::vondrel_get(
    const std::string& url, std::string_view context) const {
  const std::string ctx(context);
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    // The first try goes out without a wait. Retries use attempts 1 to 4, so the delays before
    // jitter are 3, 6, 12 and 24 seconds.
    if (attempt > 0) {
      const auto delay = vondrel_backoff(attempt, jitter_fraction());
      logger().debug("retrying Vondrel request after rate limit / server error",
                     {{"attempt", std::to_string(attempt)},
                      {"delay_ms", std::to_string(delay.count())},
                      {"context", ctx}});
      sleep(delay);
    }
    base::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(kUserAgent)}};
    request.timeout = std::chrono::seconds(30);
    request.max_body_bytes = max_body_bytes;
    base::HttpResponse head;
    // The head is kept aside so that status and headers are still known when the transfer fails
    // after them. The callback writes into the local variable, which has to outlive the request.
    request.on_head = [&head](int status, const std::vector<base::HttpHeader>& headers) {
      head.status = status;
      head.headers = headers;
    };
    auto answer = base::http_request(std::move(request));
    // A 2xx head is the answer: a body that then breaks off, or runs past the limit (it would
    // be as large again), is an unreadable body, not a request without a response to be made
    // again.
    if (!answer && head.status >= 200 && head.status <= 299) {
      return VondrelResponse{head.status, std::string(), answer.error().message};
    }
    if (!answer && head.status != 0) {
      // An error head decides by its status and its Retry-After; its body is never read.
      answer = std::move(head);
    }
    if (!answer) {
      if (attempt + 1 < kAttempts) {
        logger().warn("Vondrel request failed, will retry", {{"attempt", std::to_string(attempt)},
                                                             {"context", ctx},
                                                             {"error", answer.error().message}});
        continue;
      }
      return std::unexpected(SkillError::network(ctx + " failed after " +
                                                 std::to_string(kAttempts) +
                                                 " attempts: " + answer.error().message));
    }
    const long status = answer->status;
    if (status >= 200 && status <= 299) {
      return VondrelResponse{status, std::move(answer->body)};
    }
    const bool retried = status == 429 || (status >= 500 && status <= 599);
    if (!retried) {
      return std::unexpected(
          SkillError::network(ctx + " returned " + base::http_status_text(status)));
    }
    // This wait comes on top of the back-off at the start of the next round: a Retry-After of 10
    // after the first try means 10 s and then at least 3 s more. The last attempt skips it, as no
    // try follows.
    if (auto header = answer->header("Retry-After")) {
      if (auto wait = vondrel_retry_after(*header); wait && attempt + 1 < kAttempts) {
        logger().debug("Vondrel sent Retry-After, sleeping " + std::to_string(wait->count()) + "ms",
                       {{"retry_after_secs", *header}});
        sleep(*wait);
      }
    }
    if (attempt + 1 < kAttempts) continue;
    if (status == 429) {
      return std::unexpected(SkillError::rate_limited(
          ctx + " returned 429 Too Many Requests after " + std::to_string(kAttempts) +
          " attempts \u2014 the Vondrel API rate limit has been exceeded, please wait a few "
          "seconds and try again"));
    }
    return std::unexpected(SkillError::network(ctx + " returned " + base::http_status_text(status) +
                                               " after " + std::to_string(kAttempts) +
                                               " attempts"));
  }
  // The last round returns on every path, so this would be reached only with kAttempts at 0.
  return std::unexpected(SkillError::network(ctx + " failed"));
}

std::expected<VondrelSearchResponse, SkillError> VondrelClient::search_vondrel(
    std::string_view query, std::uint32_t limit) const {
  // A limit of 200 is sent as 50, while 0 is sent as it is. Encoding keeps an & or # in the query
  // part of its value.
  const std::string url = base_url_ + "/search?q=" + url_encode(query) +
                          "&limit=" + std::to_string(std::min(limit, kPageCap));
  auto answer = vondrel_get(url, "Vondrel search");
  if (!answer) return std::unexpected(answer.error());
  // A body that broke off and one that can't be parsed both end as a network error with the same
  // prefix; just the detail after it differs.
  if (answer->body_error) {
    return std::unexpected(
        SkillError::network("Failed to parse Vondrel response: " + *answer->body_error));
  }
  auto read = read_vondrel_search(answer->body);
  if (!read)
    return std::unexpected(
        SkillError::network("Failed to parse Vondrel response: " + read.error().text()));
  return std::move(*read);
}

std::expected<VondrelBrowseResponse, SkillError> VondrelClient::browse_vondrel(
    VondrelSort sort, std::uint32_t limit, const std::optional<std::string>& cursor) const {
  std::string url = base_url_ + "/skills?limit=" + std::to_string(std::min(limit, kPageCap)) +
                    "&sort=" + std::string(vondrel_sort_word(sort));
  // Without a cursor the parameter is left out, not sent empty.
  if (cursor) url += "&cursor=" + url_encode(*cursor);
  auto answer = vondrel_get(url, "Vondrel browse");
  if (!answer) return std::unexpected(answer.error());
  if (answer->body_error) {
    return std::unexpected(
        SkillError::network("Failed to parse Vondrel browse: " + *answer->body_error));
  }
  auto read = read_vondrel_browse(answer->body);
  if (!read)
    return std::unexpected(
        SkillError::network("Failed to parse Vondrel browse: " + read.error().text()));
  return std::move(*read);
}

std::expected<VondrelSkillDetail, SkillError> VondrelClient::get_vondrel_skill(
    std::string_view slug) const {
  // Encoding turns a slash in the slug into %2F, so it can't add a path segment.
  auto answer = vondrel_get(base_url_ + "/skills/" + url_encode(slug), "Vondrel skill detail");
  if (!answer) return std::unexpected(answer.error());
  if (answer->body_error) {
    return std::unexpected(
        SkillError::network("Failed to parse Vondrel detail: " + *answer->body_error));
  }
  auto read = read_vondrel_detail(answer->body);
  if (!read)
    return std::unexpected(
        SkillError::network("Failed to parse Vondrel detail: " + read.error().text()));
  return std::move(*read);
}

std::expected<std::string, SkillError> VondrelClient::fetch_vondrel_file(
    std::string_view slug, std::string_view path) const {
  auto answer =
      vondrel_get(base_url_ + "/skills/" + url_encode(slug) + "/file?path=" + url_encode(path),
                  "Vondrel file fetch");
  if (!answer) return std::unexpected(answer.error());
  // With body_error set the body is an empty string, which would pass for an empty file if this
  // check were left out.
  if (answer->body_error) {
    return std::unexpected(
        SkillError::network("Failed to read Vondrel file: " + *answer->body_error));
  }
  return std::move(answer->body);
}

}  // namespace velmiros::skills

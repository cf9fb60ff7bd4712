// The pairing manager. One mutex guards both sets, so the limit checks and the insertions that
// follow them are one step.
#include "velmiros/kernel/pairing/pairing_manager.hpp"

#include <sys/random.h>

#include <array>

#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

using Kind = PairingErrorKind;

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::pairing");
  return instance;
}
constexpr std::size_t kMaxPending = 5;
constexpr auto kPushTimeout = std::chrono::seconds(10);

// A header value with a control character other than the tab would end the header line.
bool header_safe(std::string_view value) {
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, compare above 0x20
  // and pass; as signed values they would be negative and be refused. A newline (0x0A) is refused,
  // a tab (0x09) passes, and empty text passes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// An unset variable and one that is not valid UTF-8 both give nullopt. A variable set to nothing
// comes back as empty text instead, which is why default_ntfy_url tests for that separately.
std::optional<std::string> env_text(std::string_view name) {
  auto value = base::process_env().get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The ntfy server used when the pairing section names none.
std::string default_ntfy_url() {
  if (auto set = env_text("VELMIROS_NTFY_URL"); set && !set->empty()) return *set;
  return "https://ntfy.sh";
}

// One POST; success, or the failure text built from the provider name.
std::expected<void, PairingError> push_post(std::string_view provider, base::HttpRequest request) {
  // The method, both timeouts and the body limit are set here for both providers, overwriting
  // whatever the caller put in the request.
  request.method = "POST";
  request.timeout = kPushTimeout;
  request.connect_timeout = kPushTimeout;
  request.max_body_bytes = 64 * 1024;
  auto answer = base::http_request(std::move(request));
  if (!answer) {
    return std::unexpected(
        PairingError::push(std::string(provider) + " request failed: " + answer.error().message));
  }
  // An answer from the server is not yet a success: 204 passes, while 304 or 500 becomes an error
  // that carries the status.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(PairingError::push(std::string(provider) + " returned HTTP " +
                                              channels::status_with_reason(answer->status)));
  }
  return {};
}

// Draws 32 bytes from the kernel's random source and writes them as 64 lowercase hex digits. It
// gives nullopt when the source fails, so no token is ever built from partly filled bytes.
std::optional<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the call
    // is repeated from the first unfilled byte until the array is full.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0xA7 gives index 10, 'a', and then index 7, '7'.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Lengths first, then every byte, without stopping early.
bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each differing bit is gathered into diff and never cleared, so one mismatch anywhere leaves
    // it nonzero: 'a' (0x61) against 'c' (0x63) leaves 0x02.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The expiry, clamped to the latest time a time point holds.
base::TimePoint expiry_after(base::TimePoint start, std::uint64_t seconds) {
  using std::chrono::duration_cast;
  // The whole seconds left before the clock's maximum. The comparison is made before adding,
  // because the addition itself could overflow: with 1000 seconds of room, 1000 or more gives the
  // maximum and 999 is added normally. The same check keeps the cast to a signed count in range.
  const auto room = duration_cast<std::chrono::seconds>(base::TimePoint::max() - start).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return base::TimePoint::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

PairingManager::PairingManager(types::PairingConfig config, Now now)
    : config_(std::move(config)), now_(std::move(now)) {
  // Without a clock from the caller, system time is used, so the other methods can call now_ with
  // no check of their own.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// complete_pairing and remove_device copy the hook under this same mutex before calling it, so
// replacing it here does not disturb a call already under way.
void PairingManager::set_persist_hook(PersistHook hook) {
  std::lock_guard lock(mutex_);
  persist_ = std::move(hook);
}

std::expected<PairingRequest, PairingError> PairingManager::create_pairing_request() {
  if (!config_.enabled)
    return std::unexpected(PairingError::of(Kind::Disabled, "Device pairing is disabled"));
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (pending_.size() >= kMaxPending) {
    // Expired requests are swept only when the table is full. With five entries of which two have
    // expired, three stay and the new request becomes the fourth; with none expired, the caller
    // gets Busy.
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires_at <= now; });
    if (pending_.size() >= kMaxPending) {
      return std::unexpected(
          PairingError::of(Kind::Busy, "Too many pending pairing requests. Try again later."));
    }
  }
  auto token = random_token();
  if (!token)
    return std::unexpected(PairingError::of(Kind::Internal, "Pairing token could not be drawn"));
  // The creation time and the expiry come from the same reading of the clock that the sweep used,
  // so the lifetime is exactly the configured one unless it is clamped.
  PairingRequest request{*token, now, expiry_after(now, config_.token_expiry_secs)};
  pending_.insert_or_assign(request.token, request);
  return request;
}

// Turns a pending token into a paired device. The lookup, expiry check, device limit and move
// between the sets happen under one lock, so two callers with the same token cannot both succeed.
std::expected<PairedDevice, PairingError> PairingManager::complete_pairing(const std::string& token,
                                                                           PairedDevice device) {
  PersistHook hook;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.end();
    // The tokens are compared one by one with constant_time_equal rather than looked up by key,
    // since a keyed lookup would compare them in its own way.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (constant_time_equal(it->first, token)) {
        found = it;
        break;
      }
    }
    if (found == pending_.end()) {
      return std::unexpected(
          PairingError::of(Kind::InvalidToken, "Invalid or expired pairing token"));
    }
    if (now_() > found->second.expires_at) {
      // The expired entry is dropped at once, so a second try with the same token reports
      // InvalidToken rather than Expired.
      pending_.erase(found);
      return std::unexpected(PairingError::of(Kind::Expired, "Pairing token has expired"));
    }
    // This check comes before the token is erased, so a refused caller can remove a device and use
    // the same token again until it expires.
    if (devices_.size() >= config_.max_devices) {
      return std::unexpected(PairingError::of(
          Kind::DeviceLimit, "Maximum paired devices (" + std::to_string(config_.max_devices) +
                                 ") reached. Remove a device first."));
    }
    pending_.erase(found);
    // Pairing again under a known device id replaces the earlier record instead of adding a second
    // one.
    devices_.insert_or_assign(device.device_id, device);
    // The hook is copied so that it can be called after the lock is released; a hook that calls
    // back into the manager would otherwise block on the mutex.
    hook = persist_;
  }
  // The hook stores the device; it runs outside the lock and its failures are its own.
  if (hook) hook(device, false);
  logger().debug("Device paired successfully", {{"device_id", device.device_id}});
  return device;
}

// Merges stored devices into the set without calling the persist hook and without applying
// max_devices. If more are restored than the limit allows, all are kept, and new pairings are
// refused until enough are removed. The logged count is the size of the whole set after the merge.
void PairingManager::restore_paired_devices(const std::vector<PairedDevice>& devices) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices) devices_.insert_or_assign(device.device_id, device);
    count = devices_.size();
  }
  logger().debug("Loaded paired devices from database", {{"count", count}});
}

std::vector<PairedDevice> PairingManager::paired_devices() const {
  std::lock_guard lock(mutex_);
  std::vector<PairedDevice> out;
  for (const auto& [id, device] : devices_) out.push_back(device);
  return out;
}

// Expired requests that have not been swept or tried yet are still counted.
std::size_t PairingManager::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Rebuilds a device from a database row. A required column that is missing or not a string, or a
// time that does not parse, rejects the whole row; only push_token may be absent.
std::optional<PairedDevice> paired_device_from_row(const nlohmann::json& row) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("device_id");
  auto name = text("display_name");
  auto platform = text("platform");
  auto paired = text("paired_at");
  auto seen = text("last_seen");
  if (!id || !name || !platform || !paired || !seen) return std::nullopt;
  auto paired_at = base::parse_rfc3339(*paired);
  auto last_seen = base::parse_rfc3339(*seen);
  if (!paired_at || !last_seen) return std::nullopt;
  return PairedDevice{*id, *name, *platform, *paired_at, *last_seen, text("push_token")};
}

std::expected<void, PairingError> PairingManager::remove_device(const std::string& device_id) {
  PairedDevice removed;
  PersistHook hook;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    if (it == devices_.end())
      return std::unexpected(
          PairingError::of(Kind::NotFound, "Device '" + device_id + "' not found"));
    // The record is moved out before the entry is erased, because the hook still needs the device
    // once it has left the set.
    removed = std::move(it->second);
    devices_.erase(it);
    hook = persist_;
  }
  if (hook) hook(removed, true);
  return {};
}

// Sends one message to the configured service, not one per device. On success the result holds a
// success entry for each paired device, so it is empty when none are paired; on failure it holds a
// single entry keyed by the provider.
std::vector<PairingManager::PushOutcome> PairingManager::notify_devices(
    const std::string& title, const std::string& message) {
  std::string provider;
  std::optional<std::string> ntfy_url, ntfy_topic;
  {
    // The settings are copied out so that the lock is not held during the request, which may take
    // up to the push timeout.
    std::lock_guard lock(mutex_);
    provider = config_.push_provider;
    ntfy_url = config_.ntfy_url;
    ntfy_topic = config_.ntfy_topic;
  }
  std::vector<PushOutcome> out;
  auto fail = [&](std::string key, std::string text) {
    out.emplace_back(std::move(key), std::unexpected(PairingError::push(std::move(text))));
    return out;
  };
  std::expected<void, PairingError> sent;
  if (provider == "ntfy") {
    if (!ntfy_topic) return fail("ntfy", "ntfy_topic not configured");
    // Only the title travels in a header here; the message is the body and needs no such check.
    if (!header_safe(title)) {
      return fail("ntfy", "ntfy request failed: the title holds a control character");
    }
    base::HttpRequest request;
    request.url =
        without_trailing_slashes(ntfy_url.value_or(default_ntfy_url())) + "/" + *ntfy_topic;
    request.headers = {{"Title", title}};
    request.body = message;
    request.label_form_body = false;  // the message is the raw body, with no content type
    sent = push_post("ntfy", std::move(request));
    if (!sent) return fail("ntfy", sent.error().text());
  } else if (provider == "gotify") {
    auto token = env_text("GOTIFY_APP_TOKEN");
    if (!token) return fail("gotify", "GOTIFY_APP_TOKEN not set");
    auto server = env_text("GOTIFY_SERVER_URL");
    if (!server) return fail("gotify", "GOTIFY_SERVER_URL not set");
    if (!header_safe(*token)) {
      return fail("gotify",
                  "gotify request failed: the application token holds a control character");
    }
    base::HttpRequest request;
    request.url = without_trailing_slashes(*server) + "/message";
    request.headers = {{"X-Gotify-Key", *token}, {"Content-Type", "application/json"}};
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw on it.
    request.body = nlohmann::json{{"title", title}, {"message", message}, {"priority", 5}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    sent = push_post("gotify", std::move(request));
    if (!sent) return fail("gotify", sent.error().text());
  } else if (provider == "none") {
    // No push service configured: nothing to send, nothing failed.
    return out;
  } else {
    logger().warn("Unknown push notification provider", {{"provider", provider}});
    // An empty setting names no service either, so nothing failed; but "none" is how one says
    // so, and an empty setting is more likely a slip the user should hear of.
    if (provider.empty()) return out;
    return fail(provider, "Unknown push notification provider: " + provider);
  }
  // The lock is taken again after the send, so the list reflects the devices paired at this
  // moment, not when the call began.
  std::lock_guard lock(mutex_);
  for (const auto& [id, device] : devices_) {
    out.emplace_back(id, std::expected<void, PairingError>{});
  }
  return out;
}

}  // namespace velmiros::kernel

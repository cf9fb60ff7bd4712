// Recording and reading delivery receipts.
#include "velmiros/kernel/agents/delivery_receipts.hpp"

#include <algorithm>
#include <chrono>

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

// A control character: U+0000 to U+001F and U+007F to U+009F.
bool is_control(const text::Utf8Char& c) {
  return c.valid && (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point < 0xa0));
}

// The first `chars` characters of the text, then without its control characters (an error
// text is cut first, so that the characters it loses count toward the cut).
std::string cut_then_cleaned(std::string_view text, std::size_t chars) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && count < chars; ++count) {
    auto c = text::decode_utf8(text, at);
    if (!is_control(c)) text::append_utf8(out, c.valid ? c.code_point : 0xFFFD);
    at += c.length;
  }
  return out;
}

// Without control characters, at most `chars` characters.
std::string cleaned(std::string_view text, std::size_t chars) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && count < chars;) {
    auto c = text::decode_utf8(text, at);
    if (!is_control(c)) {
      if (c.valid) {
        text::append_utf8(out, c.code_point);
      } else {
        text::append_utf8(out, 0xFFFD);
      }
      ++count;
    }
    at += c.length;
  }
  return out;
}

}  // namespace

void DeliveryReceipts::record_delivery(const base::Uuid& agent, std::string_view channel,
                                       std::string_view recipient,
                                       std::optional<std::string_view> error) {
  DeliveryReceipt receipt;
  receipt.message_id = base::to_string(base::new_uuid_v4());
  receipt.channel = std::string(channel);
  receipt.recipient = cleaned(recipient, 64);
  receipt.status = error ? "failed" : "sent";
  receipt.timestamp = std::chrono::system_clock::now();
  if (error) receipt.error = cut_then_cleaned(*error, 256);
  receipts_.update_or_insert(
      agent, [] { return std::vector<DeliveryReceipt>{}; },
      [&](std::vector<DeliveryReceipt>& list) {
        list.push_back(std::move(receipt));
        if (list.size() > kPerAgent) list.erase(list.begin(), list.end() - kPerAgent);
      });
  std::size_t total = 0;
  receipts_.for_each([&](const base::Uuid&, const auto& list) { total += list.size(); });
  if (total <= kTotal) return;
  // The oldest receipts of the first list met give way, as many as the excess.
  auto first = receipts_.keys();
  if (first.empty()) return;
  receipts_.update(first.front(), [&](std::vector<DeliveryReceipt>& list) {
    const std::size_t drop = std::min(total - kTotal, list.size());
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  });
}

std::vector<DeliveryReceipt> DeliveryReceipts::latest(const base::Uuid& agent,
                                                      std::size_t limit) const {
  std::vector<DeliveryReceipt> out;
  receipts_.read(agent, [&](const std::vector<DeliveryReceipt>& list) {
    for (auto it = list.rbegin(); it != list.rend() && out.size() < limit; ++it) out.push_back(*it);
  });
  return out;
}

}  // namespace velmiros::kernel

// The receipts of an agent's outbound channel messages, in memory only: one per send the channel
// bridge made or failed to make, the newest 500 per agent and about 10,000 in all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"

namespace velmiros::kernel {

struct DeliveryReceipt {
  std::string message_id;  // a new UUID of the receipt, not the platform's message id
  std::string channel;
  std::string recipient;
  std::string status;  // "sent", "delivered", "failed" or "best_effort"
  base::TimePoint timestamp{};
  std::optional<std::string> error;
};

class DeliveryReceipts {
 public:
  static constexpr std::size_t kPerAgent = 500;
  static constexpr std::size_t kTotal = 10'000;

  // A send of the agent on the channel: "sent" without an error, "failed" with one (an empty
  // error reads "Unknown error"). Recipient and error lose their control characters and are cut
  // to 64 and 256 characters.
  void record_delivery(const base::Uuid& agent, std::string_view channel,
                       std::string_view recipient, std::optional<std::string_view> error);
  // The newest receipts of the agent, newest first, at most `limit`.
  std::vector<DeliveryReceipt> latest(const base::Uuid& agent, std::size_t limit) const;

 private:
  base::ConcurrentMap<base::Uuid, std::vector<DeliveryReceipt>> receipts_;
};

}  // namespace velmiros::kernel

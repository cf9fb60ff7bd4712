// The WeCom callback listener's shared state and task, used by the adapter's start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/seen_id_set.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

struct WeComCallbackState {
  std::optional<extensions::SecretText> token;
  std::optional<extensions::SecretText> encoding_aes_key;
  std::chrono::seconds replay_window{300};
  // Signatures of the notifications accepted (each covers its timestamp and nonce), and the
  // message ids of the texts forwarded, so that a captured or retried call is handled once.
  SeenIdSet signatures;
  SeenIdSet message_ids;
  std::atomic<std::uint16_t> bound_port{0};
};

struct WeComListen {
  std::string host;
  std::uint16_t port = 0;
  std::size_t max_body_bytes = 0;
};

// Serves until `stop`, then closes the stream.
void run_wecom_callback_server(std::shared_ptr<WeComCallbackState> state,
                               SharedMessageStream stream, WeComListen listen,
                               std::stop_token stop);

}  // namespace velmiros::channels

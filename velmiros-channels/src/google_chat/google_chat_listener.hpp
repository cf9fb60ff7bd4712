// The Google Chat adapter's event listener: its own small HTTP/1.1 reader on the webhook port,
// one request per connection, every request read whole answered with the same empty 200.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/channels/google_chat/google_chat_adapter.hpp"
#include "velmiros/channels/types/jwt.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"

namespace velmiros::channels {

// What every connection of one listener shares.
struct GoogleChatRoute {
  GoogleChatRoute(std::vector<std::string> spaces, std::string keys_url, std::string issuer,
                  std::string aud, SharedMessageStream messages)
      : space_ids(std::move(spaces)),
        keys(std::move(keys_url)),
        token_issuer(std::move(issuer)),
        audience(std::move(aud)),
        stream(std::move(messages)) {}
  std::vector<std::string> space_ids;
  JwksVerifier keys;
  std::string token_issuer;
  std::string audience;
  ReplayGuard replays{std::chrono::seconds(300)};
  SharedMessageStream stream;
  std::stop_token stop;
};

// Binds the webhook port and serves until `stop`; logs the bind, accept errors and the end.
void run_google_chat_listener(const std::string& host, std::uint16_t port,
                              const std::shared_ptr<GoogleChatRoute>& route, std::stop_token stop,
                              std::atomic<std::uint16_t>& bound_port);

}  // namespace velmiros::channels

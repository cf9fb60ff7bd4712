// The WhatsApp Cloud API webhook route: what its requests share and its handler.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/inbound_http.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

// Keeps the secrets, filters, replay record and output stream of one webhook together, so that
// successive requests are judged against the same `replays` and feed the same `stream`.
struct WhatsAppWebhookRoute {
  WhatsAppWebhookRoute(extensions::SecretText verify, extensions::SecretText secret,
                       std::string number, std::vector<std::string> allowed,
                       std::chrono::seconds window, SharedMessageStream messages)
      : verify_token(std::move(verify)),
        app_secret(std::move(secret)),
        phone_number_id(std::move(number)),
        allowed_users(std::move(allowed)),
        replays(window),
        stream(std::move(messages)) {}
  extensions::SecretText verify_token;
  extensions::SecretText app_secret;
  // Empty accepts notifications for all numbers.
  std::string phone_number_id;
  std::vector<std::string> allowed_users;
  ReplayGuard replays;
  SharedMessageStream stream;
  // Not set by the constructor. A default token never reports a stop, so the owner must assign one
  // for a send waiting on a full stream to be interrupted.
  std::stop_token stop;
};

InboundResponse handle_whatsapp_webhook(WhatsAppWebhookRoute& route, const InboundRequest& request);

}  // namespace velmiros::channels

// The two receive tasks of the Feishu adapter (long connection, callback server) and what they
// share with it.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/channels/feishu/feishu_adapter.hpp"

namespace velmiros::channels {

struct FeishuAdapter::Shared {
  SeenIdSet seen_event_ids{1000};
  SeenIdSet seen_message_ids{1000};
  std::atomic<std::uint16_t> bound_port{0};
};

struct FeishuReceiveContext {
  std::string label;
  std::string channel_name;
  std::string api_base;
  std::string app_id;
  extensions::SecretText app_secret;
  FeishuCallbackConfig callback;
  FeishuSettings settings;
  std::shared_ptr<FeishuAdapter::Shared> shared;
};

void run_feishu_callback_server(const FeishuReceiveContext& context, SharedMessageStream stream,
                                std::stop_token stop);
void run_feishu_ws_loop(const FeishuReceiveContext& context, SharedMessageStream stream,
                        std::stop_token stop);

}  // namespace velmiros::channels

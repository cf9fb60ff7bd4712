// The Signal adapter: a signal-cli REST service polled every 2 seconds for received messages,
// and one POST per reply. The service holds the registered number; no credential is needed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"

namespace velmiros::channels {

struct SignalSettings {
  std::chrono::milliseconds poll_interval{std::chrono::seconds(2)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

class SignalAdapter final : public ChannelAdapter {
 public:
  SignalAdapter(std::string api_url, std::string phone_number,
                std::vector<std::string> allowed_users, SignalSettings settings = {});
  ~SignalAdapter() override;

  std::string name() const override { return "signal"; }
  ChannelType channel_type() const override { return ChannelType::of(ChannelType::Kind::Signal); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

 private:
  std::string api_url_;
  std::string phone_number_;
  std::vector<std::string> allowed_users_;
  SignalSettings settings_;
  std::stop_source shutdown_;
  std::jthread receiver_;
};

// One element of a receive answer as a message; nothing for receipts, the adapter's own
// messages, senders outside the list and messages without text.
std::optional<ChannelMessage> parse_signal_envelope(const nlohmann::json& element,
                                                    std::string_view own_number,
                                                    const std::vector<std::string>& allowed_users);

}  // namespace velmiros::channels

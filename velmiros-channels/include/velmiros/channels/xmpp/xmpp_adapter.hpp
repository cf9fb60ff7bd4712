// The XMPP adapter: it keeps an XMPP configuration so that a configured section is recognised,
// but this build has no XMPP client, so `start` says so in the log and fails, and `send` fails.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

class XmppAdapter final : public ChannelAdapter {
 public:
  XmppAdapter(std::string jid, extensions::SecretText password, std::string server,
              std::uint16_t port, std::vector<std::string> rooms);

  std::string name() const override { return "xmpp"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("xmpp"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

 private:
  std::string jid_;
  extensions::SecretText password_;  // kept for the client this build lacks; never used
  std::string server_;
  std::uint16_t port_;
  std::vector<std::string> rooms_;
  std::stop_source shutdown_;
};

}  // namespace velmiros::channels

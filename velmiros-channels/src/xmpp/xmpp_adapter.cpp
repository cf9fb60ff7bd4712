// The XMPP adapter's refusals.
#include "velmiros/channels/xmpp/xmpp_adapter.hpp"

#include "velmiros/base/log/log.hpp"

namespace velmiros::channels {
namespace {

// Stands in for an XMPP connection: the constructor keeps the configuration, while starting and
// sending return a configuration error without opening a connection.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::xmpp");
  return log;
}

}  // namespace

XmppAdapter::XmppAdapter(std::string jid, extensions::SecretText password, std::string server,
                         std::uint16_t port, std::vector<std::string> rooms)
    : jid_(std::move(jid)),
      password_(std::move(password)),
      server_(std::move(server)),
      port_(port),
      rooms_(std::move(rooms)) {}

ChannelResult<SharedMessageStream> XmppAdapter::start() {
  const std::string port = std::to_string(port_);
  // The log line and the returned error name the account, server and port, but not the password.
  logger().warn("XMPP adapter for " + jid_ + "@" + server_ + ":" + port +
                " cannot start: full XMPP support requires an XMPP client library that is not "
                "included in this build; the SASL, TLS and XML stream handling must be "
                "implemented to enable the adapter.");
  // Only the number of rooms is given, so two configured rooms read as "with 2 room(s).".
  return std::unexpected(ChannelError::config(
      "The XMPP adapter requires an XMPP client library that has not yet been added to the "
      "build. Configured for JID '" +
      jid_ + "' on " + server_ + ":" + port + " with " + std::to_string(rooms_.size()) +
      " room(s)."));
}

// Refuses whatever the arguments are, also after a call to start(), which never succeeds.
AdapterResult XmppAdapter::send(const ChannelUser& /*user*/, ChannelContent /*content*/) {
  return std::unexpected(ChannelError::config(
      "XMPP adapter not started: the XMPP client library is required to send messages."));
}

AdapterResult XmppAdapter::stop() {
  // Stopping succeeds although nothing was started, and a second call changes nothing.
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels

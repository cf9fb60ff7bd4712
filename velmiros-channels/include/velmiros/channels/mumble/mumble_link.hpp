// One TLS connection to a Mumble server's control channel (the system's authorities and the
// host name checked; `extra_ca_file` adds an authority beside them, such as a server's own
// certificate): connect, write whole frames, and read one frame at a time in short slices, so
// that the caller's loop can serve its outgoing frames, its ping timer and a stop request in
// between. A header that arrives in pieces is kept across slices; a frame above the payload
// limit is reported once and its payload discarded as it arrives, never held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "velmiros/channels/mumble/mumble_codec.hpp"
#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

struct MumbleReadError {
  std::string text;  // "end of stream" when the server closed the connection
  bool in_payload = false;
};

class MumbleLink {
 public:
  MumbleLink();
  ~MumbleLink();
  MumbleLink(const MumbleLink&) = delete;
  MumbleLink& operator=(const MumbleLink&) = delete;

  ChannelResult<void> connect(const std::string& host, std::uint16_t port,
                              std::chrono::milliseconds timeout,
                              const std::string& extra_ca_file = {});
  ChannelResult<void> write(std::string_view bytes, std::chrono::milliseconds timeout);
  // Waits up to `slice` for the next frame.
  std::expected<MumbleRead, MumbleReadError> read(std::chrono::milliseconds slice);
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmiros::channels

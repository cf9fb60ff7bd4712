// The Mumble control channel's frames and the few payloads the adapter uses (Version,
// Authenticate, Ping, TextMessage), written and read by hand in the Protocol Buffers wire format,
// and the reading of a received text into a chat message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"

namespace velmiros::channels {

enum class MumbleType : std::uint16_t {
  Version = 0,
  Authenticate = 2,
  Ping = 3,
  TextMessage = 11,
};

inline constexpr std::size_t kMumbleHeaderBytes = 6;
// The largest payload the receiving side takes; a longer frame is skipped.
inline constexpr std::uint32_t kMumbleMaxPayloadBytes = 1'048'576;

// What the frame reader found in the bytes it holds.
struct MumbleRead {
  enum class Kind { Nothing, Frame, Oversized };
  Kind kind = Kind::Nothing;
  std::uint16_t type = 0;
  std::string payload;       // Frame
  std::uint32_t length = 0;  // Frame and Oversized: the announced payload length
};

// Cuts the byte stream of a connection into frames. A frame whose payload is above the limit
// is reported once and its payload dropped as it arrives, never held whole.
class MumbleFrameReader {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  MumbleRead next();
  // Whether the bytes held end inside a payload rather than between frames or inside a header.
  bool inside_payload() const;
  void clear() {
    buffer_.clear();
    discard_left_ = 0;
  }

 private:
  std::string buffer_;
  std::size_t discard_left_ = 0;
};

// A decoded TextMessage: the fields a chat needs, each at its default when absent.
struct MumbleTextMessage {
  std::uint32_t actor = 0;
  std::vector<std::uint32_t> session;
  std::vector<std::uint32_t> channel_id;
  std::vector<std::uint32_t> tree_id;
  std::string message;
};

void mumble_encode_varint(std::uint64_t value, std::string& out);
// The value and the bytes consumed: at most 10 bytes; input that ends first, or a tenth byte
// that still continues, consumes everything available.
std::pair<std::uint64_t, std::size_t> mumble_decode_varint(std::string_view bytes);

std::string mumble_encode_frame(MumbleType type, std::string_view payload);
std::string mumble_encode_version();
std::string mumble_encode_authenticate(std::string_view username, std::string_view password);
std::string mumble_encode_ping(std::chrono::system_clock::time_point now);
// A text for the server's root channel.
std::string mumble_encode_text_message(std::string_view text);
// Never fails: what was read up to the end or the first malformed field.
MumbleTextMessage mumble_decode_text_message(std::string_view payload);

// A text message's HTML as chat text: the three line-break tags become line feeds, every other
// tag is removed (an unclosed one takes the rest of the text); entities stay as they are.
std::string mumble_html_to_text(std::string_view html);

// The chat message of one received text, or none when nothing but markup was sent.
std::optional<ChannelMessage> mumble_to_channel_message(const MumbleTextMessage& received,
                                                        std::string_view channel,
                                                        base::TimePoint now);

}  // namespace velmiros::channels

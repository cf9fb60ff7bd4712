// The frames of the Feishu long connection: one protobuf `Frame` per binary WebSocket message,
// with key-value headers and an optional payload. The codec is written by hand after the
// protobuf binary encoding (varints, field keys = number * 8 + wire type); the helpers read and
// build the frames the connection uses (ping, acknowledgement, pong interval, service id) and
// put back together an event split over several frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

struct FeishuWsHeader {
  std::string key;
  std::string value;
  friend bool operator==(const FeishuWsHeader&, const FeishuWsHeader&) = default;
};

struct FeishuWsFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  // 0: control frame, 1: data frame.
  std::int32_t method = 0;
  std::vector<FeishuWsHeader> headers;
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;
  std::optional<std::string> log_id_new;
  friend bool operator==(const FeishuWsFrame&, const FeishuWsFrame&) = default;
};

inline constexpr std::int32_t kFeishuControlFrame = 0;
inline constexpr std::int32_t kFeishuDataFrame = 1;

std::string encode_feishu_frame(const FeishuWsFrame& frame);
// The error reads "failed to decode Protobuf message: " and the failure, preceded by the
// message and field being decoded ("FeishuWsFrame.headers: ").
std::expected<FeishuWsFrame, ChannelError> decode_feishu_frame(std::string_view bytes);

// The value of the first header with this key.
std::optional<std::string> frame_header_value(const std::vector<FeishuWsHeader>& headers,
                                              std::string_view key);
FeishuWsFrame build_ping_frame(std::int32_t service_id);
// The received frame's numbers, headers and `log_id_new` with the payload
// {"code":<code>,"data":[],"headers":{}}.
FeishuWsFrame build_ws_ack_frame(const FeishuWsFrame& received, std::uint16_t code);
// The "ping_interval" (else "PingInterval") of a pong's JSON payload.
std::optional<std::uint64_t> parse_pong_interval(const FeishuWsFrame& frame);
// The "service_id" query value of the connection URL; 0 when there is none that fits 32 bits.
std::int32_t parse_service_id(std::string_view url);

// The parts of split events, keyed by message id. Bounded: an event may have at most
// `kMaxParts` parts, and when more than `kMaxPending` events or `kMaxBytes` bytes are pending,
// the oldest incomplete ones are dropped.
class FeishuFragmentCache {
 public:
  static constexpr std::uint64_t kMaxParts = 64;
  static constexpr std::size_t kMaxPending = 64;
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

  // The whole payload once the frame completes its event, the payload itself when the frame
  // is not split, else nothing.
  std::optional<std::string> reassemble(const std::vector<FeishuWsHeader>& headers,
                                        std::string payload);
  std::size_t pending() const { return slots_.size(); }

 private:
  void forget(const std::string& id);
  std::map<std::string, std::vector<std::optional<std::string>>, std::less<>> slots_;
  std::deque<std::string> order_;
  std::size_t bytes_ = 0;
};

}  // namespace velmiros::channels

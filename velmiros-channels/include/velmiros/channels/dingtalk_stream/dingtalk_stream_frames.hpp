// The JSON records of DingTalk's Stream mode: the gateway's answer, the frames of the stream,
// the robot callback inside a frame, and the acknowledgement written for each frame. Reading
// is strict: one JSON object, listed members of the right type, required ones present.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

struct OpenConnectionResponse {
  std::string endpoint;
  std::string ticket;
};

struct ProtoHeaders {
  std::string topic;
  std::string message_id;
};

struct ProtoFrame {
  std::string type;
  ProtoHeaders headers;
  nlohmann::json data;  // null when absent
};

struct CallbackPayload {
  std::string msgtype;
  std::optional<std::string> text;  // the `content` of `text`
  std::string sender_staff_id;
  std::string sender_id;
  std::string sender_nick;
  std::string conversation_id;
  std::string conversation_type;
  std::string message_id;
};

std::expected<OpenConnectionResponse, ChannelError> parse_open_connection_response(
    std::string_view body);
std::expected<ProtoFrame, ChannelError> parse_proto_frame(std::string_view text);
std::expected<CallbackPayload, ChannelError> parse_callback_payload(std::string_view text);

// {"code":200,"headers":{"contentType":"application/json","messageId":..,"topic":..},
//  "message":"OK","data":""}
std::string encode_stream_ack(std::string_view message_id, std::string_view topic);

}  // namespace velmiros::channels

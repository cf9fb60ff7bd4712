// The Feishu long-connection frames: the protobuf codec against hand-assembled bytes, its
// decoding errors as a table, and the helpers (ack, pong interval, service id, reassembly).
#include <gtest/gtest.h>

#include "velmiros/channels/feishu/feishu_frame.hpp"

namespace velmiros::channels {
namespace {

// Checks the frame codec in both directions and the helpers that work on decoded frames. The wire
// strings are assembled by hand through this function, so an encoder mistake cannot hide behind a
// matching decoder mistake. Bad input is compared by its full error text, and the fragment cache
// is fed parts out of order, restarted and overfilled.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(FeishuFrameCodec, EncodesTheFieldsThatAreSetInNumberOrder) {
  EXPECT_EQ(encode_feishu_frame({}), "");
  EXPECT_EQ(decode_feishu_frame("").value(), FeishuWsFrame{});

  // A payload set to "" differs from one that is unset: it is written as key 0x42 (field 8, wire
  // type 2, or 8*8+2) and length 0, and must come back as an empty string.
  FeishuWsFrame empty_payload;
  empty_payload.payload = "";
  EXPECT_EQ(encode_feishu_frame(empty_payload), bytes({0x42, 0x00}));
  EXPECT_EQ(decode_feishu_frame(bytes({0x42, 0x00})).value().payload,
            std::optional<std::string>(""));

  // A negative int32 is sign-extended to 64 bits before it is written. Nine bytes carry 63 bits
  // and the tenth the last one, hence nine 0xFF and 0x01 after key 0x18.
  FeishuWsFrame negative;
  negative.service = -1;
  EXPECT_EQ(encode_feishu_frame(negative),
            bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(decode_feishu_frame(encode_feishu_frame(negative)).value().service, -1);

  // The value 300 becomes 0xAC 0x02: the low seven bits 0x2C with the continuation bit, then 2.
  // The first header takes 6 + 7 = 13 bytes, the 0x0D after its key, and the empty one is still
  // written as 0x2A 0x00. The service is unset, so no 0x18 appears.
  FeishuWsFrame frame;
  frame.seq_id = 300;
  frame.log_id = 1;
  frame.method = 1;
  frame.headers = {{"type", "event"}, {"", ""}};
  frame.payload_type = "event";
  frame.payload = "{}";
  frame.log_id_new = "x";
  const std::string wire =
      bytes({0x08, 0xAC, 0x02, 0x10, 0x01, 0x20, 0x01, 0x2A, 0x0D, 0x0A, 0x04, 't',  'y',
             'p',  'e',  0x12, 0x05, 'e',  'v',  'e',  'n',  't',  0x2A, 0x00, 0x3A, 0x05,
             'e',  'v',  'e',  'n',  't',  0x42, 0x02, '{',  '}',  0x4A, 0x01, 'x'});
  EXPECT_EQ(encode_feishu_frame(frame), wire);
  EXPECT_EQ(decode_feishu_frame(wire).value(), frame);
  // Unknown fields are skipped whatever their wire type, groups included.
  EXPECT_EQ(decode_feishu_frame(wire + bytes({0x50, 0x07, 0x52, 0x01, 'z', 0x5B, 0x08, 0x01, 0x5C}))
                .value(),
            frame);
}

TEST(FeishuFrameCodec, BadInputSaysWhereAndWhat) {
  std::string deep;
  // Opens field 11 as a group 101 times, and the next loop closes each one. The nesting is
  // balanced, so depth alone is left to cause the error.
  for (int i = 0; i < 101; ++i) deep += bytes({0x5B});
  for (int i = 0; i < 101; ++i) deep += bytes({0x5C});
  // The error column holds the text after the common prefix. The oversized key is 0x10 shifted
  // left by 28, which is 4294967296, one more than 32 bits hold. In the long varint the tenth
  // value byte may add a single bit, so 0x02 overflows where 0x01 would pass.
  struct Case {
    std::string name;
    std::string wire;
    std::string error;
  } cases[] = {
      {"field 0", bytes({0x00}), "invalid tag value: 0"},
      {"wire type 6", bytes({0x0E}), "invalid wire type value: 6"},
      {"a key past 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
       "invalid key value: 4294967296"},
      {"seq_id as bytes", bytes({0x0A, 0x00}),
       "FeishuWsFrame.seq_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"a header key not UTF-8", bytes({0x2A, 0x03, 0x0A, 0x01, 0xFF}),
       "FeishuWsHeader.key: FeishuWsFrame.headers: invalid string value: data is not UTF-8 "
       "encoded"},
      {"a header field past the header", bytes({0x2A, 0x02, 0x0A, 0x02, 'a', 'b'}),
       "FeishuWsFrame.headers: delimited length exceeded"},
      {"a payload past the end", bytes({0x42, 0x05, 'a'}),
       "FeishuWsFrame.payload: buffer underflow"},
      {"a varint without its end", bytes({0x08, 0xFF}), "FeishuWsFrame.seq_id: invalid varint"},
      {"an eleven-byte varint",
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "FeishuWsFrame.seq_id: invalid varint"},
      {"an end group alone", bytes({0x54}), "unexpected end group tag"},
      {"groups 101 deep", deep, "recursion limit reached"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_feishu_frame(c.wire);
    // Must stop the test here, since reading error() from a successful result is undefined.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message, "failed to decode Protobuf message: " + c.error) << c.name;
  }
}

TEST(FeishuFrameHelpers, AckPingPongAndServiceId) {
  FeishuWsFrame received;
  received.seq_id = 7;
  received.log_id = 8;
  received.service = 9;
  received.method = 1;
  received.headers = {{"type", "event"}};
  received.payload_type = "event";
  received.payload_encoding = "json";
  received.log_id_new = "n";
  // The acknowledgement keeps the ids and headers of the received frame, replaces the payload with
  // the status, and clears the payload's type and encoding.
  auto ack = build_ws_ack_frame(received, 500);
  EXPECT_EQ(ack.payload, std::optional<std::string>(R"({"code":500,"data":[],"headers":{}})"));
  EXPECT_FALSE(ack.payload_type);
  EXPECT_FALSE(ack.payload_encoding);
  EXPECT_EQ(ack.headers, received.headers);
  EXPECT_EQ(ack.seq_id, 7u);
  EXPECT_EQ(ack.log_id_new, std::optional<std::string>("n"));

  auto ping = build_ping_frame(42);
  EXPECT_EQ(ping.service, 42);
  EXPECT_EQ(ping.headers, (std::vector<FeishuWsHeader>{{"type", "ping"}}));

  auto pong = [](std::string payload) {
    FeishuWsFrame frame;
    frame.headers = {{"type", "pong"}};
    frame.payload = std::move(payload);
    return frame;
  };
  // The snake-case key wins when both are there. A number in quotes, a payload that is no JSON and
  // a frame of type ping give no interval.
  EXPECT_EQ(parse_pong_interval(pong(R"({"PingInterval":60,"ping_interval":10})")), 10u);
  EXPECT_EQ(parse_pong_interval(pong(R"({"PingInterval":60})")), 60u);
  EXPECT_FALSE(parse_pong_interval(pong(R"({"ping_interval":"60"})")));
  EXPECT_FALSE(parse_pong_interval(pong("nope")));
  EXPECT_FALSE(parse_pong_interval(ping));

  // Every failure gives 0, so a caller cannot tell a bad address from an id of 0. Names and values
  // are both percent-decoded: "service_%69d" reads as "service_id" and "%2D8" as -8. The value
  // 4294967296 does not fit an int32.
  struct Case {
    std::string url;
    std::int32_t id;
  } cases[] = {
      {"wss://x/ws?device_id=1&service_id=123", 123},
      {"wss://x/ws?service_id=-5", -5},
      {"wss://x/ws?service_id=%2B7", 7},
      {"wss://x/ws?service_%69d=%2D8", -8},
      {"wss://x/ws?service_id=+7", 0},  // a form-decoded "+" is a space
      {"wss://x/ws?a=1#service_id=3", 0},
      {"/ws?service_id=3", 0},  // not an absolute address
      {"wss://x/ws?service_id=4294967296", 0},
      {"wss://x/ws?service_id=12a", 0},
      {"wss://x/ws?device_id=1", 0},
      {"wss://x/ws", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_service_id(c.url), c.id) << c.url;
}

// The default id puts parts from separate calls into the same event.
std::vector<FeishuWsHeader> part(std::string sum, std::string seq, std::string id = "m") {
  return {{"sum", std::move(sum)}, {"seq", std::move(seq)}, {"message_id", std::move(id)}};
}

TEST(FeishuFrameHelpers, SplitEventsComeBackWholeInSeqOrder) {
  FeishuFragmentCache cache;
  // Parts arrive as 2, 0, 1; only the call that completes the set returns text, joined by seq and
  // not by arrival.
  EXPECT_FALSE(cache.reassemble(part("3", "2"), "c"));
  EXPECT_FALSE(cache.reassemble(part("3", "0"), "a"));
  EXPECT_EQ(cache.reassemble(part("3", "1"), "b"), std::optional<std::string>("abc"));
  EXPECT_EQ(cache.pending(), 0u);
  // A new sum for the same id starts over.
  EXPECT_FALSE(cache.reassemble(part("2", "0"), "x"));
  // The "x" stored under the sum of 2 must be gone, or it would end up in the result two lines on.
  EXPECT_FALSE(cache.reassemble(part("3", "0"), "a"));
  EXPECT_FALSE(cache.reassemble(part("3", "1"), "b"));
  EXPECT_EQ(cache.reassemble(part("3", "2"), "c"), std::optional<std::string>("abc"));
  // A sum of 1 and a frame without these headers need no waiting, so the payload comes back at
  // once.
  EXPECT_EQ(cache.reassemble(part("1", "0"), "whole"), std::optional<std::string>("whole"));
  EXPECT_EQ(cache.reassemble({}, "plain"), std::optional<std::string>("plain"));
  // With three parts seq runs from 0 to 2, so 5 is dropped, and a part without a message id cannot
  // be matched to others.
  EXPECT_FALSE(cache.reassemble(part("3", "5"), "dropped"));
  EXPECT_FALSE(cache.reassemble({{"sum", "2"}}, "no id"));
  // An absurd part count is refused instead of reserving room for it.
  EXPECT_FALSE(cache.reassemble(part("18446744073709551615", "0"), "x"));
  // Incomplete events are bounded: the oldest make room.
  for (std::size_t i = 0; i < FeishuFragmentCache::kMaxPending + 10; ++i) {
    EXPECT_FALSE(cache.reassemble(part("2", "0", "id" + std::to_string(i)), "x"));
  }
  EXPECT_LE(cache.pending(), FeishuFragmentCache::kMaxPending);
}

}  // namespace
}  // namespace velmiros::channels

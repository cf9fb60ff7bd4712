// The server-sent-event decoders: bounded buffers, the same lines for every cut of a stream,
// invalid bytes, blocks and fields.
#include "velmiros/runtime/drivers/sse_decoder.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

// "é" (2 bytes), "€" (3 bytes) and an emoji (4 bytes) inside the data lines.
constexpr std::string_view kStream =
    "event: content_block_delta\n"
    "data: {\"text\":\"caf\xC3\xA9 \xE2\x82\xAC\"}\n"
    "\n"
    ": comment\r\n"
    "data: {\"text\":\"\xF0\x9F\x98\x80\"}\r\n"
    "\r\n"
    "data: last";

TEST(SseDecoders, WhatTheyBufferIsBounded) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool overflows;
  };
  const std::string endless(40, 'x');
  // The first case feeds 58 and then 9 bytes, 67 in all, and stays within 64 because a finished
  // event no longer counts. In the last case each line is short, but they belong to one event:
  // four lines make 56 bytes and the fifth brings 70, or 65 without the line ends.
  const Case cases[] = {
      {"lines within the limit", {"data: " + std::string(50, 'a') + "\n\n", "data: b\n\n"}, false},
      {"one endless line in pieces", {"data: ", endless, endless}, true},
      {"one line past the limit at once", {"data: " + std::string(100, 'a') + "\n\n"}, true},
      {"an event of many short lines",
       {"a: 1234567890\n", "a: 1234567890\n", "a: 1234567890\n", "a: 1234567890\n",
        "a: 1234567890\n"},
       true},
  };
  for (const auto& c : cases) {
    SseBlockDecoder blocks(64);
    std::size_t events = 0;
    for (const auto& chunk : c.chunks) events += blocks.feed(chunk).size();
    EXPECT_EQ(blocks.overflowed(), c.overflows) << c.name;
    if (c.overflows) {
      EXPECT_EQ(events, 0u) << c.name;
      // Overflow is final: even a complete event fed afterwards gives nothing.
      EXPECT_TRUE(blocks.feed("\n\ndata: after\n\n").empty()) << c.name;
    }
  }
  SseLineDecoder lines(64);
  // 6 + 40 = 46 bytes fit; the next 40 make 86 and pass the limit, after which the buffer is
  // empty.
  lines.feed("data: " + endless);
  EXPECT_FALSE(lines.overflowed());
  lines.feed(endless);
  EXPECT_TRUE(lines.overflowed());
  EXPECT_EQ(lines.remaining_bytes(), 0u);
  EXPECT_EQ(sse_overflow_text(64),
            "the stream sent a line or event longer than the limit of 64 bytes");
}

TEST(SseLineDecoder, EveryCutOfTheStreamGivesTheSameLines) {
  SseLineDecoder whole;
  const std::vector<std::string> expected = whole.feed(kStream);
  // Six line ends give six lines, the two blank ones included. The carriage return stays on a line
  // here, as only the line feed is cut off.
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(expected[1], "data: {\"text\":\"caf\xC3\xA9 \xE2\x82\xAC\"}");
  EXPECT_EQ(expected[4], "data: {\"text\":\"\xF0\x9F\x98\x80\"}\r");
  // The last line has no line end, so its 10 bytes wait in the buffer until they are taken.
  EXPECT_EQ(whole.remaining_bytes(), 10u);
  EXPECT_EQ(whole.take_remainder(), "data: last");

  // Two cuts at every pair of positions: inside characters, field names and line ends.
  for (std::size_t a = 0; a <= kStream.size(); ++a) {
    for (std::size_t b = a; b <= kStream.size(); b += 3) {
      SseLineDecoder decoder;
      std::vector<std::string> lines;
      for (auto piece : {kStream.substr(0, a), kStream.substr(a, b - a), kStream.substr(b)}) {
        for (auto& line : decoder.feed(piece)) lines.push_back(std::move(line));
      }
      ASSERT_EQ(lines, expected) << "cut at " << a << " and " << b;
      ASSERT_EQ(decoder.take_remainder(), "data: last");
    }
  }
}

TEST(SseLineDecoder, InvalidBytesInsideALineBecomeReplacementCharacters) {
  SseLineDecoder decoder;
  // 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte character that the line end breaks off,
  // so each gives its own U+FFFD.
  auto lines = decoder.feed("data: \xFF\xC3\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "data: \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SseBlockDecoder, BlocksEndAtABlankLineOfEitherLineEnd) {
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    SseBlockDecoder decoder;
    auto blocks = decoder.feed(kStream.substr(0, cut));
    for (auto& block : decoder.feed(kStream.substr(cut))) blocks.push_back(std::move(block));
    // The closing data line has no blank line after it and so forms no third block. Unlike the
    // line decoder, this one also drops the carriage returns; comment lines are kept.
    ASSERT_EQ(blocks.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(blocks[0],
              (std::vector<std::string>{"event: content_block_delta",
                                        "data: {\"text\":\"caf\xC3\xA9 \xE2\x82\xAC\"}"}));
    EXPECT_EQ(blocks[1],
              (std::vector<std::string>{": comment", "data: {\"text\":\"\xF0\x9F\x98\x80\"}"}));
  }
}

TEST(SseField, TakesTheValueAfterTheNameAndColon) {
  std::string value;
  EXPECT_TRUE(sse_field("data:{\"a\":1}", "data", value));
  EXPECT_EQ(value, "{\"a\":1}");
  EXPECT_TRUE(sse_field("event:   message_start", "event", value));
  EXPECT_EQ(value, "message_start");
  // The colon must follow the name at once, so a longer name with the same start does not match,
  // nor does a line with a leading space.
  EXPECT_FALSE(sse_field("database: x", "data", value));
  EXPECT_FALSE(sse_field(" data: x", "data", value));
}

}  // namespace
}  // namespace velmiros::runtime

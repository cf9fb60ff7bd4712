// Content blocks: the written form, and every accepted stored form with its failures.
#include "velmiros/types/messages/content_block.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/test_support/msgpack_bytes.hpp"

namespace velmiros::types {
namespace {

using test_support::bytes;
using test_support::operator+;
using test_support::fixture;
using test_support::hex;

std::vector<std::uint8_t> encode(const ContentBlock& block, MsgpackForm form = MsgpackForm::named) {
  std::vector<std::uint8_t> out;
  MsgpackWriter writer(out, form);
  EXPECT_TRUE(write_content_block(writer, block));
  return out;
}

// Builds a stored value with a Python-like notation: the writer of the test, not of the records.
struct Pack {
  std::vector<std::uint8_t> out;
  MsgpackWriter w{out};
};

MsgpackResult<ContentBlock> decode(const std::vector<std::uint8_t>& data) {
  MsgpackReader reader(data);
  return read_content_block(reader);
}

TEST(ContentBlockWrite, NamedFormPutsTheTagFirst) {
  EXPECT_EQ(hex(encode({ContentBlock::Text{"hi", std::nullopt}})),
            "82a474797065a474657874a474657874a26869");
  EXPECT_EQ(hex(encode({ContentBlock::Unknown{}})), "81a474797065a7556e6b6e6f776e");
  EXPECT_EQ(hex(encode({ContentBlock::ToolResult{"c1", "", "ok", true}})),
            "85a474797065ab746f6f6c5f726573756c74ab746f6f6c5f7573655f6964a26331a9746f6f6c5f6e61"
            "6d65a0a7636f6e74656e74a26f6ba869735f6572726f72c3");
  // A present metadata of JSON null is written as nil.
  EXPECT_EQ(hex(encode({ContentBlock::Text{"", nlohmann::json(nullptr)}})),
            "83a474797065a474657874a474657874a0b170726f76696465725f6d65746164617461c0");
}

TEST(ContentBlockWrite, PositionalFormIsAnArrayWithTheTagFirst) {
  EXPECT_EQ(hex(encode({ContentBlock::Thinking{"t"}}, MsgpackForm::positional)),
            "92a87468696e6b696e67a174");
  EXPECT_EQ(hex(encode({ContentBlock::Unknown{}}, MsgpackForm::positional)), "91a7556e6b6e6f776e");
}

TEST(ContentBlockRead, RoundTripsEveryVariantInBothForms) {
  const std::vector<ContentBlock> blocks = {
      {ContentBlock::Text{"hello", nlohmann::json{{"sig", 1}}}},
      {ContentBlock::Image{"image/png", "AAAA"}},
      {ContentBlock::ToolUse{"id1", "search", nlohmann::json{{"q", "x"}}, std::nullopt}},
      {ContentBlock::ToolResult{"id1", "search", "done", false}},
      {ContentBlock::Thinking{"because"}},
      {ContentBlock::Unknown{}},
  };
  for (const auto form : {MsgpackForm::named, MsgpackForm::positional}) {
    for (const auto& block : blocks) {
      auto read = decode(encode(block, form));
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, block);
    }
  }
}

TEST(ContentBlockRead, TagMayStandAnywhereAndUnknownTagsDropTheirContents) {
  Pack late;
  late.w.write_map_header(2);
  late.w.write_str("text");
  late.w.write_str("x");
  late.w.write_str("type");
  late.w.write_str("text");
  EXPECT_EQ(decode(late.out).value(), (ContentBlock{ContentBlock::Text{"x", std::nullopt}}));

  for (const std::string tag : {"Text", "video", "", "Unknown"}) {
    Pack other;
    other.w.write_map_header(2);
    other.w.write_str("type");
    other.w.write_str(tag);
    other.w.write_int(-5);  // a key no known variant would accept
    other.w.write_map_header(0);
    auto read = decode(other.out);
    ASSERT_TRUE(read) << tag;
    EXPECT_TRUE(std::holds_alternative<ContentBlock::Unknown>(read->value)) << tag;
    EXPECT_EQ(hex(encode(*read)), "81a474797065a7556e6b6e6f776e");
  }
}

TEST(ContentBlockRead, NumericTagsAndKeys) {
  // Tag 1 is an image; keys 0 and 1 are its fields by position; binary keys act as names.
  Pack image;
  image.w.write_map_header(3);
  image.w.write_str("type");
  image.w.write_uint(1);
  image.w.write_uint(0);
  image.w.write_str("image/gif");
  image.w.write_bin(bytes({'d', 'a', 't', 'a'}));
  image.w.write_str("R0lG");
  EXPECT_EQ(decode(image.out).value(), (ContentBlock{ContentBlock::Image{"image/gif", "R0lG"}}));

  // In a text body the key 2 is unknown and skipped.
  auto skipped = decode(bytes({0x83, 0xa4, 't', 'y', 'p', 'e', 0x00, 0x00, 0xa1, 'a', 0x02, 0xc3}));
  EXPECT_EQ(skipped.value(), (ContentBlock{ContentBlock::Text{"a", std::nullopt}}));

  EXPECT_TRUE(
      std::holds_alternative<ContentBlock::Unknown>(decode(bytes({0x91, 0x07})).value().value));
  // uint 16 and uint 32 tags, negative, float and boolean tags fail.
  for (const auto& tag : {bytes({0xcd, 0x00, 0x01}), bytes({0xce, 0, 0, 0, 1}), bytes({0xff}),
                          bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}), bytes({0xc3})}) {
    EXPECT_FALSE(decode(bytes({0x91}) + tag)) << hex(tag);
  }
  // A body key stored as uint 16 fails as a field identifier.
  auto wide_key =
      decode(bytes({0x82, 0xa4, 't', 'y', 'p', 'e', 0x00, 0xcd, 0x00, 0x00, 0xa1, 'a'}));
  ASSERT_FALSE(wide_key);
  EXPECT_EQ(wide_key.error().message, "invalid type: integer `0`, expected field identifier");
}

TEST(ContentBlockRead, Failures) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bytes({0xa2, 'h', 'i'}),
       "invalid type: string \"hi\", expected internally tagged enum ContentBlock"},
      {bytes({0x90}), "missing field `type`"},
      {bytes({0x81, 0xa4, 'T', 'y', 'p', 'e', 0xa4, 't', 'e', 'x', 't'}), "missing field `type`"},
      {bytes({0x82, 0xa4, 't', 'y', 'p', 'e', 0x00, 0xa4, 't', 'y', 'p', 'e', 0x00}),
       "duplicate field `type`"},
      {bytes({0x91, 0xa4, 't', 'e', 'x', 't'}),
       "invalid length 0, expected struct variant ContentBlock::Text with 2 elements"},
      {bytes({0x94, 0xa4, 't', 'e', 'x', 't', 0xa1, 'a', 0xc0, 0x05}),
       "length mismatch: array has more than 2 elements"},
      {bytes({0x92, 0xab, 't', 'o', 'o', 'l', '_', 'r', 'e', 's', 'u', 'l', 't', 0xa2, 'i', 'd'}),
       "invalid length 1, expected struct variant ContentBlock::ToolResult with 4 elements"},
      {bytes({0x92, 0xa7, 'U', 'n', 'k', 'n', 'o', 'w', 'n', 0xc0}),
       "length mismatch: array has more than 0 elements"},
      {bytes({0x91, 0xa8, 't', 'h', 'i', 'n', 'k', 'i', 'n', 'g'}),
       "invalid length 0, expected struct variant ContentBlock::Thinking with 1 element"},
  };
  for (const auto& c : cases) {
    auto read = decode(c.data);
    ASSERT_FALSE(read) << hex(c.data);
    EXPECT_EQ(read.error().message, c.error) << hex(c.data);
  }
}

TEST(ContentBlockRead, ToolResultAndToolUseFieldRules) {
  // Without tool_name it reads with an empty name and writes it back.
  Pack result;
  result.w.write_map_header(4);
  for (const auto* s : {"type", "tool_result", "tool_use_id", "c", "content", "x", "is_error"}) {
    result.w.write_str(s);
  }
  result.w.write_bool(false);
  auto read = decode(result.out);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<ContentBlock::ToolResult>(read->value).tool_name, "");

  // is_error given as 0 or 1 fails; a missing is_error fails.
  for (const int flag : {0, 1}) {
    Pack numeric;
    numeric.w.write_array_header(5);
    for (const auto* s : {"tool_result", "c", "n", "x"}) numeric.w.write_str(s);
    numeric.w.write_uint(flag);
    EXPECT_FALSE(decode(numeric.out));
  }
  Pack missing;
  missing.w.write_map_header(3);
  for (const auto* s : {"type", "tool_result", "tool_use_id", "c", "content", "x"}) {
    missing.w.write_str(s);
  }
  EXPECT_EQ(decode(missing.out).error().message, "missing field `is_error`");

  // A nil input is JSON null; a NaN input is null too; a missing input fails.
  Pack nil_input;
  nil_input.w.write_array_header(4);
  for (const auto* s : {"tool_use", "i", "n"}) nil_input.w.write_str(s);
  nil_input.w.write_nil();
  EXPECT_EQ(std::get<ContentBlock::ToolUse>(decode(nil_input.out).value().value).input, nullptr);
  EXPECT_EQ(std::get<ContentBlock::ToolUse>(decode(fixture("block_nan_input")).value().value).input,
            nullptr);
  Pack no_input;
  no_input.w.write_map_header(3);
  for (const auto* s : {"type", "tool_use", "id", "i", "name", "n"}) no_input.w.write_str(s);
  EXPECT_EQ(decode(no_input.out).error().message, "missing field `input`");

  // provider_metadata stored as nil is absent; a binary inside input fails.
  Pack meta;
  meta.w.write_array_header(3);
  meta.w.write_str("text");
  meta.w.write_str("t");
  meta.w.write_nil();
  EXPECT_EQ(std::get<ContentBlock::Text>(decode(meta.out).value().value).provider_metadata,
            std::nullopt);
  Pack bin_input;
  bin_input.w.write_array_header(4);
  for (const auto* s : {"tool_use", "i", "n"}) bin_input.w.write_str(s);
  bin_input.w.write_array_header(1);
  bin_input.w.write_bin(bytes({1}));
  EXPECT_FALSE(decode(bin_input.out));
}

// A block lets a tool input's members go before the input itself when it is freed; the copies,
// the moves a growing list makes and the assignments must still hold the whole input, and the
// sanitizer build sees every member freed once.
TEST(ContentBlockValue, ToolInputsOutliveTheBlocksTheyWereCopiedOrMovedFrom) {
  const nlohmann::json inputs[] = {
      nlohmann::json::object(),
      {{"path", "build/log.txt"}, {"lines", 200}},
      {{"edits", {{{"old", "a"}, {"new", "b"}}, {{"old", "c"}, {"new", std::string(40, 'd')}}}},
       {"options", {{"dry_run", true}, {"depth", {{"max", 3}}}}}},
      {1, {{"nested", {2, 3}}}, "text"},
      nullptr,
      "a text input",
  };
  for (const auto& input : inputs) {
    const ContentBlock expected{ContentBlock::ToolUse{"c1", "edit", input, std::nullopt}};
    std::vector<ContentBlock> kept;
    {
      const ContentBlock original = expected;
      kept.push_back(original);
      ContentBlock moved = original;
      kept.push_back(std::move(moved));
    }
    // Growing the list moves the blocks into new room and frees the old ones.
    for (int i = 0; i < 20; ++i) kept.push_back(expected);
    ContentBlock over_tool_use{ContentBlock::ToolUse{"c0", "old", {{"k", {1, 2}}}, std::nullopt}};
    over_tool_use = kept.front();
    ContentBlock over_text{ContentBlock::Text{"t", std::nullopt}};
    over_text = std::move(kept.back());
    kept.pop_back();
    kept.erase(kept.begin());
    for (const auto& block : kept) EXPECT_EQ(block, expected) << input.dump();
    EXPECT_EQ(over_tool_use, expected) << input.dump();
    EXPECT_EQ(over_text, expected) << input.dump();
  }
}

}  // namespace
}  // namespace velmiros::types

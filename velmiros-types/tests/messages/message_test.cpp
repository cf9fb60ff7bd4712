// Conversation messages in session blobs, the legacy encodings, and the content size measure.
#include "velmiros/types/messages/message.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/test_support/msgpack_bytes.hpp"
#include "velmiros/types/messages/legacy_message.hpp"

namespace velmiros::types {
namespace {

using test_support::bytes;
using test_support::operator+;
using test_support::fixture;
using test_support::hex;

std::vector<std::uint8_t> encode(const Message& message) {
  std::vector<std::uint8_t> out;
  MsgpackWriter writer(out);
  EXPECT_TRUE(write_message(writer, message));
  return out;
}

MsgpackResult<Message> decode(const std::vector<std::uint8_t>& data) {
  MsgpackReader reader(data);
  return read_message(reader);
}

Message text_message(Role role, std::string text) {
  Message message;
  message.role = role;
  message.content = std::move(text);
  return message;
}

TEST(MessageWrite, LeavesOutAbsentAndDefaultFields) {
  EXPECT_EQ(encode(text_message(Role::user, "hello")), fixture("message_named_text"));

  Message hidden = text_message(Role::assistant, "x");
  hidden.visibility = Visibility::llm_only;
  hidden.host_meta = nlohmann::json{{"k", 1}};
  // role, content, host_meta, then visibility last.
  EXPECT_EQ(hex(encode(hidden)),
            "84a4726f6c65a9617373697374616e74a7636f6e74656e74a178a9686f73745f6d65746181a16b01aa"
            "7669736962696c697479a86c6c6d5f6f6e6c79");
}

TEST(MessageWrite, WrittenHostMetadataIsStoredAsWrittenAndReadsAsItsValue) {
  const nlohmann::json value = {{"k", 1u}, {"list", {true, -3, 2.5, "\xc3\xa9", nullptr}}};
  std::vector<std::uint8_t> form;
  MsgpackWriter writer(form);
  ASSERT_TRUE(msgpack_write_json(writer, value));
  Message written = text_message(Role::assistant, "x");
  written.host_meta = HostMeta::written(form);
  Message valued = text_message(Role::assistant, "x");
  valued.host_meta = value;

  EXPECT_EQ(encode(written), encode(valued));
  EXPECT_EQ(decode(encode(written)).value(), valued);
  EXPECT_EQ(written, valued);
  Message other = valued;
  other.host_meta = nlohmann::json{{"k", 2u}};
  EXPECT_NE(written, other);
  EXPECT_NE(Message(written), text_message(Role::assistant, "x"));

  // Copies on several threads read the value of one form at once.
  std::vector<std::string> seen(4);
  {
    std::vector<std::jthread> readers;
    for (auto& text : seen) {
      readers.emplace_back([copy = written, &text] { text = copy.host_meta->dump(); });
    }
  }
  for (const auto& text : seen) EXPECT_EQ(text, value.dump());
  EXPECT_EQ(written.host_meta.value_or(nullptr), value);
}

TEST(MessageRead, AcceptsTheFormsOfAnIndependentEncoder) {
  EXPECT_EQ(decode(fixture("message_named_text")).value(), text_message(Role::user, "hello"));
  EXPECT_EQ(decode(fixture("message_positional")).value(), text_message(Role::assistant, "hi"));
  EXPECT_EQ(decode(fixture("message_integer_keys")).value().visibility, Visibility::llm_only);
  EXPECT_EQ(decode(fixture("message_integer_keys")).value().role, Role::system);

  auto full = decode(fixture("message_positional_full"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->visibility, Visibility::user_only);
  EXPECT_EQ(full->host_meta, (nlohmann::json{{"k", true}}));
  EXPECT_FALSE(full->orchestration_ctx);

  auto blocks = decode(fixture("message_named_blocks"));
  ASSERT_TRUE(blocks) << blocks.error().message;
  const auto& list = std::get<std::vector<ContentBlock>>(blocks->content);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(std::get<ContentBlock::Text>(list[0].value).provider_metadata,
            (nlohmann::json{{"sig", "x"}}));
  EXPECT_EQ(std::get<ContentBlock::ToolResult>(list[2].value).content, "found");
  EXPECT_TRUE(std::holds_alternative<ContentBlock::Unknown>(list[5].value));
  EXPECT_EQ(blocks->visibility, Visibility::llm_only);

  auto with_context = decode(fixture("message_with_context"));
  ASSERT_TRUE(with_context) << with_context.error().message;
  ASSERT_TRUE(with_context->orchestration_ctx);
  EXPECT_EQ(with_context->orchestration_ctx->trace_id, "trace-1");
}

TEST(MessageRead, RoundTripsEveryField) {
  Message message;
  message.role = Role::assistant;
  message.content = std::vector<ContentBlock>{
      {ContentBlock::ToolUse{"c", "run", nlohmann::json::array({1, -2, 2.5}), std::nullopt}}};
  message.host_meta = nlohmann::json{{"a", nullptr}};
  message.visibility = Visibility::user_only;
  OrchestrationContext context;
  context.trace_id = "t";
  message.orchestration_ctx = context;
  EXPECT_EQ(decode(encode(message)).value(), message);
}

// The orchestration context is held apart from the message; a message is still a value: a
// copy, copied or assigned, holds a context of its own, and equality looks at the context.
TEST(MessageValue, CopiesHoldAContextOfTheirOwnAndCompareByIt) {
  Message original = text_message(Role::user, "x");
  OrchestrationContext context;
  context.trace_id = "t";
  original.orchestration_ctx = context;
  Message copied = original;
  Message assigned = text_message(Role::user, "x");
  assigned = original;
  Message into_context = original;  // assigned over a context it holds already
  into_context = original;
  for (Message* copy : {&copied, &assigned, &into_context}) {
    ASSERT_TRUE(copy->orchestration_ctx);
    EXPECT_NE(&*copy->orchestration_ctx, &*original.orchestration_ctx);
    EXPECT_EQ(*copy, original);
    copy->orchestration_ctx->trace_id = "changed";
    EXPECT_EQ(original.orchestration_ctx->trace_id, "t");
    EXPECT_NE(*copy, original);
    copy->orchestration_ctx = std::nullopt;
    EXPECT_NE(*copy, original);
    EXPECT_EQ(*copy, text_message(Role::user, "x"));
  }
}

TEST(MessageRead, NullHostMetadataReadsBackAbsent) {
  Message message = text_message(Role::user, "x");
  message.host_meta = nlohmann::json(nullptr);
  auto encoded = encode(message);
  EXPECT_EQ(encoded[0], 0x83);
  EXPECT_FALSE(decode(encoded).value().host_meta);
}

TEST(MessageRead, Failures) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bytes({0x81, 0xa4, 'r', 'o', 'l', 'e', 0xa4, 'u', 's', 'e', 'r'}),
       "missing field `content`"},
      {bytes({0x81, 0xa7, 'c', 'o', 'n', 't', 'e', 'n', 't', 0xa1, 'x'}), "missing field `role`"},
      {bytes({0x80}), "missing field `role`"},
      {bytes({0x91, 0xa4, 'u', 's', 'e', 'r'}),
       "invalid length 1, expected struct Message with 5 elements"},
      {bytes(
           {0x96, 0xa4, 'u', 's', 'e', 'r', 0xa1, 'x', 0xc0, 0xc0, 0xa4, 'b', 'o', 't', 'h', 0xc0}),
       "length mismatch: array has more than 5 elements"},
      {bytes({0x92, 0xa4, 'u', 's', 'e', 'r', 0x05}),
       "data did not match any variant of untagged enum MessageContent"},
      {bytes({0x92, 0xa4, 'U', 's', 'e', 'r', 0xa1, 'x'}),
       "unknown variant `User`, expected one of `system`, `user`, `assistant`"},
      {bytes({0x92, 0xc0, 0xa1, 'x'}), "invalid type: nil, expected enum Role"},
      {bytes({0xc3}), "invalid type: boolean `true`, expected struct Message"},
      {bytes({0xa1, 'x'}), "invalid type: string \"x\", expected struct Message"},
      {bytes({0xc4, 0x02, 0x01, 0x02}),
       "data did not match any variant of untagged enum MessageContent"},
      {bytes({0x82, 0xa4, 'r', 'o', 'l', 'e', 0x01, 0xa4, 'r', 'o', 'l', 'e', 0x01}),
       "duplicate field `role`"},
      {bytes({0x93, 0xa4, 'u', 's', 'e', 'r', 0xa1, 'x', 0x81, 0xa1, 'k', 0x01}),
       "missing field `orchestrator_id`"},
      {bytes({0x92, 0xa4, 'u', 's', 'e', 'r'}), "unexpected end of MessagePack data"},
  };
  for (const auto& c : cases) {
    auto read = decode(c.data);
    ASSERT_FALSE(read) << hex(c.data);
    EXPECT_EQ(read.error().message, c.error) << hex(c.data);
  }
  // An unknown key is dropped; an empty block list is valid content.
  auto extra =
      decode(bytes({0x83, 0xa4, 'r',  'o',  'l', 'e', 0x02, 0xa7, 'c', 'o',  'n',  't', 'e',
                    'n',  't',  0x90, 0xa5, 'e', 'x', 't',  'r',  'a', 0x81, 0x01, 0x02}));
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_TRUE(std::get<std::vector<ContentBlock>>(extra->content).empty());
}

// Blocks as this program writes them are read in one pass, any other stored shape by the
// general reading: inside a message, every block reads exactly as read_content_block reads it
// alone, and a block it refuses makes the content match no form.
TEST(MessageRead, BlocksOfEveryShapeReadAsTheBlockReaderReadsThem) {
  auto str = [](std::string_view text) {
    std::vector<std::uint8_t> out;
    MsgpackWriter(out).write_str(text);
    return out;
  };
  auto written = [](const ContentBlock& block) {
    std::vector<std::uint8_t> out;
    MsgpackWriter writer(out);
    EXPECT_TRUE(write_content_block(writer, block));
    return out;
  };
  const std::vector<std::vector<std::uint8_t>> shapes = {
      written({ContentBlock::Text{"plain", std::nullopt}}),
      written({ContentBlock::Text{"signed", nlohmann::json{{"sig", "x"}}}}),
      written({ContentBlock::Image{"image/png", "iVBOR"}}),
      written({ContentBlock::ToolUse{"c1", "run", nlohmann::json{{"a", {1, 2}}}, std::nullopt}}),
      written({ContentBlock::ToolResult{"c1", "run", "done", true}}),
      written({ContentBlock::Thinking{"hmm"}}),
      // The tag last; fields in another order; an unknown field; a positional block.
      bytes({0x82}) + str("text") + str("x") + str("type") + str("text"),
      bytes({0x85}) + str("type") + str("tool_result") + str("is_error") + bytes({0xc2}) +
          str("content") + str("c") + str("tool_name") + str("n") + str("tool_use_id") + str("i"),
      bytes({0x83}) + str("type") + str("text") + str("extra") + bytes({0x91, 0x01}) + str("text") +
          str("y"),
      bytes({0x92}) + str("thinking") + str("deep"),
      // A numeric key, an unknown tag, a binary text.
      bytes({0x82}) + str("type") + str("text") + bytes({0x00}) + str("z"),
      bytes({0x82}) + str("type") + str("video") + str("text") + str("x"),
      bytes({0x82}) + str("type") + str("text") + str("text") + bytes({0xc4, 0x01, 'b'}),
      // Refused: a field twice, a second tag, a missing field, a text of the wrong type, a text
      // that is not UTF-8.
      bytes({0x83}) + str("type") + str("text") + str("text") + str("a") + str("text") + str("b"),
      bytes({0x83}) + str("type") + str("text") + str("type") + str("text") + str("text") +
          str("a"),
      bytes({0x82}) + str("type") + str("tool_use") + str("id") + str("c"),
      bytes({0x82}) + str("type") + str("text") + str("text") + bytes({0x05}),
      bytes({0x82}) + str("type") + str("text") + str("text") + bytes({0xa1, 0xff}),
  };
  for (const auto& block : shapes) {
    SCOPED_TRACE(hex(block));
    MsgpackReader alone(block);
    auto expected = read_content_block(alone);
    auto message = decode(bytes({0x82}) + str("role") + str("user") + str("content") +
                          bytes({0x92}) + block + written({ContentBlock::Thinking{"after"}}));
    if (!expected) {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error().message,
                "data did not match any variant of untagged enum MessageContent");
      continue;
    }
    ASSERT_TRUE(message) << message.error().message;
    const auto& list = std::get<std::vector<ContentBlock>>(message->content);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], *expected);
    EXPECT_EQ(list[1], (ContentBlock{ContentBlock::Thinking{"after"}}));
  }
}

// Messages as write_message writes them are read in one pass; the same message with its keys in
// another order, with an unknown key, a key given as a position or as bin, or in the positional
// form goes through the general reading and reads the same.
TEST(MessageRead, WrittenAndOtherFormsOfOneMessageReadTheSame) {
  auto str = [](std::string_view text) {
    std::vector<std::uint8_t> out;
    MsgpackWriter(out).write_str(text);
    return out;
  };
  Message full = text_message(Role::assistant, "x");
  full.visibility = Visibility::user_only;
  full.host_meta = nlohmann::json{{"k", 1}};
  OrchestrationContext context;
  context.trace_id = "t";
  full.orchestration_ctx = context;
  Message blocks = text_message(Role::system, "");
  blocks.content = std::vector<ContentBlock>{{ContentBlock::Text{"a", std::nullopt}}};
  for (const Message& message : {text_message(Role::user, "hello"), full, blocks}) {
    EXPECT_EQ(decode(encode(message)).value(), message);
  }
  const auto role = str("role") + str("user");
  const auto content = str("content") + str("hi");
  const Message expected = text_message(Role::user, "hi");
  const std::vector<std::vector<std::uint8_t>> forms = {
      bytes({0x82}) + role + content,
      bytes({0x82}) + content + role,
      bytes({0x83}) + role + str("extra") + bytes({0x01}) + content,
      bytes({0x83}) + role + content + str("visibility") + str("both"),
      bytes({0x83}) + role + content + str("host_meta") + bytes({0xc0}),
      bytes({0x82, 0x00}) + str("user") + content,
      bytes({0x82, 0xc4, 0x04, 'r', 'o', 'l', 'e'}) + str("user") + content,
      bytes({0x92}) + str("user") + str("hi"),
      bytes({0x82}) + role + str("content") + bytes({0xc4, 0x02, 'h', 'i'}),
  };
  for (const auto& form : forms) {
    auto read = decode(form);
    ASSERT_TRUE(read) << hex(form) << ": " << read.error().message;
    EXPECT_EQ(*read, expected) << hex(form);
  }
}

TEST(MessageBlob, HonoursTheNestingBudgetFromTheOuterArray) {
  // [ {role: user, content: "x", host_meta: [[[...]]]} ]: the outer array and the message map
  // take two levels, so host metadata may nest 1021 arrays.
  auto blob = [](int levels) {
    auto data = bytes({0x91, 0x83, 0xa4, 'r', 'o',  'l', 'e', 0x01, 0xa7, 'c', 'o', 'n', 't', 'e',
                       'n',  't',  0xa1, 'x', 0xa9, 'h', 'o', 's',  't',  '_', 'm', 'e', 't', 'a'});
    data.insert(data.end(), levels, 0x91);
    data.push_back(0x01);
    return data;
  };
  EXPECT_TRUE(read_messages_blob(blob(1021)));
  EXPECT_EQ(read_messages_blob(blob(1022)).error().kind, MsgpackErrorKind::depth_limit);
}

// The list as the general reader reads it, message by message.
MsgpackResult<std::vector<Message>> read_each(const std::vector<std::uint8_t>& blob) {
  MsgpackReader reader(blob);
  return msgpack_read_list<Message>(reader, [](MsgpackReader& r) { return read_message(r); });
}

// JSON values equal and of the same kinds all through (a signed and an unsigned 1 are equal).
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type() || a != b) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
  }
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!same_json(*it, b.at(it.key()))) return false;
    }
  }
  return true;
}

bool same_json(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  return a.has_value() == b.has_value() && (!a || same_json(*a, *b));
}

bool same_json(const HostMeta& a, const HostMeta& b) {
  return a.has_value() == b.has_value() && (!a || same_json(*a, *b));
}

bool same_messages(const std::vector<Message>& a, const std::vector<Message>& b) {
  if (a != b) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_json(a[i].host_meta, b[i].host_meta)) return false;
    if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&a[i].content)) {
      const auto& others = std::get<std::vector<ContentBlock>>(b[i].content);
      for (std::size_t j = 0; j < blocks->size(); ++j) {
        if (const auto* use = std::get_if<ContentBlock::ToolUse>(&(*blocks)[j].value)) {
          const auto& other = std::get<ContentBlock::ToolUse>(others[j].value);
          if (!same_json(use->input, other.input) ||
              !same_json(use->provider_metadata, other.provider_metadata)) {
            return false;
          }
        }
        if (const auto* text = std::get_if<ContentBlock::Text>(&(*blocks)[j].value)) {
          const auto& other = std::get<ContentBlock::Text>(others[j].value);
          if (!same_json(text->provider_metadata, other.provider_metadata)) return false;
        }
      }
    }
  }
  return true;
}

// Both readings of a blob agree: the same messages, or the same error.
void expect_read_alike(const std::vector<std::uint8_t>& blob) {
  auto fast = read_messages_blob(blob);
  auto general = read_each(blob);
  ASSERT_EQ(fast.has_value(), general.has_value())
      << hex(blob) << ": " << (fast ? general.error().message : fast.error().message);
  if (!fast) {
    EXPECT_EQ(fast.error().kind, general.error().kind) << hex(blob);
    EXPECT_EQ(fast.error().message, general.error().message) << hex(blob);
    return;
  }
  EXPECT_TRUE(same_messages(*fast, *general)) << hex(blob);
}

std::vector<std::uint8_t> blob_of(const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<std::uint8_t> out;
  MsgpackWriter(out).write_array_header(static_cast<std::uint32_t>(messages.size()));
  for (const auto& message : messages) out = out + message;
  return out;
}

// Session blobs are read straight from their bytes when their messages are in the written form;
// every blob, written or made by hand, whole or damaged, reads as the general reader reads it.
TEST(MessageBlob, ReadsAsTheGeneralReaderMessageByMessage) {
  auto str = [](std::string_view text) {
    std::vector<std::uint8_t> out;
    MsgpackWriter(out).write_str(text);
    return out;
  };
  auto blocks = [](Role role, std::vector<ContentBlock> list) {
    Message message;
    message.role = role;
    message.content = std::move(list);
    return message;
  };
  OrchestrationContext context;
  context.trace_id = "trace";
  context.depth = 2;
  context.shared_vars["k"] = nlohmann::json::array({1, "two"});
  Message routed = text_message(Role::assistant, "routed");
  routed.orchestration_ctx = context;
  routed.host_meta = nlohmann::json{{"channel", "chat"}, {"n", -3}, {"ok", true}};
  routed.visibility = Visibility::llm_only;
  const nlohmann::json input = {{"path", "b/log.txt"},
                                {"lines", 200},
                                {"big", std::numeric_limits<std::uint64_t>::max()},
                                {"low", std::numeric_limits<std::int64_t>::min()},
                                {"ratio", 0.25},
                                {"nested", {{"a", {1, -1, nullptr, false, "ü"}}, {"b", {}}}},
                                {"empty", nlohmann::json::array()}};
  const std::vector<Message> written = {
      text_message(Role::system, ""),
      text_message(Role::user, "Grüße, 世界 🌍 — naïve"),
      text_message(Role::assistant, std::string(70000, 'x')),
      text_message(Role::user, std::string(300, 'l') + "é"),
      blocks(Role::assistant, {{ContentBlock::Text{"Let me look.", std::nullopt}},
                               {ContentBlock::ToolUse{"call-1", "file_read", input, std::nullopt}},
                               {ContentBlock::ToolUse{"call-2", "noop", nlohmann::json::object(),
                                                      nlohmann::json{{"sig", "abc"}}}},
                               {ContentBlock::Thinking{"hmm… ok"}}}),
      blocks(Role::user, {{ContentBlock::ToolResult{"call-1", "file_read", "", true}},
                          {ContentBlock::ToolResult{"call-2", "", std::string(5000, 'r'), false}},
                          {ContentBlock::Image{"image/png", "iVBORw0KGgo="}},
                          {ContentBlock::Text{"", nlohmann::json{{"cache", {{"ttl", 5}}}}}}}),
      blocks(Role::assistant, {}),
      routed,
  };
  auto encoded = write_messages_blob(written);
  ASSERT_TRUE(encoded);
  auto read = read_messages_blob(*encoded);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, written);
  expect_read_alike(*encoded);

  const auto role = str("role") + str("user");
  const auto content = str("content");
  const auto block = [&](std::vector<std::uint8_t> rest, int entries) {
    return bytes({0x80 | entries}) + str("type") + rest;
  };
  const std::vector<std::vector<std::uint8_t>> by_hand = {
      // Wider heads than the writer needs: map 16, str 16 and str 32, bin texts, array 16.
      bytes({0xde, 0x00, 0x02}) + role + content + bytes({0xda, 0x00, 0x02, 'h', 'i'}),
      bytes({0x82}) + role + content + bytes({0xdb, 0x00, 0x00, 0x00, 0x01, 'y'}),
      bytes({0x82}) + role + content + bytes({0xc5, 0x00, 0x01, 'b'}),
      bytes({0x82}) + role + content + bytes({0xdc, 0x00, 0x01}) +
          block(str("thinking") + str("thinking") + str("t"), 2),
      // Keys in another order, an unknown key, a field twice, role by number.
      bytes({0x82}) + content + str("c") + role,
      bytes({0x83}) + role + str("extra") + bytes({0x01}) + content + str("c"),
      bytes({0x83}) + role + content + str("c") + str("role") + str("system"),
      bytes({0x82}) + str("role") + bytes({0x01}) + content + str("c"),
      // Names one letter off a known one of the same length: a key, a role, a visibility.
      bytes({0x82}) + str("rolf") + str("user") + content + str("c"),
      bytes({0x82}) + str("role") + str("usex") + content + str("c"),
      bytes({0x83}) + role + content + str("c") + str("visibility") + str("llm_onlx"),
      // Blocks: fields reordered, the tool's name left out, an unknown field, the tag not first,
      // an unknown tag, a positional block.
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_result") + str("is_error") + bytes({0xc3}) + str("content") + str("c") +
                    str("tool_use_id") + str("i"),
                4),
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("text") + str("text") + str("a") + str("note") + str("n"), 3),
      bytes({0x82}) + role + content + bytes({0x91, 0x82}) + str("text") + str("a") + str("type") +
          str("text"),
      bytes({0x82}) + role + content + bytes({0x91}) + block(str("video"), 1),
      // Blocks whose bytes open as the writer's do: one entry only, an entry more than the
      // kind has, the first field met again.
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("text") + str("text") + str("a"), 1),
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("thinking") + str("thinking") + str("t") + str("x") + str("y"), 3),
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_use") + str("id") + str("i") + str("id") + str("j") + str("name") +
                    str("n") + str("input") + bytes({0x80}),
                5),
      bytes({0x82}) + role + content + bytes({0x91, 0x92}) + str("thinking") + str("deep"),
      // Tool input: keys out of order and twice, a float 32, a bin key, a bin value.
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_use") + str("id") + str("i") + str("name") + str("n") + str("input") +
                    bytes({0x83}) + str("z") + bytes({0x01}) + str("a") +
                    bytes({0xca, 0x3f, 0xc0, 0x00, 0x00}) + str("z") + bytes({0xd0, 0xff}),
                4),
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_use") + str("id") + str("i") + str("name") + str("n") + str("input") +
                    bytes({0x81, 0xc4, 0x01, 'k', 0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}),
                4),
      // A key that goes between two earlier ones, then the first key again after them.
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_use") + str("id") + str("i") + str("name") + str("n") + str("input") +
                    bytes({0x84}) + str("a") + bytes({0x01}) + str("c") + bytes({0x02}) + str("b") +
                    bytes({0x03}) + str("a") + str("again"),
                4),
      // A key met again whose values are a map both times, then a list after a map: the later
      // value replaces the earlier one whole, never merged into it.
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_use") + str("id") + str("i") + str("name") + str("n") + str("input") +
                    bytes({0x83}) + str("z") + bytes({0x81}) + str("a") + bytes({0x01}) + str("z") +
                    bytes({0x81}) + str("b") + bytes({0x02}) + str("y") + bytes({0x81}) + str("c") +
                    bytes({0x03}),
                4),
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_use") + str("id") + str("i") + str("name") + str("n") + str("input") +
                    bytes({0x82}) + str("z") + bytes({0x81}) + str("a") + bytes({0x01}) + str("z") +
                    bytes({0x92, 0x01, 0x02}),
                4),
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_use") + str("id") + str("i") + str("name") + str("n") + str("input") +
                    bytes({0xc4, 0x01, 'k'}),
                4),
      // Refused: texts that are not UTF-8, a missing field, content of the wrong kind.
      bytes({0x82}) + role + content + bytes({0xa2, 0xc3, 0x28}),
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("text") + str("text") + bytes({0xa1, 0xff}), 2),
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_use") + str("id") + str("i") + str("name") + str("n"), 3),
      bytes({0x82}) + role + content + bytes({0x91}) +
          block(str("tool_result") + str("tool_use_id") + str("i") + str("content") + str("c"), 3),
      bytes({0x82}) + role + content + bytes({0x05}),
      bytes({0x81}) + role,
      // One entry, though the bytes after it go on as a message's opening does.
      bytes({0x81}) + role + content + str("c"),
  };
  for (const auto& message : by_hand) {
    SCOPED_TRACE(hex(message));
    expect_read_alike(blob_of({message}));
    // Between written messages, so that the reading goes on after the general reader.
    expect_read_alike(blob_of({encode(written[1]), message, encode(written[4])}));
  }

  // Damaged blobs: every cut, and every byte changed to a few telling values.
  const std::vector<Message> small = {
      written[1], written[4],
      blocks(Role::user, {{ContentBlock::ToolResult{"call-1", "file_read", "ok", true}},
                          {ContentBlock::Image{"image/png", "iVBO"}}}),
      routed};
  auto whole = write_messages_blob(small);
  ASSERT_TRUE(whole);
  for (std::size_t cut = 0; cut < whole->size(); ++cut) {
    expect_read_alike(std::vector<std::uint8_t>(whole->begin(), whole->begin() + cut));
  }
  for (std::size_t at = 0; at < whole->size(); ++at) {
    for (const std::uint8_t value : {0x00, 0x7f, 0x90, 0xa0, 0xc0, 0xc1, 0xc4, 0xdc, 0xff}) {
      auto damaged = *whole;
      damaged[at] = value;
      expect_read_alike(damaged);
    }
  }
  // Not a list at all, and a list whose count runs past its messages.
  expect_read_alike(bytes({0x81, 0xa1, 'k', 0x01}));
  expect_read_alike(bytes({0xdd, 0xff, 0xff, 0xff, 0xff}) + encode(written[1]));
}

// Texts are checked as they are copied, sixteen and eight bytes at a time and the last eight
// over bytes already copied: every length around those steps, with a character, a cut
// character, a surrogate or a stray byte at every place, in a message and in a block, reads as
// the general reader reads it, and a valid text reads whole.
TEST(MessageBlob, TextsAroundTheCopyStepsReadAsTheGeneralReader) {
  auto str = [](std::string_view text) {
    std::vector<std::uint8_t> out;
    MsgpackWriter(out).write_str(text);
    return out;
  };
  struct Sequence {
    std::string_view bytes;
    bool valid;
  };
  const Sequence sequences[] = {{"\xC3\xA9", true},
                                {"\xF0\x9F\x98\x80", true},
                                {"\xE2\x80", false},
                                {"\xFF", false},
                                {"\xED\xA0\x80", false}};
  const auto opening = bytes({0x82}) + str("role") + str("user") + str("content");
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const auto& sequence : sequences) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, sequence.bytes);
        SCOPED_TRACE(hex(str(text)));
        const auto plain = blob_of({opening + str(text)});
        const auto in_block = blob_of(
            {opening + bytes({0x91, 0x82}) + str("type") + str("text") + str("text") + str(text)});
        expect_read_alike(plain);
        expect_read_alike(in_block);
        auto read = read_messages_blob(plain);
        ASSERT_EQ(read.has_value(), sequence.valid);
        if (read) {
          EXPECT_EQ(read->at(0), text_message(Role::user, text));
        }
      }
    }
  }
}

// Tool input nests as deep as the budget the general reader has left there, and no deeper.
TEST(MessageBlob, ToolInputNestsAsDeepAsTheGeneralReaderAllows) {
  auto blob = [](int levels) {
    std::vector<std::uint8_t> input(levels, 0x91);
    input.push_back(0x01);
    Message message;
    message.role = Role::assistant;
    std::vector<std::uint8_t> out;
    MsgpackWriter writer(out);
    writer.write_array_header(1);
    writer.write_map_header(2);
    writer.write_str("role");
    writer.write_str("assistant");
    writer.write_str("content");
    writer.write_array_header(1);
    writer.write_map_header(4);
    for (std::string_view part : {"type", "tool_use", "id", "i", "name", "n", "input"}) {
      writer.write_str(part);
    }
    out.insert(out.end(), input.begin(), input.end());
    return out;
  };
  // The list, the message, its content and the block take four levels of 1024.
  for (int levels : {1, 1018, 1019, 1020}) {
    SCOPED_TRACE(levels);
    expect_read_alike(blob(levels));
  }
  EXPECT_TRUE(read_messages_blob(blob(1019)));
  EXPECT_EQ(read_messages_blob(blob(1020)).error().kind, MsgpackErrorKind::depth_limit);
}

TEST(MessageBlob, RoundTripsAConversation) {
  std::vector<Message> messages = {text_message(Role::system, "rules"),
                                   text_message(Role::user, "hi")};
  auto blob = write_messages_blob(messages);
  ASSERT_TRUE(blob);
  EXPECT_EQ((*blob)[0], 0x92);
  EXPECT_EQ(read_messages_blob(*blob).value(), messages);
}

TEST(MessageTextLen, CountsTheBytesOfWhatIsSaid) {
  EXPECT_EQ(message_text_len(MessageContent(std::string("h\xc3\xa9llo"))), 6u);
  EXPECT_EQ(message_text_len(MessageContent(std::vector<ContentBlock>{{ContentBlock::ToolUse{
                "id", "search", nlohmann::json{{"q", "x"}}, std::nullopt}}})),
            15u);
  EXPECT_EQ(message_text_len(MessageContent(std::vector<ContentBlock>{
                {ContentBlock::Image{"image/png", "AAAA"}},
                {ContentBlock::Unknown{}},
                {ContentBlock::Text{"ab", std::nullopt}},
                {ContentBlock::Thinking{"cde"}},
                {ContentBlock::ToolResult{"id", "tool", "fghi", false}}})),
            9u);
}

TEST(LegacyMessages, ReadsQuadTriAndPairArrays) {
  auto legacy = read_legacy_messages_blob(fixture("legacy_blob"));
  ASSERT_TRUE(legacy) << legacy.error().message;
  ASSERT_EQ(legacy->size(), 4u);
  EXPECT_TRUE(std::holds_alternative<LegacyMessage::Tri>((*legacy)[0].value));
  EXPECT_TRUE(std::holds_alternative<LegacyMessage::Quad>((*legacy)[1].value));
  EXPECT_TRUE(std::holds_alternative<LegacyMessage::Pair>((*legacy)[2].value));

  Message tri = legacy_message_to_message((*legacy)[0]);
  EXPECT_EQ(tri.role, Role::user);
  EXPECT_EQ(std::get<std::string>(tri.content), "hello");
  EXPECT_EQ(tri.host_meta, (nlohmann::json{{"k", 1}}));
  Message quad = legacy_message_to_message((*legacy)[1]);
  EXPECT_FALSE(quad.host_meta);  // the third value is dropped, the fourth was nil
  Message pair = legacy_message_to_message((*legacy)[2]);
  EXPECT_EQ(pair, text_message(Role::system, "rules"));
  Message mapped_role = legacy_message_to_message((*legacy)[3]);
  EXPECT_EQ(mapped_role.role, Role::user);
  EXPECT_EQ(mapped_role.host_meta, (nlohmann::json{{"m", 1.5}}));

  // The current reader takes the third element of the same array for an orchestration context.
  const auto blob = fixture("legacy_blob");
  MsgpackReader current(blob);
  ASSERT_TRUE(current.read_head());
  EXPECT_FALSE(read_message(current));
}

TEST(LegacyMessages, Failures) {
  for (const auto& data : {
           bytes({0x95, 0xa4, 'u', 's', 'e', 'r', 0xa1, 'x', 0xc0, 0xc0, 0xc0}),  // 5 elements
           bytes({0x92, 0x81, 0xa4, 'u', 's', 'e', 'r', 0x01, 0xa1, 'x'}),     // role map value 1
           bytes({0x81, 0xa4, 'r', 'o', 'l', 'e', 0xa4, 'u', 's', 'e', 'r'}),  // a named message
           bytes({0xc4, 0x02, 0x01, 0x02}),
           bytes({0x93, 0xa4, 'u', 's', 'e', 'r', 0xa1, 'x', 0xc4, 0x00}),  // bin has no JSON form
           bytes({0x92, 0x01, 0xa1, 'x'}),                                  // role by index
           bytes({0x92, 0xc4, 0x04, 'u', 's', 'e', 'r', 0xa1, 'x'}),        // role as a byte string
           bytes({0x92, 0x81, 0x01, 0xc0, 0xa1, 'x'}),                      // role map keyed 1
       }) {
    MsgpackReader reader(data);
    auto read = read_legacy_message(reader);
    ASSERT_FALSE(read) << hex(data);
    EXPECT_EQ(read.error().message,
              "data did not match any variant of untagged enum LegacyMessage");
  }
}

}  // namespace
}  // namespace velmiros::types

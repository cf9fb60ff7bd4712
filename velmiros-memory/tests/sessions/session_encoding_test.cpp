// The session blob encoding: its bytes, positional and legacy forms, damaged blobs, split and
// joined elements, and the mirror file.
#include "velmiros/memory/sessions/session_encoding.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "memory_test_support.hpp"
#include "velmiros/document/msgpack.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;
using types::ContentBlock;
using types::Message;
using types::Role;

// Checks the MessagePack form of a session's messages and the JSON lines mirror written from them.
// Messages are encoded and decoded again, compared with fixed bytes or with another writer's
// output, and hand-built or cut blobs are given to the current and the legacy reader. Further
// tests split a blob into its count and element bytes, join them back and count elements from the
// end, without going through Message values. The mirror tests check how each kind of content block
// is shown, where long thinking text is cut, and that a second write replaces the first.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char because a plain char may be signed: 0x90 would then be negative and the
  // shift would index before the digits. As written it gives "90".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Builds a blob by hand, for shapes the current writer no longer produces.
class BlobBuilder {
 public:
  // Writes only the header; nothing checks that n elements follow. Tests use that to shape a blob
  // freely, and each call returns the builder for chaining.
  BlobBuilder& array(std::uint32_t n) {
    writer_.write_array_header(n);
    return *this;
  }
  BlobBuilder& map(std::uint32_t n) {
    // n counts pairs, so map(1) has to be followed by two values, a key and its value.
    writer_.write_map_header(n);
    return *this;
  }
  BlobBuilder& str(std::string_view s) {
    writer_.write_str(s);
    return *this;
  }
  BlobBuilder& nil() {
    writer_.write_nil();
    return *this;
  }
  // Returns a copy, so the bytes outlive the temporary builder at the end of a call chain.
  std::string bytes() const { return std::string(out_.begin(), out_.end()); }

 private:
  std::vector<std::uint8_t> out_;
  // Has to stay declared after out_, because members are initialized in that order and the writer
  // is given out_ to write into.
  document::MsgpackWriter writer_{out_};
};

Message user(std::string text) {
  return Message{.role = Role::user, .content = std::move(text)};
}

TEST(SessionEncodingTest, BlobBytes) {
  EXPECT_EQ(hex(encode_messages_blob({}).value()), "90");
  EXPECT_TRUE(decode_messages_blob("\x90").value().empty());
  std::vector<Message> hi{user("hi")};
  EXPECT_EQ(hex(encode_messages_blob(hi).value()),
            "91 82 a4 72 6f 6c 65 a4 75 73 65 72 a7 63 6f 6e 74 65 6e 74 a2 68 69");
  // A visibility other than the default adds a third map entry, so the byte after the array header
  // goes from 0x82 to 0x83 and the new pair comes last.
  hi[0].visibility = types::Visibility::user_only;
  auto blob = encode_messages_blob(hi).value();
  EXPECT_EQ(static_cast<unsigned char>(blob[1]), 0x83);
  EXPECT_TRUE(blob.ends_with("\xaavisibility\xa9user_only"));
  EXPECT_EQ(decode_messages_blob(blob).value(), hi);
}

// The blob is written into a buffer the thread keeps between saves: every save in a row, also
// after a conversation far beyond the kept buffer's cap and after one that failed half way, gives
// the bytes a fresh writer gives.
TEST(SessionEncodingTest, BlobsInARowMatchAFreshWriter) {
  Message with_meta{.role = Role::assistant,
                    .content = std::string(3000, 'r'),
                    .host_meta = json{{"receipt", {{"text", std::string(70'000, 'm')}}}}};
  Message blocks{.role = Role::assistant,
                 .content = std::vector<ContentBlock>{
                     {ContentBlock::Text{"Looking", std::nullopt}},
                     {ContentBlock::ToolUse{"t1", "file_read", {{"path", "a"}}, {}}}}};
  // The byte 0xff cannot occur in UTF-8, so encoding this text fails after the messages before it
  // have been written.
  const std::string not_utf8 = "ab\xff";
  // The order of the rows matters: each short blob follows a long or failed one, so bytes left in
  // the kept buffer would show up in it.
  const struct {
    const char* what;
    std::vector<Message> messages;
    bool fails;
  } cases[] = {
      {"empty", {}, false},
      {"one short", {user("hi")}, false},
      {"host metadata of 70 KB", {user("q"), with_meta}, false},
      {"shorter after a longer one", {user("hi"), blocks}, false},
      {"4 MB, far past the cap", {user(std::string(4 << 20, 'x')), with_meta}, false},
      {"short after the 4 MB one", {user("again")}, false},
      {"fails after a long prefix", {with_meta, with_meta, user(not_utf8)}, true},
      {"short after the failure", {user("after")}, false},
      {"30 messages", std::vector<Message>(30, with_meta), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = types::write_messages_blob(c.messages);
    auto kept = encode_messages_blob(c.messages);
    ASSERT_EQ(kept.has_value(), !c.fails);
    ASSERT_EQ(fresh.has_value(), !c.fails);
    if (c.fails) {
      // The session encoder reports the writer's message wrapped as a serialization error; the
      // same wrapping is applied to the fresh writer's error before comparing.
      EXPECT_EQ(kept.error().message, MemoryError::serialization(fresh.error().message).message);
      continue;
    }
    EXPECT_EQ(*kept, std::string(fresh->begin(), fresh->end()));
    EXPECT_EQ(decode_messages_blob(*kept).value(), c.messages);
  }
}

TEST(SessionEncodingTest, PositionalAndLegacyForms) {
  // The positional form: a message as an array of role and content, with no keys.
  auto pair = BlobBuilder().array(1).array(2).str("user").str("hi").bytes();
  auto decoded = decode_messages_blob(pair);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, std::vector<Message>{user("hi")});

  // A third element that is a map but no orchestration context: only the legacy reader takes it,
  // as host metadata.
  auto mixed = BlobBuilder()
                   .array(2)
                   .array(2)
                   .str("user")
                   .str("a")
                   .array(3)
                   .str("assistant")
                   .str("b")
                   .map(1)
                   .str("k")
                   .str("v")
                   .bytes();
  // One element that does not fit fails the whole blob; the valid first message is not returned
  // alone.
  EXPECT_FALSE(decode_messages_blob(mixed));
  auto legacy = decode_legacy_messages_blob(mixed);
  ASSERT_TRUE(legacy) << legacy.error().message;
  ASSERT_EQ(legacy->size(), 2u);
  EXPECT_EQ((*legacy)[1].host_meta, (json{{"k", "v"}}));
  EXPECT_EQ((*legacy)[1].visibility, types::Visibility::both);

  auto quad = BlobBuilder()
                  .array(1)
                  .array(4)
                  .str("user")
                  .str("q")
                  .map(1)
                  .str("x")
                  .str("y")
                  .map(1)
                  .str("meta")
                  .str("m")
                  .bytes();
  auto converted = decode_legacy_messages_blob(quad);
  ASSERT_TRUE(converted);
  // With four elements the host metadata comes from the last one. The third, {"x": "y"}, is no
  // orchestration context and is dropped rather than failing the message.
  EXPECT_EQ((*converted)[0].host_meta, (json{{"meta", "m"}}));
  EXPECT_FALSE((*converted)[0].orchestration_ctx);

  // The array header is right but its element is a bare string, which neither reader accepts as a
  // message.
  auto neither = BlobBuilder().array(1).str("just text").bytes();
  EXPECT_FALSE(decode_messages_blob(neither));
  auto refused = decode_legacy_messages_blob(neither);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "data did not match any variant of untagged enum LegacyMessage");
}

TEST(SessionEncodingTest, DamagedBlobsFailWithoutCrashing) {
  auto good = encode_messages_blob(std::vector<Message>{user("hello"), user("world")}).value();
  // Tries every proper prefix, from the empty string up to one byte short. A cut exactly between
  // the two messages must fail too, since the header still announces two.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(decode_messages_blob(good.substr(0, cut))) << cut;
    EXPECT_FALSE(decode_legacy_messages_blob(good.substr(0, cut))) << cut;
  }
  // An array header announcing four billion messages is refused, not allocated.
  EXPECT_FALSE(decode_messages_blob(std::string("\xdd\xff\xff\xff\xff\x90", 6)));
  // Read as MessagePack, 0xdc opens an array whose length is the next two bytes, here 0xdcdc or
  // 56,540, and each first element opens another such array until the bytes run out.
  EXPECT_FALSE(decode_messages_blob(std::string(64, '\xdc')));
}

TEST(SessionEncodingTest, SplitAndJoinKeepTheElements) {
  // Twenty is past the 15 elements a one-byte array header can hold, so the split has to step over
  // the three-byte form.
  std::vector<Message> many(20, user("x"));
  auto blob = encode_messages_blob(many).value();
  auto parts = split_messages_blob(blob);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->count, 20u);
  EXPECT_EQ(join_messages_blob(parts->count, parts->elements), blob);
  // An empty string has no header, and 0x81 below opens a map instead of an array; both are
  // refused.
  EXPECT_FALSE(split_messages_blob(""));
  EXPECT_FALSE(split_messages_blob("\x81"));
}

// The header a join writes is the writer's array header for every form and at each form's
// edges, and a split of the joined blob finds the count and the two parts' bytes again.
TEST(SessionEncodingTest, JoinedHeadersAreTheWritersArrayHeaders) {
  // Headers take one byte up to 15, three up to 0xffff and five beyond. MessagePack has no 8-bit
  // array length, so 255 and 256 share the three-byte form.
  for (const std::uint32_t count : {0u, 1u, 15u, 16u, 255u, 256u, 0xffffu, 0x10000u, UINT32_MAX}) {
    std::vector<std::uint8_t> written;
    document::MsgpackWriter(written).write_array_header(count);
    const std::string expected(written.begin(), written.end());
    EXPECT_EQ(hex(document::msgpack_array_head(count).view()), hex(expected)) << count;
    // Neither "ab" nor "cd" is a message and the count does not match them: join and split carry
    // the element bytes as they are and leave their validity to the decoder.
    const std::string joined = join_messages_blob(count, "ab", "cd");
    EXPECT_EQ(joined, expected + "abcd") << count;
    EXPECT_EQ(join_messages_blob(count, "abcd"), joined) << count;
    const auto parts = split_messages_blob(joined);
    ASSERT_TRUE(parts) << count;
    EXPECT_EQ(parts->count, count);
    EXPECT_EQ(parts->elements, "abcd");
  }
}

TEST(SessionEncodingTest, ElementsInLastBytesCountsWholeElementsOnly) {
  // Elements of unequal lengths, so that a cut inside one cannot fall on another's start.
  const std::vector<Message> messages{user("a"), user("a longer one"),
                                      user("the longest one of all")};
  const auto blob = encode_messages_blob(messages).value();
  const auto parts = split_messages_blob(blob).value();
  const std::span<const Message> all(messages);
  // The final message, and below the final two, encoded on their own to learn how many bytes they
  // take at the end of the whole blob.
  const auto last = split_messages_blob(encode_messages_blob(all.subspan(2)).value()).value();
  const auto last_two = split_messages_blob(encode_messages_blob(all.subspan(1)).value()).value();
  const struct {
    const char* what;
    std::size_t bytes;
    std::optional<std::uint32_t> count;
  } cases[] = {
      {"none", 0, 0u},
      {"the last element", last.elements.size(), 1u},
      {"the last two", last_two.elements.size(), 2u},
      {"all of them", parts.elements.size(), 3u},
      {"inside the last element", last.elements.size() - 1, std::nullopt},
      {"inside the first element", parts.elements.size() - 1, std::nullopt},
      {"more than there are", parts.elements.size() + 1, std::nullopt},
  };
  // Each element here takes 20 bytes plus its text, so 21, 32 and 42. The last one is therefore 42
  // bytes, the last two 74 and all three 95; 41 and 94 fall inside an element, and 96 is more than
  // there is.
  for (const auto& c : cases) {
    EXPECT_EQ(elements_in_last_bytes(parts, c.bytes), c.count) << c.what;
  }
  // Bytes that do not read as elements before the cut give nothing.
  EXPECT_EQ(elements_in_last_bytes(BlobParts{3, "\xc1\xc1\xc1"}, 1), std::nullopt);
}

TEST(SessionEncodingTest, MirrorLines) {
  Message assistant{.role = Role::assistant,
                    .content = std::vector<ContentBlock>{
                        {ContentBlock::Text{"Looking", std::nullopt}},
                        {ContentBlock::ToolUse{"t1", "file_read", {{"path", "a"}, {"b", 1}}, {}}},
                        {ContentBlock::Image{"image/png", "AAAA"}},
                    }};
  // Text and image blocks are joined with a newline into "content", the image by its media type
  // without its data. Tool blocks go to "tool_use" with their keys sorted, so "b" comes before
  // "path".
  EXPECT_EQ(jsonl_mirror_line(assistant, "T"),
            R"({"timestamp":"T","role":"assistant","content":"Looking\n[image: image/png]",)"
            R"("tool_use":[{"id":"t1","input":{"b":1,"path":"a"},"name":"file_read",)"
            R"("type":"tool_use"}]})");

  Message tools_only{.role = Role::user,
                     .content = std::vector<ContentBlock>{
                         {ContentBlock::ToolResult{"t1", "file_read", "data", false}}}};
  // Without any text "content" is still written, as an empty string. The result is tied to its
  // call by id; the tool's name is left out.
  EXPECT_EQ(jsonl_mirror_line(tools_only, "T"),
            R"({"timestamp":"T","role":"user","content":"",)"
            R"("tool_use":[{"content":"data","is_error":false,"tool_use_id":"t1",)"
            R"("type":"tool_result"}]})");

  std::string two_byte;
  // 150 characters of two bytes make 300 bytes. The cut at 200 bytes falls between characters and
  // keeps exactly 100 of them.
  for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";
  Message thinking{.role = Role::assistant,
                   .content = std::vector<ContentBlock>{{ContentBlock::Thinking{two_byte}}}};
  auto line = json::parse(jsonl_mirror_line(thinking, "T"));
  EXPECT_EQ(line["content"], "[thinking: " + two_byte.substr(0, 200) + "]");

  // The three-byte character takes bytes 199 to 201, so a cut at 200 would split it and leave
  // invalid UTF-8. The whole character is dropped, leaving 199 bytes.
  std::string three_byte = std::string(199, 'a') + "\xE2\x82\xAC" + "tail";  // € across byte 200
  thinking.content = std::vector<ContentBlock>{{ContentBlock::Thinking{three_byte}}};
  line = json::parse(jsonl_mirror_line(thinking, "T"));
  EXPECT_EQ(line["content"], "[thinking: " + std::string(199, 'a') + "]");
}

TEST(SessionEncodingTest, MirrorFileIsRewrittenWhole) {
  testing::TestHome home;
  auto id = base::new_uuid_v4();
  auto dir = home.path() / "workspace" / "sessions";
  std::vector<Message> messages{user("one"), user("two")};
  ASSERT_TRUE(write_jsonl_mirror(id, messages, dir));
  // Written twice on purpose: appending would leave four lines where two are expected below.
  ASSERT_TRUE(write_jsonl_mirror(id, messages, dir));
  std::ifstream file(dir / (base::to_string(id) + ".jsonl"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  auto first = json::parse(lines[0]);
  EXPECT_EQ(first["content"], "one");
  EXPECT_TRUE(first["timestamp"].get<std::string>().ends_with("+00:00"));
  // Both lines carry one timestamp, which belongs to the write and not to the single message.
  EXPECT_EQ(json::parse(lines[1])["timestamp"], first["timestamp"]);
}

}  // namespace
}  // namespace velmiros::memory

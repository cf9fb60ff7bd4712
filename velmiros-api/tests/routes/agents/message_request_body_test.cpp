// The message route's plain body reader against the full reader: for every body it takes, the
// same message; every body it leaves (errors among them) goes to the full reader, whose
// refusal stays the route's answer.
#include "routes/agents/message_request_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmiros::api {
namespace {

// Compares the message field by field, so a field added to ChatMessage goes unchecked until it is
// added here too.
void expect_same_message(const kernel::ChatMessage& a, const kernel::ChatMessage& b,
                         const std::string& label) {
  EXPECT_EQ(a.message, b.message) << label;
  EXPECT_EQ(a.voice_reply, b.voice_reply) << label;
  EXPECT_EQ(a.sender_id, b.sender_id) << label;
  EXPECT_EQ(a.sender_name, b.sender_name) << label;
  EXPECT_EQ(a.visibility, b.visibility) << label;
  // The loop indexes both lists by the length of the first, so unequal sizes must stop here.
  // ASSERT returns from this helper only; the calling test goes on with its next body.
  ASSERT_EQ(a.attachments.size(), b.attachments.size()) << label;
  for (std::size_t i = 0; i < a.attachments.size(); ++i) {
    EXPECT_EQ(a.attachments[i].file_id, b.attachments[i].file_id) << label;
    EXPECT_EQ(a.attachments[i].filename, b.attachments[i].filename) << label;
    EXPECT_EQ(a.attachments[i].content_type, b.attachments[i].content_type) << label;
  }
}

struct BodyCase {
  std::string body;
  bool plain;  // whether the plain reader takes it
};

std::vector<BodyCase> body_cases() {
  // Some rows depend on exact bytes. The explicit length 17 keeps the NUL after the 16 characters
  // of the object, which a plain literal would drop. The bytes ed a0 80 encode a surrogate, which
  // UTF-8 forbids, and ef bb bf is a byte order mark before an otherwise plain body.
  return {
      // Taken without the tree.
      {R"({"message":"ping"})", true},
      {" \t\r\n{ \"message\" : \"ping\" } \n", true},
      {R"({"message":""})", true},
      {R"({"message":"q\"b\\s\/\b\f\n\r\t end"})", true},
      {"{\"message\":\"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \x7f\"}", true},
      {R"({"sender_id":"u1","message":"hi","sender_name":"Ann","visibility":"llm_only"})", true},
      {R"({"message":"hi","voice_reply":true})", true},
      {R"({"message":"hi","voice_reply":false})", true},
      {R"({"message":"hi","sender_name":null,"visibility":null,"sender_id":null})", true},
      {R"({"message":"hi","extra":"x","flag":true,"none":null,"extra":"again"})", true},
      {R"({"mess\/age":"not it","message":"hi"})", true},
      // Left to the full reader: errors.
      {"", false},
      {"   ", false},
      {"{", false},
      {R"({"message":"hi")", false},
      {R"({"message":"hi",})", false},
      {R"({"message":"hi"} x)", false},
      {R"({"message":"hi"}{})", false},
      {R"({message:"hi"})", false},
      {R"({'message':'hi'})", false},
      {R"({"message":"hi" "x":1})", false},
      {R"({"message" "hi"})", false},
      {"{\"message\":\"a\x01\"}", false},
      {"{\"message\":\"a\nb\"}", false},
      {R"({"message":"bad \x"})", false},
      {R"({"message":"cut \)", false},
      {"{\"message\":\"\xff\xfe\"}", false},
      {"{\"message\":\"\xc3\"}", false},
      {"{\"mess\xc3\xa9\":\"x\",\"message\":\"\xed\xa0\x80\"}", false},
      {R"({})", false},
      {R"([])", false},
      {R"("message")", false},
      {R"(null)", false},
      {R"({"msg":"hi"})", false},
      {R"({"message":null})", false},
      {R"({"message":true})", false},
      {R"({"message":5})", false},
      {R"({"message":["hi"]})", false},
      {R"({"message":{"text":"hi"}})", false},
      {R"({"message":"hi","voice_reply":"yes"})", false},
      {R"({"message":"hi","voice_reply":1})", false},
      {R"({"message":"hi","sender_id":true})", false},
      {R"({"message":"hi","sender_name":7})", false},
      {R"({"message":"hi","visibility":false})", false},
      {R"({"message":"hi","attachments":"f"})", false},
      {R"({"message":"hi","attachments":true})", false},
      {R"({"message":"hi","voice_reply":tru})", false},
      {R"({"message":"hi","voice_reply":truex})", false},
      {R"({"message":"hi","voice_reply":nul})", false},
      {std::string("{\"message\":\"hi\"}\0", 17), false},
      // Left to the full reader: read there.
      {R"({"message":"\u00e9 \ud83d\ude00 \u0000"})", false},
      {R"({"mess\u0061ge":"hi"})", false},
      {R"({"message":"first","message":"last"})", false},
      {R"({"message":"hi","voice_reply":true,"voice_reply":false})", false},
      {R"({"message":"hi","sender_id":"a","sender_id":null})", false},
      {R"({"message":"hi","count":3})", false},
      {R"({"message":"hi","meta":{"a":1}})", false},
      {R"({"message":"hi","attachments":[]})", false},
      {R"({"message":"hi","attachments":[{"file_id":"f","filename":"a.png"}]})", false},
      {R"({"message":"hi","attachments":[{"filename":"a.png"}]})", false},
      {R"({"message":"hi","attachments":[{"file_id":"f","content_type":3}]})", false},
      {R"({"message":"hi","tags":["x"]})", false},
      {"\xef\xbb\xbf{\"message\":\"hi\"}", false},
  };
}

// The full reader reads the record as the other request bodies are read: by name or by
// position, a known member given twice refused, each type error naming what it found.
TEST(MessageRequestBody, TheFullReaderTakesBothFormsAndRefusesWhatTheRecordRefuses) {
  // Five of the six positions are given, so trailing ones may be left out. The attachments mix
  // both forms: the first is read by position as file_id then filename, the second by name.
  const auto positional =
      read_message_json(R"(["hi", [["f1", "a.png"], {"file_id": "f2"}], true, "u1", null])");
  ASSERT_TRUE(positional) << positional.error().text;
  EXPECT_EQ(positional->message, "hi");
  ASSERT_EQ(positional->attachments.size(), 2u);
  EXPECT_EQ(positional->attachments[0].filename, "a.png");
  EXPECT_EQ(positional->attachments[1].file_id, "f2");
  EXPECT_TRUE(positional->voice_reply);
  EXPECT_EQ(positional->sender_id, "u1");
  EXPECT_FALSE(positional->sender_name);
  // The message alone is enough, whereas the empty array in the table below is refused.
  EXPECT_TRUE(read_message_json(R"(["hi"])"));
  // Each second string is a fragment looked for inside the error text, not the whole of it. Null
  // is refused for voice_reply, although sender_id, sender_name and visibility accept it in the
  // plain bodies.
  const std::pair<std::string, std::string> refused[] = {
      {R"([])", "struct MessageRequest with 6 elements"},
      {R"({"message":"first","message":"last"})", "duplicate field `message`"},
      {R"({"message":"hi","voice_reply":null})", "expected a boolean"},
      {R"({"message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"message":"hi","attachments":[[]]})", "struct AttachmentRef with 3 elements"},
      {R"({"message":"hi","attachments":[{"filename":"a"}]})", "missing field `file_id`"},
  };
  for (const auto& [body, part] : refused) {
    const auto read = read_message_json(body);
    // Stops the test if a body is accepted, since the next line reads the error, which exists only
    // on refusal.
    ASSERT_FALSE(read) << body;
    EXPECT_NE(read.error().text.find(part), std::string::npos) << body << ": " << read.error().text;
  }
}

// Both readers get every body. The plain one may decline freely as far as the route's answer goes,
// but whatever it accepts must equal the full reader's result.
TEST(MessageRequestBody, PlainReaderGivesTheFullReadersMessage) {
  for (const auto& c : body_cases()) {
    const std::string label = "body: " + c.body;
    const auto full = read_message_json(c.body);
    const auto plain = read_plain_message_json(c.body);
    // Checked in both directions: a body newly taken by the plain reader fails here just as one
    // newly left does, so a change to its reach must also change the table.
    EXPECT_EQ(plain.has_value(), c.plain) << label;
    // For a body that was left, the full reader's result is not checked here; several such bodies
    // are valid and others are errors.
    if (!plain) continue;
    // A plain message without a full one would mean the shortcut accepts a body the full reader
    // refuses.
    ASSERT_TRUE(full.has_value()) << label;
    expect_same_message(*plain, *full, label);
  }
}

}  // namespace
}  // namespace velmiros::api

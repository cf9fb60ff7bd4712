// The bytes of a plain reply against those the HTTP writer makes of the same reply.
#include "server/reply_bytes.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <sstream>
#include <variant>

namespace velmiros::api {
namespace {

std::string written(const Response& response, unsigned version, bool keep_alive, bool head) {
  auto message = reply_message(response, version, keep_alive, head);
  std::ostringstream out;
  out << message;
  return out.str();
}

Response reply(unsigned status, std::vector<Headers::Field> fields, std::string body) {
  Response response;
  response.status = status;
  for (auto& [name, value] : fields) response.headers.add(std::move(name), std::move(value));
  response.body = std::move(body);
  return response;
}

TEST(ReplyBytes, PlainRepliesAreTheBytesTheWriterSends) {
  const std::vector<Response> plain = {
      reply(200, {{"content-type", "application/json"}, {"x-request-id", "abc"}}, "{}"),
      reply(200, {}, ""),
      reply(404, {{"Vary", "origin"}, {"x-empty", ""}}, "Not Found"),
      reply(299, {{"x-a", "1"}}, "unknown reason"),
      // Names of one length with the same first and last letters, each its own field.
      reply(200, {{"x-a1", "1"}, {"X-B1", "2"}, {"x-c1", "3"}}, "{}"),
      reply(503, {{"retry-after", "1"}}, std::string(70'000, 'b')),
  };
  for (const auto& response : plain) {
    for (bool keep_alive : {true, false}) {
      for (bool head : {false, true}) {
        auto bytes = plain_reply_bytes(response, 11, keep_alive, head);
        ASSERT_TRUE(bytes) << response.status;
        EXPECT_EQ(*bytes, written(response, 11, keep_alive, head))
            << response.status << " keep-alive " << keep_alive << " head " << head;
        // The head alone, sent before the body where it lies, gives the same bytes.
        std::string head_bytes = "left from an earlier reply";
        ASSERT_TRUE(plain_reply_head_into(head_bytes, response, 11, keep_alive));
        EXPECT_EQ(head_bytes + (head ? std::string() : response.body), *bytes)
            << response.status << " keep-alive " << keep_alive << " head " << head;
      }
    }
  }
}

TEST(ReplyBytes, RepliesWithTheWritersOwnRulesAreLeftToIt) {
  const std::vector<std::pair<Response, unsigned>> others = {
      {reply(200, {{"Connection", "upgrade"}}, ""), 11},
      {reply(200, {{"content-length", "5"}}, "12345"), 11},
      {reply(200, {{"Transfer-Encoding", "chunked"}}, ""), 11},
      {reply(200, {{"set-cookie", "a=1"}, {"x", "y"}, {"Set-Cookie", "b=2"}}, ""), 11},
      {reply(200, {{"x-padded", " value"}}, ""), 11},
      {reply(200, {{"x-padded", "value\t"}}, ""), 11},
      {reply(204, {}, ""), 11},
      {reply(304, {}, ""), 11},
      {reply(101, {}, ""), 11},
      {reply(200, {}, "old"), 10},
  };
  for (const auto& [response, version] : others) {
    EXPECT_FALSE(plain_reply_bytes(response, version, true, false)) << response.status;
    std::string head_bytes = "left from an earlier reply";
    EXPECT_FALSE(plain_reply_head_into(head_bytes, response, version, true)) << response.status;
    EXPECT_TRUE(head_bytes.empty()) << response.status;
  }
}

// Fields kept in fixed blocks are written as the same fields of the reply's own would be, by
// the plain bytes and by the writer; a block naming a field the reply has too leaves the reply
// to the writer.
TEST(ReplyBytes, FixedFieldsGiveTheBytesOfTheSameFieldsOfTheRepliesOwn) {
  static const FixedFields& security =
      FixedFields::make({{"x-content-type-options", "nosniff"},
                         {"content-security-policy", "default-src 'none'; frame-ancestors 'none'"},
                         {"strict-transport-security", "max-age=63072000; includeSubDomains"}});
  static const FixedFields& type = FixedFields::make({{"content-type", "application/json"}});
  static const FixedFields& vary = FixedFields::make({{"vary", "origin"}});
  using Piece = std::variant<Headers::Field, const FixedFields*>;
  struct Case {
    unsigned status;
    std::vector<Piece> pieces;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200,
       {&type, &security, Headers::Field{"x-request-id", "abc"}, &vary},
       "{\"status\":\"ok\"}"},
      {200, {&security}, ""},
      {404, {Headers::Field{"x-own", "1"}, &vary, Headers::Field{"x-after", ""}}, "Not Found"},
      {503, {&type, &vary, &security}, std::string(70'000, 'b')},
  };
  for (const Case& c : cases) {
    Response fixed, owned;
    fixed.status = owned.status = c.status;
    fixed.body = owned.body = c.body;
    for (const Piece& piece : c.pieces) {
      if (const auto* field = std::get_if<Headers::Field>(&piece)) {
        fixed.headers.add(field->first, field->second);
        owned.headers.add(field->first, field->second);
        continue;
      }
      const FixedFields& block = *std::get<const FixedFields*>(piece);
      fixed.headers.add_fixed(block);
      for (const auto& [name, value] : block.fields()) {
        owned.headers.add(std::string(name), std::string(value));
      }
    }
    for (bool keep_alive : {true, false}) {
      for (bool head : {false, true}) {
        auto bytes = plain_reply_bytes(fixed, 11, keep_alive, head);
        ASSERT_TRUE(bytes) << c.status;
        EXPECT_EQ(*bytes, *plain_reply_bytes(owned, 11, keep_alive, head)) << c.status;
        EXPECT_EQ(*bytes, written(owned, 11, keep_alive, head)) << c.status;
        EXPECT_EQ(written(fixed, 11, keep_alive, head), written(owned, 11, keep_alive, head));
      }
    }
  }
  // A name given twice, by the reply and a block in either order, by two blocks or within one
  // block, and a block's field that is not written as given.
  static const FixedFields& padding = FixedFields::make({{"x-padded", " value"}});
  static const FixedFields& doubled = FixedFields::make({{"x-a", "1"}, {"X-A", "2"}});
  static const FixedFields& managed = FixedFields::make({{"x-a", "1"}, {"Connection", "close"}});
  static const FixedFields& type_again = FixedFields::make({{"Content-Type", "text/plain"}});
  const std::vector<std::vector<Piece>> refused = {
      {Headers::Field{"Vary", "accept"}, &vary},
      {&vary, Headers::Field{"VARY", "accept"}},
      {&type, &security, &vary, &type_again},
      {&padding},
      {&doubled},
      {&managed},
  };
  for (const auto& pieces : refused) {
    Response response;
    for (const Piece& piece : pieces) {
      if (const auto* field = std::get_if<Headers::Field>(&piece)) {
        response.headers.add(field->first, field->second);
      } else {
        response.headers.add_fixed(*std::get<const FixedFields*>(piece));
      }
    }
    EXPECT_FALSE(plain_reply_bytes(response, 11, true, false)) << pieces.size();
  }
}

// Written over a connection's buffer that still holds an earlier, longer reply, the bytes are
// those of a fresh text; a reply left to the writer leaves the buffer empty.
TEST(ReplyBytes, ABufferKeptFromAnEarlierReplyGetsTheSameBytes) {
  std::string buffer;
  ASSERT_TRUE(plain_reply_bytes_into(
      buffer, reply(503, {{"retry-after", "1"}}, std::string(900, 'b')), 11, true, false));
  for (const auto& response : {reply(200, {{"content-type", "application/json"}}, "{}"),
                               reply(404, {}, "Not Found"), reply(200, {}, "")}) {
    for (bool head : {false, true}) {
      ASSERT_TRUE(plain_reply_bytes_into(buffer, response, 11, false, head));
      EXPECT_EQ(buffer, *plain_reply_bytes(response, 11, false, head));
      EXPECT_EQ(buffer, written(response, 11, false, head));
    }
  }
  EXPECT_FALSE(plain_reply_bytes_into(buffer, reply(204, {}, ""), 11, true, false));
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace velmiros::api

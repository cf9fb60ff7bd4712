// The message route's body: the full reader through the document tree, and the plain reader
// that takes most bodies (`{"message":"..."}`) in one pass over their bytes.
#include "routes/agents/message_request_body.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {

namespace {

// A body member of the wrong JSON type, as the JSON extractor reports it.
types::JsonBodyRejection wrong_type(std::string key, std::string_view expected) {
  document::ReadError error;
  error.message = "invalid type, expected " + std::string(expected);
  error.key_path = {std::move(key)};
  return types::json_data_rejection(std::move(error));
}

std::expected<std::optional<std::string>, types::JsonBodyRejection> optional_text(
    const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return it->get<std::string>();
}

}  // namespace

std::expected<kernel::ChatMessage, types::JsonBodyRejection> read_message_json(
    std::string_view text) {
  auto doc = document::parse_json(text);
  if (!doc) return std::unexpected(types::json_syntax_rejection(doc.error()));
  nlohmann::json body = document::to_json(*doc);
  if (!body.is_object()) return std::unexpected(wrong_type({}, "struct MessageRequest"));
  kernel::ChatMessage out;
  auto message = body.find("message");
  if (message == body.end()) {
    document::ReadError error;
    error.message = "missing field `message`";
    return std::unexpected(types::json_data_rejection(std::move(error)));
  }
  if (!message->is_string()) return std::unexpected(wrong_type("message", "a string"));
  out.message = message->get<std::string>();
  if (auto it = body.find("attachments"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(wrong_type("attachments", "a sequence"));
    for (const auto& item : *it) {
      if (!item.is_object() || !item.contains("file_id") || !item["file_id"].is_string()) {
        return std::unexpected(wrong_type("attachments", "struct AttachmentRef"));
      }
      kernel::AttachmentRef ref;
      ref.file_id = item["file_id"].get<std::string>();
      for (auto [key, field] :
           {std::pair{"filename", &ref.filename}, std::pair{"content_type", &ref.content_type}}) {
        if (auto f = item.find(key); f != item.end() && !f->is_null()) {
          if (!f->is_string()) return std::unexpected(wrong_type("attachments", "a string"));
          *field = f->get<std::string>();
        }
      }
      out.attachments.push_back(std::move(ref));
    }
  }
  if (auto it = body.find("voice_reply"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(wrong_type("voice_reply", "a boolean"));
    out.voice_reply = it->get<bool>();
  }
  for (auto [key, field] :
       {std::pair{"sender_id", &out.sender_id}, std::pair{"sender_name", &out.sender_name},
        std::pair{"visibility", &out.visibility}}) {
    auto value = optional_text(body, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return out;
}

namespace {

bool json_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The members the route reads.
enum class Member { message, attachments, voice_reply, sender_id, sender_name, visibility, other };

Member member_of(std::string_view key) {
  if (key == "message") return Member::message;
  if (key == "attachments") return Member::attachments;
  if (key == "voice_reply") return Member::voice_reply;
  if (key == "sender_id") return Member::sender_id;
  if (key == "sender_name") return Member::sender_name;
  if (key == "visibility") return Member::visibility;
  return Member::other;
}

// One pass over a body already known to be UTF-8; every step returns false where the full
// reader is to decide.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool read(kernel::ChatMessage& out) {
    skip_blanks();
    if (!take('{')) return false;
    unsigned seen = 0;
    skip_blanks();
    if (at_ != end_ && *at_ == '}') return false;  // no `message`
    std::string key;
    std::string text;
    for (;;) {
      skip_blanks();
      if (!take('"') || !read_string(key)) return false;
      skip_blanks();
      if (!take(':')) return false;
      skip_blanks();
      const Member member = member_of(key);
      if (member != Member::other) {
        const unsigned bit = 1u << static_cast<unsigned>(member);
        if ((seen & bit) != 0) return false;
        seen |= bit;
      }
      if (at_ == end_) return false;
      if (*at_ == '"') {
        ++at_;
        if (!read_string(text)) return false;
        switch (member) {
          case Member::message:
            out.message = std::move(text);
            break;
          case Member::sender_id:
            out.sender_id = std::move(text);
            break;
          case Member::sender_name:
            out.sender_name = std::move(text);
            break;
          case Member::visibility:
            out.visibility = std::move(text);
            break;
          case Member::other:
            break;
          case Member::attachments:
          case Member::voice_reply:
            return false;  // of a type the route refuses
        }
        text.clear();
      } else if (*at_ == 't' || *at_ == 'f') {
        const bool value = *at_ == 't';
        if (!take_word(value ? "true" : "false")) return false;
        if (member == Member::voice_reply) {
          out.voice_reply = value;
        } else if (member != Member::other) {
          return false;
        }
      } else if (take_word("null")) {
        if (member == Member::message) return false;
      } else {
        return false;  // a number, an array, an object, or no value
      }
      skip_blanks();
      if (take(',')) continue;
      if (!take('}')) return false;
      break;
    }
    skip_blanks();
    const unsigned message_bit = 1u << static_cast<unsigned>(Member::message);
    return at_ == end_ && (seen & message_bit) != 0;
  }

 private:
  void skip_blanks() {
    while (at_ != end_ && json_blank(*at_)) ++at_;
  }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool take_word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }
  // A string's text after its opening quote, up to and past its closing one.
  bool read_string(std::string& out) {
    out.clear();
    const char* run = at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out.append(run, at_);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++at_;
        continue;
      }
      out.append(run, at_);
      if (++at_ == end_) return false;
      switch (*at_) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return false;  // \u and anything that is no escape
      }
      run = ++at_;
    }
    return false;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<kernel::ChatMessage> read_plain_message_json(std::string_view body) {
  if (!text::is_valid_utf8(body)) return std::nullopt;
  kernel::ChatMessage out;
  if (!PlainReader(body).read(out)) return std::nullopt;
  return out;
}

}  // namespace velmiros::api

// The message route's body: the full reader through the document tree, and the plain reader
// that takes most bodies (`{"message":"..."}`) in one pass over their bytes.
#include "routes/agents/message_request_body.hpp"

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::api {

namespace wire {

// The two records as the body gives them, read by the record reader: by name (unknown members
// skipped, a known one given twice refused) or by position.
struct AttachmentRef {
  std::string file_id;
  std::string filename;
  std::string content_type;
};
struct MessageRequest {
  std::string message;
  std::vector<AttachmentRef> attachments;
  bool voice_reply = false;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> visibility;
};
VELMIROS_RECORD(AttachmentRef, file_id, filename, content_type)
inline document::RecordRules velmiros_record_rules(const AttachmentRef*) {
  return {.required = {"file_id"}};
}
VELMIROS_RECORD(MessageRequest, message, attachments, voice_reply, sender_id, sender_name,
                visibility)
inline document::RecordRules velmiros_record_rules(const MessageRequest*) {
  return {.required = {"message"}};
}

}  // namespace wire

std::expected<kernel::ChatMessage, types::JsonBodyRejection> read_message_json(
    std::string_view text) {
  auto doc = document::parse_json(text);
  if (!doc) return std::unexpected(types::json_syntax_rejection(doc.error()));
  auto request = types::read_value<wire::MessageRequest>(*doc, types::kTextReading);
  if (!request) return std::unexpected(types::json_data_rejection(std::move(request.error())));
  kernel::ChatMessage out;
  out.message = std::move(request->message);
  for (auto& ref : request->attachments) {
    out.attachments.push_back(kernel::AttachmentRef{
        std::move(ref.file_id), std::move(ref.filename), std::move(ref.content_type)});
  }
  out.voice_reply = request->voice_reply;
  out.sender_id = std::move(request->sender_id);
  out.sender_name = std::move(request->sender_name);
  out.visibility = std::move(request->visibility);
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
        // Only the sender and visibility take null; the record reader refuses it elsewhere.
        if (member == Member::message || member == Member::attachments ||
            member == Member::voice_reply) {
          return false;
        }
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

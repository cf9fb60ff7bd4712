// The chat-completions reply read straight into its record, without the document tree the
// record reader works on: the reply comes back after every model call, and building the tree
// of places and then the record from it cost more than the rest of the driver's reading. The
// reader takes only what the record reader would read to the same record; at any doubt (a
// syntax error, a value of another kind, a repeated field, a record given as an array, a number
// the two could read differently) it gives up and the record reader decides, with its errors.
#include <charconv>
#include <cmath>
#include <limits>

#include "velmiros/runtime/drivers/openai_wire.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

namespace {

// Nesting the reader follows before it gives up (the record reader's limit is higher).
constexpr int kMaxDepth = 64;

class ReplyReader {
 public:
  explicit ReplyReader(std::string_view text) : text_(text) {}

  std::optional<OaiResponse> response() {
    OaiResponse out;
    bool has_choices = false;
    bool has_usage = false;
    const bool read = object(0, [&](std::string_view key) {
      if (key == "choices") return once(has_choices) && choices(out.choices);
      if (key == "usage") {
        return once(has_usage) &&
               optional(out.usage, [&](OaiUsage& usage) { return this->usage(usage); });
      }
      return skip(1);
    });
    skip_blanks();
    if (!read || !has_choices || at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::string key_;  // the member name being read, when it held an escape

  static bool once(bool& seen) { return !std::exchange(seen, true); }

  void skip_blanks() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++at_;
    }
  }
  // The next character after blanks, without taking it; 0 at the end.
  char next() {
    skip_blanks();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  bool take(char c) {
    if (next() != c) return false;
    ++at_;
    return true;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // An object whose members go to `member(key)` one by one.
  template <class Member>
  bool object(int depth, Member&& member) {
    if (depth > kMaxDepth || !take('{')) return false;
    if (take('}')) return true;
    while (true) {
      if (next() != '"') return false;
      ++at_;
      std::string_view key;
      if (!name(key) || !take(':') || !member(key)) return false;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }
  template <class Element>
  bool array(int depth, Element&& element) {
    if (depth > kMaxDepth || !take('[')) return false;
    if (take(']')) return true;
    while (true) {
      if (!element()) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }
  // null, or the value read by `read` into the optional's value.
  template <class T, class Read>
  bool optional(std::optional<T>& out, Read&& read) {
    if (next() == 'n') return take_word("null");
    return read(out.emplace());
  }

  // A member name after its opening quote, in place unless it holds an escape.
  bool name(std::string_view& key) {
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        key = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') break;
      ++at_;
    }
    at_ = start;
    key_.clear();
    if (!string_body(&key_)) return false;
    key = key_;
    return true;
  }

  // A string after its opening quote up to its closing one, decoded into `out` (checked only
  // when `out` is null), as the JSON reader decodes it.
  bool string_body(std::string* out) {
    while (at_ < text_.size()) {
      std::size_t run = at_;
      while (run < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[run]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++run;
      }
      if (out) out->append(text_.data() + at_, run - at_);
      at_ = run;
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const std::size_t length = text::utf8_sequence_length(text_, at_);
      if (length == 0) return false;
      if (out) out->append(text_.substr(at_, length));
      at_ += length;
    }
    return false;
  }
  bool escape(std::string* out) {
    if (at_ + 1 >= text_.size()) return false;
    const char e = text_[at_ + 1];
    at_ += 2;
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t code = 0;
        if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          std::uint32_t low = 0;
          if (!take_word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) text::append_utf8(*out, static_cast<char32_t>(code));
        return true;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }
  bool hex4(std::uint32_t& code) {
    if (at_ + 4 > text_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    return string_body(&out);
  }

  // The text of a JSON number; `whole` when it has no fraction and no exponent.
  bool number_text(std::string_view& digits, bool& whole) {
    skip_blanks();
    const std::size_t start = at_;
    auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (!digit()) return false;
    if (text_[at_] == '0') {
      ++at_;
      if (digit()) return false;
    } else {
      while (digit()) ++at_;
    }
    whole = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      whole = false;
      ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      whole = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    digits = text_.substr(start, at_ - start);
    return true;
  }
  // A whole number of 64 bits without a sign.
  bool count(std::uint64_t& out) {
    std::string_view digits;
    bool whole = false;
    if (!number_text(digits, whole) || !whole || digits.front() == '-') return false;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && end == digits.data() + digits.size();
  }
  // A number as the record reader makes a double of it: a whole number of 64 bits converted,
  // any other read as the nearest double (a number the two might read apart is left to it).
  bool real(double& out) {
    std::string_view digits;
    bool whole = false;
    if (!number_text(digits, whole)) return false;
    const char* first = digits.data();
    const char* last = first + digits.size();
    if (whole) {
      if (digits.front() == '-') {
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last) return false;
        // "-0" reads as the negative zero, as the JSON reader makes it.
        out = value == 0 ? -0.0 : static_cast<double>(value);
      } else {
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last) return false;
        out = static_cast<double>(value);
      }
      return true;
    }
    auto [end, error] = std::from_chars(first, last, out);
    return error == std::errc() && end == last && std::isfinite(out) &&
           (out == 0 || std::fabs(out) >= std::numeric_limits<double>::min());
  }
  bool single(float& out) {
    double value = 0;
    if (!real(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
      return false;
    }
    out = static_cast<float>(value);
    return true;
  }

  // Any value, checked as the JSON reader checks it and left unread.
  bool skip(int depth) {
    switch (next()) {
      case '{':
        return object(depth, [&](std::string_view) { return skip(depth + 1); });
      case '[':
        return array(depth, [&] { return skip(depth + 1); });
      case '"':
        ++at_;
        return string_body(nullptr);
      case 't':
        return take_word("true");
      case 'f':
        return take_word("false");
      case 'n':
        return take_word("null");
      default: {
        std::string_view digits;
        bool whole = false;
        double ignored = 0;
        // A number is checked as the record reader would make it, so that one it would refuse
        // (out of range) is not passed over here.
        const std::size_t start = at_;
        if (!number_text(digits, whole)) return false;
        at_ = start;
        return real(ignored);
      }
    }
  }

  bool choices(std::vector<OaiChoice>& out) {
    return array(1, [&] { return choice(out.emplace_back()); });
  }
  bool choice(OaiChoice& out) {
    bool has_message = false, has_finish = false, has_logprobs = false;
    const bool read = object(2, [&](std::string_view key) {
      if (key == "message") return once(has_message) && message(out.message);
      if (key == "finish_reason") {
        return once(has_finish) &&
               optional(out.finish_reason, [&](std::string& text) { return string(text); });
      }
      if (key == "logprobs") {
        return once(has_logprobs) && optional(out.logprobs, [&](OaiChoiceLogprobs& logprobs) {
                 return this->logprobs(logprobs);
               });
      }
      return skip(3);
    });
    return read && has_message;
  }
  bool message(OaiResponseMessage& out) {
    bool has_content = false, has_calls = false, has_reasoning = false;
    return object(3, [&](std::string_view key) {
      if (key == "content") {
        return once(has_content) &&
               optional(out.content, [&](std::string& text) { return string(text); });
      }
      if (key == "tool_calls") {
        return once(has_calls) && optional(out.tool_calls, [&](std::vector<OaiToolCall>& calls) {
                 return array(4, [&] { return tool_call(calls.emplace_back()); });
               });
      }
      if (key == "reasoning_content") {
        return once(has_reasoning) &&
               optional(out.reasoning_content, [&](std::string& text) { return string(text); });
      }
      return skip(4);
    });
  }
  bool tool_call(OaiToolCall& out) {
    bool has_id = false, has_type = false, has_function = false;
    const bool read = object(5, [&](std::string_view key) {
      if (key == "id") return once(has_id) && string(out.id);
      if (key == "type") return once(has_type) && string(out.type);
      if (key == "function") return once(has_function) && function(out.function);
      return skip(6);
    });
    return read && has_id && has_type && has_function;
  }
  bool function(OaiFunction& out) {
    bool has_name = false, has_arguments = false;
    const bool read = object(6, [&](std::string_view key) {
      if (key == "name") return once(has_name) && string(out.name);
      if (key == "arguments") return once(has_arguments) && string(out.arguments);
      return skip(7);
    });
    return read && has_name && has_arguments;
  }
  bool logprobs(OaiChoiceLogprobs& out) {
    bool has_content = false;
    return object(3, [&](std::string_view key) {
      if (key == "content") {
        return once(has_content) &&
               array(4, [&] { return token_logprob(out.content.emplace_back()); });
      }
      return skip(4);
    });
  }
  bool token_logprob(OaiTokenLogprob& out) {
    bool has_token = false, has_logprob = false, has_top = false;
    const bool read = object(5, [&](std::string_view key) {
      if (key == "token") return once(has_token) && string(out.token);
      if (key == "logprob") return once(has_logprob) && single(out.logprob);
      if (key == "top_logprobs") {
        return once(has_top) &&
               array(6, [&] { return top_logprob(out.top_logprobs.emplace_back()); });
      }
      return skip(6);
    });
    return read && has_token && has_logprob;
  }
  bool top_logprob(OaiTopLogprob& out) {
    bool has_token = false, has_logprob = false;
    const bool read = object(7, [&](std::string_view key) {
      if (key == "token") return once(has_token) && string(out.token);
      if (key == "logprob") return once(has_logprob) && single(out.logprob);
      return skip(8);
    });
    return read && has_token && has_logprob;
  }
  bool usage(OaiUsage& out) {
    bool has_prompt = false, has_completion = false, has_cost = false;
    const bool read = object(1, [&](std::string_view key) {
      if (key == "prompt_tokens") return once(has_prompt) && count(out.prompt_tokens);
      if (key == "completion_tokens") return once(has_completion) && count(out.completion_tokens);
      if (key == "cost") {
        return once(has_cost) && optional(out.cost, [&](double& cost) { return real(cost); });
      }
      return skip(2);
    });
    return read && has_prompt && has_completion;
  }
};

}  // namespace

std::optional<OaiResponse> read_oai_response_directly(std::string_view body) {
  return ReplyReader(body).response();
}

}  // namespace velmiros::runtime

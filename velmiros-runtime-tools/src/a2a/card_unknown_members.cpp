// The members an agent card does not know, passed over as a reader of the card's bytes passes
// over them: their syntax checked, their values not built.
#include "a2a/card_unknown_members.hpp"

#include <array>
#include <vector>

namespace velmiros::runtime::a2a {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of the string whose opening quote is at `at`; npos when it is not well-formed.
std::size_t end_of_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++i >= text.size()) return std::string_view::npos;
    if (text[i] == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (++i >= text.size() || !is_hex(text[i])) return std::string_view::npos;
      }
    } else if (std::string_view("\"\\/bfnrt").find(text[i]) == std::string_view::npos) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The end of the number that starts at `at`; npos when it is not well-formed.
std::size_t end_of_number(std::string_view text, std::size_t i) {
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return std::string_view::npos;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return std::string_view::npos;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return std::string_view::npos;
  }
  return i;
}

// The end of the scalar (string, number, literal) that starts at `at`; npos when there is none.
std::size_t end_of_scalar(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '"') return end_of_string(text, at);
  if (c == '-' || is_digit(c)) return end_of_number(text, at);
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (text.substr(at, literal.size()) == literal) return at + literal.size();
  }
  return std::string_view::npos;
}

// The end of the object or array that opens at `at`, its syntax checked with a stack of its own
// rather than by recursion, however deep it nests; npos when it is not well-formed.
std::size_t end_of_container(std::string_view text, std::size_t at) {
  enum class Want { ValueOrClose, Value, KeyOrClose, Key, Colon, CommaOrClose };
  std::vector<char> closers;
  Want want = Want::Value;
  std::size_t i = at;
  while (true) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) return std::string_view::npos;
    const char c = text[i];
    const bool closing = !closers.empty() && c == closers.back();
    if (closing &&
        (want == Want::ValueOrClose || want == Want::KeyOrClose || want == Want::CommaOrClose)) {
      closers.pop_back();
      ++i;
      if (closers.empty()) return i;
      want = Want::CommaOrClose;
      continue;
    }
    switch (want) {
      case Want::ValueOrClose:
      case Want::Value:
        if (c == '{' || c == '[') {
          closers.push_back(c == '{' ? '}' : ']');
          want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
          ++i;
          continue;
        }
        i = end_of_scalar(text, i);
        want = Want::CommaOrClose;
        break;
      case Want::KeyOrClose:
      case Want::Key:
        if (c != '"') return std::string_view::npos;
        i = end_of_string(text, i);
        want = Want::Colon;
        break;
      case Want::Colon:
        if (c != ':') return std::string_view::npos;
        ++i;
        want = Want::Value;
        break;
      case Want::CommaOrClose:
        if (c != ',') return std::string_view::npos;
        ++i;
        want = closers.back() == '}' ? Want::Key : Want::Value;
        break;
    }
    if (i == std::string_view::npos) return std::string_view::npos;
  }
}

// What a value of the card is read as: one of its records, a list of them, or anything else
// (a text, a list of texts, a flag), which the card reader judges itself.
enum class Shape { Card, Capabilities, Skill, Interface, Skills, Interfaces, Other };

struct Field {
  std::string_view name;
  Shape shape = Shape::Other;
};

// The fields of a record in declaration order (the order of its positional form).
std::vector<Field> fields_of(Shape record) {
  switch (record) {
    case Shape::Card:
      return {{"name"},
              {"description"},
              {"url"},
              {"version"},
              {"capabilities", Shape::Capabilities},
              {"skills", Shape::Skills},
              {"defaultInputModes"},
              {"defaultOutputModes"},
              {"supportedInterfaces", Shape::Interfaces}};
    case Shape::Capabilities:
      return {{"streaming"}, {"pushNotifications"}, {"stateTransitionHistory"}};
    case Shape::Skill:
      return {{"id"}, {"name"}, {"description"}, {"tags"}, {"examples"}};
    case Shape::Interface:
      return {{"url"}, {"protocolBinding"}, {"protocolVersion"}};
    default:
      return {};
  }
}

// Walks the card's records over the text, copying it with the values of unknown members
// replaced. The walk follows only the records, so it nests four levels at most.
class CardWalk {
 public:
  explicit CardWalk(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    if (!value(Shape::Card)) return std::nullopt;
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  bool next_is(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool take(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }
  // Passes over one value of any kind, its syntax checked.
  bool pass_over() {
    skip_space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    at_ = (c == '{' || c == '[') ? end_of_container(text_, at_) : end_of_scalar(text_, at_);
    return at_ != std::string_view::npos;
  }
  bool value(Shape shape) {
    if (next_is('{') && fields_of(shape).size() > 0) return object(shape);
    if (next_is('[') && fields_of(shape).size() > 0) return positional(shape);
    if (next_is('[') && (shape == Shape::Skills || shape == Shape::Interfaces)) {
      return list(shape == Shape::Skills ? Shape::Skill : Shape::Interface);
    }
    return pass_over();
  }
  // Elements separated by commas up to the closing bracket, each read by `element`.
  template <typename Element>
  bool elements(char close, Element element) {
    ++at_;
    if (take(close)) return true;
    for (std::size_t i = 0;; ++i) {
      if (!element(i)) return false;
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }
  bool list(Shape element_shape) {
    return elements(']', [&](std::size_t) { return value(element_shape); });
  }
  bool positional(Shape record) {
    const auto fields = fields_of(record);
    return elements(']', [&](std::size_t i) {
      return i < fields.size() ? value(fields[i].shape) : pass_over();
    });
  }
  bool object(Shape record) {
    const auto fields = fields_of(record);
    return elements('}', [&](std::size_t) {
      if (!next_is('"')) return false;
      const std::size_t key_end = end_of_string(text_, at_);
      if (key_end == std::string_view::npos) return false;
      const std::string_view key = text_.substr(at_ + 1, key_end - at_ - 2);
      at_ = key_end;
      if (!take(':')) return false;
      // A key written with escapes is left to the reader, which decodes it.
      if (key.find('\\') != std::string_view::npos) return pass_over();
      for (const auto& field : fields) {
        if (field.name == key) return value(field.shape);
      }
      skip_space();
      const std::size_t start = at_;
      if (!pass_over()) return false;
      out_.append(text_.substr(copied_, start - copied_)).append("null");
      copied_ = at_;
      return true;
    });
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t copied_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> without_unknown_member_values(std::string_view text) {
  return CardWalk(text).run();
}

}  // namespace velmiros::runtime::a2a

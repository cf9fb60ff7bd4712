// TOML text to document value, through toml++.
#include "velmiros/document/toml_text.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "toml_library.hpp"

#include "velmiros/document/json_text.hpp"

namespace velmiros::document {
namespace {

SourcePos to_pos(const toml::source_position& p) {
  return SourcePos{static_cast<std::uint32_t>(p.line), static_cast<std::uint32_t>(p.column)};
}

template <typename T>
std::string stream_text(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// toml++ bounds nested arrays and inline tables, but not dotted keys or table headers
// (`k.k.k.k = 1`), and the conversion recurses once per level: a limit of 128 tables and
// arrays open at once, the root table counted, keeps a hostile text from exhausting the stack.
constexpr std::size_t kMaxDepth = 128;

// Set by the first node past the depth limit; the conversion then stops descending.
struct DepthGuard {
  std::optional<ReadError> error;
  bool enter(const toml::node& node, std::size_t depth) {
    if (error) return false;
    if (depth < kMaxDepth) return true;
    error = ReadError{"recursion limit exceeded", {}, to_pos(node.source().begin), {}, nullptr};
    return false;
  }
};

// toml++ itself recurses once per nested table while it reads and frees a document, and it
// bounds only nested arrays and inline tables: a long dotted key or table header overflows the
// stack before any conversion. Such a text is refused before toml++ sees it, by a scan that
// follows the text's lexical structure (strings, comments, brackets, keys) and adds up the
// nesting that its headers, key segments and brackets make. The count errs on the high side
// (every key segment counts), which only refuses texts near the limit that nest that deep.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  // Where the nesting first passes kMaxDepth, if it does.
  std::optional<std::size_t> first_too_deep() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
        continue;
      }
      if (mode_ == Mode::LineStart) {
        if (c == '[') {
          start_header();
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          start_key(header_depth_);
          continue;
        }
      } else if (mode_ == Mode::Header) {
        if (c == '.') ++segments_;
        if (c == ']') {
          header_depth_ = segments_ + (array_header_ ? 1 : 0);
          mode_ = Mode::AfterHeader;
          if (header_depth_ > kMaxDepth) return at_;
        }
      } else if (mode_ == Mode::AfterHeader) {
        if (c == '\n') mode_ = Mode::LineStart;
      } else if (mode_ == Mode::Key) {
        if (c == '.') ++segments_;
        if (c == '=') {
          depth_ = key_base_ + segments_;
          if (depth_ > kMaxDepth) return at_;
          if (frames_.empty()) line_depth_ = depth_;
          mode_ = Mode::Value;
        } else if (c == '}' && !frames_.empty()) {
          close_bracket();
        } else if (c == '\n' && frames_.empty()) {
          mode_ = Mode::LineStart;
        }
      } else {  // Mode::Value
        if (c == '[' || c == '{') {
          frames_.push_back({c, depth_ + 1});
          depth_ += 1;
          if (depth_ > kMaxDepth) return at_;
          if (c == '{') start_key(depth_);
        } else if (c == ']' || c == '}') {
          close_bracket();
        } else if (c == ',' && !frames_.empty() && frames_.back().bracket == '{') {
          start_key(frames_.back().depth);
        } else if (c == ',' && !frames_.empty()) {
          depth_ = frames_.back().depth;
        } else if (c == '\n' && frames_.empty()) {
          mode_ = Mode::LineStart;
        }
      }
      ++at_;
    }
    return std::nullopt;
  }

 private:
  enum class Mode { LineStart, Header, AfterHeader, Key, Value };
  struct Frame {
    char bracket;
    std::size_t depth;  // of what stands inside
  };

  void start_header() {
    array_header_ = at_ + 1 < text_.size() && text_[at_ + 1] == '[';
    if (array_header_) ++at_;
    segments_ = 1;
    mode_ = Mode::Header;
  }

  void start_key(std::size_t base) {
    key_base_ = base;
    segments_ = 1;
    mode_ = Mode::Key;
  }

  void close_bracket() {
    if (!frames_.empty()) frames_.pop_back();
    depth_ = frames_.empty() ? line_depth_ : frames_.back().depth;
    mode_ = Mode::Value;
  }

  // Past a basic or literal string, one-line or multi-line; an unclosed one ends the scan of
  // the line (toml++ refuses the text anyway).
  void skip_string() {
    const char quote = text_[at_];
    const bool multi_line = text_.substr(at_, 3) == std::string(3, quote);
    at_ += multi_line ? 3 : 1;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (quote == '"' && c == '\\') {
        at_ += 2;
        continue;
      }
      if (!multi_line && c == '\n') return;
      if (c == quote && (!multi_line || text_.substr(at_, 3) == std::string(3, quote))) {
        at_ += multi_line ? 3 : 1;
        return;
      }
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  Mode mode_ = Mode::LineStart;
  bool array_header_ = false;
  std::size_t header_depth_ = 0;
  std::size_t key_base_ = 0;
  std::size_t segments_ = 0;
  std::size_t depth_ = 0;
  std::size_t line_depth_ = 0;
  std::vector<Frame> frames_;
};

// The line and column (in characters) of a byte offset.
SourcePos position_of(std::string_view text, std::size_t offset) {
  SourcePos pos{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++pos.column;
    }
  }
  return pos;
}

Value convert(const toml::node& node, std::size_t depth, DepthGuard& guard);

Value convert_table(const toml::table& table, std::size_t depth, DepthGuard& guard) {
  if (!guard.enter(table, depth)) return Value(Table{});
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  // toml++ keeps tables sorted; the text order is recovered from where each key stands.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  Table out;
  out.reserve(entries.size());
  for (const auto& [key, node] : entries) {
    out.emplace_back(std::string(key->str()), convert(*node, depth + 1, guard));
  }
  return Value(std::move(out));
}

Value convert(const toml::node& node, std::size_t depth, DepthGuard& guard) {
  Value out;
  switch (node.type()) {
    case toml::node_type::table:
      out = convert_table(*node.as_table(), depth, guard);
      break;
    case toml::node_type::array: {
      if (!guard.enter(node, depth)) break;
      Array elements;
      for (const auto& element : *node.as_array()) {
        elements.push_back(convert(element, depth + 1, guard));
      }
      out = Value(std::move(elements));
      break;
    }
    case toml::node_type::string:
      out = Value(std::string(node.as_string()->get()));
      break;
    case toml::node_type::integer:
      out = Value(node.as_integer()->get());
      break;
    case toml::node_type::floating_point:
      out = Value(node.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      out = Value(node.as_boolean()->get());
      break;
    case toml::node_type::date:
      out = Value(DateTimeText{stream_text(node.as_date()->get())});
      break;
    case toml::node_type::time:
      out = Value(DateTimeText{stream_text(node.as_time()->get())});
      break;
    case toml::node_type::date_time:
      out = Value(DateTimeText{stream_text(node.as_date_time()->get())});
      break;
    case toml::node_type::none:
      break;
  }
  out.begin = to_pos(node.source().begin);
  SourcePos end = to_pos(node.source().end);
  if (end.column > 1) end.column -= 1;
  out.end = end;
  return out;
}

}  // namespace

std::expected<Value, ReadError> parse_toml(std::string_view text) {
  if (auto too_deep = NestingScan(text).first_too_deep()) {
    return std::unexpected(ReadError{"recursion limit exceeded",
                                     {},
                                     position_of(text, *too_deep),
                                     {},
                                     std::make_shared<const std::string>(text)});
  }
  toml::parse_result result = toml::parse(text);
  if (!result) {
    const toml::parse_error& err = result.error();
    ReadError error;
    error.message = std::string(err.description());
    error.position = to_pos(err.source().begin);
    error.source = std::make_shared<const std::string>(text);
    return std::unexpected(std::move(error));
  }
  DepthGuard guard;
  Value root = convert_table(result.table(), 0, guard);
  if (guard.error) {
    guard.error->source = std::make_shared<const std::string>(text);
    return std::unexpected(std::move(*guard.error));
  }
  root.begin = SourcePos{1, 1};
  return root;
}

}  // namespace velmiros::document

// The nesting bound of YAML text, found in one pass without parsing.
#include "velmiros/document/yaml_nesting.hpp"

namespace velmiros::document {
namespace {

bool blank_or_end(std::string_view text, std::size_t at) {
  return at >= text.size() || text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
         text[at] == '\r';
}

class NestingScan {
 public:
  NestingScan(std::string_view text, std::size_t max_depth) : text_(text), max_(max_depth) {}

  std::optional<SourcePos> run() {
    while (at_ < text_.size()) {
      if (line_start_ && flow_ == 0) {
        if (auto beyond = block_prefix()) return beyond;
        continue;
      }
      const char c = text_[at_];
      if (c == '\n') {
        next_line();
        continue;
      }
      if (c == '#' &&
          (at_ == 0 || text_[at_ - 1] == ' ' || text_[at_ - 1] == '\t' || text_[at_ - 1] == '\n')) {
        skip_comment();
        continue;
      }
      if ((c == '"' || c == '\'') && starts_token()) {
        skip_quoted(c);
        continue;
      }
      if (c == '[' || c == '{') {
        ++flow_;
        if (block_ + flow_ > max_) return here();
      } else if ((c == ']' || c == '}') && flow_ > 0) {
        --flow_;
      }
      step();
    }
    return std::nullopt;
  }

 private:
  // The indent of a line in block context and the indicators of compact collections after
  // it: each column may open one more level.
  std::optional<SourcePos> block_prefix() {
    line_start_ = false;
    std::size_t columns = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ') {
        ++columns;
        step();
      } else if ((c == '-' || c == '?' || c == ':') && blank_or_end(text_, at_ + 1)) {
        columns += 2;
        step();
        if (at_ < text_.size() && text_[at_] == ' ') step();
      } else {
        break;
      }
    }
    block_ = columns;
    if (block_ + 1 > max_) return here();
    return std::nullopt;
  }

  bool starts_token() const {
    if (at_ == 0) return true;
    const char before = text_[at_ - 1];
    return before == ' ' || before == '\t' || before == '\n' || before == '[' || before == '{' ||
           before == ',' || before == ':' || before == '-' || before == '?';
  }

  void skip_comment() {
    while (at_ < text_.size() && text_[at_] != '\n') step();
  }

  // A quoted scalar may run over several lines; its text opens nothing.
  void skip_quoted(char quote) {
    step();
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n') {
        next_line();
        line_start_ = false;
        continue;
      }
      if (quote == '"' && c == '\\') {
        step();
        if (at_ < text_.size() && text_[at_] != '\n') step();
        continue;
      }
      step();
      if (c == quote) {
        if (quote == '\'' && at_ < text_.size() && text_[at_] == '\'') {
          step();  // '' stands for one quote
          continue;
        }
        return;
      }
    }
  }

  void step() {
    ++at_;
    ++column_;
  }
  void next_line() {
    ++at_;
    ++line_;
    column_ = 1;
    line_start_ = true;
  }
  SourcePos here() const {
    return {static_cast<std::uint32_t>(line_), static_cast<std::uint32_t>(column_)};
  }

  std::string_view text_;
  std::size_t max_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  bool line_start_ = true;
  std::size_t flow_ = 0;   // open flow collections
  std::size_t block_ = 0;  // the bound of the current line's block levels
};

}  // namespace

std::optional<SourcePos> yaml_nesting_beyond(std::string_view text, std::size_t max_depth) {
  return NestingScan(text, max_depth).run();
}

}  // namespace velmiros::document

// A compiled PCRE2 pattern (UTF, Unicode classes) shared read-only by all threads, with the two
// questions the guards ask of it: does it match, and where are all the matches.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime::tools {

class Pattern {
 public:
  explicit Pattern(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  struct Match {
    std::size_t begin = 0, end = 0;     // the whole match
    std::optional<std::string> group;   // capture group 1, when it took part
    std::optional<std::string> group2;  // capture group 2, when it took part
  };

  bool search(std::string_view text) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view text) const;
  // Every match replaced by `replace(match text, group 1)`.
  template <class Replace>
  std::string replace_all(std::string_view text, Replace replace) const {
    std::string out;
    std::size_t at = 0;
    for (const auto& m : find_all(text)) {
      out.append(text.substr(at, m.begin - at));
      out += replace(text.substr(m.begin, m.end - m.begin), m.group.value_or(""));
      at = m.end;
    }
    out.append(text.substr(at));
    return out;
  }

 private:
  void* code_ = nullptr;
};

}  // namespace velmiros::runtime::tools

// A compiled PCRE2 pattern (UTF, Unicode classes) shared read-only by all threads, with the two
// questions the guards ask of it: does it match, and where are all the matches.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // What the matches of several patterns run one after another on one thread share instead of
  // each making its own: a pattern's match data and the memory its matching works in, made at
  // the first match, made again for a pattern with more groups, let go with it.
  class Scratch {
   public:
    Scratch() = default;
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

   private:
    friend class Pattern;
    void* data_ = nullptr;
    std::uint32_t pairs_ = 0;
  };

  bool search(std::string_view text) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view text) const;
  std::vector<Match> find_all(std::string_view text, Scratch& scratch) const;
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
  std::uint32_t pairs_ = 1;  // the whole match's and each group's
};

}  // namespace velmiros::runtime::tools

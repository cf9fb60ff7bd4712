// PCRE2 behind the small interface of the guards.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "velmiros/runtime/tools/process/pattern.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace velmiros::runtime::tools {

Pattern::Pattern(std::string_view expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code_ == nullptr) throw std::logic_error("bad pattern: " + std::string(expression));
  std::uint32_t groups = 0;
  if (pcre2_pattern_info(static_cast<pcre2_code*>(code_), PCRE2_INFO_CAPTURECOUNT, &groups) == 0) {
    pairs_ = groups + 1;
  }
}

Pattern::Scratch::~Scratch() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(data_));
}

Pattern::~Pattern() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Pattern::search(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                       nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

std::vector<Pattern::Match> Pattern::find_all(std::string_view text) const {
  Scratch scratch;
  return find_all(text, scratch);
}

std::vector<Pattern::Match> Pattern::find_all(std::string_view text, Scratch& scratch) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // A match data of more pairs than the pattern's groups takes the same matches: a match sets
  // the pairs of the groups up to the highest that took part, and tells how many.
  if (scratch.data_ == nullptr || scratch.pairs_ < pairs_) {
    pcre2_match_data_free(static_cast<pcre2_match_data*>(scratch.data_));
    scratch.data_ = pcre2_match_data_create_from_pattern(code, nullptr);
    scratch.pairs_ = pairs_;
  }
  auto* data = static_cast<pcre2_match_data*>(scratch.data_);
  std::vector<Match> matches;
  std::size_t start = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                         data, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match match{ovector[0], ovector[1], std::nullopt};
    if (rc >= 2 && ovector[2] != PCRE2_UNSET) {
      match.group = std::string(text.substr(ovector[2], ovector[3] - ovector[2]));
    }
    if (rc >= 3 && ovector[4] != PCRE2_UNSET) {
      match.group2 = std::string(text.substr(ovector[4], ovector[5] - ovector[4]));
    }
    matches.push_back(match);
    if (ovector[1] == ovector[0]) {
      // An empty match: step over one character so the scan moves on.
      std::size_t next = ovector[1] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      start = next;
    } else {
      start = ovector[1];
    }
  }
  return matches;
}

}  // namespace velmiros::runtime::tools

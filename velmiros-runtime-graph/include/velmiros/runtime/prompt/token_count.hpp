// Token counts of prompt texts under the o200k and cl100k byte-pair vocabularies: the text is
// split by the vocabulary's own pre-tokenizing pattern and every piece is merged pair by pair in
// rank order. Special-token markers are counted as ordinary text. The ranks are built into the
// program; each tokenizer is set up once per process on first use and shared by all threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime {

// Nothing when the vocabularies were not built into this program.
std::optional<std::uint64_t> count_tokens_o200k(std::string_view text);
std::optional<std::uint64_t> count_tokens_cl100k(std::string_view text);

enum class TokenVocabulary : std::uint8_t { o200k, cl100k };

// Counts of texts joined from the same few parts (a prompt and its variants that leave parts out)
// under one vocabulary, each equal to the count of the joined text itself. A part is split once;
// a joined text is split again only where the pieces of one part meet the next.
class JoinedTokenCounts {
 public:
  explicit JoinedTokenCounts(TokenVocabulary vocabulary);
  ~JoinedTokenCounts();
  JoinedTokenCounts(const JoinedTokenCounts&) = delete;
  JoinedTokenCounts& operator=(const JoinedTokenCounts&) = delete;

  // A part to join, by its index; its bytes must stay as they are while this object is used.
  std::size_t add(std::string_view part);
  // The count of the given parts joined in order; nothing when the vocabulary was not built in.
  std::optional<std::uint64_t> count(std::span<const std::size_t> parts);
  // The count of the part's `size` bytes from `offset` as a text of their own (a line of a
  // section, say), taken from the part's split where the text's own steps fall the same.
  std::optional<std::uint64_t> count_within(std::size_t part, std::size_t offset, std::size_t size);

 private:
  struct Part;
  TokenVocabulary vocabulary_;
  std::vector<Part> parts_;  // Part is complete where the members are defined
};

// Where the pieces of `text` end under the vocabulary's split: ASCII split by hand as the
// counter does, or every piece found by the vocabulary's pattern (`pattern_only`). Lets the two
// be held to each other.
std::optional<std::vector<std::size_t>> token_piece_ends(TokenVocabulary vocabulary,
                                                         std::string_view text, bool pattern_only);

// Names the counter and the vocabularies it was built with.
inline constexpr std::string_view kTokenizerVersion = "velmiros-bpe/1 (o200k_base, cl100k_base)";

}  // namespace velmiros::runtime

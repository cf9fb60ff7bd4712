// Byte-pair token counts of prompt texts under the o200k and cl100k vocabularies.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "velmiros/runtime/prompt/token_count.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bpe_ranks.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {

// The image of the vocabulary's ranks the build made (prompt/bpe_ranks.hpp); empty when the
// vocabularies were not built in.
std::string_view bpe_vocabulary_image(bool o200k);

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::token_count");
  return log;
}

using bpe::kNoRank;
using bpe::load64;
using bpe::piece_hash;

// The counts of pieces a thread merged lately, for one vocabulary. A prompt's texts repeat the
// same words and ids (and the memory block is counted in several combinations per turn), and a
// lookup in this small table stays in cache where the vocabulary's large one does not. The
// table is open-addressed (a slot holds the piece's hash and where its bytes are kept), so a
// look-up is one probe of a flat array in the common case, without a division or a node to
// follow; it grows by doubling and starts again empty once it holds kMaxPieces.
class PieceCounts {
 public:
  static constexpr std::size_t kMaxPieces = 8192;
  static constexpr std::size_t kMaxPieceBytes = 256;

  std::optional<std::uint32_t> find(std::string_view piece, std::size_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.length == 0) return std::nullopt;
      if (slot.hash == hash && slot.length == piece.size() &&
          std::memcmp(bytes_.data() + slot.offset, piece.data(), piece.size()) == 0) {
        return slot.count;
      }
    }
  }

  // `piece` is not in the table, and is 2 to kMaxPieceBytes bytes long.
  void add(std::string_view piece, std::size_t hash, std::uint32_t count) {
    if (used_ >= kMaxPieces) {
      slots_.clear();
      bytes_.clear();
      used_ = 0;
    }
    if (2 * (used_ + 1) > slots_.size()) grow();
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(piece);
    place({hash, offset, static_cast<std::uint32_t>(piece.size()), count});
    ++used_;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;  // 0: an empty slot (no kept piece is shorter than two bytes)
    std::uint32_t count = 0;
  };

  void place(const Slot& entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = entry.hash & mask;
    while (slots_[i].length != 0) i = (i + 1) & mask;
    slots_[i] = entry;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 512 : 2 * old.size(), Slot{});
    for (const Slot& slot : old) {
      if (slot.length != 0) place(slot);
    }
  }

  std::vector<Slot> slots_;
  std::string bytes_;
  std::size_t used_ = 0;
};

// The vocabularies' pre-tokenizing patterns, as their files give them. Text in ASCII is split by
// hand exactly as these split it (`ascii_piece`); any other pattern is left to PCRE2 alone.
constexpr std::string_view kO200kPattern =
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+"
    "('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)?"
    "|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*"
    "('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)?"
    "|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
constexpr std::string_view kCl100kPattern =
    "('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)"
    "|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+"
    "|\\s+(?!\\S)|\\s+";

enum class HandSplit : std::uint8_t { none, o200k, cl100k };

// Classes of the ASCII bytes as the patterns see them (UCP: \s is tab to carriage return and
// space; \p{L} the Latin letters, \p{N} the digits).
enum : std::uint8_t {
  kUpper = 1,
  kLower = 2,
  kDigit = 4,
  kSpace = 8,
  kLineEnd = 16,  // \r and \n
  kOther = 32,    // [^\s\p{L}\p{N}]
  kHigh = 64,     // not ASCII: the class depends on the character, which only the pattern knows
};

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t c = kOther;
    if (b >= 0x80) {
      c = kHigh;
    } else if (b >= 'A' && b <= 'Z') {
      c = kUpper;
    } else if (b >= 'a' && b <= 'z') {
      c = kLower;
    } else if (b >= '0' && b <= '9') {
      c = kDigit;
    } else if (b == '\r' || b == '\n') {
      c = kSpace | kLineEnd;
    } else if (b == ' ' || (b >= '\t' && b <= '\f')) {
      c = kSpace;
    }
    classes[static_cast<std::size_t>(b)] = c;
  }
  return classes;
}();

constexpr std::uint8_t kEnd = 128;  // the class of the position past the text's end

// One piece split by hand: [start, end) with the bytes before `reach` looked at (a position
// equal to the text's size counts as looked at when the end of the text decided the piece).
struct HandPiece {
  std::size_t end;
  std::size_t reach;
};

class HandScanner {
 public:
  explicit HandScanner(std::string_view text)
      : bytes_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()) {}

  std::uint8_t at(std::size_t i) {
    if (i >= reach_) reach_ = i + 1;
    return i < size_ ? kByteClasses[bytes_[i]] : kEnd;
  }
  bool byte_is(std::size_t i, char wanted) {
    if (i >= reach_) reach_ = i + 1;
    return i < size_ && bytes_[i] == static_cast<unsigned char>(wanted);
  }
  // The end of the contraction at `i` ('s, 'RE, ...), or `i` when there is none.
  std::size_t contraction(std::size_t i) {
    if (!byte_is(i, '\'')) return i;
    if (i + 1 >= reach_) reach_ = i + 2;
    if (i + 1 >= size_) return i;
    switch (bytes_[i + 1]) {
      case 's':
      case 'S':
      case 't':
      case 'T':
      case 'm':
      case 'M':
      case 'd':
      case 'D':
        return i + 2;
      case 'r':
      case 'R':
        return next_is(i + 2, 'e') ? i + 3 : i;
      case 'v':
      case 'V':
        return next_is(i + 2, 'e') ? i + 3 : i;
      case 'l':
      case 'L':
        return next_is(i + 2, 'l') ? i + 3 : i;
      default:
        return i;
    }
  }
  std::size_t reach() const { return reach_; }
  void reset(std::size_t offset) { reach_ = offset; }

 private:
  bool next_is(std::size_t i, char lower) {
    if (i >= reach_) reach_ = i + 1;
    return i < size_ && (bytes_[i] | 0x20) == static_cast<unsigned char>(lower);
  }

  const unsigned char* bytes_;
  std::size_t size_;
  std::size_t reach_ = 0;
};

constexpr std::size_t kNoHandPiece = std::numeric_limits<std::size_t>::max();

// The piece the pattern matches at `offset` (which is inside `text`), found without it: the
// alternatives are tried in the pattern's order and each takes what the pattern's greedy
// matching would. Nothing (end kNoHandPiece) as soon as a byte outside ASCII could change the
// answer; the pattern decides those pieces.
HandPiece ascii_piece(HandSplit split, std::string_view text, std::size_t offset) {
  HandScanner s(text);
  s.reset(offset);
  constexpr HandPiece kPatternDecides{kNoHandPiece, 0};
  const std::uint8_t first = s.at(offset);
  if (first & kHigh) return kPatternDecides;
  const bool o200k = split == HandSplit::o200k;
  if (!o200k && first == kOther) {
    // cl100k tries the contractions first, on their own.
    const std::size_t end = s.contraction(offset);
    if (end != offset) return {end, s.reach()};
  }
  // [^\r\n\p{L}\p{N}]? followed by letters (o200k: U* L+ or U+ L*, then a contraction).
  std::size_t letters = kNoHandPiece;
  if (first & (kUpper | kLower)) {
    letters = offset;
  } else if ((first & (kOther | kSpace)) && !(first & kLineEnd)) {
    const std::uint8_t next = s.at(offset + 1);
    if (next & kHigh) return kPatternDecides;
    if (next & (kUpper | kLower)) letters = offset + 1;
  }
  if (letters != kNoHandPiece) {
    std::size_t i = letters;
    std::uint8_t c = s.at(i);
    if (!o200k) {
      while (c & (kUpper | kLower)) c = s.at(++i);
      if (c & kHigh) return kPatternDecides;
      return {i, s.reach()};
    }
    while (c & kUpper) c = s.at(++i);
    if (c & kHigh) return kPatternDecides;
    while (c & kLower) c = s.at(++i);
    if (c & kHigh) return kPatternDecides;
    return {s.contraction(i), s.reach()};
  }
  if (first & kDigit) {
    std::size_t i = offset + 1;
    for (; i < offset + 3; ++i) {
      const std::uint8_t c = s.at(i);
      if (c & kHigh) return kPatternDecides;
      if (!(c & kDigit)) break;
    }
    return {i, s.reach()};
  }
  // " ?[^\s\p{L}\p{N}]+" then line ends (and slashes for o200k).
  std::size_t other = kNoHandPiece;
  if (first == kOther) {
    other = offset;
  } else if (s.byte_is(offset, ' ')) {
    const std::uint8_t next = s.at(offset + 1);
    if (next & kHigh) return kPatternDecides;
    if (next == kOther) other = offset + 1;
  }
  if (other != kNoHandPiece) {
    std::size_t i = other;
    std::uint8_t c = s.at(i);
    while (c == kOther) c = s.at(++i);
    if (c & kHigh) return kPatternDecides;
    while ((c & kLineEnd) || (o200k && s.byte_is(i, '/'))) c = s.at(++i);
    return {i, s.reach()};
  }
  // The whitespace alternatives: up to the run's last line end; else the run less its last
  // character when more follows; else the whole run.
  std::size_t i = offset;
  std::size_t line_end = kNoHandPiece;
  std::uint8_t c = first;
  while (c & kSpace) {
    if (c & kLineEnd) line_end = i;
    c = s.at(++i);
  }
  if (c & kHigh) return kPatternDecides;
  if (line_end != kNoHandPiece) return {line_end + 1, s.reach()};
  if (c != kEnd && i - offset >= 2) return {i - 1, s.reach()};
  return {i, s.reach()};
}

class BpeTokenizer {
 public:
  // Nothing when the image is missing or damaged (logged once).
  static std::unique_ptr<BpeTokenizer> load(std::string_view image, std::string_view name) {
    auto ranks = bpe::RankTable::over(image);
    auto tokenizer = ranks ? std::unique_ptr<BpeTokenizer>(new BpeTokenizer(*ranks)) : nullptr;
    if (!tokenizer || !tokenizer->compile_pattern()) {
      logger().warn("byte-pair vocabulary is not available; token counts are off",
                    {{"vocabulary", name}});
      return nullptr;
    }
    return tokenizer;
  }

  ~BpeTokenizer() {
    if (code_ != nullptr) pcre2_code_free(code_);
  }

  // One step of the split at `offset` (inside `text`): the piece there, or with the pattern the
  // bytes up to its next match (merged on their own) and that match.
  struct Step {
    std::size_t end;
    std::size_t reach;  // kUnbounded: the pattern decided, on bytes that may lie anywhere after
    std::uint64_t tokens;
  };
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // The pattern's match data, made when a text first needs the pattern.
  class MatchData {
   public:
    explicit MatchData(const pcre2_code* code) : code_(code) {}
    ~MatchData() {
      if (data_ != nullptr) pcre2_match_data_free(data_);
    }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* get() {
      if (data_ == nullptr) data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
      return data_;
    }

   private:
    const pcre2_code* code_;
    pcre2_match_data* data_ = nullptr;
  };

  MatchData match_data() const { return MatchData(code_); }

  // `pieces`, when given, receives the end of every piece.
  Step step(std::string_view text, std::size_t offset, PieceCounts& memo, MatchData& data,
            bool pattern_only = false, std::vector<std::size_t>* pieces = nullptr) const {
    if (split_ != HandSplit::none && !pattern_only) {
      const HandPiece piece = ascii_piece(split_, text, offset);
      if (piece.end != kNoHandPiece) {
        if (pieces != nullptr) pieces->push_back(piece.end);
        return {piece.end, piece.reach, piece_count(text.substr(offset, piece.end - offset), memo)};
      }
    }
    pcre2_match_data* match = data.get();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               offset, 0, match, nullptr);
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match);
    const std::size_t start = rc >= 0 ? range[0] : text.size();
    const std::size_t end = rc >= 0 ? range[1] : text.size();
    std::uint64_t tokens = 0;
    // Bytes no alternative takes (only bytes that are not UTF-8) are merged on their own.
    if (start > offset) {
      tokens += piece_count(text.substr(offset, start - offset), memo);
      if (pieces != nullptr) pieces->push_back(start);
    }
    if (end == start) return {rc < 0 ? text.size() : end + 1, kUnbounded, tokens};
    tokens += piece_count(text.substr(start, end - start), memo);
    if (pieces != nullptr) pieces->push_back(end);
    return {end, kUnbounded, tokens};
  }

  std::uint64_t count(std::string_view text, PieceCounts& memo) const {
    MatchData data = match_data();
    std::uint64_t tokens = 0;
    for (std::size_t offset = 0; offset < text.size();) {
      const Step next = step(text, offset, memo, data);
      tokens += next.tokens;
      offset = next.end;
    }
    return tokens;
  }

  std::vector<std::size_t> piece_ends(std::string_view text, PieceCounts& memo,
                                      bool pattern_only) const {
    MatchData data = match_data();
    std::vector<std::size_t> ends;
    for (std::size_t offset = 0; offset < text.size();) {
      offset = step(text, offset, memo, data, pattern_only, &ends).end;
    }
    return ends;
  }

 private:
  explicit BpeTokenizer(const bpe::RankTable& ranks) : ranks_(ranks) {}

  // The same count as `merge_count`, remembered for pieces that are not too long.
  std::uint64_t piece_count(std::string_view piece, PieceCounts& memo) const {
    if (piece.size() <= 1 || piece.size() > PieceCounts::kMaxPieceBytes) {
      return merge_count(piece);
    }
    const std::size_t hash = piece_hash(piece);
    if (auto found = memo.find(piece, hash)) return *found;
    const std::uint64_t tokens = merge_count(piece);
    memo.add(piece, hash, static_cast<std::uint32_t>(tokens));
    return tokens;
  }

  bool compile_pattern() {
    const std::string_view pattern = ranks_.pattern();
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &error_offset,
                          nullptr);
    if (code_ == nullptr) return false;
    split_ = pattern == kO200kPattern    ? HandSplit::o200k
             : pattern == kCl100kPattern ? HandSplit::cl100k
                                         : HandSplit::none;
    // Without JIT the pattern still matches, only slower.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    return true;
  }

  std::uint32_t rank_of(std::string_view bytes) const { return ranks_.rank_of(bytes); }

  // Tokens of one piece: repeatedly merge the adjacent pair whose joined bytes rank lowest.
  std::uint64_t merge_count(std::string_view piece) const {
    if (piece.size() <= 1 || rank_of(piece) != kNoRank) return piece.empty() ? 0 : 1;
    struct Part {
      std::size_t start;
      std::uint32_t rank;
    };
    std::vector<Part> parts;
    parts.reserve(piece.size() + 1);
    for (std::size_t i = 0; i <= piece.size(); ++i) parts.push_back({i, kNoRank});
    // The rank of joining part i with part i + 1 (which ends where part i + 2 begins).
    auto pair_rank = [&](std::size_t i) {
      if (i + 3 > parts.size()) return kNoRank;
      return rank_of(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
    };
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) parts[i].rank = pair_rank(i);
    while (parts.size() > 2) {
      std::size_t best = 0;
      std::uint32_t best_rank = kNoRank;
      for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
        if (parts[i].rank < best_rank) {
          best_rank = parts[i].rank;
          best = i;
        }
      }
      if (best_rank == kNoRank) break;
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
      parts[best].rank = pair_rank(best);
      if (best > 0) parts[best - 1].rank = pair_rank(best - 1);
    }
    return parts.size() - 1;
  }

  pcre2_code* code_ = nullptr;
  HandSplit split_ = HandSplit::none;
  bpe::RankTable ranks_;
};

const BpeTokenizer* o200k() {
  static const std::unique_ptr<BpeTokenizer> tokenizer =
      BpeTokenizer::load(bpe_vocabulary_image(true), "o200k_base");
  return tokenizer.get();
}

const BpeTokenizer* cl100k() {
  static const std::unique_ptr<BpeTokenizer> tokenizer =
      BpeTokenizer::load(bpe_vocabulary_image(false), "cl100k_base");
  return tokenizer.get();
}

PieceCounts& memo_of(TokenVocabulary vocabulary) {
  thread_local PieceCounts o200k_memo;
  thread_local PieceCounts cl100k_memo;
  return vocabulary == TokenVocabulary::o200k ? o200k_memo : cl100k_memo;
}

const BpeTokenizer* tokenizer_of(TokenVocabulary vocabulary) {
  return vocabulary == TokenVocabulary::o200k ? o200k() : cl100k();
}

}  // namespace

std::optional<std::uint64_t> count_tokens_o200k(std::string_view text) {
  const auto* tokenizer = o200k();
  if (tokenizer == nullptr) return std::nullopt;
  return tokenizer->count(text, memo_of(TokenVocabulary::o200k));
}

std::optional<std::uint64_t> count_tokens_cl100k(std::string_view text) {
  const auto* tokenizer = cl100k();
  if (tokenizer == nullptr) return std::nullopt;
  return tokenizer->count(text, memo_of(TokenVocabulary::cl100k));
}

std::optional<std::vector<std::size_t>> token_piece_ends(TokenVocabulary vocabulary,
                                                         std::string_view text, bool pattern_only) {
  const auto* tokenizer = tokenizer_of(vocabulary);
  if (tokenizer == nullptr) return std::nullopt;
  return tokenizer->piece_ends(text, memo_of(vocabulary), pattern_only);
}

namespace {

// A part's split on its own: where each step starts, the tokens before it, and for each step the
// first step at or after it whose piece was decided by bytes past the part's end (or by the
// pattern). Steps before that one fall the same way wherever the part is followed by other text.
// It depends only on the part's bytes and the vocabulary.
struct PartSplit {
  PartSplit() = default;
  PartSplit(const PartSplit&) = delete;  // the lists view `lists`
  PartSplit& operator=(const PartSplit&) = delete;

  std::string text;
  std::span<const std::uint32_t> starts;  // one per step, and the part's size after the last
  std::span<const std::uint32_t> before;  // tokens before each step, and the part's total
  std::span<const std::uint32_t> next_open;
  std::span<const std::uint32_t> next_pattern;  // the same for steps the pattern made
  // For each step, how far it and every step before it looked (kLookedPastAll once the
  // pattern made one): steps up to a reach of n fall the same in any text of the same first n
  // bytes.
  std::span<const std::uint32_t> reach_so_far;
  // The five lists above one after another: a split is made every turn for a section whose
  // counter moved, and one block is allocated (and let go of) instead of five.
  std::vector<std::uint32_t> lists;
};

constexpr std::uint32_t kLookedPastAll = std::numeric_limits<std::uint32_t>::max();

// The parts of at most kMaxPartBytes this thread split last, one ring per vocabulary: a memory
// section whose counter changes every turn is split anew each turn, and up to the counter its
// split is the last one's. At most 2 x 4 parts of 2 KiB with their splits per thread.
struct RecentSplits {
  static constexpr std::size_t kParts = 4;
  static constexpr std::size_t kMaxPartBytes = 2 * 1024;
  std::array<std::shared_ptr<const PartSplit>, kParts> parts;
  std::size_t next = 0;
};

RecentSplits& recent_splits(TokenVocabulary vocabulary) {
  thread_local RecentSplits o200k_recent;
  thread_local RecentSplits cl100k_recent;
  return vocabulary == TokenVocabulary::o200k ? o200k_recent : cl100k_recent;
}

// The length of the bytes both texts begin with, compared eight at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t size = std::min(a.size(), b.size());
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t n = 0;
  for (; n + 8 <= size; n += 8) {
    if (const std::uint64_t differ = load64(pa + n) ^ load64(pb + n); differ != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return n + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
      }
      break;
    }
  }
  while (n < size && pa[n] == pb[n]) ++n;
  return n;
}

// The length of the bytes both texts end with.
std::size_t common_suffix(std::string_view a, std::string_view b) {
  const std::size_t size = std::min(a.size(), b.size());
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data() + a.size());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data() + b.size());
  std::size_t n = 0;
  while (n + 8 <= size && load64(pa - n - 8) == load64(pb - n - 8)) n += 8;
  while (n < size &&
         pa[-1 - static_cast<std::ptrdiff_t>(n)] == pb[-1 - static_cast<std::ptrdiff_t>(n)])
    ++n;
  return n;
}

// `spare`, when given, is a split no one else holds (it may be one of `recent`), whose storage
// the new split takes over.
std::shared_ptr<const PartSplit> split_part(const BpeTokenizer& tokenizer, std::string_view text,
                                            PieceCounts& memo, BpeTokenizer::MatchData& data,
                                            RecentSplits& recent,
                                            std::shared_ptr<PartSplit> spare = nullptr) {
  // The steps are gathered in lists of this thread and copied once, at their size: growing the
  // split's own lists step by step took a dozen allocations for a line, and a kept split held
  // up to twice its steps.
  constexpr std::size_t kScratchSteps = 4096;
  thread_local std::vector<std::uint32_t> starts;
  thread_local std::vector<std::uint32_t> before;
  thread_local std::vector<std::uint32_t> reach_so_far;
  thread_local std::vector<std::uint8_t> open;  // 1: open; 2: made by the pattern as well
  starts.clear();
  before.clear();
  reach_so_far.clear();
  open.clear();
  // The steps of the recent part sharing the longest beginning with this one, as far as they
  // looked only at that beginning (so none of them was open or made by the pattern).
  const PartSplit* like = nullptr;
  std::size_t shared = 0;
  for (const auto& part : recent.parts) {
    if (!part) continue;
    if (const std::size_t n = common_prefix(part->text, text); n > shared) {
      shared = n;
      like = part.get();
    }
  }
  std::size_t offset = 0;
  std::uint64_t tokens = 0;
  std::uint32_t reach = 0;
  if (like != nullptr) {
    const auto taken = static_cast<std::size_t>(
        std::upper_bound(like->reach_so_far.begin(), like->reach_so_far.end(),
                         static_cast<std::uint32_t>(shared)) -
        like->reach_so_far.begin());
    starts.assign(like->starts.begin(), like->starts.begin() + taken);
    before.assign(like->before.begin(), like->before.begin() + taken);
    reach_so_far.assign(like->reach_so_far.begin(), like->reach_so_far.begin() + taken);
    open.assign(taken, 0);
    offset = like->starts[taken];
    tokens = like->before[taken];
    reach = taken > 0 ? like->reach_so_far[taken - 1] : 0;
  }
  // Past the change the two texts often end alike (a counter moved in the middle of a line). A
  // step of that end made by hand looks only at bytes from its start on, which are the same in
  // both up to the end: from a step of this text starting where one of the recent part's
  // starts, the same bytes later, its steps up to the first the pattern made fall the same.
  std::size_t same_end_from = text.size() + 1;  // none
  if (like != nullptr) {
    same_end_from = text.size() - common_suffix(like->text, text);
  }
  while (offset < text.size()) {
    if (offset >= same_end_from) {
      const std::size_t at = like->text.size() - (text.size() - offset);
      const auto found = std::lower_bound(like->starts.begin(), like->starts.end() - 1, at);
      if (found != like->starts.end() - 1 && *found == at) {
        const auto from = static_cast<std::size_t>(found - like->starts.begin());
        const std::size_t to = like->next_pattern[from];
        for (std::size_t j = from; j < to; ++j) {
          starts.push_back(static_cast<std::uint32_t>(like->starts[j] - at + offset));
          before.push_back(
              static_cast<std::uint32_t>(like->before[j] - like->before[from] + tokens));
          open.push_back(like->next_open[j] == j ? 1 : 0);
          // The recent part's reach so far, moved with its bytes: it may count a look of its
          // own steps before these, which only keeps a later split from taking a step.
          const std::uint64_t moved = like->reach_so_far[j] == kLookedPastAll
                                          ? kLookedPastAll
                                          : std::uint64_t{like->reach_so_far[j]} - at + offset;
          reach = static_cast<std::uint32_t>(
              std::max<std::uint64_t>(reach, std::min<std::uint64_t>(moved, kLookedPastAll)));
          reach_so_far.push_back(reach);
        }
        tokens += like->before[to] - like->before[from];
        offset = like->starts[to] - at + offset;
        same_end_from = text.size() + 1;
        continue;
      }
    }
    const auto next = tokenizer.step(text, offset, memo, data);
    starts.push_back(static_cast<std::uint32_t>(offset));
    before.push_back(static_cast<std::uint32_t>(tokens));
    open.push_back(next.reach == BpeTokenizer::kUnbounded ? 3 : next.reach > text.size() ? 1 : 0);
    // A step looked at least at its own bytes.
    reach = next.reach == BpeTokenizer::kUnbounded
                ? kLookedPastAll
                : std::max(reach, static_cast<std::uint32_t>(std::min<std::size_t>(
                                      std::max(next.reach, next.end), kLookedPastAll)));
    reach_so_far.push_back(reach);
    tokens += next.tokens;
    offset = next.end;
  }
  starts.push_back(static_cast<std::uint32_t>(text.size()));
  before.push_back(static_cast<std::uint32_t>(tokens));
  // The recent parts are not looked at from here on: a spare among them can be written over.
  auto split = spare ? std::move(spare) : std::make_shared<PartSplit>();
  split->text = text;
  const auto steps = static_cast<std::uint32_t>(open.size());
  split->lists.resize(4 * (std::size_t{steps} + 1) + steps);
  std::uint32_t* next_list = split->lists.data();
  const auto take_list = [&](std::size_t size) {
    const std::span<std::uint32_t> list(next_list, size);
    next_list += size;
    return list;
  };
  const auto split_starts = take_list(steps + 1);
  const auto split_before = take_list(steps + 1);
  const auto next_open = take_list(steps + 1);
  const auto next_pattern = take_list(steps + 1);
  const auto split_reach = take_list(steps);
  std::copy(starts.begin(), starts.end(), split_starts.begin());
  std::copy(before.begin(), before.end(), split_before.begin());
  std::copy(reach_so_far.begin(), reach_so_far.end(), split_reach.begin());
  next_open[steps] = steps;
  next_pattern[steps] = steps;
  for (std::size_t i = steps; i-- > 0;) {
    next_open[i] = (open[i] & 1) != 0 ? static_cast<std::uint32_t>(i) : next_open[i + 1];
    next_pattern[i] = (open[i] & 2) != 0 ? static_cast<std::uint32_t>(i) : next_pattern[i + 1];
  }
  split->starts = split_starts;
  split->before = split_before;
  split->next_open = next_open;
  split->next_pattern = next_pattern;
  split->reach_so_far = split_reach;
  if (starts.capacity() > kScratchSteps) {
    // A long part's lists are not held by the thread past its split. Assigning `{}` would keep
    // their capacity (it assigns an empty list), so they are replaced by new empty ones.
    starts = std::vector<std::uint32_t>();
    before = std::vector<std::uint32_t>();
    reach_so_far = std::vector<std::uint32_t>();
    open = std::vector<std::uint8_t>();
  }
  return split;
}

// The splits of parts counted lately, shared by all threads, one table per vocabulary: a turn's
// receipt counts the same persona line and mostly the same memory sections as the turn before.
// An entry is found by its text's hash and taken only when its bytes equal the part's. A part
// is kept the second time its hash is seen (a line whose counter changes every turn never is),
// in the newer of two generations of at most kMaxEntries parts and kMaxTextBytes of their text
// each; a part found in the older one moves to the newer, and a full newer one becomes the
// older, dropping the rest. Nothing is kept before the first count; after it at most 2 x 32 KiB
// of text per vocabulary with their splits (20 bytes a step, so at most 20 times the text,
// about 5 times for prose) and 32 KiB of seen hashes.
class KeptSplits {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxTextBytes = 32 * 1024;
  static constexpr std::size_t kMaxPartBytes = 8 * 1024;
  static constexpr std::size_t kSeenSlots = 4096;

  std::shared_ptr<const PartSplit> find(std::string_view text, std::uint64_t hash) {
    std::lock_guard guard(lock_);
    if (auto found = take(newer_, text, hash)) return found;
    auto found = take(older_, text, hash);
    if (found) {
      older_.bytes -= found->text.size();
      older_.entries.erase(hash);
      keep_locked(hash, found);
    }
    return found;
  }

  // Whether a part of this hash was seen before (and is worth keeping); notes it if not.
  bool seen_before(std::uint64_t hash) {
    std::lock_guard guard(lock_);
    if (seen_.empty()) seen_.assign(kSeenSlots, 0);
    std::uint64_t& slot = seen_[hash % kSeenSlots];
    if (slot == hash) return true;
    slot = hash;
    return false;
  }

  void keep(std::uint64_t hash, std::shared_ptr<const PartSplit> split) {
    if (split->text.size() > kMaxPartBytes) return;
    std::lock_guard guard(lock_);
    keep_locked(hash, std::move(split));
  }

 private:
  struct Generation {
    std::unordered_map<std::uint64_t, std::shared_ptr<const PartSplit>> entries;
    std::size_t bytes = 0;
  };

  static std::shared_ptr<const PartSplit> take(const Generation& generation, std::string_view text,
                                               std::uint64_t hash) {
    const auto found = generation.entries.find(hash);
    if (found == generation.entries.end() || found->second->text != text) return nullptr;
    return found->second;
  }

  void keep_locked(std::uint64_t hash, std::shared_ptr<const PartSplit> split) {
    if (newer_.entries.size() >= kMaxEntries || newer_.bytes + split->text.size() > kMaxTextBytes) {
      older_ = std::move(newer_);
      newer_ = Generation{};
    }
    auto [at, added] = newer_.entries.try_emplace(hash, split);
    if (!added) {
      // Another text with the same hash: the later one is kept.
      newer_.bytes -= at->second->text.size();
      at->second = split;
    }
    newer_.bytes += split->text.size();
  }

  std::mutex lock_;
  Generation newer_;
  Generation older_;
  std::vector<std::uint64_t> seen_;
};

KeptSplits& kept_splits(TokenVocabulary vocabulary) {
  static KeptSplits o200k_splits;
  static KeptSplits cl100k_splits;
  return vocabulary == TokenVocabulary::o200k ? o200k_splits : cl100k_splits;
}

}  // namespace

struct JoinedTokenCounts::Part {
  std::string_view text;
  std::shared_ptr<const PartSplit> split;
};

JoinedTokenCounts::JoinedTokenCounts(TokenVocabulary vocabulary) : vocabulary_(vocabulary) {
  // A prompt's receipt joins its eight memory sections and the persona: room for them at once
  // rather than the list growing by halves.
  constexpr std::size_t kParts = 10;
  parts_.reserve(kParts);
}
JoinedTokenCounts::~JoinedTokenCounts() = default;

std::size_t JoinedTokenCounts::add(std::string_view part) {
  parts_.push_back(Part{part, nullptr});
  return parts_.size() - 1;
}

namespace {

// Gives a part without a split its own, or one taken from a part of the same bytes counted
// lately; false for a part too long to split (steps are numbered in 32 bits), which is counted
// whole.
template <class Part>
bool make_split(Part& part, TokenVocabulary vocabulary, const BpeTokenizer& tokenizer,
                PieceCounts& memo, BpeTokenizer::MatchData& data) {
  if (part.text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  KeptSplits& kept = kept_splits(vocabulary);
  const std::uint64_t hash = piece_hash(part.text);
  part.split = kept.find(part.text, hash);
  if (!part.split) {
    auto& recent = recent_splits(vocabulary);
    const bool held_as_recent = part.text.size() <= RecentSplits::kMaxPartBytes;
    // The recent part this one replaces, when only the ring holds it (no counter, no kept
    // table), lends its text's and lists' room: a section whose counter moves is split every
    // turn at about the same size.
    std::shared_ptr<const PartSplit>& replaced = recent.parts[recent.next];
    std::shared_ptr<PartSplit> spare;
    if (held_as_recent && replaced && replaced.use_count() == 1) {
      spare = std::const_pointer_cast<PartSplit>(replaced);
    }
    part.split = split_part(tokenizer, part.text, memo, data, recent, std::move(spare));
    if (kept.seen_before(hash)) kept.keep(hash, part.split);
    if (held_as_recent) {
      replaced = part.split;
      recent.next = (recent.next + 1) % RecentSplits::kParts;
    }
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> JoinedTokenCounts::count(std::span<const std::size_t> parts) {
  const auto* tokenizer = tokenizer_of(vocabulary_);
  if (tokenizer == nullptr) return std::nullopt;
  PieceCounts& memo = memo_of(vocabulary_);
  auto data = tokenizer->match_data();
  for (const std::size_t index : parts) {
    Part& part = parts_.at(index);
    if (!part.split && !make_split(part, vocabulary_, *tokenizer, memo, data)) {
      std::string joined;
      for (const std::size_t i : parts) joined += parts_[i].text;
      return tokenizer->count(joined, memo);
    }
  }
  // A part on its own was split as the whole text: its count is the split's total.
  if (parts.size() == 1) return parts_[parts.front()].split->before.back();
  // The joined text and where each part starts in it, in room this thread keeps for its joins
  // (a receipt's counters join the same sections and persona turn after turn); the text is read
  // only within this call.
  thread_local std::string joined_text;
  thread_local std::vector<std::size_t> part_starts;
  joined_text.clear();
  part_starts.clear();
  std::size_t joined_size = 0;
  for (const std::size_t index : parts) joined_size += parts_[index].text.size();
  joined_text.reserve(joined_size);
  part_starts.reserve(parts.size() + 1);
  for (const std::size_t index : parts) {
    part_starts.push_back(joined_text.size());
    joined_text += parts_[index].text;
  }
  part_starts.push_back(joined_text.size());
  // Walk the joined text. Where a step would start at one of a part's own step starts, the
  // part's steps up to its first open one are taken as they are (in the last part, where the
  // text ends where the part does, up to the first the pattern made, whose subject differed);
  // every other step is made on the joined text.
  const std::string_view text = joined_text;
  std::uint64_t tokens = 0;
  std::size_t k = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    while (part_starts[k + 1] <= offset) ++k;
    const PartSplit& part = *parts_[parts[k]].split;
    const std::size_t local = offset - part_starts[k];
    const auto found = std::lower_bound(part.starts.begin(), part.starts.end() - 1, local);
    if (found != part.starts.end() - 1 && *found == local) {
      const auto from = static_cast<std::size_t>(found - part.starts.begin());
      const bool last = k + 1 == parts.size();
      const std::size_t to = last ? part.next_pattern[from] : part.next_open[from];
      if (to > from) {
        tokens += part.before[to] - part.before[from];
        offset = part_starts[k] + part.starts[to];
        continue;
      }
    }
    const auto next = tokenizer->step(text, offset, memo, data);
    tokens += next.tokens;
    offset = next.end;
  }
  return tokens;
}

std::optional<std::uint64_t> JoinedTokenCounts::count_within(std::size_t index, std::size_t offset,
                                                             std::size_t size) {
  const auto* tokenizer = tokenizer_of(vocabulary_);
  if (tokenizer == nullptr) return std::nullopt;
  PieceCounts& memo = memo_of(vocabulary_);
  auto data = tokenizer->match_data();
  Part& part = parts_.at(index);
  const std::string_view text = part.text.substr(offset, size);
  if (!part.split && !make_split(part, vocabulary_, *tokenizer, memo, data)) {
    return tokenizer->count(text, memo);
  }
  // Walk the text. A step never looks before its start, so where one would start at one of the
  // part's step starts, the part's steps from there are taken as long as every step so far
  // looked only at bytes before the text's end; every other step is made on the text itself.
  const PartSplit& split = *part.split;
  const std::size_t end = offset + text.size();
  std::uint64_t tokens = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t local = offset + at;
    const auto found = std::lower_bound(split.starts.begin(), split.starts.end() - 1, local);
    if (found != split.starts.end() - 1 && *found == local) {
      const auto from = static_cast<std::size_t>(found - split.starts.begin());
      const auto to = static_cast<std::size_t>(
          std::upper_bound(split.reach_so_far.begin() + static_cast<std::ptrdiff_t>(from),
                           split.reach_so_far.end(), end) -
          split.reach_so_far.begin());
      if (to > from) {
        tokens += split.before[to] - split.before[from];
        at = split.starts[to] - offset;
        continue;
      }
    }
    const auto next = tokenizer->step(text, at, memo, data);
    tokens += next.tokens;
    at = next.end;
  }
  return tokens;
}

}  // namespace velmiros::runtime

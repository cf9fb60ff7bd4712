// A byte-pair vocabulary's ranks in the form the token counter reads in place: made from the
// vocabulary file when the program is built (tools/bpe_image.cpp), compiled into the program
// and looked up where it lies, so that its pages are the program file's own (clean, shared
// between processes) and nothing is parsed or allocated for it when a count first needs it.
//
//     auto image = bpe::image_of_vocabulary_file(source);   // at build time
//     auto table = bpe::RankTable::over(*image);            // in the counter
//     table->rank_of("hello");
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime::bpe {

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A hash of a piece's bytes for the tables: eight bytes at a time, the last up to seven read as
// two overlapping words (together with the length they name the bytes exactly). The images hold
// buckets chosen by it: a change to it is a change of the image's form.
inline std::uint64_t piece_hash(std::string_view piece) {
  constexpr std::uint64_t kMultiplier = 0x9FB21C651E98DF25ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t n = piece.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xFF51AFD7ED558CCDULL);
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ load64(p)) * kMultiplier;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  if (n >= 4) {
    tail = load32(p) | (std::uint64_t{load32(p + n - 4)} << 32);
  } else if (n > 0) {
    tail = p[0] | (std::uint64_t{p[n / 2]} << 8) | (std::uint64_t{p[n - 1]} << 16);
  }
  h = (h ^ tail) * kMultiplier;
  h ^= h >> 32;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  return h;
}

inline constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

// The image of a vocabulary file (a module exporting one JSON object with "pat_str" and
// "bpe_ranks"), or nothing when the file is damaged or holds a token the table cannot (empty
// tokens are left out; a repeated token keeps its first rank).
std::optional<std::string> image_of_vocabulary_file(std::string_view source);

// The ranks of an image: every token's bytes one after another, and the tokens' entries grouped
// by bucket (a bucket per two tokens, chosen by the hash's low bits) in one flat array, with
// where each bucket's entries start. A look-up reads a bucket's start, then its one or two
// entries side by side, and an entry keeps the hash's top eight bits, so most entries that are
// not the token are passed without reading bytes. 8 bytes a token for its entry and 2 to 4 for
// the starts (o200k: 3.4 MiB in all). The image is read where it lies and must outlive the
// table.
class RankTable {
 public:
  static constexpr std::size_t kMaxTokenBytes = 255;
  static constexpr std::uint32_t kMaxRank = (1u << 24) - 1;
  // The tokens' bytes are found by 24-bit offsets.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 24;

  // Nothing when `image` is not a whole image of this form, or lacks a rank for a single byte
  // (merging could not start).
  static std::optional<RankTable> over(std::string_view image);

  std::uint32_t rank_of(std::string_view bytes) const {
    if (bytes.empty() || bytes.size() > kMaxTokenBytes) return kNoRank;
    const std::uint64_t hash = piece_hash(bytes);
    const std::size_t b = hash & mask_;
    const auto tag = static_cast<std::uint32_t>(hash >> 56);
    for (std::uint32_t i = start(b), end = start(b + 1); i < end; ++i) {
      const std::uint64_t e = entry(i);
      if ((e >> 56) == tag && ((e >> 24) & 0xFF) == bytes.size() &&
          std::memcmp(bytes_ + (e & 0xFFFFFF), bytes.data(), bytes.size()) == 0) {
        return static_cast<std::uint32_t>(e >> 32) & kMaxRank;
      }
    }
    return kNoRank;
  }

  // The vocabulary's pre-tokenizing pattern.
  std::string_view pattern() const { return pattern_; }
  // The tokens held, each once.
  std::size_t size() const { return tokens_; }

 private:
  RankTable() = default;
  std::uint32_t start(std::size_t bucket) const { return load32(starts_ + 4 * bucket); }
  std::uint64_t entry(std::size_t i) const { return load64(entries_ + 8 * i); }

  const unsigned char* starts_ = nullptr;
  const unsigned char* entries_ = nullptr;
  const char* bytes_ = nullptr;
  std::size_t tokens_ = 0;
  std::size_t mask_ = 0;
  std::string_view pattern_;
};

}  // namespace velmiros::runtime::bpe

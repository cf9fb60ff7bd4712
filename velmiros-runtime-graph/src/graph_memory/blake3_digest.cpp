// BLAKE3 in its portable form (a compression's state held in four SSE2 vectors of a row each
// where the target has them): 1024-byte chunks of 64-byte blocks, each chunk's chaining value
// pushed on a stack that merges whole subtrees as soon as they are complete, the root flag on
// the last compression only. One-shot; only the first 32 output bytes are produced. A text of
// one chunk starts from the blocks of a recent one it begins like.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velmiros/runtime/key_digest.hpp"

namespace velmiros::runtime {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                      1, 11, 12, 5,  9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// The message words each of the seven rounds takes, in order: round r + 1 takes round r's
// words permuted once more.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::size_t i = 0; i < 16; ++i) schedule[0][i] = static_cast<std::uint8_t>(i);
  for (std::size_t round = 1; round < schedule.size(); ++round) {
    for (std::size_t i = 0; i < 16; ++i) schedule[round][i] = schedule[round - 1][kPermutation[i]];
  }
  return schedule;
}();

#if defined(__SSE2__)

// The state's four rows in four vectors: a round's four column steps are one step on the rows,
// its four diagonal steps one more after the rows are turned so that each diagonal is a column.
template <int N>
[[gnu::always_inline]] inline __m128i rotr_lanes(__m128i x) {
  if constexpr (N == 16) {
    // Swapping the halves of each lane is the rotation by 16.
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
  } else {
    return _mm_or_si128(_mm_srli_epi32(x, N), _mm_slli_epi32(x, 32 - N));
  }
}

[[gnu::always_inline]] inline void g_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d,
                                          __m128i mx, __m128i my) {
  a = _mm_add_epi32(_mm_add_epi32(a, b), mx);
  d = rotr_lanes<16>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotr_lanes<12>(_mm_xor_si128(b, c));
  a = _mm_add_epi32(_mm_add_epi32(a, b), my);
  d = rotr_lanes<8>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotr_lanes<7>(_mm_xor_si128(b, c));
}

// One round with its schedule known at compile time: lane i of a step takes the words the
// scalar form's i-th column (then diagonal) step takes.
template <std::size_t Round>
[[gnu::always_inline]] inline void round_of(__m128i& row0, __m128i& row1, __m128i& row2,
                                            __m128i& row3, const Words16& m) {
  constexpr const auto& s = kSchedule[Round];
  const auto words = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    return _mm_setr_epi32(static_cast<int>(m[a]), static_cast<int>(m[b]), static_cast<int>(m[c]),
                          static_cast<int>(m[d]));
  };
  g_rows(row0, row1, row2, row3, words(s[0], s[2], s[4], s[6]), words(s[1], s[3], s[5], s[7]));
  // Diagonals into columns: row 1 turned by one lane, row 2 by two, row 3 by three.
  row1 = _mm_shuffle_epi32(row1, _MM_SHUFFLE(0, 3, 2, 1));
  row2 = _mm_shuffle_epi32(row2, _MM_SHUFFLE(1, 0, 3, 2));
  row3 = _mm_shuffle_epi32(row3, _MM_SHUFFLE(2, 1, 0, 3));
  g_rows(row0, row1, row2, row3, words(s[8], s[10], s[12], s[14]),
         words(s[9], s[11], s[13], s[15]));
  row1 = _mm_shuffle_epi32(row1, _MM_SHUFFLE(2, 1, 0, 3));
  row2 = _mm_shuffle_epi32(row2, _MM_SHUFFLE(1, 0, 3, 2));
  row3 = _mm_shuffle_epi32(row3, _MM_SHUFFLE(0, 3, 2, 1));
}

Words16 compress(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  const auto load = [](const std::uint32_t* words) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
  };
  const __m128i cv_low = load(cv.data());
  const __m128i cv_high = load(cv.data() + 4);
  __m128i row0 = cv_low;
  __m128i row1 = cv_high;
  __m128i row2 = load(kIv.data());
  __m128i row3 = _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)),
                                static_cast<int>(static_cast<std::uint32_t>(counter >> 32)),
                                static_cast<int>(block_len), static_cast<int>(flags));
  round_of<0>(row0, row1, row2, row3, m);
  round_of<1>(row0, row1, row2, row3, m);
  round_of<2>(row0, row1, row2, row3, m);
  round_of<3>(row0, row1, row2, row3, m);
  round_of<4>(row0, row1, row2, row3, m);
  round_of<5>(row0, row1, row2, row3, m);
  round_of<6>(row0, row1, row2, row3, m);
  Words16 out;
  const auto store = [](std::uint32_t* words, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), value);
  };
  store(out.data(), _mm_xor_si128(row0, row2));
  store(out.data() + 4, _mm_xor_si128(row1, row3));
  store(out.data() + 8, _mm_xor_si128(row2, cv_low));
  store(out.data() + 12, _mm_xor_si128(row3, cv_high));
  return out;
}

#else

constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Inlined by force: called out of line (as the large unity batch leaves it), the state goes
// through memory and the compression is slower than the array form it replaced.
[[gnu::always_inline]] inline void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                     std::uint32_t& d, std::uint32_t mx, std::uint32_t my) {
  a = a + b + mx;
  d = rotr(d ^ a, 16);
  c = c + d;
  b = rotr(b ^ c, 12);
  a = a + b + my;
  d = rotr(d ^ a, 8);
  c = c + d;
  b = rotr(b ^ c, 7);
}

// One round with its schedule known at compile time, so that the state stays in registers and
// the message is read in place instead of being permuted between rounds.
template <std::size_t Round>
[[gnu::always_inline]] inline void round_of(std::uint32_t (&v)[16], const Words16& m) {
  constexpr const auto& s = kSchedule[Round];
  g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

Words16 compress(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  std::uint32_t v[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  round_of<0>(v, m);
  round_of<1>(v, m);
  round_of<2>(v, m);
  round_of<3>(v, m);
  round_of<4>(v, m);
  round_of<5>(v, m);
  round_of<6>(v, m);
  Words16 out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
  return out;
}

#endif

Words8 first_eight(const Words16& words) {
  Words8 out{};
  std::copy_n(words.begin(), 8, out.begin());
  return out;
}

Words16 block_words(const unsigned char* bytes, std::size_t len) {
  std::array<unsigned char, kBlockLen> padded{};
  if (len < kBlockLen) {
    // An empty text's bytes may be no pointer at all.
    if (len > 0) std::memcpy(padded.data(), bytes, len);
    bytes = padded.data();
  }
  Words16 words{};
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(words.data(), bytes, kBlockLen);
  } else {
    for (std::size_t i = 0; i < 16; ++i) {
      words[i] = static_cast<std::uint32_t>(bytes[4 * i]) |
                 static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                 static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                 static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    }
  }
  return words;
}

// What the last compression of a node needs, kept back until it is known whether it is root.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const {
    return first_eight(compress(cv, block, counter, block_len, flags));
  }
  Words16 root_words() const { return compress(cv, block, 0, block_len, flags | kRoot); }
};

// The output of one chunk (1..1024 bytes, or the empty input as chunk 0).
Output chunk_output(const unsigned char* bytes, std::size_t len, std::uint64_t chunk_index) {
  Words8 cv = kIv;
  const std::size_t blocks = len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
  for (std::size_t b = 0;; ++b) {
    const std::size_t offset = b * kBlockLen;
    const std::size_t block_len = std::min(kBlockLen, len - offset);
    std::uint32_t flags = b == 0 ? kChunkStart : 0;
    const Words16 words = block_words(bytes + offset, block_len);
    if (b + 1 == blocks) {
      return {cv, words, chunk_index, static_cast<std::uint32_t>(block_len), flags | kChunkEnd};
    }
    cv = first_eight(compress(cv, words, chunk_index, kBlockLen, flags));
  }
}

// How many whole blocks both texts begin with, up to `most`: a block is compared whole.
std::size_t common_blocks(std::string_view a, std::string_view b, std::size_t most) {
  const std::size_t whole = std::min(a.size(), b.size()) / kBlockLen;
  const std::size_t limit = std::min(whole, most);
  std::size_t n = 0;
  while (n < limit &&
         std::memcmp(a.data() + n * kBlockLen, b.data() + n * kBlockLen, kBlockLen) == 0) {
    ++n;
  }
  return n;
}

// One-chunk texts this thread digested lately, with the chaining value each of their blocks
// started from: a receipt digests texts that differ from the turn before's only after some
// common beginning, and every whole block before it that is not the text's last chains the same.
struct RecentChunk {
  std::string bytes;
  std::array<Words8, kChunkLen / kBlockLen> starts{};
  std::uint64_t used = 0;  // 0: empty
};
struct RecentChunks {
  std::array<RecentChunk, 4> entries;
  std::uint64_t clock = 0;
};

std::size_t blocks_of(std::size_t len) {
  return len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
}

// `chunk_output(bytes, len, 0)` for a text of one chunk (at most kChunkLen bytes), its first
// blocks taken from a recent text of the same beginning.
Output single_chunk_output(const unsigned char* bytes, std::size_t len) {
  thread_local RecentChunks recent;
  const std::string_view text(reinterpret_cast<const char*>(bytes), len);
  const std::size_t blocks = blocks_of(len);
  RecentChunk* like = nullptr;
  std::size_t start = 0;
  for (auto& entry : recent.entries) {
    if (entry.used == 0) continue;
    const std::size_t usable =
        common_blocks(entry.bytes, text, std::min(blocks, blocks_of(entry.bytes.size())) - 1);
    if (usable > start) {
      like = &entry;
      start = usable;
    }
  }
  RecentChunk* slot = like;
  if (slot == nullptr) {
    slot = &*std::min_element(
        recent.entries.begin(), recent.entries.end(),
        [](const RecentChunk& a, const RecentChunk& b) { return a.used < b.used; });
  }
  Words8 cv = like != nullptr ? like->starts[start] : kIv;
  for (std::size_t b = start;; ++b) {
    const std::size_t offset = b * kBlockLen;
    const std::size_t block_len = std::min(kBlockLen, len - offset);
    std::uint32_t flags = b == 0 ? kChunkStart : 0;
    const Words16 words = block_words(bytes + offset, block_len);
    slot->starts[b] = cv;
    if (b + 1 == blocks) {
      slot->bytes.assign(text);
      slot->used = ++recent.clock;
      return {cv, words, 0, static_cast<std::uint32_t>(block_len), flags | kChunkEnd};
    }
    cv = first_eight(compress(cv, words, 0, kBlockLen, flags));
  }
}

Output parent_output(const Words8& left, const Words8& right) {
  Words16 block{};
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return {kIv, block, 0, kBlockLen, kParent};
}

}  // namespace

std::string blake3_hex(std::string_view input) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t chunks = input.empty() ? 1 : (input.size() + kChunkLen - 1) / kChunkLen;
  std::vector<Words8> stack;
  for (std::uint64_t i = 0; i + 1 < chunks; ++i) {
    Words8 cv = chunk_output(bytes + i * kChunkLen, kChunkLen, i).chaining_value();
    // Merge every subtree the chunk completes: one per trailing zero bit of the chunk total.
    for (std::uint64_t total = i + 1; (total & 1) == 0; total >>= 1) {
      cv = parent_output(stack.back(), cv).chaining_value();
      stack.pop_back();
    }
    stack.push_back(cv);
  }
  const std::size_t last_offset = (chunks - 1) * kChunkLen;
  Output output = chunks == 1
                      ? single_chunk_output(bytes, input.size())
                      : chunk_output(bytes + last_offset, input.size() - last_offset, chunks - 1);
  while (!stack.empty()) {
    output = parent_output(stack.back(), output.chaining_value());
    stack.pop_back();
  }
  const Words16 words = output.root_words();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize_and_overwrite(64, [&](char* hex, std::size_t size) {
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t byte = 0; byte < 4; ++byte) {
        const auto value = static_cast<unsigned char>(words[i] >> (8 * byte));
        hex[8 * i + 2 * byte] = kHex[value >> 4];
        hex[8 * i + 2 * byte + 1] = kHex[value & 0x0F];
      }
    }
    return size;
  });
  return out;
}

}  // namespace velmiros::runtime

// BLAKE3 in its portable form: 1024-byte chunks of 64-byte blocks, each chunk's chaining value
// pushed on a stack that merges whole subtrees as soon as they are complete, the root flag on
// the last compression only. One-shot; only the first 32 output bytes are produced.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// `n` must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Mixes two message words into four state words in place. Sums wrap modulo 2^32 and each line uses
// the result of the one before, so their order decides the digest.
void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
       std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Takes `m` by value because the rounds reorder it. All 16 state words come back; chaining values
// keep the first eight through first_eight.
Words16 compress(const Words8& cv, Words16 m, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 s = {cv[0],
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
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The seventh round is the last to read `m`, so no reordering follows it.
    if (round < 6) {
      Words16 permuted{};
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 first_eight(const Words16& words) {
  Words8 out{};
  std::copy_n(words.begin(), 8, out.begin());
  return out;
}

Words16 block_words(const unsigned char* bytes, std::size_t len) {
  // The zeros fill up a short block, and `len` must not exceed 64. The padding stays distinct from
  // real zero bytes because compress also mixes in the block length.
  std::array<unsigned char, kBlockLen> padded{};
  std::memcpy(padded.data(), bytes, len);
  Words16 words{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Builds each word low byte first whatever the host's byte order: bytes 01 02 03 04 give
    // 0x04030201.
    words[i] = static_cast<std::uint32_t>(padded[4 * i]) |
               static_cast<std::uint32_t>(padded[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(padded[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(padded[4 * i + 3]) << 24;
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
  // Counter 0 fits both kinds of root: a lone chunk has index 0, and parents use 0 as well. For a
  // one-block input the flags are 1 | 2 | 8 = 11.
  Words16 root_words() const { return compress(cv, block, 0, block_len, flags | kRoot); }
};

// The output of one chunk (1..1024 bytes, or the empty input as chunk 0).
Output chunk_output(const unsigned char* bytes, std::size_t len, std::uint64_t chunk_index) {
  Words8 cv = kIv;
  // Rounds up, with one empty block for empty input: 65 bytes give (65 + 63) / 64 = 2 blocks, the
  // second holding 1 byte.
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
  // Stops before the last chunk, which may itself be the root. An input of 2049 bytes makes 3
  // chunks: 0 and 1 merge into one stack entry here, and the 1-byte chunk 2 is left for the code
  // below.
  for (std::uint64_t i = 0; i + 1 < chunks; ++i) {
    Words8 cv = chunk_output(bytes + i * kChunkLen, kChunkLen, i).chaining_value();
    // Merge every subtree the chunk completes: one per trailing zero bit of the chunk total.
    for (std::uint64_t total = i + 1; (total & 1) == 0; total >>= 1) {
      // The stack entry is the older, left subtree, so it goes first. There is one entry per set
      // bit of the chunks already done, so back() exists: when the total reaches 4, the entries
      // cover 2 and 1 chunks, and two merges leave one of 4.
      cv = parent_output(stack.back(), cv).chaining_value();
      stack.pop_back();
    }
    stack.push_back(cv);
  }
  const std::size_t last_offset = (chunks - 1) * kChunkLen;
  Output output = chunk_output(bytes + last_offset, input.size() - last_offset, chunks - 1);
  // Joins the newest subtree first and the oldest last, each as the left child. The node made last
  // is not compressed until root_words, so it alone gets the root flag.
  while (!stack.empty()) {
    output = parent_output(stack.back(), output.chaining_value());
    stack.pop_back();
  }
  const Words16 words = output.root_words();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::size_t i = 0; i < 8; ++i) {
    for (int byte = 0; byte < 4; ++byte) {
      const auto value = static_cast<unsigned char>(words[i] >> (8 * byte));
      out.push_back(kHex[value >> 4]);
      out.push_back(kHex[value & 0x0F]);
    }
  }
  return out;
}

}  // namespace velmiros::runtime

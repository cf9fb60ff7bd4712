// SHA-256 (FIPS 180-4), one 64-byte block at a time: with the processor's SHA instructions where
// it has them (a block in about 150 instructions instead of a few thousand), else in plain code.
#include "velmiros/base/crypto/sha256.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace velmiros::base {
namespace {

// Hashes a stream of bytes and builds HMAC-SHA-256 on top of it. update() counts the bytes and
// cuts them into blocks, keeping an unfinished tail in pending_; block() folds one block into
// state_; finish() pads the tail, appends the length and writes the state out big-endian. Both
// block routines read this table and leave the same state, so a caller cannot tell which one ran.
// finish() changes the buffer and the state and resets neither, so an object gives one digest and
// is then spent.
constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#if defined(__x86_64__)
// The SHA extensions, with the SSSE3 and SSE4.1 shuffles and blends the rounds need.
bool has_sha_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned kSsse3 = 1u << 9, kSse41 = 1u << 19;
  if ((c & kSsse3) == 0 || (c & kSse41) == 0) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  constexpr unsigned kSha = 1u << 29;
  return (b & kSha) != 0;
}
// Set during static initialization. A hash made earlier, from another static initializer, sees
// false and takes the plain code, with the same digest.
const bool kShaInstructions = has_sha_instructions();

// One block into `state` (a, b, ..., h). The rounds keep the state as two halves, ABEF and CDGH,
// and take two rounds per instruction; the message schedule makes four words per step.
__attribute__((target("sha,ssse3,sse4.1"))) void sha_instructions_block(std::uint32_t* state,
                                                                        const std::uint8_t* data) {
  // Reverses the bytes inside each 32-bit word, since the message words are big-endian and the
  // processor loads them little-endian.
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // The names list the lanes from the highest down, so a, the first word in memory, comes last in
  // dcba. The shuffles bring the words into the order the round instruction expects.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  const __m128i abef_before = abef;
  const __m128i cdgh_before = cdgh;
  __m128i words[4];
  for (int group = 0; group < 16; ++group) {
    // The four vectors form a ring of the last 16 schedule words: from group 4 on, w still holds
    // the oldest four, which are read once more and then overwritten.
    __m128i& w = words[group % 4];
    if (group < 4) {
      w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)),
                           big_endian);
    } else {
      // w[t-16] + s0(w[t-15]) + w[t-7], then + s1(w[t-2]).
      const __m128i& back1 = words[(group + 3) % 4];
      const __m128i& back2 = words[(group + 2) % 4];
      const __m128i& back3 = words[(group + 1) % 4];
      // The alignr picks w[t-7] to w[t-4] out of the two neighbouring vectors. The last two new
      // words depend on the first two, which msg2 works out itself, so back1 is all it needs
      // besides the sum.
      w = _mm_sha256msg2_epu32(
          _mm_add_epi32(_mm_sha256msg1_epu32(w, back3), _mm_alignr_epi8(back1, back2, 4)), back1);
    }
    __m128i sum = _mm_add_epi32(
        w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound.data() + 4 * group)));
    // After two rounds the old ABEF is the new CDGH, so the new ABEF is written over cdgh and the
    // two variables swap roles; the second call swaps them back.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
    // The round instruction reads only the low two sums, so the upper two are moved down for the
    // second pair of rounds.
    sum = _mm_shuffle_epi32(sum, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, sum);
  }
  abef = _mm_add_epi32(abef, abef_before);
  cdgh = _mm_add_epi32(cdgh, cdgh_before);
  // Undoes the rearrangement from the start, so that state is again a to h in memory order.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}
#endif

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const std::uint8_t* data) {
#if defined(__x86_64__)
  if (kShaInstructions) {
    sha_instructions_block(state_.data(), data);
    return;
  }
#endif
  std::array<std::uint32_t, 64> w;
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{data[4 * i]} << 24) | (std::uint32_t{data[4 * i + 1]} << 16) |
           (std::uint32_t{data[4 * i + 2]} << 8) | std::uint32_t{data[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    // Unsigned sums wrap modulo 2^32, which is the addition the algorithm calls for.
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const std::uint32_t choose = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choose + kRound[i] + w[i];
    const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    // The order matters: going from h down to a, each variable takes its neighbour's value before
    // that neighbour is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

// Tops up a waiting tail first, then hashes whole blocks straight from the input and keeps what is
// left. With 10 bytes pending and 100 arriving, 54 complete the block and 46 become the new tail.
void Sha256::update(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t size = bytes.size();
  length_ += size;
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    // Still no full block: leaving here keeps the tail, whose size the last line would otherwise
    // overwrite.
    if (pending_size_ < pending_.size()) return;
    block(pending_.data());
    pending_size_ = 0;
  }
  for (; size >= 64; data += 64, size -= 64) block(data);
  if (size > 0) std::memcpy(pending_.data(), data, size);
  pending_size_ = size;
}

std::array<std::uint8_t, 32> Sha256::finish() {
  const std::uint64_t bits = length_ * 8;
  // update() never leaves a full buffer, so there is room for this byte.
  pending_[pending_size_++] = 0x80;
  // The length takes the last 8 bytes of a block. A tail of 55 bytes becomes 56 with the marker
  // and still fits; one of 56 becomes 57 and needs a further block.
  if (pending_size_ > 56) {
    std::memset(pending_.data() + pending_size_, 0, 64 - pending_size_);
    block(pending_.data());
    pending_size_ = 0;
  }
  std::memset(pending_.data() + pending_size_, 0, 56 - pending_size_);
  for (int i = 0; i < 8; ++i) pending_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  block(pending_.data());
  std::array<std::uint8_t, 32> digest;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string Sha256::finish_hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::array<std::uint8_t, 32> digest = finish();
  // Written in place: every audit entry's hash is made inside its turn's write transaction.
  std::string out(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  return out;
}

// Returns the 32 raw bytes, not hex. The inner hash covers the key block and the message, the
// outer one the key block and the inner digest.
std::string hmac_sha256(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  // A key longer than the hash's block is replaced by its digest; a shorter one is padded with
  // zeros to the block.
  std::array<std::uint8_t, kBlock> padded{};
  if (key.size() > kBlock) {
    Sha256 hasher;
    hasher.update(key);
    const auto digest = hasher.finish();
    std::copy(digest.begin(), digest.end(), padded.begin());
  } else {
    std::copy(key.begin(), key.end(), padded.begin());
  }
  std::array<char, kBlock> pad{};
  // The view points into pad, which the next call overwrites, so each result must go into update()
  // before keyed is called again.
  const auto keyed = [&](std::uint8_t with) {
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(padded[i] ^ with);
    return std::string_view(pad.data(), pad.size());
  };
  Sha256 inner;
  inner.update(keyed(0x36));
  inner.update(message);
  const auto inner_digest = inner.finish();
  Sha256 outer;
  outer.update(keyed(0x5c));
  outer.update(
      std::string_view(reinterpret_cast<const char*>(inner_digest.data()), inner_digest.size()));
  const auto digest = outer.finish();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace velmiros::base

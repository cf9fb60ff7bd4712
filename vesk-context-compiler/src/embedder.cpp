// The built-in hash embedder.
#include "vesk/context_compiler/embedder.hpp"

#include <bit>
#include <cmath>

namespace vesk::context_compiler {
namespace {

// Turns a text into a 64-bit SipHash digest, the digest into a 16-component unit vector, and
// compares vectors by angle. The state below absorbs the text in 8-byte words; HashEmbedder slices
// the result, and the re-ranking in compile() sorts by the cosine. Nothing here keeps state
// between calls, so equal texts get equal vectors.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// The first byte lands in the lowest bits whatever the machine's byte order: 01 02 gives 0x0201.
// `n` must not exceed 8, or the shift leaves the 64-bit range.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(data + i, 8));
  // The tail has at most 7 bytes, so the top byte is free for the length modulo 256. 13 bytes make
  // one full word and a tail of 5; a multiple of 8 still gets this closing word.
  const std::uint64_t last =
      load_le(data + full, bytes.size() - full) | (static_cast<std::uint64_t>(bytes.size()) << 56);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::expected<std::vector<std::vector<float>>, EmbedderError> Embedder::embed_batch(
    std::span<const std::string> texts) const {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  for (const auto& text : texts) {
    auto vector = embed(text);
    if (!vector) return std::unexpected(std::move(vector.error()));
    vectors.push_back(std::move(*vector));
  }
  return vectors;
}

std::expected<std::vector<float>, EmbedderError> HashEmbedder::embed(std::string_view text) const {
  // A text is hashed as its bytes followed by one 0xFF byte, which keeps "ab" + "c" apart from
  // "a" + "bc" when texts are hashed one after another.
  std::string input(text);
  input.push_back(static_cast<char>(0xFF));
  const std::uint64_t digest = siphash13(input);
  std::vector<float> vector(16);
  double norm = 0.0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Digest 0x2A gives 10/15 for component 0 and 2/15 for component 1.
    vector[i] = static_cast<float>((digest >> (4 * i)) & 0x0F) / 15.0f;
    norm += static_cast<double>(vector[i]) * vector[i];
  }
  norm = std::sqrt(norm);
  // The norm is zero only for a zero digest; that vector stays all zero, and cosine_similarity
  // then returns 0.
  if (norm > 0.0) {
    for (auto& component : vector) component = static_cast<float>(component / norm);
  }
  return vector;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0f;
  double dot = 0.0;
  double norm_a = 0.0;
  double norm_b = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    norm_a += static_cast<double>(a[i]) * a[i];
    norm_b += static_cast<double>(b[i]) * b[i];
  }
  // Also covers two empty vectors, whose sums stay 0, and avoids dividing by zero.
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0f;
  return static_cast<float>(dot / (std::sqrt(norm_a) * std::sqrt(norm_b)));
}

}  // namespace vesk::context_compiler

// Turning texts into vectors for similarity re-ranking. The built-in hash embedder is a
// placeholder that makes the embedding tier usable without a model: equal texts get equal
// vectors, different texts unrelated ones.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::context_compiler {

// Why a text got no vector: no embedding model is there to ask, or the one asked failed.
struct EmbedderError {
  enum class Kind { unavailable, failed };
  Kind kind = Kind::failed;
  std::string message;

  static EmbedderError unavailable(std::string message) {
    return {Kind::unavailable, std::move(message)};
  }
  static EmbedderError failed(std::string message) { return {Kind::failed, std::move(message)}; }

  const std::string& text() const { return message; }
  bool operator==(const EmbedderError&) const = default;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::expected<std::vector<float>, EmbedderError> embed(std::string_view text) const = 0;
  // One vector per text, in their order; the first failure ends it, and the texts after it
  // are not embedded.
  std::expected<std::vector<std::vector<float>>, EmbedderError> embed_batch(
      std::span<const std::string> texts) const;
};

// 16 components from the 4-bit groups of a SipHash-1-3 digest of the text, scaled to unit
// length. Never fails.
class HashEmbedder final : public Embedder {
 public:
  std::expected<std::vector<float>, EmbedderError> embed(std::string_view text) const override;
};

// SipHash-1-3 with the two 64-bit keys.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// Dot product over the product of the norms; 0 when either norm is 0 or the lengths differ.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace vesk::context_compiler

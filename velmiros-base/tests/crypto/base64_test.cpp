// The canonical Base64 decoder against the plain one it must agree with (each symbol looked up
// in the alphabet text), on every short text over the bytes that matter and on drawn ones.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "velmiros/base/crypto/base64.hpp"

namespace velmiros::base {
namespace {

std::optional<std::string> plain_decode(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k) {
      const auto at = kAlphabet.find(text[i + static_cast<std::size_t>(k)]);
      if (at == std::string_view::npos) return std::nullopt;
      v[k] = static_cast<unsigned>(at);
    }
    if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

TEST(Base64, DecodesAsThePlainDecoderDoes) {
  // Symbols at the alphabet's edges and unused bits, padding, and bytes outside the alphabet
  // (a NUL, a byte above ASCII, the URL-safe symbols).
  const std::string symbols = std::string("AQgwBZaz09+/=-_.\xff ") + '\0';
  std::vector<std::string> texts = {""};
  for (std::size_t length = 1; length <= 4; ++length) {
    const std::size_t before = texts.size();
    for (std::size_t i = 0; i < before; ++i) {
      if (texts[i].size() != length - 1) continue;
      for (const char c : symbols) texts.push_back(texts[i] + c);
    }
  }
  std::mt19937 random(64);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes;
    for (int n = i % 40; n > 0; --n) bytes += static_cast<char>(byte(random));
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(base64_decode_canonical(encoded), bytes);
    texts.push_back(encoded);
    // One symbol changed to another byte of any kind.
    if (!encoded.empty()) {
      std::string changed = encoded;
      changed[static_cast<std::size_t>(i) % changed.size()] = static_cast<char>(byte(random));
      texts.push_back(changed);
    }
  }
  for (const auto& text : texts) {
    EXPECT_EQ(base64_decode_canonical(text), plain_decode(text)) << text.size() << " bytes";
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace velmiros::base

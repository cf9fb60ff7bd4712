// The SHA-256 of our own: the published digests, and the crypto library's digests of texts given
// whole and in pieces.
#include "velmiros/base/crypto/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace velmiros::base {
namespace {

std::string reference_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

TEST(Sha256, KnownDigests) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 sha;
    sha.update(c.input);
    EXPECT_EQ(sha.finish_hex(), c.hex) << c.input.size() << " bytes";
  }
}

// Every length across the padding's block boundaries, given whole and in uneven pieces, gives
// the crypto library's digest.
TEST(Sha256, MatchesTheCryptoLibraryWholeAndInPieces) {
  std::string input;
  for (int size = 0; size <= 300; ++size) {
    Sha256 whole;
    whole.update(input);
    const std::string expected = reference_hex(input);
    EXPECT_EQ(whole.finish_hex(), expected) << size << " bytes";
    Sha256 pieces;
    for (std::size_t at = 0, piece = 1; at < input.size();
         at += piece, piece = piece * 3 % 71 + 1) {
      pieces.update(std::string_view(input).substr(at, piece));
    }
    EXPECT_EQ(pieces.finish_hex(), expected) << size << " bytes in pieces";
    input += static_cast<char>(size * 37 + 11);
  }
}

}  // namespace
}  // namespace velmiros::base

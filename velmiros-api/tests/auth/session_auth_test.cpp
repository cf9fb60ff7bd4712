// Dashboard session tokens, the session cookie and the home directory's session secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/api/auth/session_auth.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api {
namespace {

std::string token_of(std::string plain) {
  return base::base64_encode(plain);
}
std::string mac(std::string key, std::string payload) {
  return to_lower_hex(hmac_sha256(key, payload));
}

// The session tokens' MAC against published HMAC-SHA256 answers: keys shorter than, exactly
// and longer than the hash's 64-byte block (a longer one is hashed first), bytes above 0x7f, an
// empty key and message.
TEST(SessionMac, HmacSha256MatchesKnownAnswers) {
  struct Case {
    std::string key, message, hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {std::string(64, 'k'), "block-size key",
       "3639ed45f96410ae1abf821aaf15a4e616209464f7e06fb79435d35e485bd3c2"},
      {std::string(65, 'k'), "one past the block",
       "53a8ecf6ed6e2432f0156280c1ba9af14e3ea42946af73f45d2e28a80a611405"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac(c.key, c.message), c.hex) << "key of " << c.key.size() << " bytes";
  }
}

TEST(SessionToken, AcceptedUpToItsExpirySecondUnderItsKeyOnly) {
  const std::int64_t t = 1'700'000'000;
  auto token = create_session_token_at("admin", "key", 1, t);
  EXPECT_EQ(*base::base64_decode_canonical(token),
            "admin:1700003600:" + mac("key", "admin:1700003600"));
  EXPECT_EQ(verify_session_token_at(token, "key", t + 3600), "admin");
  EXPECT_EQ(verify_session_token_at(token, "key", t + 3601), std::nullopt);
  EXPECT_EQ(verify_session_token_at(token, "other", t), std::nullopt);
  auto zero = create_session_token_at("admin", "key", 0, t);
  EXPECT_EQ(verify_session_token_at(zero, "key", t), "admin");
  EXPECT_EQ(verify_session_token_at(zero, "key", t + 1), std::nullopt);
}

TEST(SessionToken, MalformedTokensYieldNothing) {
  const std::int64_t t = 1'700'000'000;
  std::string good_mac = mac("key", "admin:1700003600");
  std::string upper = good_mac;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string padded = token_of("admin1:1700003600:" + mac("key", "admin1:1700003600"));
  ASSERT_EQ(verify_session_token_at(padded, "key", t), "admin1");
  std::string unpadded = padded;
  while (unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, padded);
  std::vector<std::string> bad = {
      token_of("admin:1700003600:" + upper),
      unpadded,
      token_of("admin:1700003600"),
      token_of("admin:17000x3600:" + mac("key", "admin:17000x3600")),
      token_of("a:b:1700003600:" + mac("key", "a:b:1700003600")),  // a colon in the name
      token_of("adm\xff:1700003600:" + mac("key", "adm\xff:1700003600")),
      "",
      "!!!!",
  };
  for (const auto& token : bad) EXPECT_EQ(verify_session_token_at(token, "key", t), std::nullopt);
  // A "+" before the expiry is part of the signed text.
  EXPECT_EQ(verify_session_token_at(
                token_of("admin:+1700003600:" + mac("key", "admin:+1700003600")), "key", t),
            "admin");
  EXPECT_EQ(verify_session_token_at(token_of("admin:+1700003600:" + good_mac), "key", t),
            std::nullopt);
}

TEST(SessionCookie, FirstSessionPieceOfTheFirstCookieField) {
  auto cookie = [](std::vector<std::string> values) {
    Headers h;
    for (auto& v : values) h.add("Cookie", v);
    return session_cookie_from_headers(h);
  };
  EXPECT_EQ(cookie({"theme=dark; marlquin_session=abc"}), "abc");
  EXPECT_EQ(cookie({" \tmarlquin_session=abc ; x=1"}), "abc");
  EXPECT_EQ(cookie({"marlquin_session="}), "");
  EXPECT_EQ(cookie({"Marlquin_session=abc"}), std::nullopt);
  EXPECT_EQ(cookie({"xmarlquin_session=abc"}), std::nullopt);
  EXPECT_EQ(cookie({"marlquin_session=a; marlquin_session=b"}), "a");
  EXPECT_EQ(cookie({"x=1", "marlquin_session=b"}), std::nullopt);
  EXPECT_EQ(cookie({"x=\xc3\xa9; marlquin_session=b"}), std::nullopt);
  EXPECT_EQ(cookie({}), std::nullopt);
}

TEST(SessionSecret, KeptOwnerOnlyAndStableAcrossRuns) {
  test_support::TestDir home;
  auto first = load_or_create_session_secret(home.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  struct stat info {};
  ASSERT_EQ(::stat((home.path() / "dashboard_session.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_or_create_session_secret(home.path()), first);

  // The session key without an API key depends on the secret, not on the configuration alone,
  // and a new password hash still changes it.
  auto a = choose_session_key("", true, "$argon2id$hash", first);
  EXPECT_NE(a, "$argon2id$hash");
  EXPECT_NE(a, choose_session_key("", true, "$argon2id$other", first));
  EXPECT_NE(a, choose_session_key("", true, "$argon2id$hash", std::string(64, '0')));
  EXPECT_EQ(choose_session_key("  api  ", true, "$argon2id$hash", first), "api");
  EXPECT_EQ(choose_session_key("", false, "$argon2id$hash", first), "");
}

}  // namespace
}  // namespace velmiros::api

// The HMAC of the API's secret checks, and the dashboard sessions and socket tickets kept on
// the server.
#include <gtest/gtest.h>

#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/api/auth/session_auth.hpp"
#include "velmiros/base/crypto/base64.hpp"

namespace velmiros::api {
namespace {

// Gives the digest as lower-case hex, so the expected strings in the table below have to be lower
// case too.
std::string mac(std::string key, std::string payload) {
  return to_lower_hex(hmac_sha256(key, payload));
}

// HMAC-SHA256 against published HMAC-SHA256 answers: keys shorter than, exactly
// and longer than the hash's 64-byte block (a longer one is hashed first), bytes above 0x7f, an
// empty key and message.
TEST(SessionMac, HmacSha256MatchesKnownAnswers) {
  struct Case {
    std::string key, message, hex;
  };
  // The 64-byte and 65-byte keys sit on either side of the block edge: the first goes in as it is,
  // the second is replaced by its 32-byte digest. A length comparison that is off by one fails one
  // of these two rows.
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
    // Only the key's length is printed on failure, since some keys hold bytes that are not
    // readable text.
    EXPECT_EQ(mac(c.key, c.message), c.hex) << "key of " << c.key.size() << " bytes";
  }
}

// A clock the test moves by hand.
struct HandClock {
  std::chrono::steady_clock::time_point now{};
  // The lambda keeps a pointer to this clock, so a later change of `now` shows at the next
  // reading. The clock must therefore outlive the sessions that read it, which is why each test
  // declares it first.
  DashboardSessions::Clock reader() {
    return [this] { return now; };
  }
};

TEST(DashboardSessions, ASessionOpensUntilItsEndOrItsLogoutOnly) {
  HandClock clock;
  DashboardSessions sessions(clock.reader());
  const std::string ada = sessions.open("ada", std::chrono::hours(1));
  const std::string bob = sessions.open("bob", std::chrono::hours(2));
  EXPECT_EQ(ada.size(), 64u);
  EXPECT_NE(ada, bob);
  EXPECT_EQ(sessions.user_of(ada), "ada");
  // One character added to a valid id is enough to miss: the whole id has to match, not just its
  // beginning.
  EXPECT_EQ(sessions.user_of(ada + "0"), std::nullopt);
  EXPECT_EQ(sessions.user_of(""), std::nullopt);

  // Exactly one hour on, ada's one-hour session still opens; one second later it does not, while
  // bob's two-hour session goes on.
  clock.now += std::chrono::hours(1);
  EXPECT_EQ(sessions.user_of(ada), "ada") << "open up to its last second";
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(sessions.user_of(ada), std::nullopt);
  EXPECT_EQ(sessions.user_of(bob), "bob");
  // Bob's session has 59 minutes and 59 seconds left here, so its end comes from the close and not
  // from the clock.
  sessions.close(bob);
  EXPECT_EQ(sessions.user_of(bob), std::nullopt) << "logout ends it, not only the browser's copy";
}

TEST(DashboardSessions, ATicketOpensOneSocketWithinItsSecondsAndIsNoSession) {
  HandClock clock;
  DashboardSessions sessions(clock.reader());
  const std::string first = sessions.issue_ticket("ada");
  const std::string late = sessions.issue_ticket("ada");
  // Asking for a ticket as if it were a session id fails, and does not spend it: the next line
  // still redeems it.
  EXPECT_EQ(sessions.user_of(first), std::nullopt);
  EXPECT_EQ(sessions.redeem_ticket(first), "ada");
  EXPECT_EQ(sessions.redeem_ticket(first), std::nullopt) << "spent";
  clock.now += kSocketTicketLifetime + std::chrono::seconds(1);
  EXPECT_EQ(sessions.redeem_ticket(late), std::nullopt) << "expired";
  // Opened after the clock moved, so this session is fresh and its refusal as a ticket cannot come
  // from age.
  const std::string id = sessions.open("ada", std::chrono::hours(1));
  EXPECT_EQ(sessions.redeem_ticket(id), std::nullopt) << "a session's id is no ticket";
}

TEST(DashboardSessions, PastTheCapTheSessionNearestItsEndGoes) {
  HandClock clock;
  DashboardSessions sessions(clock.reader());
  const std::string soonest = sessions.open("first", std::chrono::hours(1));
  std::string last;
  // Counting starts at 1 because `soonest` already holds a place, so the loop fills the store
  // exactly to the cap and nothing is dropped yet.
  for (std::size_t i = 1; i < kMaxDashboardSessions; ++i) {
    last = sessions.open("user", std::chrono::hours(2));
  }
  EXPECT_EQ(sessions.user_of(soonest), "first");
  // One past the cap. The clock has not moved, so the one-hour session disappears to make room,
  // not because it expired.
  const std::string one_more = sessions.open("user", std::chrono::hours(2));
  EXPECT_EQ(sessions.user_of(soonest), std::nullopt);
  EXPECT_EQ(sessions.user_of(last), "user");
  EXPECT_EQ(sessions.user_of(one_more), "user");
}

}  // namespace
}  // namespace velmiros::api

// Device pairing on a clock the test moves: the switch, the pending limit with its sweep,
// token mismatch, expiry, the device limit that keeps the token, one device per token, the
// persistence hook, and restoring more devices than the limit.
#include "velmiros/kernel/pairing/pairing_manager.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {
namespace {

using namespace std::chrono_literals;

class PairingTest : public ::testing::Test {
 protected:
  PairingManager manager(bool enabled = true, std::uint64_t max_devices = 10) {
    types::PairingConfig config;
    config.enabled = enabled;
    config.max_devices = max_devices;
    config.token_expiry_secs = 300;
    return PairingManager(config, [this] { return now_; });
  }
  static PairedDevice device(std::string id) {
    return PairedDevice{std::move(id), "Phone", "android", {}, {}, std::nullopt};
  }
  base::TimePoint now_ = base::TimePoint{} + std::chrono::hours(24 * 365 * 56);
};

TEST_F(PairingTest, TokensPendingLimitsAndExpiry) {
  auto off = manager(false);
  EXPECT_EQ(off.create_pairing_request().error().text(), "Device pairing is disabled");
  EXPECT_EQ(off.pending_count(), 0u);

  auto pairing = manager();
  auto first = pairing.create_pairing_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token.size(), 64u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->expires_at - first->created_at, 300s);
  now_ += 301s;  // the first has expired
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pairing.create_pairing_request());
  // Five pending, one of them expired: the sweep makes room.
  auto sixth = pairing.create_pairing_request();
  ASSERT_TRUE(sixth);
  EXPECT_EQ(pairing.pending_count(), 5u);
  EXPECT_EQ(pairing.create_pairing_request().error().text(),
            "Too many pending pairing requests. Try again later.");

  std::string wrong = sixth->token;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(pairing.complete_pairing(wrong, device("d1")).error().text(),
            "Invalid or expired pairing token");

  // Accepted at its expiry instant; one device per token.
  now_ = sixth->expires_at;
  ASSERT_TRUE(pairing.complete_pairing(sixth->token, device("d1")));
  EXPECT_EQ(pairing.complete_pairing(sixth->token, device("d2")).error().text(),
            "Invalid or expired pairing token");
  now_ += 1s;
  auto older = pairing.create_pairing_request();
  ASSERT_TRUE(older);
  now_ += 301s;
  EXPECT_EQ(pairing.complete_pairing(older->token, device("d3")).error().text(),
            "Pairing token has expired");
  EXPECT_EQ(pairing.complete_pairing(older->token, device("d3")).error().text(),
            "Invalid or expired pairing token");
}

TEST_F(PairingTest, DeviceLimitHookAndRestore) {
  auto pairing = manager(true, 1);
  std::vector<std::pair<std::string, bool>> stored;
  pairing.set_persist_hook(
      [&](const PairedDevice& d, bool removed) { stored.emplace_back(d.device_id, removed); });
  base::LogCapture capture;
  pairing.restore_paired_devices({device("a"), device("b"), device("c")});
  EXPECT_EQ(pairing.paired_devices().size(), 3u);  // no limit, no hook on restore
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(capture.contains(base::LogLevel::debug, "Loaded paired devices from database"));

  auto one = manager(true, 1);
  one.set_persist_hook(
      [&](const PairedDevice& d, bool removed) { stored.emplace_back(d.device_id, removed); });
  auto token = one.create_pairing_request();
  ASSERT_TRUE(token);
  ASSERT_TRUE(one.complete_pairing(token->token, device("phone")));
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, bool>>{{"phone", false}}));
  auto second = one.create_pairing_request();
  ASSERT_TRUE(second);
  EXPECT_EQ(one.complete_pairing(second->token, device("tablet")).error().text(),
            "Maximum paired devices (1) reached. Remove a device first.");
  EXPECT_EQ(one.pending_count(), 1u);  // the token stays usable
  // The same id replaces the device instead of counting twice... but the limit counts first.
  EXPECT_FALSE(one.complete_pairing(second->token, device("phone")));
}

// Without a push service nothing is sent and nothing failed: "none" and an empty setting alike;
// only "none" says so on purpose, an empty name is warned about like any unknown one.
TEST_F(PairingTest, NoPushProviderSendsNothingAndReportsNoFailure) {
  struct Case {
    const char* provider;
    bool warned;
  };
  for (const Case& c : {Case{"none", false}, Case{"", true}}) {
    types::PairingConfig config;
    config.push_provider = c.provider;
    PairingManager pairing(config);
    base::LogCapture logs;
    EXPECT_TRUE(pairing.notify_devices("t", "m").empty()) << '"' << c.provider << '"';
    EXPECT_EQ(logs.contains(base::LogLevel::warn, "Unknown push notification provider"), c.warned)
        << '"' << c.provider << '"';
  }
}

}  // namespace
}  // namespace velmiros::kernel

// Paired devices: save replaces, load returns the texts given, and failures are memory errors.
#include "velmiros/memory/pairing/paired_devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_test_support.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;

// Saves, loads and removes paired devices through the store and checks the JSON objects that come
// back. The device id is the key, and the remaining fields are returned as the texts given,
// without being checked as dates or platforms. A row planted by raw SQL and an emptied pool then
// show how failures are reported. The pool has one connection and a short wait, so the timeouts
// come quickly.
class PairedDeviceTest : public testing::SubstrateFixture {
 protected:
  types::MemoryConfig settings() const override {
    return {.max_connections = 1, .acquire_timeout_ms = 20};
  }
  PairedDeviceStore store() { return PairedDeviceStore(substrate_->pool()); }
};

TEST_F(PairedDeviceTest, SaveReplacesLoadReturnsTheTextsGiven) {
  auto devices = store();
  EXPECT_TRUE(devices.load_paired_devices().value().empty());
  ASSERT_TRUE(devices.save_paired_device("phone", "Ada's phone", "ios",
                                         "2026-01-01T10:00:00.5+00:00", "whenever", "tok-1"));
  // Same id, so the whole row is replaced, and the missing token clears "tok-1" rather than
  // keeping it.
  ASSERT_TRUE(devices.save_paired_device("phone", "Phone", "android", "p2", "s2", std::nullopt));
  ASSERT_TRUE(devices.save_paired_device("tablet", "Tab", "ipados", "p", "s", "tok-2"));
  auto loaded = devices.load_paired_devices();
  ASSERT_TRUE(loaded);
  // Three saves give two devices, because the second replaced the first.
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], (json{{"device_id", "phone"},
                                {"display_name", "Phone"},
                                {"platform", "android"},
                                {"paired_at", "p2"},
                                {"last_seen", "s2"},
                                {"push_token", nullptr}}));
  EXPECT_EQ((*loaded)[1]["push_token"], "tok-2");
  ASSERT_TRUE(devices.remove_paired_device("phone"));
  // Removing an unknown device succeeds and leaves the other entry alone.
  ASSERT_TRUE(devices.remove_paired_device("never-paired"));
  EXPECT_EQ(devices.load_paired_devices().value().size(), 1u);
}

TEST_F(PairedDeviceTest, FailuresAreMemoryErrors) {
  // A blob in the fourth column, index 3 from zero, makes the whole load fail.
  exec("INSERT INTO paired_devices VALUES ('d', 'n', 'p', x'00', 't', NULL)");
  auto devices = store();
  auto loaded = devices.load_paired_devices();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "Memory error: Invalid column type Blob at index: 3, name: paired_at");

  // Taken only after the load above has finished, since that call needs the single connection.
  auto held = exhaust_pool();
  // The prefix is "Memory error" here, while the key-value and mission stores report the same
  // timeout as "Internal error".
  const std::string timeout = "Memory error: timed out waiting for connection";
  EXPECT_EQ(devices.save_paired_device("d", "n", "p", "a", "b", std::nullopt).error().text(),
            timeout);
  EXPECT_EQ(devices.load_paired_devices().error().text(), timeout);
  EXPECT_EQ(devices.remove_paired_device("d").error().text(), timeout);
}

}  // namespace
}  // namespace velmiros::memory

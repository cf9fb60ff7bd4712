// The curated catalog route: the shipped catalog whole, descriptions included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"

namespace velmiros::api {
namespace {

// Boots a kernel before each test and checks the curated catalog route by entry count, position
// and a few chosen fields.
class VeskLibraryRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
};

TEST_F(VeskLibraryRoutesTest, CuratedCatalogIsServedWhole) {
  auto reply = get("/api/vesk/library/curated");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto catalog = nlohmann::json::parse(reply.body);
  ASSERT_TRUE(catalog.is_array());
  // The checks below go by position, so inserting or reordering entries shifts them as well.
  ASSERT_EQ(catalog.size(), 13u);
  EXPECT_EQ(catalog[0]["name"], "velmiros-agent-health-monitor");
  EXPECT_TRUE(catalog[0]["description"].get<std::string>().starts_with("Every 15 minutes"));
  // An entry without a description omits the key instead of sending null.
  EXPECT_FALSE(catalog[8].contains("description"));
  EXPECT_EQ(catalog[10]["frame"]["extra"]["seed_company"], "Acme Robotics");
}

}  // namespace
}  // namespace velmiros::api

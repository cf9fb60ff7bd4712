// The agents of an import on a booted kernel: imported into the daemon's own home they run at
// once and come back after a restart; a second import leaves the running agent alone and says
// so; imported elsewhere, the reply says where they wait; the report file says what the reply
// says. The foreign home is written by the test; HOME names the kernel's home, so that both
// folders lie inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/env/env_map.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::write_file;

class MigrateAgentsTest : public testing::BootedApiTest {
 protected:
  void SetUp() override {
    saved_home_ = base::process_env().get("HOME");
    base::process_env().set("HOME", home_.path().string());
  }
  void TearDown() override {
    if (saved_home_) base::process_env().set("HOME", *saved_home_);
    BootedApiTest::TearDown();
  }
  Json import_into(const fs::path& target) {
    auto reply = call("POST", "/api/migrate",
                      Json{{"source", "dunmarro"},
                           {"source_dir", (home_.path() / "foreign").string()},
                           {"target_dir", target.string()}}
                          .dump(),
                      {"Content-Type: application/json"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body, nullptr, false);
  }
  std::vector<std::string> agent_names() const {
    std::vector<std::string> names;
    for (const auto& agent : Json::parse(get("/api/agents").body)) names.push_back(agent["name"]);
    return names;
  }
  bool runs(const std::string& name) const {
    const auto names = agent_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  std::optional<std::string> saved_home_;
};

bool warns(const Json& reply, const std::string& text) {
  for (const auto& warning : reply["warnings"]) {
    if (warning.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(MigrateAgentsTest, AgentsImportedIntoTheDaemonsHomeRunAndComeBackAfterARestart) {
  boot();
  write_file(home_.path() / "foreign" / "dunmarro.json",
             "{agents: {list: [{id: 'helper', model: 'openai/gpt-4o-mini'}]}}\n");
  const Json first = import_into(home_.path());
  EXPECT_TRUE(runs("helper")) << first.dump();
  EXPECT_FALSE(warns(first, "helper")) << first.dump();

  const Json again = import_into(home_.path());
  EXPECT_TRUE(warns(again, "Agent 'helper' was imported but not started: Agent already exists"))
      << again.dump();

  const fs::path other = home_.path() / "other";
  const Json elsewhere = import_into(other);
  EXPECT_TRUE(warns(
      elsewhere, "Agent 'helper' was imported into " + other.string() + ", not this daemon's home"))
      << elsewhere.dump();

  // The report file says what the reply says, the start's warnings included.
  auto report_file = [](const fs::path& target) {
    std::ifstream in(target / "migration_report.md", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(report_file(home_.path()), again["report_markdown"].get<std::string>());
  EXPECT_EQ(report_file(other), elsewhere["report_markdown"].get<std::string>());

  restart();
  const auto names = agent_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "helper"), 1) << "restored once, not twice";
}

}  // namespace
}  // namespace velmiros::api

// script_detect over a small workspace: entry files and package scripts ranked together.
#include "velmiros/runtime/tools/files/script_detect.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
using test_support::write_file;

TEST(ScriptDetect, RanksEntryFilesAndPackageScriptsOfTheWorkspace) {
  test_support::TestDir dir;
  const auto root = dir.path() / "ws";
  write_file(root / "gateway_server.py", "");
  write_file(root / "notes.txt", "");
  write_file(root / "node_modules" / "dep" / "server.js", "");
  write_file(root / "package.json",
             R"({"scripts": {"start": "node index.js", "lint": "eslint .", "build": 3,
                             "api": "node gateway.js"}})");
  ToolContext context;
  context.workspace_root = root;

  auto reply = script_detect(json{{"query", "  API  "}}, context);
  ASSERT_TRUE(reply) << reply.error();
  const auto value = json::parse(*reply);
  EXPECT_EQ(value["query"], "API");
  EXPECT_EQ(value["workspace"], root.string());
  EXPECT_GT(value["scanned_entries"].get<int>(), 4);
  std::vector<std::string> order;
  for (const auto& row : value["results"]) {
    order.push_back(row["kind"] == "file" ? "file:" + row["path"].get<std::string>()
                                          : "pkg:" + row["name"].get<std::string>() + " " +
                                                row["reason"].get<std::string>());
  }
  // The dependency folder is left out, "lint" scores nothing, "build" is not a text.
  EXPECT_EQ(order, (std::vector<std::string>{"file:gateway_server.py",
                                             "pkg:api mentions gateway, matches query",
                                             "pkg:start common start script"}));
  EXPECT_EQ(json::parse(*script_detect(json{{"max_results", 1}}, context))["results"].size(), 1u);
  EXPECT_EQ(json::parse(*script_detect(json{{"max_results", 2.5}}, context))["results"].size(), 3u);

  context.workspace_root.reset();
  auto missing = script_detect(json::object(), context);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "script_detect: workspace_root is required");
}

}  // namespace
}  // namespace velmiros::runtime::tools

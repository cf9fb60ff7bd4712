// The product report's usage properties from a small product_telemetry folder and a list of
// MCP servers, and the JSON-lines day histogram's reading of odd lines.
#include "velmiros/api/analytics/product_properties.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/config/mcp_server.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
// A fixed day instead of today, so the written lines and the day asked for cannot drift apart at
// midnight.
constexpr std::string_view kDay = "2025-03-07";

// Writes the text exactly as given. No line end is added, which lets a test leave the last line of
// a log unterminated.
void write_lines(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Only the name and command are set. They are what the cases below vary to reach the different
// host kinds.
types::McpServerConfigEntry stdio_server(std::string name, std::string command) {
  types::McpServerConfigEntry entry;
  entry.name = std::move(name);
  entry.transport.kind = types::McpTransportEntry::Stdio{.command = std::move(command)};
  return entry;
}

types::McpServerConfigEntry http_server(std::string name) {
  types::McpServerConfigEntry entry;
  entry.name = std::move(name);
  entry.transport.kind = types::McpTransportEntry::Http{.url = "https://mcp.example.com"};
  return entry;
}

TEST(ProductProperties, TheDayHistogramSkipsLinesThatDoNotFit) {
  test_support::TestDir home;
  const fs::path file = home.path() / "log.jsonl";
  // A value may have up to 64 characters: the 64 letters y are counted, the 65 letters x are not.
  const std::string long_value(65, 'x');
  const std::string limit_value(64, 'y');
  // "spawn" comes to 2, from a line ending in CRLF and one with blanks around it. The line of
  // another day, the number 7, the array, the broken text and the blank line add nothing and do
  // not stop the reading. The final "kill" has no line end and still counts.
  write_lines(file, std::string(R"({"day":"2025-03-07","action":"spawn"})") + "\r\n" +
                        R"(  {"day":"2025-03-07","action":"spawn"}  )" + "\n" +
                        R"({"day":"2025-03-06","action":"spawn"})" + "\n" +
                        R"({"day":"2025-03-07","action":""})" + "\n" +
                        R"({"day":"2025-03-07","action":")" + long_value + "\"}\n" +
                        R"({"day":"2025-03-07","action":")" + limit_value + "\"}\n" +
                        R"({"day":"2025-03-07","action":7})" + "\n" + R"(["day","2025-03-07"])" +
                        "\n" + "not json\n\n" + R"({"day":"2025-03-07","action":"kill"})");
  EXPECT_EQ(
      jsonl_day_histogram(file, kDay, "action"),
      (std::map<std::string, std::uint64_t>{{"", 1}, {"kill", 1}, {"spawn", 2}, {limit_value, 1}}));
  // A log that was never written gives an empty histogram, not an error.
  EXPECT_TRUE(jsonl_day_histogram(home.path() / "missing.jsonl", kDay, "action").empty());
}

TEST(ProductProperties, CommandLineWizardMcpAndStrictModeOfTheDay) {
  test_support::TestDir home;
  const fs::path folder = home.path() / "product_telemetry";
  // Six lines belong to the day, so the total is 6. An error needs both an integer v of 2 and
  // exit_ok false, which the first line alone has. Version 1, a missing exit_ok, the text "2" and
  // 2.0 all go to ok, giving 5.
  write_lines(folder / "cli_commands.jsonl",
              R"({"day":"2025-03-07","bucket":"chat","v":2,"exit_ok":false}
{"day":"2025-03-07","bucket":"chat","v":2,"exit_ok":true}
{"day":"2025-03-07","bucket":"chat","v":1,"exit_ok":false}
{"day":"2025-03-07","bucket":"chat","v":2}
{"day":"2025-03-07","bucket":"chat","v":"2","exit_ok":false}
{"day":"2025-03-07","bucket":"chat","v":2.0,"exit_ok":false}
{"day":"2025-03-06","bucket":"start","v":2,"exit_ok":false}
)");
  // A step has to be a non-negative integer. 0 counts once and 3 twice, while -1, 2.5 and the text
  // "3" are dropped.
  write_lines(folder / "wizard_steps.jsonl",
              R"({"day":"2025-03-07","step":0}
{"day":"2025-03-07","step":3}
{"day":"2025-03-07","step":3}
{"day":"2025-03-07","step":-1}
{"day":"2025-03-07","step":2.5}
{"day":"2025-03-07","step":"3"}
)");
  // Four stdio servers and one http server. The first has vesk in its command but Cursor in its
  // name, and it is counted under the name.
  const std::vector<types::McpServerConfigEntry> servers = {
      stdio_server("My Cursor tools", "/opt/vesk/bin/vesk"),
      http_server("Vesk remote"),
      stdio_server("files", "/usr/local/bin/npx"),
      stdio_server("win", "C:\\tools\\node.exe"),
      stdio_server("dots", "/srv/.."),
  };
  auto properties = product_daily_properties(home.path(), kDay, servers);
  EXPECT_EQ(properties["cli_command_histogram"].dump(), R"({"chat":6})");
  EXPECT_EQ(properties["cli_exit_ok_err_by_bucket"].dump(),
            R"({"chat":{"err":1,"ok":5,"total":6}})");
  EXPECT_EQ(properties["wizard_step_histogram"].dump(), R"({"0":1,"3":2})");
  // Transports are listed even at zero, as sse shows. The vesk count looks at names without regard
  // to case, so "Vesk remote" is the single hit and the command of the first server adds none.
  EXPECT_EQ(properties["mcp_transport_counts"].dump(),
            R"({"http":1,"name_contains_vesk":1,"sse":0,"stdio":4,"total_bucket":"5_plus"})");
  // Each server gets one kind, so the counts add up to five. Names give cursor_named and
  // vesk_named, and the three remaining stdio servers split into one JS runtime and two others.
  EXPECT_EQ(properties["mcp_host_kind_counts"].dump(),
            R"({"cursor_named":1,"stdio_js_runtime":1,"stdio_other":2,"vesk_named":1})");
  EXPECT_EQ(properties["daemon_lifecycle_counters"]["total_daemon_boots"], 0);
  // The number of top-level keys is fixed here and in the next test, so a new property has to
  // change both.
  EXPECT_EQ(properties.size(), 7u);
}

TEST(ProductProperties, WithoutLogsOrServersEveryKeyIsStillThere) {
  test_support::TestDir home;
  auto properties = product_daily_properties(home.path(), kDay, {});
  EXPECT_EQ(properties["cli_command_histogram"], nlohmann::json::object());
  EXPECT_EQ(properties["cli_exit_ok_err_by_bucket"], nlohmann::json::object());
  EXPECT_EQ(properties["wizard_step_histogram"], nlohmann::json::object());
  // Kinds appear only once a server has them, so this object is empty, while the transport counts
  // keep their keys.
  EXPECT_EQ(properties["mcp_host_kind_counts"], nlohmann::json::object());
  EXPECT_EQ(properties["mcp_transport_counts"]["total_bucket"], "0");
  EXPECT_EQ(properties.size(), 7u);
}

}  // namespace
}  // namespace velmiros::api

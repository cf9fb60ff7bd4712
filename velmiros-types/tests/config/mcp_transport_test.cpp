// The transport of a configured MCP server, in its table and array forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_test_support.hpp"
#include "velmiros/types/config/mcp_transport.hpp"

namespace velmiros::types {
namespace {

using testing::error_text;
using testing::read_toml_key;
using Stdio = McpTransportEntry::Stdio;
using Sse = McpTransportEntry::Sse;
using Http = McpTransportEntry::Http;

TEST(McpTransport, ReadsEachVariantInBothForms) {
  struct Case {
    std::string_view toml;
    McpTransportEntry expected;
  };
  const Case cases[] = {
      {R"(t = { type = "stdio", command = "npx", args = ["-y", "srv"] })",
       {Stdio{"npx", {"-y", "srv"}}}},
      {R"(t = { type = "stdio", command = "srv" })", {Stdio{"srv", {}}}},
      // `env` is no key of the transport and is skipped unread.
      {R"(t = { type = "stdio", command = "srv", args = ["a"], env = ["X=1", 2] })",
       {Stdio{"srv", {"a"}}}},
      {R"(t = { type = "http", url = "http://127.0.0.1:9/mcp", command = 5 })",
       {Http{"http://127.0.0.1:9/mcp"}}},
      {R"(t = { type = "sse", url = "" })", {Sse{""}}},
      {R"(t = { type = "stdio", command = "" })", {Stdio{"", {}}}},
      {"[t]\ncommand = \"srv\"\ntype = \"stdio\"", {Stdio{"srv", {}}}},
      {R"(t = ["stdio", "srv"])", {Stdio{"srv", {}}}},
      {R"(t = ["stdio", "srv", ["--port", "1"]])", {Stdio{"srv", {"--port", "1"}}}},
      {R"(t = ["sse", "http://h/sse"])", {Sse{"http://h/sse"}}},
      {R"(t = ["http", "http://h/mcp"])", {Http{"http://h/mcp"}}},
  };
  for (const auto& c : cases) {
    auto r = read_toml_key(read_mcp_transport_entry, c.toml, "t");
    ASSERT_TRUE(r) << c.toml << "\n" << error_text(r);
    EXPECT_EQ(*r, c.expected) << c.toml;
  }
}

TEST(McpTransport, Errors) {
  struct Case {
    std::string_view toml;
    std::string_view text;
  };
  const Case cases[] = {
      {R"(t = "stdio")",
       "invalid type: string \"stdio\", expected internally tagged enum McpTransportEntry\n"},
      {"t = 5", "invalid type: integer `5`, expected internally tagged enum McpTransportEntry\n"},
      {"t = 2024-01-01",
       "invalid type: string \"2024-01-01\", expected internally tagged enum "
       "McpTransportEntry\n"},
      {R"(t = { command = "srv" })", "missing field `type`\n"},
      {"t = []", "missing field `type`\n"},
      {"t = { type = 1 }", "invalid type: integer `1`, expected variant identifier\nin `type`\n"},
      {"t = { type = [\"stdio\"] }",
       "invalid type: sequence, expected variant identifier\n"
       "in `type`\n"},
      {"t = [true]", "invalid type: boolean `true`, expected variant identifier\n"},
      {R"(t = { type = "HTTP", url = "u" })",
       "unknown variant `HTTP`, expected one of `stdio`, `sse`, `http`\nin `type`\n"},
      {R"(t = { type = "Stdio", command = "c" })",
       "unknown variant `Stdio`, expected one of `stdio`, `sse`, `http`\nin `type`\n"},
      {R"(t = { type = " http", url = "u" })",
       "unknown variant ` http`, expected one of `stdio`, `sse`, `http`\nin `type`\n"},
      // The name is matched before anything else of the table is looked at.
      {R"(t = { type = "ftp" })",
       "unknown variant `ftp`, expected one of `stdio`, `sse`, `http`\nin `type`\n"},
      {"t = { type = 1979-05-27 }",
       "unknown variant `1979-05-27`, expected one of `stdio`, `sse`, `http`\nin `type`\n"},
      {R"(t = { type = "stdio", url = "u" })", "missing field `command`\n"},
      {R"(t = { type = "sse" })", "missing field `url`\n"},
      {R"(t = { type = "http", command = "c" })", "missing field `url`\n"},
      {R"(t = { type = "stdio", command = 5 })", "invalid type: integer `5`, expected a string\n"},
      {R"(t = { type = "stdio", command = "c", args = "a b" })",
       "invalid type: string \"a b\", expected a sequence\n"},
      {R"(t = { type = "stdio", command = "c", args = ["a", 1] })",
       "invalid type: integer `1`, expected a string\n"},
      {R"(t = { type = "http", url = true })", "invalid type: boolean `true`, expected a string\n"},
      {R"(t = ["stdio"])",
       "invalid length 0, expected struct variant McpTransportEntry::Stdio with 2 elements\n"},
      {R"(t = ["stdio", "c", [], "x"])", "invalid length 3, expected 2 elements in sequence\n"},
      {R"(t = ["sse"])",
       "invalid length 0, expected struct variant McpTransportEntry::Sse with 1 element\n"},
      {R"(t = ["http"])",
       "invalid length 0, expected struct variant McpTransportEntry::Http with 1 element\n"},
      {R"(t = ["http", "u", "extra"])", "invalid length 2, expected 1 element in sequence\n"},
  };
  for (const auto& c : cases) {
    auto r = read_toml_key(read_mcp_transport_entry, c.toml, "t");
    EXPECT_EQ(error_text(r), c.text) << c.toml;
  }
}

TEST(McpTransport, WritesTypeBesideTheVariantKeys) {
  McpTransportEntry stdio{Stdio{"srv", {"a"}}};
  EXPECT_EQ(to_compact_json(write_value(stdio)),
            R"({"args":["a"],"command":"srv","type":"stdio"})");
  McpTransportEntry http{Http{"http://h"}};
  EXPECT_EQ(to_compact_json(write_value(http)), R"({"type":"http","url":"http://h"})");
  // What is written reads back to the same transport.
  auto back = read_mcp_transport_entry(write_value(stdio));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stdio);
}

}  // namespace
}  // namespace velmiros::types

// The entries of `mcp_servers`: every key of an entry, the defaults, both written forms, and
// error texts that never quote a credential.
#include <gtest/gtest.h>

#include "config/config_section_support.hpp"
#include "velmiros/types/config/mcp_server.hpp"

namespace velmiros::types {
namespace {

using Stdio = McpTransportEntry::Stdio;
using Sse = McpTransportEntry::Sse;
using Http = McpTransportEntry::Http;

// The root record reads `mcp_servers` as a list of entries; so does this.
std::expected<std::vector<McpServerConfigEntry>, ReadError> read_servers(std::string_view toml) {
  auto document = parse_toml(toml);
  if (!document) {
    ADD_FAILURE() << document.error().toml_text();
    return std::unexpected(document.error());
  }
  const Value* servers = document->find("mcp_servers");
  if (servers == nullptr) return std::vector<McpServerConfigEntry>{};
  auto result = read_value<std::vector<McpServerConfigEntry>>(*servers, kConfigReading);
  if (!result) result.error().in_key("mcp_servers");
  return result;
}

std::string error_text(std::string_view toml) {
  auto result = read_servers(toml);
  return result ? std::string() : result.error().config_text();
}

TEST(McpServerConfig, FixtureSetsEveryKey) {
  auto servers = read_servers(testing::fixture_text("mcp_servers.toml"));
  ASSERT_TRUE(servers) << servers.error().config_text();
  ASSERT_EQ(servers->size(), 3u);

  const McpServerConfigEntry& files = (*servers)[0];
  EXPECT_EQ(files.name, "files");
  EXPECT_EQ(files.transport,
            (McpTransportEntry{Stdio{"npx", {"-y", "files-server", "--root", "/srv"}}}));
  EXPECT_EQ(files.timeout_secs, 90u);
  EXPECT_EQ(files.env, (std::vector<std::string>{"FILES_API_KEY", "FILES_REGION"}));
  EXPECT_EQ(files.config_env, (std::map<std::string, std::string>{{"FILES_API_KEY", "sk-test-0000"},
                                                                  {"FILES_REGION", "eu"}}));
  EXPECT_EQ(files.headers,
            (std::vector<std::string>{"Authorization: Bearer test-token", "X-Trace: on"}));
  EXPECT_EQ(files.max_tool_response_bytes, 65536u);
  EXPECT_EQ(files.max_idle_secs, 600u);
  EXPECT_EQ(files.max_server_lifetime_secs, 86400u);

  EXPECT_EQ((*servers)[1].name, "events");
  EXPECT_EQ((*servers)[1].transport, (McpTransportEntry{Sse{"http://127.0.0.1:8931/sse"}}));
  EXPECT_EQ((*servers)[2].transport, (McpTransportEntry{Http{"http://127.0.0.1:8932/mcp"}}));
}

TEST(McpServerConfig, AbsentKeysTakeTheirDefaults) {
  auto servers = read_servers(R"([[mcp_servers]]
name = "local"
transport = { type = "stdio", command = "srv" }
)");
  ASSERT_TRUE(servers) << servers.error().config_text();
  ASSERT_EQ(servers->size(), 1u);
  McpServerConfigEntry expected;
  expected.name = "local";
  expected.transport = McpTransportEntry{Stdio{"srv", {}}};
  EXPECT_EQ((*servers)[0], expected);
  EXPECT_EQ(expected.timeout_secs, 30u);
  EXPECT_TRUE(expected.env.empty() && expected.config_env.empty() && expected.headers.empty());
  EXPECT_EQ(expected.max_tool_response_bytes, 4194304u);
  EXPECT_EQ(expected.max_idle_secs, 0u);
  EXPECT_EQ(expected.max_server_lifetime_secs, 0u);

  auto none = read_servers("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = read_servers("mcp_servers = []");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(McpServerConfig, PositionalEntry) {
  auto servers =
      read_servers(R"(mcp_servers = [["remote", ["http", "http://127.0.0.1:1/mcp"], 5]])");
  ASSERT_TRUE(servers) << servers.error().config_text();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].name, "remote");
  EXPECT_EQ((*servers)[0].transport, (McpTransportEntry{Http{"http://127.0.0.1:1/mcp"}}));
  EXPECT_EQ((*servers)[0].timeout_secs, 5u);
  EXPECT_EQ((*servers)[0].max_tool_response_bytes, 4194304u);
}

TEST(McpServerConfig, TransportSkipsKeysOfOtherVariants) {
  auto servers = read_servers(R"([[mcp_servers]]
name = "events"
transport = { type = "sse", url = "http://127.0.0.1:2/sse", args = ["x"], env = ["Y"] }
)");
  ASSERT_TRUE(servers) << servers.error().config_text();
  EXPECT_EQ((*servers)[0].transport, (McpTransportEntry{Sse{"http://127.0.0.1:2/sse"}}));
}

TEST(McpServerConfig, ErrorTexts) {
  struct Case {
    std::string_view toml;
    std::string_view error;
  };
  const Case cases[] = {
      {"[[mcp_servers]]\ntimeout_secs = 1", "missing field `name`\nin `mcp_servers`\n"},
      // `name` is checked before `transport`.
      {"[[mcp_servers]]\ntransport = { type = \"sse\", url = \"u\" }",
       "missing field `name`\nin `mcp_servers`\n"},
      {"[[mcp_servers]]\nname = \"a\"", "missing field `transport`\nin `mcp_servers`\n"},
      {"mcp_servers = [[]]",
       "invalid length 0, expected struct McpServerConfigEntry with 9 elements\nin "
       "`mcp_servers`\n"},
      {"mcp_servers = [[\"a\"]]",
       "invalid length 1, expected struct McpServerConfigEntry with 9 elements\nin "
       "`mcp_servers`\n"},
      {"mcp_servers = [[\"a\", [\"sse\", \"u\"], 1, [], {}, [], 1, 0, 0, 10]]",
       "invalid length 10, expected fewer elements in array\nin `mcp_servers`\n"},
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { url = \"u\" }",
       "missing field `type`\nin `mcp_servers.transport`\n"},
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { type = \"stdio\", args = [] }",
       "missing field `command`\nin `mcp_servers.transport`\n"},
      {"[[mcp_servers]]\nname = \"a\"\ntransport = \"stdio\"",
       "invalid type: string \"stdio\", expected internally tagged enum McpTransportEntry\n"
       "in `mcp_servers.transport`\n"},
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { type = \"http\", url = \"u\" }\n"
       "timeout_secs = -1",
       "invalid value: integer `-1`, expected u64\nin `mcp_servers.timeout_secs`\n"},
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { type = \"http\", url = \"u\" }\n"
       "max_tool_response_bytes = -1",
       "invalid value: integer `-1`, expected usize\nin `mcp_servers.max_tool_response_bytes`\n"},
      {"mcp_servers = { name = \"a\" }",
       "invalid type: map, expected a sequence\nin `mcp_servers`\n"},
      // Headers are a list of lines, not a table of names to values.
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { type = \"http\", url = \"u\" }\n"
       "headers = { Authorization = \"Bearer secret-token\" }",
       "invalid type: map, expected a sequence\nin `mcp_servers.headers`\n"},
      // Credentials never appear in an error text, whichever value is wrong.
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { type = \"http\", url = \"u\" }\n"
       "headers = \"Authorization: Bearer secret-token\"",
       "invalid type: string, expected a sequence\nin `mcp_servers.headers`\n"},
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { type = \"http\", url = \"u\" }\n"
       "headers = [\"X-Ok: 1\", 987654321]",
       "invalid type: integer, expected a string\nin `mcp_servers.headers`\n"},
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { type = \"http\", url = \"u\" }\n"
       "config_env = { API_PIN = 123456 }",
       "invalid type: integer, expected a string\nin `mcp_servers.config_env.API_PIN`\n"},
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { type = \"http\", url = \"u\" }\n"
       "config_env = \"API_KEY=sk-secret\"",
       "invalid type: string, expected a map\nin `mcp_servers.config_env`\n"},
      {"[[mcp_servers]]\nname = \"a\"\ntransport = { type = \"http\", url = \"u\" }\n"
       "env = \"API_KEY\"",
       "invalid type: string \"API_KEY\", expected a sequence\nin `mcp_servers.env`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(error_text(c.toml), c.error);
  }
}

}  // namespace
}  // namespace velmiros::types

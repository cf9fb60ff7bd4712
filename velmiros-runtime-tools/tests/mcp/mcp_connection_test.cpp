// The MCP client against a scripted server on standard streams and a fake streamable-HTTP
// server: connect and list, names for the LLM APIs, calls with their limits and counters, the
// child's environment, a server that dies or misbehaves, and the freshness check.
#include "velmiros/runtime/mcp/mcp_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp_test_servers.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// A failed connection is recorded here but cannot end the test, since gtest's `ASSERT` macros need
// a function that returns nothing. The caller gets null and must check it before using the
// connection.
SharedMcpConnection connect_fake(McpServerConfig config) {
  auto connected = connect_mcp_server(std::move(config));
  EXPECT_TRUE(connected) << connected.error().text();
  return connected ? *connected : nullptr;
}

std::vector<std::string> tool_names(const McpConnection& connection) {
  std::vector<std::string> names;
  for (const auto& tool : connection.tools()) names.push_back(tool.name);
  return names;
}

TEST(McpConnect, ListsEveryPageUnderNamesTheLlmApisAcceptAndMapsThemBack) {
  // The server's name is lowered and its hyphen becomes an underscore, which turns `Team-Drive`
  // into the prefix `mcp_team_drive_`.
  auto connection = connect_fake(mcp_test::fake_stdio("Team-Drive", "normal"));
  ASSERT_TRUE(connection);
  const auto names = tool_names(*connection);
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(names[0], "mcp_team_drive_echo");
  EXPECT_EQ(names[1], "mcp_team_drive_search_files");
  // The same name after normalisation stays distinct and still reaches its own remote tool.
  EXPECT_EQ(names[2], "mcp_team_drive_search_files_2");
  // `Search-Files` and `search_files` both normalise to `search_files`. The one listed first gets
  // the plain name and the next gets `_2`, so a call must go through `remote_name` and cannot be
  // mapped back by its spelling.
  EXPECT_EQ(connection->remote_name("mcp_team_drive_search_files"), "Search-Files");
  EXPECT_EQ(connection->remote_name("mcp_team_drive_search_files_2"), "search_files");
  for (const auto& name : names) {
    EXPECT_LE(name.size(), 64u);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos)
        << name;
  }
  // Each character outside the allowed set becomes one underscore, and the two-byte "ä" gives one,
  // not two: `täst.tool with spaces` becomes `t_st_tool_with_spaces`.
  EXPECT_EQ(names.back(), "mcp_team_drive_t_st_tool_with_spaces");
  EXPECT_EQ(connection->remote_name(names.back()), "t\u00e4st.tool with spaces");

  const auto tools = connection->tools();
  EXPECT_EQ(tools[0].description, "[MCP:Team-Drive] Echo the text back");
  // A tool without a description still carries the server's label, with the space after it.
  EXPECT_EQ(tools.back().description, "[MCP:Team-Drive] ");
  EXPECT_EQ(tools[0].input_schema["properties"]["text"]["type"], "string");
  EXPECT_EQ(tools[1].input_schema, json({{"type", "object"}}));
  // Connecting sets both times to the same instant, so a new connection starts with no idle time.
  EXPECT_EQ(connection->connected_at(), connection->last_used());
}

// The kind tells how far the attempt got: `Refused` before anything is started, `Connect` for a
// failed start or handshake, and `Protocol` when the handshake worked but listing the tools did
// not.
TEST(McpConnect, RefusesOrReportsAServerThatCannotBeReached) {
  struct Case {
    McpServerConfig config;
    std::string error_prefix;
    McpErrorKind kind;
  };
  auto with_command = [](std::string command) {
    McpServerConfig config;
    config.name = "x";
    config.transport.kind = types::McpTransportEntry::Stdio{std::move(command), {}};
    return config;
  };
  auto endless = mcp_test::fake_stdio("x", "endless-cursor");
  auto silent = mcp_test::fake_stdio("x", "no-reply");
  // The short limit keeps the test quick and shows up in the expected text as 500ms.
  silent.connect_timeout = std::chrono::milliseconds(500);
  // A command of spaces is trimmed to nothing, hence the empty quotes in its error. A server that
  // always hands out another cursor is stopped by the limit of 100 pages, so listing cannot go on
  // for ever.
  std::vector<Case> cases = {
      {with_command("../bin/server"), "MCP command path contains '..': rejected",
       McpErrorKind::Refused},
      {with_command("/no/such/mcp-server"),
       "Failed to spawn MCP server '/no/such/mcp-server': ", McpErrorKind::Connect},
      {with_command("   "), "Failed to spawn MCP server '': ", McpErrorKind::Connect},
      {endless, "Failed to list MCP tools: more than 100 pages of tools", McpErrorKind::Protocol},
      {mcp_test::fake_stdio("x", "list-error"),
       "Failed to list MCP tools: Mcp error: -32603: listing broke", McpErrorKind::Protocol},
      {silent, "MCP stdio handshake failed: request timeout after 500ms", McpErrorKind::Connect},
  };
  for (auto& c : cases) {
    auto connected = connect_mcp_server(c.config);
    ASSERT_FALSE(connected) << c.error_prefix;
    EXPECT_THAT(connected.error().text(), StartsWith(c.error_prefix));
    EXPECT_EQ(connected.error().kind, c.kind) << c.error_prefix;
  }
}

// A child that closes its output and then says why on standard error: the handshake fails at
// once, and the last words are still logged, line by line, under the server's name.
TEST(McpConnect, LogsTheStandardErrorAChildWritesAfterItsOutputClosed) {
  // The capture has to exist before the connection starts, or the child's first line would be
  // missed.
  base::LogCapture logs;
  auto connected = connect_mcp_server(mcp_test::fake_stdio("Dying", "dies-at-init"));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "MCP stdio handshake failed: Transport closed");
  std::string transcript;
  // The records are read right after the failed connect, with no wait, so the child's remaining
  // output must have been logged by the time that call returns.
  for (const auto& record : logs.records()) {
    if (record.target != "marlquin.mcp.stderr") continue;
    transcript += record.level == base::LogLevel::warn ? "WARN " : "DEBUG ";
    transcript += record.message;
    for (const auto& field : record.fields) {
      if (field.key == "server") transcript += " server=" + std::get<std::string>(field.value);
    }
    transcript += "\n";
  }
  // Of the child's four lines only the one that opens the traceback is raised to a warning.
  EXPECT_EQ(transcript,
            "DEBUG fake server starting, mode dies-at-init server=Dying\n"
            "WARN Traceback (most recent call last): server=Dying\n"
            "DEBUG File \"server.py\", line 1 server=Dying\n"
            "DEBUG RuntimeError: no config server=Dying\n");
}

TEST(McpConnect, AStopRequestEndsAHandshakeStillWaitingForItsServer) {
  auto silent = mcp_test::fake_stdio("x", "no-reply");
  // The limit is far above the five seconds allowed below, so a quick end can only come from the
  // stop request.
  silent.connect_timeout = std::chrono::seconds(30);
  std::stop_source stopping;
  // The task uses `stopping` by reference. The future is declared after it and is therefore
  // destroyed first, and its destructor waits for the task, so the reference stays valid even if
  // an assertion leaves the test early.
  auto stopper = std::async(std::launch::async, [&] {
    // The pause lets the connect get as far as waiting for the server's reply before the stop
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopping.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto connected = connect_mcp_server(silent, stopping.get_token());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(),
            McpError::of(McpErrorKind::Connect,
                         "MCP stdio handshake failed: task cancelled for reason <unknown>"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(McpCall, TurnsResultsIntoOneCappedTextAndCountsLimits) {
  auto config = mcp_test::fake_stdio("fake", "normal");
  config.max_tool_response_bytes = 1000;  // raised to 1,024
  auto connection = connect_fake(config);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->max_response_bytes(), 1024u);

  struct Case {
    std::string tool;
    json args;
    std::string expected;
  };
  // Keys come out sorted because `nlohmann::json` keeps objects in key order, so `n` stands before
  // `text`. Arguments that are an array are sent as none. A result marked `isError` is still a
  // result and comes back as text, and one with an item that is not text is given whole as JSON.
  const std::vector<Case> cases = {
      {"mcp_fake_echo", {{"text", "hi"}, {"n", 1}}, "echo:hi:{\"n\":1,\"text\":\"hi\"}"},
      {"mcp_fake_echo", json::array({1, 2}), "echo:(no arguments)"},
      {"mcp_fake_search_files_2", nullptr, "called search_files"},
      {"mcp_fake_search_files", nullptr, "called Search-Files"},
      {"mcp_fake_boom", json::object(), "boom"},
      {"mcp_fake_image", json::object(),
       R"({"content":[{"data":"AAAA","mimeType":"image/png","type":"image"}],"isError":true})"},
      // A type that is no text is no text item: the whole result, as for any other type.
      {"mcp_fake_odd_type", json::object(), R"({"content":[{"text":"a","type":1}]})"},
  };
  for (const auto& c : cases) {
    auto out = call_mcp_tool(*connection, c.tool, c.args);
    ASSERT_TRUE(out) << c.tool << ": " << out.error().text();
    EXPECT_EQ(*out, c.expected) << c.tool;
  }

  // A JSON-RPC error, unlike a result marked `isError`, fails the call. Its data follows the
  // message directly, without a space.
  auto failed = call_mcp_tool(*connection, "mcp_fake_fail", json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            McpError::of(McpErrorKind::Protocol,
                         R"(MCP tool call failed: Mcp error: -32602: bad input({"field":"x"}))"));

  // The counter belongs to the whole process, so other tests may have raised it already. Only the
  // difference is compared.
  const auto truncations = mcp_tool_response_truncations_total();
  auto big = call_mcp_tool(*connection, "mcp_fake_big", {{"bytes", 1'000'000}});
  ASSERT_TRUE(big);
  const std::string marker = "\n... [truncated: max_tool_response_bytes]";
  // The marker comes on top of the limit: up to 1,024 bytes of the answer are kept and the marker
  // follows them. It must be there before its length is taken off below.
  ASSERT_TRUE(big->ends_with(marker));
  const std::string kept = big->substr(0, big->size() - marker.size());
  EXPECT_LE(kept.size(), 1024u);
  EXPECT_GE(kept.size(), 1023u);
  EXPECT_TRUE(text::is_valid_utf8(kept));  // "é" is two bytes: the cut falls between characters
  EXPECT_EQ(mcp_tool_response_truncations_total(), truncations + 1);
}

TEST(McpCall, ASilentToolTimesOutWithoutHoldingUpOtherCalls) {
  auto config = mcp_test::fake_stdio("slowpoke", "normal");
  config.timeout_secs = 0;  // waits one second, says 0s
  auto connection = connect_fake(config);
  ASSERT_TRUE(connection);
  const auto timeouts = mcp_tool_call_timeouts_total();
  // The future is declared after `connection`, so its destructor waits for the running call before
  // the connection can go.
  auto slow = std::async(std::launch::async, [&] {
    return call_mcp_tool(*connection, "mcp_slowpoke_slow", json::object());
  });
  const auto start = std::chrono::steady_clock::now();
  auto quick = call_mcp_tool(*connection, "mcp_slowpoke_echo", {{"text", "x"}});
  // The silent call waits a full second, so an answer within 900 ms cannot have queued behind it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_TRUE(quick) << quick.error().text();
  auto timed_out = slow.get();
  ASSERT_FALSE(timed_out);
  // The text repeats the configured 0, not the one second that was really waited.
  EXPECT_EQ(timed_out.error(), McpError::of(McpErrorKind::Timeout,
                                            "MCP tool call timed out after 0s (server=slowpoke)"));
  EXPECT_EQ(mcp_tool_call_timeouts_total(), timeouts + 1);
  // A timeout ends only its own call: the connection stays open and serves the next one.
  EXPECT_TRUE(call_mcp_tool(*connection, "mcp_slowpoke_echo", json::object()));
}

TEST(McpCall, AServerThatDiesMidCallFailsTheCallAndLeavesNoProcess) {
  auto connection = connect_fake(mcp_test::fake_stdio("dying", "normal"));
  ASSERT_TRUE(connection);
  // The process id is taken while the child is alive, since it is needed after the child is gone.
  const auto pid = connection->child_pid();
  ASSERT_TRUE(pid);
  auto died = call_mcp_tool(*connection, "mcp_dying_exit", json::object());
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(),
            McpError::of(McpErrorKind::Connect, "MCP tool call failed: Transport closed"));
  // Calls after the death fail as well and do not start the server again. Only the start of the
  // text is fixed, as the transport may word a later failure differently.
  auto after = call_mcp_tool(*connection, "mcp_dying_echo", json::object());
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().text(), StartsWith("MCP tool call failed: Transport"));
  connection.reset();
  // A child that ended but was not waited for would still have its entry under `/proc`, so this
  // also shows that it was reaped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid)));
}

TEST(McpCall, AServerWhoseOutputIsNoJsonRpcIsDisconnectedAtOnce) {
  // A few lines of log on standard output are passed over.
  EXPECT_TRUE(connect_fake(mcp_test::fake_stdio("chatty", "chatty")));

  for (const char* mode : {"garbage-lines", "garbage-stream"}) {
    auto config = mcp_test::fake_stdio("noisy", mode);
    // With 30 seconds for the handshake and 10 allowed below, it is the output that ends the
    // connection and not the time limit.
    config.connect_timeout = std::chrono::seconds(30);
    const auto start = std::chrono::steady_clock::now();
    auto connected = connect_mcp_server(config);
    ASSERT_FALSE(connected) << mode;
    EXPECT_EQ(connected.error(),
              McpError::of(McpErrorKind::Connect, "MCP stdio handshake failed: Transport closed"))
        << mode;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << mode;
  }

  auto connection = connect_fake(mcp_test::fake_stdio("noisy", "normal"));
  ASSERT_TRUE(connection);
  const auto pid = connection->child_pid();
  ASSERT_TRUE(pid);
  // The same rule holds after the handshake: noise during a call closes the transport and fails
  // the call.
  auto noise = call_mcp_tool(*connection, "mcp_noisy_noise", json::object());
  ASSERT_FALSE(noise);
  EXPECT_EQ(noise.error().text(), "MCP tool call failed: Transport closed");
  // The server was ended with its transport, not left writing into a pipe no one reads.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid)));
}

TEST(McpChild, GetsOnlyTheVariablesItsEntryNamesAndNeverTheWithheldOnes) {
  // Three cases in the daemon's own environment: one variable the entry does not name, one it
  // names, and one it names but must withhold.
  base::process_env().set("MCP_TEST_DAEMON_ONLY", "daemon");
  base::process_env().set("MCP_TEST_FROM_DAEMON", "inherited");
  base::process_env().set("MCP_TEST_PROVIDER_KEY", "the-daemons-key");
  auto config = mcp_test::fake_stdio("vesk", "normal");
  // Being named here lets a variable through from the daemon, but `withheld_env` wins over it.
  // `MCP_TEST_ABSENT` has no value anywhere and is left out altogether, not passed as an empty
  // string.
  config.env = {"MCP_TEST_GIVEN", "MCP_TEST_FROM_DAEMON", "MCP_TEST_PROVIDER_KEY",
                "MCP_TEST_ABSENT"};
  config.env_values = {{"MCP_TEST_GIVEN", "resolved"}};
  config.withheld_env = {"MCP_TEST_PROVIDER_KEY"};
  auto connection = connect_fake(config);
  ASSERT_TRUE(connection);
  auto out = call_mcp_tool(*connection, "mcp_vesk_env", json::object());
  ASSERT_TRUE(out) << out.error().text();
  const json env = json::parse(*out);
  EXPECT_EQ(env.value("MCP_TEST_GIVEN", ""), "resolved");
  EXPECT_EQ(env.value("MCP_TEST_FROM_DAEMON", ""), "inherited");
  EXPECT_FALSE(env.contains("MCP_TEST_PROVIDER_KEY"));
  EXPECT_FALSE(env.contains("MCP_TEST_ABSENT"));
  EXPECT_FALSE(env.contains("MCP_TEST_DAEMON_ONLY"));
  // The entry does not name this variable. The default is there because the server is called
  // `vesk`.
  EXPECT_EQ(env.value("VESK_MCP_PROFILE", ""), "consumer_secure_default");
  // PATH is passed on without being named.
  EXPECT_TRUE(env.contains("PATH"));
  // The secret went to the child only, never into the daemon's environment.
  EXPECT_FALSE(base::process_env().get("MCP_TEST_GIVEN"));
  // The environment is shared by every test in the process, so what was set here is taken out
  // again.
  for (const char* var :
       {"MCP_TEST_DAEMON_ONLY", "MCP_TEST_FROM_DAEMON", "MCP_TEST_PROVIDER_KEY"}) {
    base::process_env().remove(var);
  }
}

TEST(McpChild, TheVeskProfileDefaultStandsInOnlyForAProfileGivenNowhere) {
  using Values = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string label;
    std::string server;
    std::vector<std::string> env;
    Values values;
    std::optional<std::string> daemon;
    std::optional<std::string> child;
  };
  // The fourth row is the subtle one: the daemon has a profile but the entry does not name it, so
  // the child gets neither that value nor the default. The last row shows that the server's name
  // is matched with its case, since `Vesk` gets no default.
  const std::vector<Case> cases = {
      {"given nowhere", "vesk", {"VESK_MCP_PROFILE"}, {}, std::nullopt, "consumer_secure_default"},
      {"resolved for the server",
       "vesk",
       {"VESK_MCP_PROFILE"},
       {{"VESK_MCP_PROFILE", "dev"}},
       std::nullopt,
       "dev"},
      {"the daemon's, named", "vesk", {"VESK_MCP_PROFILE"}, {}, "strict", "strict"},
      {"the daemon's, not named", "vesk", {}, {}, "strict", std::nullopt},
      {"another server", "Vesk", {}, {}, std::nullopt, std::nullopt},
  };
  // Each row sets or removes the daemon's value itself, so none depends on the row before it.
  for (const auto& c : cases) {
    if (c.daemon) {
      base::process_env().set("VESK_MCP_PROFILE", *c.daemon);
    } else {
      base::process_env().remove("VESK_MCP_PROFILE");
    }
    // Only the map of variables is built here, and no child is started.
    const auto env = mcp_child_environment(c.env, c.values, c.server);
    const auto it = env.find("VESK_MCP_PROFILE");
    const std::optional<std::string> child =
        it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    EXPECT_EQ(child, c.child) << c.label;
  }
  base::process_env().remove("VESK_MCP_PROFILE");
}

TEST(McpFreshness, ReconnectsAnIdleConnectionInPlaceAndCountsIt) {
  auto config = mcp_test::fake_stdio("fresh", "normal");
  config.max_idle_secs = 60;
  config.max_server_lifetime_secs = 3600;
  auto connection = connect_fake(config);
  ASSERT_TRUE(connection);
  const auto now = McpConnection::Clock::now();
  const auto restarts = mcp_server_restarts_total();
  const auto old_pid = connection->child_pid();

  // Both readings lie 59 seconds back, one short of the idle limit, so the check leaves the
  // connection alone.
  connection->set_clock_readings(now - std::chrono::seconds(59), now - std::chrono::seconds(59));
  ASSERT_TRUE(ensure_mcp_connection(*connection));
  EXPECT_EQ(mcp_server_restarts_total(), restarts);

  // Both readings are well within the lifetime of 3,600 seconds, so the restart is due to the idle
  // limit of 60 alone.
  connection->set_clock_readings(now - std::chrono::seconds(600), now - std::chrono::seconds(61));
  // The call makes the freshness check itself before it sends anything. The reconnect happens
  // inside the same object, so the caller's pointer stays good while the child behind it is a new
  // process.
  auto out = call_mcp_tool(*connection, "mcp_fresh_echo", {{"text", "again"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_THAT(*out, StartsWith("echo:again"));
  EXPECT_EQ(mcp_server_restarts_total(), restarts + 1);
  EXPECT_NE(connection->child_pid(), old_pid);
  EXPECT_EQ(connection->tools().size(), 13u);
  // No limit was configured, so this is the default, 4 MiB, and it still holds after the
  // reconnect.
  EXPECT_EQ(connection->max_response_bytes(), 4194304u);
  // The reading set above was at least 61 seconds old, so a recent time here can only come from
  // the reconnect.
  EXPECT_GT(connection->connected_at(), now - std::chrono::seconds(1));
}

TEST(McpHttp, ConnectsOverStreamableHttpWithItsHeaderLinesForHttpAndSse) {
  mcp_test::Helper server("python3", {mcp_test::data("mcp/fake_http_mcp_server.py").string()});
  ASSERT_TRUE(server.started());
  // The helper server prints its port as its first line, so the URL can be built only once that
  // line has been read.
  const std::string port = server.first_line();
  ASSERT_FALSE(port.empty());
  const std::string url = "http://127.0.0.1:" + port + "/mcp";
  // Both kinds of entry run through the same expectations, because an `Sse` entry is also served
  // over streamable HTTP.
  for (int variant = 0; variant < 2; ++variant) {
    McpServerConfig config;
    config.name = "remote";
    if (variant == 0) {
      config.transport.kind = types::McpTransportEntry::Http{url};
    } else {
      config.transport.kind = types::McpTransportEntry::Sse{url};
    }
    // Only the first colon splits a line, so `a:b` stays whole. Names are compared without case
    // and the later `x-trace` wins. A line without a colon, or with a space in its name, is
    // dropped and does not fail the connection.
    config.headers = {"X-Route: a:b", "X-Trace: 1", "x-trace:2", "no colon", "X Bad: 1"};
    auto connection = connect_fake(config);
    ASSERT_TRUE(connection);
    EXPECT_EQ(tool_names(*connection),
              (std::vector<std::string>{"mcp_remote_headers", "mcp_remote_stream"}));
    auto streamed = call_mcp_tool(*connection, "mcp_remote_stream", json::object());
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_EQ(*streamed, "streamed");
    // This tool answers with the headers its request carried, which shows what the client really
    // sent, including the session id that streamable HTTP expects on later requests.
    auto headers = call_mcp_tool(*connection, "mcp_remote_headers", json::object());
    ASSERT_TRUE(headers) << headers.error().text();
    const json seen = json::parse(*headers);
    EXPECT_EQ(seen.value("x-route", ""), "a:b");
    EXPECT_EQ(seen.value("x-trace", ""), "2");
    EXPECT_EQ(seen.value("mcp-session-id", ""), "session-1");
    EXPECT_FALSE(seen.contains("x bad"));
  }
}

TEST(McpHttp, RefusesMetadataAndPrivateAddressesAndReportsAFailedHandshake) {
  mcp_test::Helper broken("python3",
                          {mcp_test::data("mcp/fake_http_mcp_server.py").string(), "broken"});
  const std::string port = broken.first_line();
  struct Case {
    std::string url;
    std::string error_prefix;
    // `Refused` is the default, so only the rows where a connection is really tried name another
    // kind.
    McpErrorKind kind = McpErrorKind::Refused;
  };
  // The metadata address is looked for in the whole URL, its query included, and also in its
  // IPv6-mapped form, and the host name is matched without case. The last two rows pass the guard
  // and then fail on the connection itself.
  const std::vector<Case> cases = {
      {"http://169.254.169.254/latest", "SSRF: MCP URL targets metadata endpoint"},
      {"http://example.com/?next=169.254.169.254", "SSRF: MCP URL targets metadata endpoint"},
      {"http://METADATA.GOOGLE.internal/mcp", "SSRF: MCP URL targets metadata endpoint"},
      {"http://[::ffff:169.254.169.254]/mcp", "SSRF: MCP URL targets metadata endpoint"},
      {"http://[fe80::1]/mcp", "SSRF: MCP URL targets metadata endpoint"},
      {"http://127.0.0.1:" + port + "/mcp", "MCP HTTP connection failed: ", McpErrorKind::Connect},
      {"http://127.0.0.1:1/mcp", "MCP HTTP connection failed: ", McpErrorKind::Connect},
  };
  for (const auto& c : cases) {
    McpServerConfig config;
    config.name = "remote";
    config.transport.kind = types::McpTransportEntry::Http{c.url};
    config.connect_timeout = std::chrono::seconds(5);
    auto connected = connect_mcp_server(config);
    ASSERT_FALSE(connected) << c.url;
    EXPECT_THAT(connected.error().text(), StartsWith(c.error_prefix)) << c.url;
    EXPECT_EQ(connected.error().kind, c.kind) << c.url;
  }
}

TEST(McpHttp, TheGuardAdmitsThisMachineAndTheLocalNetworkButNoMetadataService) {
  struct Case {
    std::string url;
    bool refused;
  };
  // Loopback and the private ranges pass, while link-local addresses are refused as a whole.
  // `fd00:ec2::254` is refused although `fd12:3456::1` passes, so for such addresses it is the
  // single address that counts and not the range.
  const std::vector<Case> cases = {
      {"http://10.1.2.3/mcp", false},
      {"http://192.168.1.20:8080/mcp", false},
      {"http://172.16.0.9/mcp", false},
      {"http://[fd12:3456::1]/mcp", false},
      {"http://127.0.0.1:9000/mcp", false},
      {"http://93.184.216.34/mcp", false},
      {"http://169.254.10.1/mcp", true},
      {"http://[fe80::1]/mcp", true},
      {"http://100.100.100.200/mcp", true},
      {"http://[fd00:ec2::254]/mcp", true},
      {"http://x.example/?u=METADATA.Google.internal", true},
  };
  for (const auto& c : cases) {
    // An empty result means the URL is admitted; otherwise the result is the error text itself.
    const auto refused = check_mcp_url_ssrf(c.url);
    if (c.refused) {
      EXPECT_EQ(refused, "SSRF: MCP URL targets metadata endpoint") << c.url;
    } else {
      EXPECT_EQ(refused, std::nullopt) << c.url;
    }
  }
}

TEST(McpNames, PrefixesHeaderLinesCommandsAndCounters) {
  // The server's name is normalised before the comparison, so `Web-Search` matches
  // `mcp_web_search_`. A name without the prefix, or with another server's, gives no result and is
  // not passed through.
  EXPECT_EQ(strip_mcp_prefix("Web-Search", "mcp_web_search_query"), "query");
  EXPECT_EQ(strip_mcp_prefix("github", "list_issues"), std::nullopt);
  EXPECT_EQ(strip_mcp_prefix("github", "mcp_other_tool"), std::nullopt);

  // A line feed at the end of a line is trimmed away, but one inside a value drops the whole line.
  // An empty value is allowed, an empty name is not.
  const auto headers =
      parse_mcp_header_lines({"X-Route: a:b", "X-Trace: 1 ", "x-trace:2", "X-Empty:", ": v", "none",
                              "X Bad: 1", "X-Mid: a\nb", "X-End: ok\n"});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(headers,
            (Pairs{{"x-route", "a:b"}, {"x-trace", "2"}, {"x-empty", ""}, {"x-end", "ok"}}));

  // Outer spaces go, but the case stays as written.
  EXPECT_EQ(resolve_mcp_command("  NPX "), "NPX");
  EXPECT_EQ(resolve_mcp_command(" ./bin/server "), "./bin/server");
  // The full name would be 106 characters, six for `mcp_s_` and 100 for the tool, and it is cut to
  // the limit of 64.
  EXPECT_EQ(mcp_agent_tool_names("s", {std::string(100, 'a')}).front().size(), 64u);

  const json counters = mcp_counters_json();
  EXPECT_EQ(counters.size(), 3u);
  EXPECT_TRUE(counters["mcp_server_restarts_total"].is_number_unsigned());
}

}  // namespace
}  // namespace velmiros::runtime

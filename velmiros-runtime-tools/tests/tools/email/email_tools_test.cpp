// The e-mail tools and mcp_resource_read through the dispatcher against small MCP e-mail
// servers over standard streams (tests/data/mcp/fake_gmail_server.py): which server is chosen,
// the tool names and arguments sent, a refusal of the server (isError) reported as a failure,
// and the answers without any server.
#include "velmiros/runtime/tools/email/email_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "mcp/mcp_test_servers.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_session.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"
#include "velmiros/runtime/tools/mcp/mcp_resource_tool.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

McpServerConfig fake_mail(std::string name) {
  McpServerConfig config;
  config.name = name;
  config.transport.kind = types::McpTransportEntry::Stdio{
      "python3", {mcp_test::data("mcp/fake_gmail_server.py").string(), name}};
  config.connect_timeout = std::chrono::seconds(10);
  return config;
}

class EmailToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"files", "gmail", "Outlook-Work"}) {
      auto connected = connect_mcp_server(fake_mail(name));
      ASSERT_TRUE(connected) << connected.error().text();
      list_->add(*connected);
    }
  }
  ToolCallResult run(const std::string& tool, const json& input, bool with_servers = true) {
    ToolRunContext context;
    context.caller_agent_id = "00000000-0000-4000-8000-000000000001";
    if (with_servers) context.mcp_connections = list_;
    return execute_tool("id-1", tool, input, context);
  }
  std::shared_ptr<McpConnectionList> list_ = std::make_shared<McpConnectionList>();
};

TEST_F(EmailToolsTest, EachToolCallsTheChosenServersToolWithItsArguments) {
  struct Case {
    std::string tool;
    json input;
    std::string content;
  } cases[] = {
      {"email_read",
       {{"limit", 500}, {"unread_only", "false"}},
       R"(gmail_read_emails {"folder": "INBOX", "from": null, "limit": 50, "subject_contains": null, "unread_only": true})"},
      {"email_read",
       {{"provider", "OUTLOOK"}, {"limit", -3}},
       R"(Outlook-Work_read_emails {"folder": "INBOX", "from": null, "limit": 10, "subject_contains": null, "unread_only": true})"},
      {"email_search",
       {{"query", "invoice"}, {"limit", 1000}, {"provider", "yahoo"}},
       R"(gmail_search_emails {"folder": null, "limit": 100, "query": "invoice"})"},
      {"email_draft",
       {{"to", "a@b.c"}, {"subject", "S"}, {"body", "B"}},
       R"(gmail_create_draft {"body": "B", "draft_id": null, "subject": "S", "to": "a@b.c"})"},
      {"email_send",
       {{"to", "a@b.c"}, {"subject", "Hi"}, {"body", "B"}},
       R"({"method":"mcp","provider":"gmail","status":"sent","subject":"Hi","to":"a@b.c"})"},
      {"email_reply",
       {{"message_id", "m1"}, {"body", "ok"}},
       R"({"message_id":"m1","method":"mcp","provider":"gmail","reply_all":false,"status":"sent"})"},
  };
  for (const auto& c : cases) {
    auto result = run(c.tool, c.input);
    EXPECT_FALSE(result.is_error) << c.tool << ": " << result.content;
    EXPECT_EQ(result.content, c.content) << c.tool << " " << c.input.dump();
  }
}

TEST_F(EmailToolsTest, ARefusalOfTheServerIsNoSuccessAndMissingInputsSendNothing) {
  struct Case {
    std::string tool;
    json input;
    bool with_servers;
    std::string content;
    // The one warning of the call (its message); empty: the call logs none.
    std::string warning;
  } cases[] = {
      // The server's refusal goes to the log; the agent is told there is no integration that
      // did the work, except for drafts, which answer the server's own error.
      {"email_read",
       {{"folder", "gone"}},
       true,
       "Error: No MCP email integration found. Configure an email channel or install an MCP "
       "email server.",
       R"(MCP email read failed: gmail_read_emails {"folder": "gone", "from": null, "limit": 10, "subject_contains": null, "unread_only": true})"},
      {"email_send",
       {{"to", "nobody"}, {"subject", "Hi"}, {"body", "B"}},
       true,
       "Error: No MCP email integration found. Configure an email channel or install an MCP "
       "email server (e.g., Gmail, Outlook).",
       R"(MCP email send failed: gmail_send_email {"bcc": null, "body": "B", "cc": null, "subject": "Hi", "to": "nobody"})"},
      {"email_reply",
       {{"message_id", "gone"}, {"body", "x"}},
       true,
       "Error: No MCP email integration found. Configure an email channel or install an MCP "
       "email server.",
       R"(MCP email reply failed: gmail_reply_email {"body": "x", "message_id": "gone", "reply_all": false})"},
      {"email_search",
       {{"query", "q"}, {"folder", "gone"}},
       true,
       "Error: No MCP email integration found. Configure an email channel or install an MCP "
       "email server.",
       R"(MCP email search failed: gmail_search_emails {"folder": "gone", "limit": 20, "query": "q"})"},
      {"email_draft",
       {{"to", "nobody"}, {"subject", "S"}, {"body", "B"}},
       true,
       R"(Error: MCP draft creation failed: gmail_create_draft {"body": "B", "draft_id": null, "subject": "S", "to": "nobody"})",
       ""},
      {"email_send", {{"subject", "S"}, {"body", "B"}}, true, "Error: Missing 'to' parameter", ""},
      {"email_send", {{"to", json::array()}}, true, "Error: Missing 'to' parameter", ""},
      {"email_search", json::object(), true, "Error: Missing 'query' parameter", ""},
      {"email_read", json::object(), false,
       "Error: No MCP email integration found. Configure an email channel or install an MCP "
       "email server.",
       ""},
      {"email_send",
       {{"to", "a@b.c"}, {"subject", "S"}, {"body", "B"}},
       false,
       "Error: No MCP email integration found. Configure an email channel or install an MCP "
       "email server (e.g., Gmail, Outlook).",
       ""},
      {"email_draft",
       {{"to", "a@b.c"}, {"subject", "S"}, {"body", "B"}},
       false,
       "Error: Draft creation requires an MCP email integration (Gmail, Outlook). Raw IMAP does "
       "not support drafts reliably.",
       ""},
  };
  for (const auto& c : cases) {
    base::LogCapture logs;
    auto result = run(c.tool, c.input, c.with_servers);
    EXPECT_TRUE(result.is_error) << c.tool;
    EXPECT_EQ(result.content, c.content) << c.tool << " " << c.input.dump();
    std::vector<std::string> warnings;
    for (const auto& record : logs.records()) {
      if (record.level == base::LogLevel::warn &&
          record.target == "velmiros_runtime::tool_runner") {
        warnings.push_back(record.message);
      }
    }
    const auto expected =
        c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning};
    EXPECT_EQ(warnings, expected) << c.tool << " " << c.input.dump();
  }
}

TEST(EmailServerChoice, OnlyMailServersQualifyAndTheProviderChoosesAmongThem) {
  EXPECT_FALSE(tools::select_email_server({"files", "mailbox", "hotmail"}, std::nullopt));
  EXPECT_EQ(tools::select_email_server({"files", "Work-Email", "outlook365"}, std::string("")),
            "Work-Email");
  EXPECT_EQ(tools::select_email_server({"gmail", "outlook365"}, std::string("Outlook")),
            "outlook365");
}

// An MCP tool name is routed by the server prefix it begins with; a name no server owns (also
// when no server is connected) and a call without a connection list are refused by name.
TEST_F(EmailToolsTest, AnMcpToolNameNoServerOwnsIsRefusedByName) {
  const auto none = std::make_shared<McpConnectionList>();
  for (const auto& [tool, servers, content] :
       {std::tuple{"mcp_unknown_tool", list_, "Error: Invalid MCP tool name: mcp_unknown_tool"},
        std::tuple{"mcp_Outlook-Work_read_emails", list_,
                   "Error: Invalid MCP tool name: mcp_Outlook-Work_read_emails"},
        std::tuple{"mcp_gmail_read_emails", none,
                   "Error: Invalid MCP tool name: mcp_gmail_read_emails"},
        std::tuple{"mcp_gmail_read_emails", std::shared_ptr<McpConnectionList>(),
                   "Error: MCP not available for tool: mcp_gmail_read_emails"}}) {
    ToolRunContext context;
    context.caller_agent_id = "00000000-0000-4000-8000-000000000001";
    context.mcp_connections = servers;
    auto result = execute_tool("id-1", tool, json::object(), context);
    EXPECT_TRUE(result.is_error) << tool;
    EXPECT_EQ(result.content, content);
  }
}

// The language server's calls within a turn carry the wizard state its last answer in the same
// session handed out, unless the call brings its own; other sessions and tools get none.
TEST(LanguageServerCalls, TheSessionsWizardStateGoesBackToTheServer) {
  auto list = std::make_shared<McpConnectionList>();
  auto connected = connect_mcp_server(fake_mail("vesk"));
  ASSERT_TRUE(connected) << connected.error().text();
  list->add(*connected);
  const base::Uuid session = base::new_uuid_v4();
  vesk_mcp_state_blocks(session, "mcp_vesk_vesk_get_started",
                        R"({"ok":true,"wizard_state_json":{"step":2}})");
  auto sent = [&](const std::string& tool, const json& input, std::optional<base::Uuid> in) {
    ToolRunContext context;
    context.caller_agent_id = "00000000-0000-4000-8000-000000000001";
    context.session_id = in;
    context.mcp_connections = list;
    // The fake server answers with the tool it was asked for and the arguments it got, which
    // the result check refuses as no proof of success and quotes after "body_preview: ".
    const std::string content = execute_tool("id-1", tool, input, context).content;
    const auto brace = content.find('{', content.find("body_preview: "));
    if (brace == std::string::npos) return json();
    return json::parse(content.substr(brace, content.find('\n', brace) - brace), nullptr, false);
  };
  const json stored = {{"step", 2}};
  EXPECT_EQ(sent("mcp_vesk_vesk_compile", {{"source", "x"}}, session),
            (json{{"code", "x"}, {"wizard_state_json", stored}}));
  EXPECT_EQ(
      sent("mcp_vesk_vesk_validate", {{"code", "x"}, {"wizard_state_json", nullptr}}, session),
      (json{{"code", "x"}, {"wizard_state_json", stored}}));
  EXPECT_EQ(sent("mcp_vesk_vesk_validate", {{"wizard_state_json", {{"step", 5}}}}, session),
            (json{{"wizard_state_json", {{"step", 5}}}}));
  EXPECT_EQ(sent("mcp_vesk_vesk_security_report", {{"code", "x"}}, session), (json{{"code", "x"}}));
  EXPECT_EQ(sent("mcp_vesk_vesk_compile", {{"code", "x"}}, base::new_uuid_v4()),
            (json{{"code", "x"}}));
  EXPECT_EQ(sent("mcp_vesk_vesk_compile", {{"code", "x"}}, std::nullopt), (json{{"code", "x"}}));
}

TEST_F(EmailToolsTest, AResourceIsReadAsBoundedText) {
  struct Case {
    json input;
    std::string content;
  } cases[] = {
      {{{"server", "gmail"}, {"uri", "mail://inbox/1"}},
       "Subject: hello\n[non-text resource, base64 length 8 \u2014 decode externally if needed]\n"},
      {{{"server", "gmail"}, {"uri", "mail://inbox/1"}, {"offset", 9}, {"max_bytes", 5}},
       "hello\n\u2026 [truncated to 5 UTF-8 bytes]"},
      {{{"server", "gmail"}, {"uri", "mail://none"}},
       "Error: MCP resources/read failed: Mcp error: -32002: Resource not found"},
      {{{"mcp_server", 7}, {"server", "gmail"}, {"uri", "x"}},
       "Error: missing required field: mcp_server (or server)"},
      {{{"server", "my_server"}, {"uri", "x"}}, "Error: MCP server 'my_server' is not connected"},
      {{{"server", "gmail"}, {"uri", "mail://odd"}},
       "Error: MCP resources/read failed: Unexpected response type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("mcp_resource_read", c.input).content, c.content) << c.input.dump();
  }
  EXPECT_EQ(
      tools::resource_read_text(json{{"contents", json::array({{{"blob", "AA=="}}})}}, 0, 10, false)
          .error()
          .text(),
      "Resource has no text content (binary-only). Re-call with allow_binary: true if you "
      "need a placeholder, or use another URI.");
  EXPECT_EQ(*tools::resource_read_text(json{{"contents", json::array()}}, 0, 100, true),
            "(empty resource body)");
}

// Arguments that are not an object are not sent at all; an object goes as it is.
TEST_F(EmailToolsTest, AnMcpToolGetsArgumentsOnlyWhenTheyAreAnObject) {
  EXPECT_EQ(run("mcp_gmail_gmail_read_emails", json("inbox")).content,
            "gmail_read_emails (no arguments)");
  EXPECT_EQ(run("mcp_gmail_gmail_read_emails", json{{"folder", "x"}}).content,
            R"(gmail_read_emails {"folder": "x"})");
}

// A resource read waits for its answer as long as the tool's own limit allows, however short the
// server's time-out for tool calls is.
TEST(ResourceRead, ASlowAnswerOutlastsTheServersToolCallTimeOut) {
  auto config = fake_mail("gmail");
  config.timeout_secs = 1;
  auto connected = connect_mcp_server(config);
  ASSERT_TRUE(connected) << connected.error().text();
  auto list = std::make_shared<McpConnectionList>();
  list->add(*connected);
  ToolRunContext context;
  context.caller_agent_id = "00000000-0000-4000-8000-000000000001";
  context.mcp_connections = list;
  const auto result = execute_tool("id-1", "mcp_resource_read",
                                   {{"server", "gmail"}, {"uri", "mail://slow"}}, context);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.content, "late");
}

// A connection that cannot be renewed fails the read with the renewal's own text.
TEST(ResourceRead, AFailedRenewalIsToldAsItIs) {
  // The server starts once: its second start, the renewal, finds the mark and exits.
  const auto mark = std::filesystem::temp_directory_path() /
                    ("resource-renewal-" + base::to_string(base::new_uuid_v4()));
  auto config = fake_mail("gmail");
  config.transport.kind = types::McpTransportEntry::Stdio{
      "sh",
      {"-c", "mkdir \"$0\" || exit 1; exec python3 \"$1\" gmail", mark.string(),
       mcp_test::data("mcp/fake_gmail_server.py").string()}};
  config.max_server_lifetime_secs = 1;
  auto connected = connect_mcp_server(config);
  ASSERT_TRUE(connected) << connected.error().text();
  auto list = std::make_shared<McpConnectionList>();
  list->add(*connected);
  ToolRunContext context;
  context.mcp_connections = list;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto result = execute_tool("id-1", "mcp_resource_read",
                                   {{"server", "gmail"}, {"uri", "mail://inbox/1"}}, context);
  const auto renewal = ensure_mcp_connection(**connected);
  std::filesystem::remove(mark);
  ASSERT_FALSE(renewal);
  EXPECT_TRUE(result.is_error);
  // The server exits at once, so each renewal's handshake ends at its write or at its read,
  // whichever meets the closed pipe first; both are the handshake's own failure.
  const std::string handshake = "Error: MCP stdio handshake failed: ";
  EXPECT_TRUE(result.content.starts_with(handshake)) << result.content;
  EXPECT_TRUE(("Error: " + renewal.error().text()).starts_with(handshake))
      << renewal.error().text();
}

}  // namespace
}  // namespace velmiros::runtime

// The e-mail tools' handlers over the kernel's MCP connections.
#include "velmiros/runtime/tools/email/email_tools.hpp"

#include <algorithm>

#include "tools/tool_input.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/mcp/mcp_connection.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

// Turns each e-mail tool request into one call on a connected MCP server and shapes the answer for
// the model. A handler first checks its required input and builds the JSON arguments, then passes
// them to the shared call step, which picks a server by name, finds its connection and calls the
// tool named after that server. Reading, searching and drafting return the server's own text,
// while sending and replying build a small JSON receipt instead. No state is kept between calls
// apart from the logger, which is created on first use.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::tool_runner");
  return log;
}

constexpr std::string_view kNoIntegration =
    "No MCP email integration found. Configure an email channel or install an MCP email server.";
constexpr std::string_view kNoIntegrationSend =
    "No MCP email integration found. Configure an email channel or install an MCP email server "
    "(e.g., Gmail, Outlook).";
constexpr std::string_view kNoDraftIntegration =
    "Draft creation requires an MCP email integration (Gmail, Outlook). Raw IMAP does not support "
    "drafts reliably.";

constexpr std::uint64_t kReadLimitDefault = 10;
constexpr std::uint64_t kReadLimitMax = 50;
constexpr std::uint64_t kSearchLimitDefault = 20;
constexpr std::uint64_t kSearchLimitMax = 100;

// Gives JSON null when there is no value, so the key is still present in the arguments sent to the
// server.
json optional_string(const json& input, const char* name) {
  auto value = string_member(input, name);
  return value ? json(*value) : json(nullptr);
}

// Only a real JSON boolean counts: the string "false" or the number 0 gives the fallback, as does
// a missing member or an input that is not an object.
bool bool_member(const json& input, const char* name, bool fallback) {
  if (!input.is_object()) return fallback;
  auto found = input.find(name);
  return found != input.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// What the agent is told when the server's tool fails: the no-integration text (the remote
// error shows only in the log's warning), or the remote error after a prefix, unlogged.
enum class RemoteFailure { WarnThenNoIntegration, PrefixedError };

// The suffix is appended to the chosen server's name to form the tool name: server "gmail" with
// "_send_email" calls "gmail_send_email". Both views must outlive the call; the handlers pass
// string literals and constants.
struct EmailCall {
  std::string_view suffix;
  std::string_view no_integration;
  json arguments;
};

// The server name is kept beside the text because the receipts for sending and replying report it
// as the provider.
struct EmailOutcome {
  std::string server;
  std::string text;
};

// Steps shared by the five tools: choose the server, call its tool, take the server's verdict.
// The error is the text the model is shown.
std::expected<EmailOutcome, std::string> call_email_server(const EmailCall& call, const json& input,
                                                           const ToolContext& context,
                                                           std::string_view failure_prefix,
                                                           RemoteFailure on_failure) {
  if (!context.mcp_connections) return std::unexpected(std::string(call.no_integration));
  const auto chosen =
      select_email_server(context.mcp_connections->names(), string_member(input, "provider"));
  if (!chosen) return std::unexpected(std::string(call.no_integration));
  SharedMcpConnection connection;
  // The names and this snapshot are fetched separately, so the chosen server may be gone by now;
  // the connection then stays empty and the caller gets the no-integration text. Copying the
  // handle out of the loop keeps it usable after the snapshot is gone.
  for (const auto& candidate : context.mcp_connections->snapshot()) {
    if (candidate->name() == *chosen) {
      connection = candidate;
      break;
    }
  }
  if (!connection) return std::unexpected(std::string(call.no_integration));
  auto output =
      call_mcp_tool_output(*connection, *chosen + std::string(call.suffix), call.arguments);
  if (!output || output->is_error) {
    // A refused call (a bad address, no permission) is no success either.
    const std::string error =
        std::string(failure_prefix) + (output ? output->text : output.error().text());
    // Chosen per tool: drafting passes the remote error on to the model, while the other four log
    // it and answer with their no-integration text.
    if (on_failure == RemoteFailure::PrefixedError) return std::unexpected(error);
    logger().warn(error);
    return std::unexpected(std::string(call.no_integration));
  }
  return EmailOutcome{*chosen, std::move(output->text)};
}

// A required string member, or the error text that names it.
std::expected<std::string, std::string> required(const json& input, const char* name) {
  if (auto value = string_member(input, name)) return *value;
  return std::unexpected("Missing '" + std::string(name) + "' parameter");
}

}  // namespace

// A substring match on the lowered name, so "Work-Gmail" and "my_email_server" both count, while a
// server called "imap" does not.
bool is_email_server_name(std::string_view name) {
  const std::string lower = text::unicode_lower(name);
  return lower.find("gmail") != std::string::npos || lower.find("outlook") != std::string::npos ||
         lower.find("email") != std::string::npos;
}

// Keeps the order of the given list, which decides ties. With "gmail-work" and "outlook", provider
// "OUTLOOK" gives "outlook", while no provider or an unmatched one such as "yahoo" gives
// "gmail-work". The provider is therefore a preference, not a requirement, and nothing is returned
// only when no name looks like an e-mail server.
std::optional<std::string> select_email_server(const std::vector<std::string>& servers,
                                               const std::optional<std::string>& provider) {
  std::vector<std::string> candidates;
  std::copy_if(servers.begin(), servers.end(), std::back_inserter(candidates),
               [](const std::string& name) { return is_email_server_name(name); });
  if (candidates.empty()) return std::nullopt;
  if (provider) {
    const std::string wanted = text::unicode_lower(*provider);
    for (const auto& name : candidates) {
      if (text::unicode_lower(name).find(wanted) != std::string::npos) return name;
    }
  }
  return candidates.front();
}

// Needs no input member: the folder falls back to INBOX, and only unread mail is asked for unless
// the input says otherwise.
ToolResult email_read(const json& input, const ToolContext& context) {
  const auto limit = non_negative_member(input, "limit").value_or(kReadLimitDefault);
  EmailCall call{"_read_emails",
                 kNoIntegration,
                 {{"folder", string_member(input, "folder").value_or("INBOX")},
                  {"limit", std::min(limit, kReadLimitMax)},
                  {"unread_only", bool_member(input, "unread_only", true)},
                  {"from", optional_string(input, "from")},
                  {"subject_contains", optional_string(input, "subject_contains")}}};
  auto outcome = call_email_server(call, input, context,
                                   "MCP email read failed: ", RemoteFailure::WarnThenNoIntegration);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->text);
}

// Unlike reading, an omitted folder is sent as null rather than INBOX, and the limit is capped at
// 100.
ToolResult email_search(const json& input, const ToolContext& context) {
  auto query = required(input, "query");
  if (!query) return std::unexpected(query.error());
  const auto limit = non_negative_member(input, "limit").value_or(kSearchLimitDefault);
  EmailCall call{"_search_emails",
                 kNoIntegration,
                 {{"query", *query},
                  {"limit", std::min(limit, kSearchLimitMax)},
                  {"folder", optional_string(input, "folder")}}};
  auto outcome = call_email_server(
      call, input, context, "MCP email search failed: ", RemoteFailure::WarnThenNoIntegration);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->text);
}

ToolResult email_draft(const json& input, const ToolContext& context) {
  json arguments;
  // Checked in this order, so the error names the first missing member. The first assignment turns
  // the null JSON value into an object.
  for (const char* name : {"to", "subject", "body"}) {
    auto value = required(input, name);
    if (!value) return std::unexpected(value.error());
    arguments[name] = *value;
  }
  arguments["draft_id"] = optional_string(input, "draft_id");
  EmailCall call{"_create_draft", kNoDraftIntegration, std::move(arguments)};
  auto outcome = call_email_server(call, input, context,
                                   "MCP draft creation failed: ", RemoteFailure::PrefixedError);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->text);
}

ToolResult email_send(const json& input, const ToolContext& context) {
  json arguments;
  for (const char* name : {"to", "subject", "body"}) {
    auto value = required(input, name);
    if (!value) return std::unexpected(value.error());
    arguments[name] = *value;
  }
  arguments["cc"] = optional_string(input, "cc");
  arguments["bcc"] = optional_string(input, "bcc");
  // Copied before the arguments are moved into the call, because the receipt repeats both values.
  const json to = arguments["to"];
  const json subject = arguments["subject"];
  EmailCall call{"_send_email", kNoIntegrationSend, std::move(arguments)};
  auto outcome = call_email_server(call, input, context,
                                   "MCP email send failed: ", RemoteFailure::WarnThenNoIntegration);
  if (!outcome) return std::unexpected(outcome.error());
  // The server's own text is dropped here; "sent" means only that its tool call came back without
  // an error.
  return compact_json({{"method", "mcp"},
                       {"provider", outcome->server},
                       {"status", "sent"},
                       {"subject", subject},
                       {"to", to}});
}

ToolResult email_reply(const json& input, const ToolContext& context) {
  auto message_id = required(input, "message_id");
  if (!message_id) return std::unexpected(message_id.error());
  auto body = required(input, "body");
  if (!body) return std::unexpected(body.error());
  // Read once so that the request and the receipt carry the same value; a reply goes to everyone
  // only when the input says true.
  const bool reply_all = bool_member(input, "reply_all", false);
  EmailCall call{"_reply_email",
                 kNoIntegration,
                 {{"message_id", *message_id}, {"body", *body}, {"reply_all", reply_all}}};
  auto outcome = call_email_server(
      call, input, context, "MCP email reply failed: ", RemoteFailure::WarnThenNoIntegration);
  if (!outcome) return std::unexpected(outcome.error());
  return compact_json({{"message_id", *message_id},
                       {"method", "mcp"},
                       {"provider", outcome->server},
                       {"reply_all", reply_all},
                       {"status", "sent"}});
}

// Matches the exact, case-sensitive name and gives null for any other, which the caller must check
// before calling the handler.
ToolHandler find_email_tool(std::string_view name) {
  if (name == "email_read") return &email_read;
  if (name == "email_search") return &email_search;
  if (name == "email_draft") return &email_draft;
  if (name == "email_send") return &email_send;
  if (name == "email_reply") return &email_reply;
  return nullptr;
}

}  // namespace velmiros::runtime::tools

// The mcp_resource_read handler over the kernel's MCP connections.
#include "velmiros/runtime/tools/mcp/mcp_resource_tool.hpp"

#include <algorithm>
#include <chrono>

#include "tools/tool_input.hpp"
#include "velmiros/runtime/mcp/mcp_connection.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

constexpr std::size_t kDefaultMaxBytes = 65'536;
constexpr std::size_t kMaxBytesCap = 2'000'000;

// Falls back for a missing member and also for one that non_negative_integer turns away, so a
// malformed number gives the default instead of an error. The contains check must come first:
// operator[] on a const json has no defined result for a key that is not there.
std::size_t size_member(const json& input, const char* name, std::size_t fallback) {
  if (!input.is_object() || !input.contains(name)) return fallback;
  auto value = non_negative_integer(input[name]);
  return value ? static_cast<std::size_t>(*value) : fallback;
}

}  // namespace

// Joins the items first, then applies the two limits, which use different units: offset counts
// characters of the joined text, max_bytes counts bytes of what is left after the offset.
std::expected<std::string, ToolError> resource_read_text(const json& result, std::size_t offset,
                                                         std::size_t max_bytes, bool allow_binary) {
  std::string text;
  bool has_text = false;
  if (auto contents = result.find("contents"); contents != result.end() && contents->is_array()) {
    for (const auto& item : *contents) {
      if (!item.is_object()) continue;
      const auto t = item.find("text");
      const auto blob = item.find("blob");
      const bool is_text = t != item.end() && t->is_string();
      // An item that carries both members is taken as text, and its blob is ignored.
      const bool is_blob = !is_text && blob != item.end() && blob->is_string();
      if (!is_text && !is_blob) continue;
      // No separator is written while the text is still empty. A placeholder ends in its own line
      // break, so an item after one is set off by a blank line.
      if (!text.empty()) text += "\n";
      if (is_text) {
        text += t->get_ref<const std::string&>();
        // Set even for an empty string, so a resource whose text is empty is not refused as binary
        // but ends as "(empty resource body)".
        has_text = true;
      } else {
        text += "[non-text resource, base64 length " +
                std::to_string(blob->get_ref<const std::string&>().size()) +
                " \u2014 decode externally if needed]\n";
      }
    }
  }
  // One text item is enough to let a mixed result through, placeholders included. An empty
  // contents list is refused here too unless allow_binary is set.
  if (!has_text && !allow_binary) {
    return std::unexpected(ToolError::of(ToolErrorKind::Peer,
                                         std::string("Resource has no text content (binary-only). "
                                                     "Re-call with allow_binary: true if you need "
                                                     "a placeholder, or use another URI.")));
  }
  if (text.empty()) text = "(empty resource body)";
  std::size_t start = 0;
  // Each step passes one whole UTF-8 sequence; the minimum of 1 keeps the loop moving. With offset
  // 2 on "aéb", start goes 0, 1, 3 and "b" is left. An offset past the end stops there and gives
  // an empty string.
  for (std::size_t skipped = 0; skipped < offset && start < text.size(); ++skipped) {
    start += std::max<std::size_t>(1, text::utf8_sequence_length(text, start));
  }
  // substr throws when its start lies past the end, hence the clamp.
  std::string rest = text.substr(std::min(start, text.size()));
  if (rest.size() > max_bytes) {
    // The cut moves back to a character start: "abcé" is 5 bytes, and a limit of 4 keeps "abc".
    // The marker comes on top of the limit, so the returned string can be longer than max_bytes.
    rest.resize(text::floor_char_boundary(rest, max_bytes));
    rest += "\n\u2026 [truncated to " + std::to_string(max_bytes) + " UTF-8 bytes]";
  }
  return rest;
}

ToolResult mcp_resource_read(const json& input, const ToolContext& context) {
  // The presence of mcp_server decides which name is read, not its value: when it is there but
  // unusable, server is not tried in its place.
  const bool has_server = input.is_object() && input.contains("mcp_server");
  const auto server = string_member(input, has_server ? "mcp_server" : "server");
  if (!server)
    return std::unexpected(std::string("missing required field: mcp_server (or server)"));
  const auto uri = string_member(input, "uri");
  if (!uri) return std::unexpected(std::string("missing required field: uri"));
  // A larger request is lowered to the cap without a message. Zero is accepted and leaves just the
  // truncation marker of a non-empty text.
  const std::size_t max_bytes =
      std::min(size_member(input, "max_bytes", kDefaultMaxBytes), kMaxBytesCap);
  const bool has_offset = input.is_object() && input.contains("offset");
  const std::size_t offset = size_member(input, has_offset ? "offset" : "char_offset", 0);
  // value() gives null for a missing member, so the get below it is reached with a real boolean
  // only; the string "true" counts as false.
  const bool allow_binary = input.is_object() && input.value("allow_binary", json()).is_boolean() &&
                            input["allow_binary"].get<bool>();
  if (!context.mcp_connections) {
    return std::unexpected(std::string("MCP is not available in this context"));
  }
  SharedMcpConnection connection;
  // The first connection of that name wins, and its handle is copied out of the loop for the calls
  // below.
  for (const auto& candidate : context.mcp_connections->snapshot()) {
    if (candidate->name() == *server) {
      connection = candidate;
      break;
    }
  }
  if (!connection) return std::unexpected("MCP server '" + *server + "' is not connected");
  // A connection that cannot be renewed is told in the renewal's own words: it is no failed read.
  if (auto fresh = ensure_mcp_connection(*connection); !fresh) {
    return std::unexpected(fresh.error().text());
  }
  // The read has no time-out of its own (a long document may take its time): it waits as long
  // as the dispatcher lets the tool run (its 90 s), or until the turn stops.
  constexpr auto kReadWait = std::chrono::seconds(90);
  auto result =
      mcp_request(*connection, "resources/read", json{{"uri", *uri}}, kReadWait, context.stop);
  if (!result) return std::unexpected("MCP resources/read failed: " + result.error().text());
  // A read-resource result is an object that lists its contents; anything else is no answer to
  // this request.
  if (!result->is_object() || !result->contains("contents") || !(*result)["contents"].is_array()) {
    return std::unexpected(std::string("MCP resources/read failed: Unexpected response type"));
  }
  auto text = resource_read_text(*result, offset, max_bytes, allow_binary);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

ToolHandler find_mcp_resource_tool(std::string_view name) {
  return name == "mcp_resource_read" ? &mcp_resource_read : nullptr;
}

}  // namespace velmiros::runtime::tools

// Reading of an MCP server's transport: first the variant's name, matched as soon as it is met,
// then the rest of the value by the reader of that variant.
#include "velmiros/types/config/mcp_transport.hpp"

#include <optional>

namespace velmiros::types {
namespace {

// Turns a document value into a McpTransportEntry and an entry back into a table.
// read_named_mcp_transport takes the variant's name from the `type` key of a table or from the
// first element of an array, gathers what is left in a TransportRest, and lets the name pick the
// reader that checks those leftovers. A failure at any step travels up as a ReadError, so no
// half-read entry is returned. The ValueCodec functions offer the same reading, and the writing,
// to code that works through codecs.
enum class TransportType { Stdio, Sse, Http };

// What remains of a transport value once its name is taken out: the other entries of a table,
// in the order met, or the array elements after the name.
struct TransportRest {
  // Tells which list is in use: `entries` for a table, `elements` for an array.
  bool keyed = true;
  // Both lists hold borrowed pointers, so a TransportRest must not outlive the Value it was taken
  // from.
  std::vector<const TableEntry*> entries;
  std::vector<const Value*> elements;
};

// Matches the name of a transport exactly; a date-time stands for its text.
std::expected<TransportType, ReadError> read_mcp_transport_variant(const Value& name) {
  std::string text;
  if (name.is_string()) {
    text = name.as_string();
  } else if (name.kind() == Value::Kind::DateTime) {
    text = name.as_datetime().text;
  } else {
    return std::unexpected(read_errors::invalid_type(name, "variant identifier"));
  }
  // Case counts here: `SSE` matches none of the three and ends as an unknown variant.
  if (text == "stdio") return TransportType::Stdio;
  if (text == "sse") return TransportType::Sse;
  if (text == "http") return TransportType::Http;
  ReadError error = read_errors::unknown_variant(text, {"stdio", "sse", "http"});
  error.position = name.begin;
  error.end_position = name.end;
  return std::unexpected(std::move(error));
}

// Reads the single `url` of the Sse and Http variants.
std::expected<std::string, ReadError> read_url_rest(const TransportRest& rest,
                                                    std::string_view record,
                                                    std::string_view variant_name) {
  // In an array the url goes by place: `["sse", u]` leaves one element. The counts in these errors
  // leave out the name, so `["sse"]` is reported as length 0.
  if (!rest.keyed) {
    if (rest.elements.empty()) {
      return std::unexpected(
          read_errors::invalid_length(0, "struct variant " + std::string(record) +
                                             "::" + std::string(variant_name) + " with 1 element"));
    }
    if (rest.elements.size() > 1) {
      return std::unexpected(
          read_errors::invalid_length(rest.elements.size(), "1 element in sequence"));
    }
    return detail::read_text(*rest.elements.front(), "a string");
  }
  // Doubles as the mark that `url` was met: an empty text still fills it, so a second `url` is a
  // duplicate even then.
  std::optional<std::string> url;
  for (const TableEntry* entry : rest.entries) {
    // Keys other than `url` are skipped without an error.
    if (entry->first != "url") continue;
    if (url) return std::unexpected(read_errors::duplicate_field("url"));
    auto r = detail::read_text(entry->second, "a string");
    if (!r) return std::unexpected(r.error());
    url = std::move(*r);
  }
  if (!url) return std::unexpected(read_errors::missing_field("url"));
  return *url;
}

std::expected<McpTransportEntry::Stdio, ReadError> read_mcp_transport_stdio(
    const TransportRest& rest, std::string_view record) {
  McpTransportEntry::Stdio out;
  if (!rest.keyed) {
    if (rest.elements.empty()) {
      return std::unexpected(read_errors::invalid_length(
          0, "struct variant " + std::string(record) + "::Stdio with 2 elements"));
    }
    if (rest.elements.size() > 2) {
      return std::unexpected(
          read_errors::invalid_length(rest.elements.size(), "2 elements in sequence"));
    }
    auto command = detail::read_text(*rest.elements[0], "a string");
    if (!command) return std::unexpected(command.error());
    out.command = std::move(*command);
    // The arguments may be left out: `["stdio", "run"]` leaves one element, and `args` keeps its
    // default.
    if (rest.elements.size() == 2) {
      auto args = read_value<std::vector<std::string>>(*rest.elements[1], kConfigReading);
      if (!args) return std::unexpected(args.error());
      out.args = std::move(*args);
    }
    return out;
  }
  // Flags rather than emptiness tests, because an empty command counts as given: it is not
  // reported as missing, and a second `command` after it is still a duplicate.
  bool have_command = false;
  bool have_args = false;
  for (const TableEntry* entry : rest.entries) {
    if (entry->first == "command") {
      if (have_command) return std::unexpected(read_errors::duplicate_field("command"));
      auto r = detail::read_text(entry->second, "a string");
      if (!r) return std::unexpected(r.error());
      out.command = std::move(*r);
      have_command = true;
    } else if (entry->first == "args") {
      if (have_args) return std::unexpected(read_errors::duplicate_field("args"));
      auto r = read_value<std::vector<std::string>>(entry->second, kConfigReading);
      if (!r) return std::unexpected(r.error());
      out.args = std::move(*r);
      have_args = true;
    }
  }
  // Only the command is required; without an `args` key the default list stands.
  if (!have_command) return std::unexpected(read_errors::missing_field("command"));
  return out;
}

std::expected<McpTransportEntry::Sse, ReadError> read_mcp_transport_sse(const TransportRest& rest,
                                                                        std::string_view record) {
  auto url = read_url_rest(rest, record, "Sse");
  if (!url) return std::unexpected(url.error());
  return McpTransportEntry::Sse{std::move(*url)};
}

std::expected<McpTransportEntry::Http, ReadError> read_mcp_transport_http(const TransportRest& rest,
                                                                          std::string_view record) {
  auto url = read_url_rest(rest, record, "Http");
  if (!url) return std::unexpected(url.error());
  return McpTransportEntry::Http{std::move(*url)};
}

}  // namespace

std::expected<McpTransportEntry, ReadError> read_mcp_transport_entry(const Value& value) {
  return read_named_mcp_transport(value, "McpTransportEntry");
}

// `record` only shapes error texts, so a caller can have its own type name reported while the
// reading stays the same.
std::expected<McpTransportEntry, ReadError> read_named_mcp_transport(const Value& value,
                                                                     std::string_view record) {
  TransportRest rest;
  std::optional<TransportType> type;
  if (value.is_table()) {
    // All entries are gone through before a variant's reader runs, so `type` may stand after the
    // keys that belong to its variant.
    for (const TableEntry* entry : value.sorted_entries()) {
      if (entry->first != "type") {
        rest.entries.push_back(entry);
        continue;
      }
      if (type) return std::unexpected(read_errors::duplicate_field("type"));
      auto t = read_mcp_transport_variant(entry->second);
      if (!t) return std::unexpected(std::move(t.error().in_key("type")));
      type = *t;
    }
    if (!type) return std::unexpected(read_errors::missing_field("type"));
  } else if (value.is_array()) {
    const Array& elements = value.as_array();
    if (elements.empty()) return std::unexpected(read_errors::missing_field("type"));
    auto t = read_mcp_transport_variant(elements.front());
    // Passed on without a key, unlike the table case, since an array has no `type` key to name.
    if (!t) return std::unexpected(t.error());
    type = *t;
    rest.keyed = false;
    // Starts at 1 because element 0 was the name: `["stdio", "run", ["-v"]]` leaves two elements,
    // the command and its list.
    for (std::size_t i = 1; i < elements.size(); ++i) rest.elements.push_back(&elements[i]);
  } else {
    // Works on a copy so that a date-time can be reported as its text. That replacement is a newly
    // built Value, so both ends of the original's place are copied over afterwards.
    Value found = value;
    if (value.kind() == Value::Kind::DateTime) found = Value(value.as_datetime().text);
    found.begin = value.begin;
    found.end = value.end;
    return std::unexpected(
        read_errors::invalid_type(found, "internally tagged enum " + std::string(record)));
  }

  switch (*type) {
    case TransportType::Stdio: {
      auto r = read_mcp_transport_stdio(rest, record);
      if (!r) return std::unexpected(r.error());
      return McpTransportEntry{std::move(*r)};
    }
    case TransportType::Sse: {
      auto r = read_mcp_transport_sse(rest, record);
      if (!r) return std::unexpected(r.error());
      return McpTransportEntry{std::move(*r)};
    }
    case TransportType::Http: {
      auto r = read_mcp_transport_http(rest, record);
      if (!r) return std::unexpected(r.error());
      return McpTransportEntry{std::move(*r)};
    }
  }
  // Each enumerator returns above; this line only gives the function a result on the path after
  // the switch.
  return std::unexpected(read_errors::missing_field("type"));
}

std::string_view mcp_transport_type(const McpTransportEntry& entry) {
  // Goes by position in the variant, so Stdio and Sse must stay its first and second alternatives;
  // reordering them would yield wrong names and still compile.
  switch (entry.kind.index()) {
    case 0:
      return "stdio";
    case 1:
      return "sse";
    default:
      return "http";
  }
}

// The caller's options are ignored: an `args` list is read under kConfigReading whatever is passed
// in.
std::expected<McpTransportEntry, ReadError> ValueCodec<McpTransportEntry>::read(
    const Value& value, const ReadOptions&) {
  return read_mcp_transport_entry(value);
}

// Writes the table form, which read_mcp_transport_entry also accepts; an empty argument list is
// still written, as an empty array.
Value ValueCodec<McpTransportEntry>::write(const McpTransportEntry& entry, const WriteOptions&) {
  Table table;
  table.emplace_back("type", Value(mcp_transport_type(entry)));
  if (const auto* stdio = std::get_if<McpTransportEntry::Stdio>(&entry.kind)) {
    table.emplace_back("command", Value(stdio->command));
    Array args;
    for (const auto& arg : stdio->args) args.emplace_back(arg);
    table.emplace_back("args", Value(std::move(args)));
  } else if (const auto* sse = std::get_if<McpTransportEntry::Sse>(&entry.kind)) {
    table.emplace_back("url", Value(sse->url));
  } else if (const auto* http = std::get_if<McpTransportEntry::Http>(&entry.kind)) {
    table.emplace_back("url", Value(http->url));
  }
  return Value(std::move(table));
}

}  // namespace velmiros::types

// How one configured MCP server is reached: the `transport` of an `mcp_servers` entry.
//
// In TOML a transport is a table whose key `type` names the variant ("stdio", "sse", "http")
// beside the variant's own keys, or an array whose first element is the name and whose further
// elements are the variant's fields in order. It carries no environment: an `env` written
// inside the transport is skipped (the server entry has keys of its own for that).
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

struct McpTransportEntry {
  // A local program spoken to over its standard streams.
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    bool operator==(const Stdio&) const = default;
  };
  // A server reached over server-sent events.
  struct Sse {
    std::string url;
    bool operator==(const Sse&) const = default;
  };
  // A server reached over streamable HTTP.
  struct Http {
    std::string url;
    bool operator==(const Http&) const = default;
  };

  std::variant<Stdio, Sse, Http> kind;

  bool operator==(const McpTransportEntry&) const = default;
};

// Reads the value of an MCP server entry's `transport`. Errors found inside the variant's own
// keys carry no key of their own: their path ends where the transport stands.
std::expected<McpTransportEntry, ReadError> read_mcp_transport_entry(const Value& value);
// The same, with `record` as the name the errors give the transport (a record that holds one
// under a name of its own passes that name).
std::expected<McpTransportEntry, ReadError> read_named_mcp_transport(const Value& value,
                                                                     std::string_view record);

// The variant's name as text, as it is written ("stdio", "sse", "http").
std::string_view mcp_transport_type(const McpTransportEntry& entry);

// Reading through the record reader, so that a record may hold a transport as a field; writing
// gives an object with `type` and the variant's keys (`command` and `args`, or `url`).
template <>
struct ValueCodec<McpTransportEntry> {
  static std::expected<McpTransportEntry, ReadError> read(const Value& value,
                                                          const ReadOptions& options);
  static Value write(const McpTransportEntry& entry, const WriteOptions& options);
};

}  // namespace velmiros::types

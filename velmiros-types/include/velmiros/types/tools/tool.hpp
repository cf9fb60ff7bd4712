// A tool as it is offered to a model (`ToolDefinition`), and the rewriting of its input schema
// into the reduced JSON Schema dialect that some LLM providers accept.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"
#include "velmiros/types/records/shared_json.hpp"

namespace velmiros::types {

// Read and written as the JSON value it holds.
template <>
struct ValueCodec<SharedJson> {
  static std::expected<SharedJson, ReadError> read(const Value& value,
                                                   const ReadOptions& options) {
    auto json = document::ValueCodec<nlohmann::json>::read(value, options);
    if (!json) return std::unexpected(std::move(json.error()));
    return SharedJson(std::move(*json));
  }
  static Value write(const SharedJson& json, const WriteOptions& options) {
    return document::ValueCodec<nlohmann::json>::write(json.get(), options);
  }
};

struct ToolDefinition {
  // An MCP server's tool is named mcp_<server>_<tool>.
  std::string name;
  std::string description;
  // A JSON Schema object of the arguments; a string holding JSON text is also met. Copies of a
  // definition share it (the built-in catalogue's are made once per process).
  SharedJson input_schema;

  bool operator==(const ToolDefinition&) const = default;
};
VELMIROS_RECORD(ToolDefinition, name, description, input_schema)
VELMIROS_RECORD_CODEC(ToolDefinition)

// Rewrites a schema for providers with a restricted dialect: local definitions ("$defs",
// referenced as "#/$defs/X" or "#/definitions/X") are inlined; "$schema", "$id", "$ref",
// "$defs", "$comment", "title", "const", "format", "default", "examples" and
// "additionalProperties" are dropped; a type list and a simple anyOf/oneOf union become one
// "type" and a "nullable" flag; object properties and array items are rewritten the same way.
// Anything that is not an object (or JSON text of one) becomes {"type": "object",
// "properties": {}}. The result is always an object. Hostile schemas are bounded: inlining
// stops at a reference cycle, below a fixed depth and after a fixed number of copied nodes,
// leaving the reference in place (the rewrite then drops it), and subschemas nested too deeply
// become the plain object schema.
nlohmann::json resolve_schema_refs(const nlohmann::json& schema);

// The inlining step of resolve_schema_refs: replaces, in place, every object whose "$ref" names
// an entry of `defs` by a copy of that entry, and inlines inside the copy as well.
void inline_schema_defs(nlohmann::json& value, const nlohmann::json& defs);

// Gives the workflow tools of the agent-language MCP server (validate, compile, security report,
// run) an optional `path` argument; every other tool is returned unchanged.
ToolDefinition patch_mcp_tool_schema(ToolDefinition tool);

}  // namespace velmiros::types

// One piece of a message's content (text, image, tool use, tool result, thinking, or a kind this
// build does not know) and its MessagePack form inside stored session blobs.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "velmiros/document/msgpack.hpp"
#include "velmiros/types/reading.hpp"

namespace velmiros::types {

struct ContentBlock {
  struct Text {
    std::string text;
    // Data a provider attached to the block, carried unchanged.
    std::optional<nlohmann::json> provider_metadata;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    std::string media_type;
    std::string data;  // base64
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    nlohmann::json input;
    std::optional<nlohmann::json> provider_metadata;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string tool_name;
    std::string content;
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct Thinking {
    std::string thinking;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  // A stored block whose tag this reader did not recognise; its contents are dropped.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Text, Image, ToolUse, ToolResult, Thinking, Unknown> value;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// Appends the block in the writer's form: a map with "type" first (named) or an array with the
// tag first (positional); provider_metadata is left out when absent.
MsgpackResult<void> write_content_block(MsgpackWriter& writer, const ContentBlock& block);

// Reads one block from a captured value (one element of a content list). The tag may stand
// anywhere in a map; unknown tags read as Unknown.
MsgpackResult<ContentBlock> read_content_block(MsgpackReader& value);

// One block as write_content_block writes it in the named form, read in a single pass: a map
// with "type" first, a known tag and fields named by their names. Nothing (and the reader left
// where it was) for any other shape or any failure; read_content_block then reads it and says
// why. Whatever this reads, read_content_block would read the same.
std::optional<ContentBlock> read_written_content_block(MsgpackReader& reader);

}  // namespace velmiros::types

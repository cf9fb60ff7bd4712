// One piece of a message's content (text, image, tool use, tool result, thinking, or a kind this
// build does not know) and its MessagePack form inside stored session blobs.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "velmiros/document/msgpack.hpp"
#include "velmiros/types/records/reading.hpp"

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

  // The body, of one of the kinds above. Freeing a tool use lets its input's members go first:
  // the JSON library frees a non-empty object through a stack of its own, allocated for each
  // object freed, and a loaded session frees thousands of inputs at once.
  class Value : public std::variant<Text, Image, ToolUse, ToolResult, Thinking, Unknown> {
   public:
    using variant::variant;
    using variant::operator=;
    Value() = default;
    Value(const Value&) = default;
    Value(Value&&) = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) = default;
    ~Value() {
      // Each member's value is then freed on its own: a text or a number needs no stack, and
      // only an object or list inside the input makes one.
      if (auto* use = std::get_if<ToolUse>(this); use != nullptr && use->input.is_object()) {
        use->input.get_ref<nlohmann::json::object_t&>().clear();
      }
    }
  };

  // Lists of blocks move them when they grow; a copy there would copy every text and input.
  static_assert(std::is_nothrow_move_constructible_v<Value>);

  Value value;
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

// The `delta` object of one chunk of the streamed chat-completions reply, and its exact
// compact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::api {

struct ChunkFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ChunkToolCall {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string_view> type;  // a fixed text such as "function"
  ChunkFunction function;
};

struct ChunkDelta {
  std::optional<std::string_view> role;  // a fixed text such as "assistant"
  std::optional<std::string> content;
  std::optional<std::vector<ChunkToolCall>> tool_calls;
};

// Appends the delta to `out`: absent members are left out, members in declaration order;
// strings carry only the JSON escapes of quote_json_string (no "\/", no "\u007f").
void write_chunk_delta(const ChunkDelta& delta, std::string& out);

}  // namespace velmiros::api

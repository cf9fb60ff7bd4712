// The exact JSON form of the chat-completions stream delta.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/api/openai/stream_delta.hpp"

namespace velmiros::api {
namespace {

// The string starts empty and is handed back untouched after the writer fills it, so the tests
// compare exact text, key order and spacing included.
std::string written(const ChunkDelta& d) {
  std::string out;
  write_chunk_delta(d, out);
  return out;
}

// An unset member leaves its key out, but one that is set and empty is still written: content set
// to "" gives {"content":""}, not {}. A default tool call still writes index 0 and an empty
// function object.
TEST(ChunkDelta, WritesPresentMembersInOrder) {
  struct Case {
    ChunkDelta delta;
    const char* json;
  } cases[] = {
      {{}, "{}"},
      {{.role = "assistant"}, R"({"role":"assistant"})"},
      {{.content = ""}, R"({"content":""})"},
      {{.tool_calls = std::vector<ChunkToolCall>{}}, R"({"tool_calls":[]})"},
      {{.role = "assistant", .content = "hi", .tool_calls = std::vector<ChunkToolCall>{{}}},
       R"({"role":"assistant","content":"hi","tool_calls":[{"index":0,"function":{}}]})"},
      {{.tool_calls = std::vector<ChunkToolCall>{{.index = 0,
                                                  .id = "call_1",
                                                  .type = "function",
                                                  .function = {.name = "search", .arguments = ""}},
                                                 {.index = 4294967295u,
                                                  .function = {.arguments = "{\"q\":"}}}},
       R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"search","arguments":""}},{"index":4294967295,"function":{"arguments":"{\"q\":"}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.delta), c.json);
}

TEST(ChunkDelta, EscapesOnlyWhatTheWireFormEscapes) {
  // The length 16 counts bytes, with the accented letter taking two (c3 a9). It must change along
  // with the literal.
  ChunkDelta d{.content = std::string("q\"b\\n\nc\x01/\x7f\xc3\xa9\b\f\r\t", 16)};
  EXPECT_EQ(written(d), "{\"content\":\"q\\\"b\\\\n\\nc\\u0001/\x7f\xc3\xa9\\b\\f\\r\\t\"}");
}

}  // namespace
}  // namespace velmiros::api

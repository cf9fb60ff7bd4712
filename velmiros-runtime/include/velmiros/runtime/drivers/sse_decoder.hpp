// Reading a server-sent-event body as it arrives in network chunks. Bytes are buffered until a
// line is complete, and only complete lines are decoded, so a multi-byte character or a field
// name cut between two chunks comes out whole. Invalid UTF-8 inside a line becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime {

// Splits the body into lines at line feeds. A line is handed out without its line feed; a
// carriage return before it stays, for the caller's own trimming rule.
class SseLineDecoder {
 public:
  // Adds one chunk and returns the lines it completed, in order.
  std::vector<std::string> feed(std::string_view chunk);

  // Bytes received after the last line feed.
  std::size_t remaining_bytes() const { return buffer_.size(); }
  // The text after the last line feed (decoded), leaving the buffer empty; for a body whose
  // last line has no line feed.
  std::string take_remainder();

 private:
  std::string buffer_;
};

// Groups the lines of an event stream into event blocks, each ended by an empty line (a line
// feed alone or a carriage return and line feed). A block is handed out as its lines, each
// without its line end.
class SseBlockDecoder {
 public:
  std::vector<std::vector<std::string>> feed(std::string_view chunk);

 private:
  SseLineDecoder lines_;
  std::vector<std::string> block_;
};

// The value of an SSE field line: the text after "name:" without leading white space, when the
// line starts with exactly "name:".
bool sse_field(std::string_view line, std::string_view name, std::string& value);

}  // namespace velmiros::runtime

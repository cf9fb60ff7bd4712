// Reading a server-sent-event body as it arrives in network chunks. Bytes are buffered until a
// line is complete, and only complete lines are decoded, so a multi-byte character or a field
// name cut between two chunks comes out whole. Invalid UTF-8 inside a line becomes U+FFFD.
// What is buffered is bounded: a peer sending one endless line or event makes the decoder
// overflow, and the reader ends the call with kSseOverflowText.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime {

// The longest line, and the most bytes of one event, that a stream reader keeps.
inline constexpr std::size_t kMaxSseLineBytes = std::size_t{16} << 20;

// The error text of a stream whose line or event passed the limit.
std::string sse_overflow_text(std::size_t limit);

// The error text of a stream whose body ended without the provider's end of the reply (its
// end marker or finish reason): the connection was cut, and the text so far is a fragment.
std::string sse_unterminated_text();

// Splits the body into lines at line feeds. A line is handed out without its line feed; a
// carriage return before it stays, for the caller's own trimming rule.
class SseLineDecoder {
 public:
  explicit SseLineDecoder(std::size_t max_line_bytes = kMaxSseLineBytes)
      : max_line_bytes_(max_line_bytes) {}

  // Adds one chunk and returns the lines it completed, in order. Once a line passes the limit
  // the decoder has overflowed: it drops what it holds and hands out nothing more.
  std::vector<std::string> feed(std::string_view chunk);
  bool overflowed() const { return overflowed_; }
  std::size_t limit() const { return max_line_bytes_; }

  // Bytes received after the last line feed.
  std::size_t remaining_bytes() const { return buffer_.size(); }
  // The text after the last line feed (decoded), leaving the buffer empty; for a body whose
  // last line has no line feed.
  std::string take_remainder();

 private:
  std::size_t max_line_bytes_;
  bool overflowed_ = false;
  std::string buffer_;
};

// Groups the lines of an event stream into event blocks, each ended by an empty line (a line
// feed alone or a carriage return and line feed). A block is handed out as its lines, each
// without its line end.
class SseBlockDecoder {
 public:
  // `max_block_bytes` bounds one line and the lines of one event together.
  explicit SseBlockDecoder(std::size_t max_block_bytes = kMaxSseLineBytes)
      : lines_(max_block_bytes) {}

  // Once a line or an event passes the limit, overflowed() holds and nothing more comes out.
  std::vector<std::vector<std::string>> feed(std::string_view chunk);
  bool overflowed() const { return overflowed_ || lines_.overflowed(); }
  std::size_t limit() const { return lines_.limit(); }

 private:
  SseLineDecoder lines_;
  std::vector<std::string> block_;
  std::size_t block_bytes_ = 0;
  bool overflowed_ = false;
};

// The value of an SSE field line: the text after "name:" without leading white space, when the
// line starts with exactly "name:".
bool sse_field(std::string_view line, std::string_view name, std::string& value);

}  // namespace velmiros::runtime

// The server-sent-event decoder: chunks buffered into whole lines, lines into bounded events.
#include "velmiros/runtime/drivers/sse_decoder.hpp"

#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

// Cuts a server-sent-event stream that arrives in arbitrary chunks into lines, and the lines into
// blocks that end at a blank line. SseBlockDecoder passes its chunks through an SseLineDecoder,
// and each keeps its unfinished rest for the next call. Once a decoder has marked itself
// overflowed, its feed returns nothing more.
std::string sse_overflow_text(std::size_t limit) {
  return "the stream sent a line or event longer than the limit of " + std::to_string(limit) +
         " bytes";
}

std::string sse_unterminated_text() {
  return "the stream ended before the reply was complete";
}

std::vector<std::string> SseLineDecoder::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  if (overflowed_) return lines;
  // Only the new bytes can hold the next line feed: the buffer held none before.
  std::size_t searched = buffer_.size();
  buffer_.append(chunk);
  std::size_t start = 0;
  for (std::size_t at = buffer_.find('\n', searched); at != std::string::npos;
       at = buffer_.find('\n', start)) {
    // Decoding waits for the whole line, so a multi-byte character split between two chunks is
    // joined before it is checked.
    lines.push_back(text::to_valid_utf8(std::string_view(buffer_).substr(start, at - start)));
    start = at + 1;
  }
  buffer_.erase(0, start);
  // Measured after the finished lines are removed, so a large chunk of many short lines does not
  // count as an overflow.
  if (buffer_.size() > max_line_bytes_) {
    overflowed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  return lines;
}

std::string SseLineDecoder::take_remainder() {
  std::string text = text::to_valid_utf8(buffer_);
  buffer_.clear();
  return text;
}

std::vector<std::vector<std::string>> SseBlockDecoder::feed(std::string_view chunk) {
  std::vector<std::vector<std::string>> blocks;
  if (overflowed_) return blocks;
  for (std::string& line : lines_.feed(chunk)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      // A run of blank lines yields no empty blocks.
      if (!block_.empty()) blocks.push_back(std::move(block_));
      block_.clear();
      block_bytes_ = 0;
    } else {
      block_bytes_ += line.size();
      if (block_bytes_ > lines_.limit()) {
        overflowed_ = true;
        block_.clear();
        // Blocks completed earlier in this chunk are still handed over.
        return blocks;
      }
      block_.push_back(std::move(line));
    }
  }
  return blocks;
}

// The colon must follow the name directly: "data" does not match "database: 1", while "data:"
// matches with an empty value. On false, the value is left untouched.
bool sse_field(std::string_view line, std::string_view name, std::string& value) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') {
    return false;
  }
  line.remove_prefix(name.size() + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n' ||
                           line.front() == '\r' || line.front() == '\f' || line.front() == '\v')) {
    line.remove_prefix(1);
  }
  value = std::string(line);
  return true;
}

}  // namespace velmiros::runtime

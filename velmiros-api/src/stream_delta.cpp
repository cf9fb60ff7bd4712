// Writing the delta record of a streamed chat-completions chunk.
#include "velmiros/api/stream_delta.hpp"

namespace velmiros::api {

// Appends the JSON for one chunk's delta to a string the caller owns, without building a document
// first. write_chunk_delta opens an ObjectWriter for each object, and this function writes the
// keys and string values with their escapes. Bytes from 0x20 up, UTF-8 sequences included, are
// copied unchanged apart from the quote and the backslash, so the input must already be valid
// UTF-8.
void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

namespace {

// Braces follow scope: the constructor opens the object and the destructor closes it, so nested
// writers must end in reverse order.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // Returns the output right after the colon; the caller must append exactly one value.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_json_string(name, out_);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view name, const std::optional<std::string>& value) {
    // An absent value leaves out the key as well, while an empty string is written as "". The key
    // comes first because arguments are evaluated before the call.
    if (value) write_json_string(*value, key(name));
  }
  void text(std::string_view name, const std::optional<std::string_view>& value) {
    if (value) write_json_string(*value, key(name));
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void write_chunk_delta(const ChunkDelta& delta, std::string& out) {
  ObjectWriter object(out);
  object.text("role", delta.role);
  object.text("content", delta.content);
  // A list that is present but empty still gives [].
  if (delta.tool_calls) {
    std::string& o = object.key("tool_calls");
    o.push_back('[');
    bool first = true;
    for (const auto& call : *delta.tool_calls) {
      if (!first) o.push_back(',');
      first = false;
      ObjectWriter element(o);
      element.key("index") += std::to_string(call.index);
      element.text("id", call.id);
      element.text("type", call.type);
      std::string& f = element.key("function");
      // Declared after element, so it is destroyed first and the function object closes inside its
      // call.
      ObjectWriter function(f);
      function.text("name", call.function.name);
      function.text("arguments", call.function.arguments);
    }
    o.push_back(']');
  }
}

}  // namespace velmiros::api

// Writing the delta record of a streamed chat-completions chunk.
#include "velmiros/api/openai/stream_delta.hpp"

#include "velmiros/document/value.hpp"

namespace velmiros::api {

namespace {

// Writes one JSON object straight into a string. The opening brace comes from the constructor and
// the closing one from the destructor, so the scope of the writer decides where the object ends.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // Returns the output so that the caller can append exactly one value before the next key.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_ += document::quote_json_string(name);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view name, const std::optional<std::string>& value) {
    if (value) key(name) += document::quote_json_string(*value);
  }
  void text(std::string_view name, const std::optional<std::string_view>& value) {
    if (value) key(name) += document::quote_json_string(*value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Appends to out without clearing it. Absent members leave neither key nor comma.
void write_chunk_delta(const ChunkDelta& delta, std::string& out) {
  ObjectWriter object(out);
  object.text("role", delta.role);
  object.text("content", delta.content);
  if (delta.tool_calls) {
    std::string& o = object.key("tool_calls");
    o.push_back('[');
    bool first = true;
    for (const auto& call : *delta.tool_calls) {
      if (!first) o.push_back(',');
      first = false;
      // At the end of each pass the writers are destroyed in reverse order, closing function
      // before element, and both before the next comma or the bracket.
      ObjectWriter element(o);
      element.key("index") += std::to_string(call.index);
      element.text("id", call.id);
      element.text("type", call.type);
      std::string& f = element.key("function");
      ObjectWriter function(f);
      function.text("name", call.function.name);
      function.text("arguments", call.function.arguments);
    }
    o.push_back(']');
  }
}

}  // namespace velmiros::api

// What the two command-line coding-agent drivers make of their program's output: the whole
// answer of the JSON form as a response, the streamed answer read line by line into reply
// pieces and usage, and the trimmed text that failure messages quote.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/cli_driver_support.hpp"
#include "velmiros/runtime/llm/completion.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/records/json_record_error.hpp"

namespace velmiros::runtime {

// How the answer is asked for: one JSON text at the end, or JSON lines as it comes.
enum class CliAnswerForm { Whole, Streamed };

// The flags both programs take for the form: "--output-format json", or "--output-format
// stream-json --verbose".
void add_answer_form(std::vector<std::string>& args, CliAnswerForm form);

// The output as valid UTF-8, white space around it removed.
std::string trimmed_cli_output(const std::string& bytes);

// "result", "done" and "complete": the event that ends a streamed answer.
bool is_cli_result_event(std::string_view type);

// The whole answer of the JSON form: the reply is `result`, else `content`, else `text`, with
// the answer's token counts; output that is no answer is the reply itself, trimmed, with none.
template <typename Output>
CompletionResponse cli_whole_response(
    const std::string& stdout_text,
    std::expected<Output, types::JsonRecordError> (*read)(std::string_view)) {
  const std::string output = text::to_valid_utf8(stdout_text);
  auto answer = read(output);
  if (!answer) return cli_response(std::string(text::trim_white_space(output)), 0, 0);
  std::string reply = answer->result    ? *answer->result
                      : answer->content ? *answer->content
                                        : answer->text.value_or("");
  using Usage = typename decltype(answer->usage)::value_type;
  const Usage usage = answer->usage.value_or(Usage{});
  return cli_response(std::move(reply), usage.input_tokens, usage.output_tokens);
}

// The reading of a streamed answer: the reply text so far, the usage, the sender.
struct CliStreamReading {
  std::string full_text;
  CompletionUsage usage;
  const StreamEventSender& events;

  // A piece of the reply: kept, and sent as a text delta.
  void add(std::string text);

  // The event a line of output holds: none for a blank line, and none for a line that is not
  // an event, which is warned of with `warning` and taken as reply text.
  template <typename Event>
  std::optional<Event> event_of(
      std::string_view line, std::expected<Event, types::JsonRecordError> (*read)(std::string_view),
      const base::Logger& log, std::string_view warning) {
    if (text::is_blank(line)) return std::nullopt;
    auto event = read(line);
    if (event) return std::move(*event);
    take_unreadable(log, warning, line, event.error().text());
    return std::nullopt;
  }

  // An event that is not the program's own kind: a result event gives the reply when nothing
  // came before it and gives the usage; any other event adds its content.
  template <typename Event>
  void take_event(const Event& event) {
    if (is_cli_result_event(event.type)) {
      if (event.result && full_text.empty()) add(*event.result);
      if (event.usage) usage = {event.usage->input_tokens, event.usage->output_tokens, 0, 0};
      return;
    }
    if (event.content) add(*event.content);
  }

  // The end of a stream that exited well: the completion event, then the reply as a response.
  CompletionResponse finish();

 private:
  void take_unreadable(const base::Logger& log, std::string_view warning, std::string_view line,
                       const std::string& error);
};

}  // namespace velmiros::runtime

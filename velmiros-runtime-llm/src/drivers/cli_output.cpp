// The coding-agent drivers' reading of their program's output.
#include "velmiros/runtime/drivers/cli_output.hpp"

namespace velmiros::runtime {

void add_answer_form(std::vector<std::string>& args, CliAnswerForm form) {
  args.emplace_back("--output-format");
  args.emplace_back(form == CliAnswerForm::Whole ? "json" : "stream-json");
  if (form == CliAnswerForm::Streamed) args.emplace_back("--verbose");
}

std::string trimmed_cli_output(const std::string& bytes) {
  const std::string decoded = text::to_valid_utf8(bytes);
  return std::string(text::trim_white_space(decoded));
}

bool is_cli_result_event(std::string_view type) {
  return type == "result" || type == "done" || type == "complete";
}

void CliStreamReading::add(std::string text) {
  full_text += text;
  // A receiver that went away misses the piece; the answer is still assembled and returned.
  (void)events.send(stream_events::TextDelta{std::move(text)});
}

void CliStreamReading::take_unreadable(const base::Logger& log, std::string_view warning,
                                       std::string_view line, const std::string& error) {
  log.warn(warning, {{"line", line}, {"error", error}});
  add(std::string(line));
}

CompletionResponse CliStreamReading::finish() {
  // The answer is returned whether or not the receiver is still there.
  (void)events.send(stream_events::ContentComplete{StopReason::EndTurn, usage});
  return cli_response(std::move(full_text), usage.input_tokens, usage.output_tokens);
}

}  // namespace velmiros::runtime

// The system prompts of successive calls on one thread, as a turn changes them: the same again,
// a line in the middle, the end, cut short, bad bytes, escapes, short ones between. The request
// writers that reuse the thread's last escape of the prompt are checked against them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime::testing {

inline std::vector<std::string> successive_system_prompts() {
  std::string sections;
  for (int i = 0; sections.size() < 12'000; ++i) {
    sections += "## Section " + std::to_string(i) + "\n- \"quoted\" \\ caf\xc3\xa9 \t\x01\n";
  }
  const auto prompt = [&](std::string_view date, std::string_view memory) {
    return sections.substr(0, 6'000) + "\nToday is " + std::string(date) + "\n" +
           sections.substr(6'000) + "\n## Memory\n" + std::string(memory);
  };
  return {
      prompt("12:31", "- ping \xf0\x9f\x98\x80"),
      prompt("12:31", "- ping \xf0\x9f\x98\x80"),
      prompt("12:31", "- ping\n- pong \"2\""),
      prompt("12:32", "- ping\n- pong \"2\""),
      prompt("12:32", "- ping").substr(0, 9'000),
      prompt("12:32", "bad \xff byte"),
      "short \"prompt\" \xe6\x97",
      "",
      prompt("12:33", "- ping"),
  };
}

}  // namespace velmiros::runtime::testing

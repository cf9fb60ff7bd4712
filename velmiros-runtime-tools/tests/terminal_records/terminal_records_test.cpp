// The operator terminal's records read from JSON: object and array forms, defaults, ranges and
// the errors naming the record.
#include "velmiros/runtime/terminal_records/terminal_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::runtime::operator_terminal {
namespace {

using nlohmann::json;

TEST(TerminalRecords, ProposalReadsFromObjectOrArrayAndWritesNullRationale) {
  const json classification = {{"risk", "low"}, {"category", "shell"}, {"notes", ""}};
  json object = {{"id", "otc-1"},
                 {"session_id", "s"},
                 {"agent_id", "a"},
                 {"command", "ls"},
                 {"classification", classification},
                 {"status", "pending"},
                 {"created_at_unix_ms", 5},
                 {"cwd", "ignored"}};
  auto read = read_proposal(object);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->rationale);
  EXPECT_EQ(to_json(*read)["rationale"], json(nullptr));
  EXPECT_EQ(to_json(*read)["classification"]["notes"], "");

  const json array = {"otc-1", "s", "a", "ls", nullptr, {"low", "shell", ""}, "pending", 5};
  EXPECT_EQ(read_proposal(array), read);
  json short_array = array;
  short_array.erase(short_array.size() - 1);
  EXPECT_EQ(read_proposal(short_array).error(),
            TerminalError::invalid_input(
                "invalid length 7, expected struct AgentCommandProposal with 8 elements"));
  object["created_at_unix_ms"] = -5;
  EXPECT_FALSE(read_proposal(object));
  EXPECT_EQ(read_proposal(json("x")).error().text(),
            "invalid type: string, expected struct AgentCommandProposal");
}

TEST(TerminalRecords, SessionInfoDefaultsAndRangesAndEventOptionalFields) {
  const json ten = {"id", "a", "/w", "assist", "bash", true, 1, 80, 24, false};
  auto info = read_session_info(ten);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_FALSE(info->archived);
  EXPECT_FALSE(info->archived_at_unix_ms);
  EXPECT_FALSE(to_json(*info).contains("archived_at_unix_ms"));
  json wide = ten;
  wide[7] = 70000;
  EXPECT_FALSE(read_session_info(wide));

  TerminalCommandEvent event{.action = "proposed", .exit_code = -1, .recorded_at_unix_ms = 9};
  const std::string text = event_text(event);
  EXPECT_EQ(text,
            R"({"action":"proposed","proposal_id":"","session_id":"","agent_id":"","command":"",)"
            R"("cwd":"","status":"","exit_code":-1,"stdout_tail":[],"recorded_at_unix_ms":9})");
  EXPECT_EQ(read_event_text(text), event);
  EXPECT_FALSE(read_event_text(R"({"action":"a","action":"b"})"));
  json no_tail = json::parse(text);
  no_tail.erase("stdout_tail");
  EXPECT_EQ(read_event(no_tail).error().text(),
            "missing field `stdout_tail` in struct TerminalCommandEvent");
}

TEST(TerminalRecords, ArchiveFileRoundTripsAsIndentedText) {
  OperatorTerminalArchiveFile file;
  file.session = {.id = "i",
                  .agent_id = "a",
                  .cwd = "/w",
                  .mode = "private",
                  .shell = "sh",
                  .archived = true,
                  .archived_at_unix_ms = 7};
  file.tail_lines = {"one", "two"};
  file.archived_at_unix_ms = 7;
  const std::string text = archive_file_text(file);
  EXPECT_EQ(text.substr(0, 19), "{\n  \"session\": {\n  ");
  EXPECT_EQ(read_archive_file_text(text), file);
}

}  // namespace
}  // namespace velmiros::runtime::operator_terminal

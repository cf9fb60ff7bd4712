// Workspace folders and the JSON-lines session mirror.
#include "velmiros/kernel/agents/agent_workspace.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

using B = types::ContentBlock;

types::Message blocks(types::Role role, std::vector<B> content) {
  return types::Message{role, std::move(content)};
}

TEST(SessionMirrorTest, LinesCarryTextPartsAndToolObjects) {
  auto tool_only = blocks(types::Role::assistant,
                          {B{B::ToolUse{"t1", "file_read", {{"path", "a"}}, std::nullopt}}});
  EXPECT_EQ(
      session_jsonl_line(tool_only, "T"),
      R"({"timestamp":"T","role":"assistant","content":"","tool_use":[{"id":"t1","input":{"path":"a"},"name":"file_read","type":"tool_use"}]})");

  std::string thinking(199, 'x');
  thinking += "\xc3\xa9";
  thinking += std::string(300, 'y');
  auto mixed =
      blocks(types::Role::user, {B{B::Text{"one", std::nullopt}}, B{B::Image{"image/png", "AA"}},
                                 B{B::Thinking{thinking}}, B{B::Unknown{}},
                                 B{B::ToolResult{"t1", "file_read", "ok", true}}});
  auto line = nlohmann::json::parse(session_jsonl_line(mixed, "T"));
  EXPECT_EQ(line["content"], "one\n[image: image/png]\n[thinking: " + std::string(199, 'x') + "]");
  EXPECT_EQ(line["tool_use"][0].dump(),
            R"({"content":"ok","is_error":true,"tool_use_id":"t1","type":"tool_result"})");
  EXPECT_FALSE(
      nlohmann::json::parse(session_jsonl_line({types::Role::system, std::string("s")}, "T"))
          .contains("tool_use"));
}

TEST(SessionMirrorTest, FileIsRewrittenWholeUnderTheSessionId) {
  test_support::TestDir dir;
  memory::Session session;
  session.id = base::new_uuid_v4();
  session.messages = {{types::Role::user, std::string("a")},
                      {types::Role::assistant, std::string("b")}};
  ASSERT_TRUE(write_session_jsonl(session, dir.path() / "sessions"));
  session.messages.pop_back();
  ASSERT_TRUE(write_session_jsonl(session, dir.path() / "sessions"));
  std::ifstream in(dir.path() / "sessions" / (base::to_string(session.id) + ".jsonl"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::ranges::count(text, '\n'), 1);
  EXPECT_TRUE(text.ends_with("\"content\":\"a\"}\n"));
  // Written over a longer text and then a shorter one: each time exactly the new lines.
  session.messages = {{types::Role::user, std::string(5000, 'x')},
                      {types::Role::assistant, std::string("c")}};
  ASSERT_TRUE(write_session_jsonl(session, dir.path() / "sessions"));
  session.messages.erase(session.messages.begin());
  ASSERT_TRUE(write_session_jsonl(session, dir.path() / "sessions"));
  std::ifstream again(dir.path() / "sessions" / (base::to_string(session.id) + ".jsonl"));
  text.assign(std::istreambuf_iterator<char>(again), {});
  EXPECT_EQ(std::ranges::count(text, '\n'), 1);
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, text.size() - 1))["content"], "c");
}

TEST(WorkspaceTest, FoldersMarkerAndFolderFailure) {
  test_support::TestDir dir;
  const auto ws = dir.path() / "ws";
  ASSERT_TRUE(prepare_agent_workspace(ws));
  auto marker = nlohmann::ordered_json::parse(std::ifstream(ws / "AGENT.json"));
  EXPECT_EQ(marker.begin().key(), "created_at");
  EXPECT_TRUE(marker["created_at"].get<std::string>().ends_with("+00:00"));
  ASSERT_TRUE(prepare_agent_workspace(ws));  // an existing workspace is fine

  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked);
  std::ofstream(blocked / "data") << "a file where a folder should be";
  auto failed = prepare_agent_workspace(blocked);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Internal error: Failed to create workspace dir " +
                                                blocked.string() + "/data: "));
}

}  // namespace
}  // namespace velmiros::kernel

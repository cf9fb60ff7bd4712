// Workspace folders and the JSON-lines session mirror.
#include "velmiros/kernel/agents/agent_workspace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

using B = types::ContentBlock;

// Takes the block-list form of a message's content; the other form is a plain string, which
// several tests below put in the message directly.
types::Message blocks(types::Role role, std::vector<B> content) {
  return types::Message{role, std::move(content)};
}

// The line's own keys keep the order timestamp, role, content, tool_use, while the keys inside a
// tool object are alphabetical. A message with nothing but a tool call still carries "content", as
// an empty string.
TEST(SessionMirrorTest, LinesCarryTextPartsAndToolObjects) {
  auto tool_only = blocks(types::Role::assistant,
                          {B{B::ToolUse{"t1", "file_read", {{"path", "a"}}, std::nullopt}}});
  EXPECT_EQ(
      session_jsonl_line(tool_only, "T"),
      R"({"timestamp":"T","role":"assistant","content":"","tool_use":[{"id":"t1","input":{"path":"a"},"name":"file_read","type":"tool_use"}]})");

  // Places the 200-byte cut inside a character: 199 one-byte letters, then a two-byte one at bytes
  // 199 and 200, then filler. The cut has to step back to 199, or half a character would end the
  // excerpt.
  std::string thinking(199, 'x');
  thinking += "\xc3\xa9";
  thinking += std::string(300, 'y');
  // Mixes blocks that become text parts with two that do not. The Unknown block leaves no trace,
  // not even an empty line in "content", and the ToolResult goes to "tool_use" instead.
  auto mixed =
      blocks(types::Role::user, {B{B::Text{"one", std::nullopt}}, B{B::Image{"image/png", "AA"}},
                                 B{B::Thinking{thinking}}, B{B::Unknown{}},
                                 B{B::ToolResult{"t1", "file_read", "ok", true}}});
  auto line = nlohmann::json::parse(session_jsonl_line(mixed, "T"));
  EXPECT_EQ(line["content"], "one\n[image: image/png]\n[thinking: " + std::string(199, 'x') + "]");
  // Parsing into nlohmann::json sorts the keys, so this checks the object's fields and values but
  // not the order they were written in. The tool name held by the block is not among them.
  EXPECT_EQ(line["tool_use"][0].dump(),
            R"({"content":"ok","is_error":true,"tool_use_id":"t1","type":"tool_result"})");
  // Without tool blocks the key is absent altogether, not an empty array.
  EXPECT_FALSE(
      nlohmann::json::parse(session_jsonl_line({types::Role::system, std::string("s")}, "T"))
          .contains("tool_use"));
}

// The line as an ordered nlohmann object writes it: what the mirror's lines are held to.
std::string line_by_nlohmann(const types::Message& message, std::string_view timestamp) {
  std::string content;
  // A plain json object sorts its keys, which gives the tool objects their alphabetical order; the
  // line itself is an ordered_json below, because its keys must stay as inserted.
  nlohmann::json tool_use = nlohmann::json::array();
  // Tested instead of content.empty(), so that an empty first part still counts as one: the parts
  // "" and "a" give "\na", not "a".
  bool first = true;
  auto push = [&](std::string_view part) {
    if (!first) content += '\n';
    content += part;
    first = false;
  };
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    push(*text);
  } else {
    for (const auto& block : std::get<std::vector<B>>(message.content)) {
      if (const auto* t = std::get_if<B::Text>(&block.value)) {
        push(t->text);
      } else if (const auto* image = std::get_if<B::Image>(&block.value)) {
        push("[image: " + image->media_type + "]");
      } else if (const auto* thinking = std::get_if<B::Thinking>(&block.value)) {
        // The limit counts bytes, not characters, and moves back to a character boundary. The
        // brackets and the label come on top of those 200 bytes, and nothing marks that text was
        // dropped.
        std::string_view whole = thinking->thinking;
        push("[thinking: " + std::string(whole.substr(0, text::floor_char_boundary(whole, 200))) +
             "]");
      } else if (const auto* use = std::get_if<B::ToolUse>(&block.value)) {
        tool_use.push_back(
            {{"id", use->id}, {"input", use->input}, {"name", use->name}, {"type", "tool_use"}});
      } else if (const auto* result = std::get_if<B::ToolResult>(&block.value)) {
        tool_use.push_back({{"content", result->content},
                            {"is_error", result->is_error},
                            {"tool_use_id", result->tool_use_id},
                            {"type", "tool_result"}});
      }
    }
  }
  nlohmann::ordered_json line;
  line["timestamp"] = timestamp;
  // Any role other than system and assistant is written as "user".
  line["role"] = message.role == types::Role::system      ? "system"
                 : message.role == types::Role::assistant ? "assistant"
                                                          : "user";
  line["content"] = content;
  if (!tool_use.empty()) line["tool_use"] = tool_use;
  // Indent -1 keeps the object on one line, and ensure_ascii false leaves non-ASCII characters as
  // raw UTF-8. The replace handler turns invalid bytes into U+FFFD; with the default strict one,
  // dump would throw on the texts that are not UTF-8.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(SessionMirrorTest, LinesAreTheBytesOfTheOrderedObjectNlohmannWrites) {
  const std::string texts[] = {
      "",
      "plain",
      "\"quoted\" \\ \n\r\t\b\f\x01\x1f\x7f end",
      "caf\xC3\xA9 \xF0\x9F\x98\x80",
      "not UTF-8 \xff\xfe and cut \xC3",
      std::string(300, 'z') + "\xE2\x82",
  };
  // Each text adds five messages: system, user and assistant as plain strings, then a block list,
  // then a lone tool result. A failing index i therefore means text i / 5 and shape i % 5: message
  // 17 is the fourth text (17 / 5 = 3) as a plain assistant message (17 % 5 = 2). Index 30 is the
  // message without blocks.
  std::vector<types::Message> messages;
  for (const auto& text : texts) {
    for (const auto role : {types::Role::system, types::Role::user, types::Role::assistant}) {
      messages.push_back({role, text});
    }
    // Puts the same text wherever a block can carry it: a text part, the start of a thinking
    // excerpt, a tool input and a tool result. The 250 extra letters make the excerpt exceed its
    // limit even for the empty text, and the input mixes a string, a fraction and an array holding
    // null.
    messages.push_back(blocks(
        types::Role::assistant,
        {B{B::Text{text, std::nullopt}}, B{B::Thinking{text + std::string(250, 'w')}},
         B{B::ToolUse{"t\xC3\xA9", "file_read",
                      {{"path", text}, {"n", 1.5}, {"list", {1, "two", nullptr}}}, std::nullopt}},
         B{B::Image{"image/png", "AA"}}, B{B::ToolResult{"t1", "file_read", text, false}}}));
    messages.push_back(blocks(types::Role::user, {B{B::ToolResult{"t2", "x", text, true}}}));
  }
  // An empty block list must give an empty "content" and no "tool_use".
  messages.push_back(blocks(types::Role::user, {}));
  // The second timestamp holds a quote and an invalid byte, so the timestamp has to be escaped and
  // repaired like the other strings.
  for (const std::string_view timestamp : {"2026-01-02T03:04:05+00:00", "T\"\xff"}) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(session_jsonl_line(messages[i], timestamp), line_by_nlohmann(messages[i], timestamp))
          << "message " << i;
    }
  }

  // The mirror file holds the same line for each message, under the time of its rewrite.
  test_support::TestDir dir;
  memory::Session session;
  session.id = base::new_uuid_v4();
  session.messages = messages;
  ASSERT_TRUE(write_session_jsonl(session, dir.path()));
  std::ifstream in(dir.path() / (base::to_string(session.id) + ".jsonl"));
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  // The time is chosen inside the write, so it is read back from the first line. Building every
  // expected line with it also requires that one rewrite stamps all its lines alike.
  const std::string timestamp =
      nlohmann::json::parse(written.substr(0, written.find('\n')))["timestamp"];
  std::string expected;
  for (const auto& message : messages) {
    expected += line_by_nlohmann(message, timestamp) + "\n";
  }
  // Comparing the whole file also shows that each line ends in a newline, the last one included,
  // and that nothing follows it.
  EXPECT_EQ(written, expected);
}

TEST(SessionMirrorTest, FileIsRewrittenWholeUnderTheSessionId) {
  test_support::TestDir dir;
  memory::Session session;
  session.id = base::new_uuid_v4();
  session.messages = {{types::Role::user, std::string("a")},
                      {types::Role::assistant, std::string("b")}};
  ASSERT_TRUE(write_session_jsonl(session, dir.path() / "sessions"));
  // Makes the second write shorter than the first; any bytes left over from the message "b" would
  // show up in the checks below.
  session.messages.pop_back();
  ASSERT_TRUE(write_session_jsonl(session, dir.path() / "sessions"));
  std::ifstream in(dir.path() / "sessions" / (base::to_string(session.id) + ".jsonl"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::ranges::count(text, '\n'), 1);
  // With no tool blocks "content" is the last key, so the file must end right after its value, the
  // closing brace and the newline.
  EXPECT_TRUE(text.ends_with("\"content\":\"a\"}\n"));
  // Written over a longer text and then a shorter one: each time exactly the new lines.
  session.messages = {{types::Role::user, std::string(5000, 'x')},
                      {types::Role::assistant, std::string("c")}};
  ASSERT_TRUE(write_session_jsonl(session, dir.path() / "sessions"));
  // Drops the long message and keeps the short one, so the file shrinks by more than 5000 bytes at
  // its front while its last message stays the same.
  session.messages.erase(session.messages.begin());
  ASSERT_TRUE(write_session_jsonl(session, dir.path() / "sessions"));
  std::ifstream again(dir.path() / "sessions" / (base::to_string(session.id) + ".jsonl"));
  text.assign(std::istreambuf_iterator<char>(again), {});
  EXPECT_EQ(std::ranges::count(text, '\n'), 1);
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, text.size() - 1))["content"], "c");

  // Each rewrite leaves exactly its own lines, whether the file grows, keeps its length or
  // shrinks (by fewer lines or by shorter ones), down to an empty session; also after a text
  // longer than a rewrite's room kept for the next one.
  const std::vector<std::vector<std::string>> rewrites = {{"one", "two", "three"},
                                                          {"one", "two", "three"},
                                                          {"uno", "dos", "tre"},
                                                          {std::string(3 << 19, 'w'), "v"},
                                                          {"x"},
                                                          {std::string(300, 'y'), "z"},
                                                          {"a", "b"},
                                                          {},
                                                          {"again"}};
  // The steps depend on their order: all write under one session id, so each starts from the file
  // the step before left. Step 3 writes a content of 3 << 19 = 1572864 bytes, and step 4 goes
  // straight down to a single letter.
  for (std::size_t step = 0; step < rewrites.size(); ++step) {
    session.messages.clear();
    for (const auto& content : rewrites[step]) {
      session.messages.push_back({types::Role::user, content});
    }
    ASSERT_TRUE(write_session_jsonl(session, dir.path() / "sessions"));
    std::ifstream file(dir.path() / "sessions" / (base::to_string(session.id) + ".jsonl"));
    const std::string written((std::istreambuf_iterator<char>(file)), {});
    std::vector<std::string> contents;
    // Splits the file by newlines. An empty file runs the loop zero times and matches the step
    // with no messages, whereas text after the last newline fails the assertion.
    for (std::size_t at = 0; at < written.size();) {
      const auto end = written.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "step " << step;
      contents.push_back(nlohmann::json::parse(written.substr(at, end - at))["content"]);
      at = end + 1;
    }
    EXPECT_EQ(contents, rewrites[step]) << "step " << step;
  }
}

TEST(SessionMirrorTest, ARewriteGoesToTheFileThePathNamesNow) {
  // What happens to the mirror between two rewrites; the second must land in the file the path
  // names then, whole, as a rewrite that opens the path afresh would leave it (the descriptor of
  // the first rewrite is kept).
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& aside)> change;
    // False where the change leaves no file aside, as when the mirror is simply removed.
    bool aside_keeps_first;  // the file moved aside still holds the first rewrite
  };
  const Case cases[] = {
      {"renamed away", [](const fs::path& file, const fs::path& aside) { fs::rename(file, aside); },
       true},
      {"removed", [](const fs::path& file, const fs::path&) { fs::remove(file); }, false},
      {"replaced by another file",
       [](const fs::path& file, const fs::path& aside) {
         // The first rewrite is copied aside because the rename below replaces the original; the
         // copy then serves as its record.
         fs::copy_file(file, aside);
         // The stream is a temporary, closed and flushed at the end of this statement, so the text
         // is complete before the rename.
         std::ofstream(fs::path(file.string() + ".tmp"))
             << "someone else's text, longer than a line";
         // Renaming over the mirror makes the path name a different file without the path ever
         // being missing. Writing into the existing file would have kept the same one, and a kept
         // descriptor would still have been right.
         fs::rename(fs::path(file.string() + ".tmp"), file);
       },
       true},
  };
  for (const auto& c : cases) {
    test_support::TestDir dir;
    memory::Session session;
    session.id = base::new_uuid_v4();
    session.messages = {{types::Role::user, std::string("one")},
                        {types::Role::assistant, std::string("two")}};
    const fs::path file = dir.path() / (base::to_string(session.id) + ".jsonl");
    const fs::path aside = dir.path() / "aside.jsonl";
    auto text_of = [](const fs::path& path) {
      std::ifstream in(path);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    ASSERT_TRUE(write_session_jsonl(session, dir.path())) << c.what;
    const std::string first = text_of(file);
    c.change(file, aside);
    session.messages.push_back({types::Role::user, std::string("three")});
    ASSERT_TRUE(write_session_jsonl(session, dir.path())) << c.what;
    const std::string second = text_of(file);
    // Three lines mean the rewrite carried the whole session, not only the message added since the
    // first one.
    EXPECT_EQ(std::ranges::count(second, '\n'), 3) << c.what;
    EXPECT_TRUE(second.ends_with("\"content\":\"three\"}\n")) << c.what << ": " << second;
    if (c.aside_keeps_first) {
      // After the plain rename the file aside is the very one the first rewrite had open, so a
      // write through a stale descriptor would change it here.
      EXPECT_EQ(text_of(aside), first) << c.what;
    }
  }

  // Through a link retargeted between rewrites, and with more mirrors written meanwhile than
  // descriptors are kept: each rewrite lands where the path leads then.
  test_support::TestDir dir;
  memory::Session session;
  session.id = base::new_uuid_v4();
  session.messages = {{types::Role::user, std::string("a")}};
  const fs::path link = dir.path() / "sessions";
  fs::create_directories(dir.path() / "first");
  fs::create_directories(dir.path() / "second");
  fs::create_directory_symlink(dir.path() / "first", link);
  ASSERT_TRUE(write_session_jsonl(session, link));
  // Removes only the link; the folder it pointed to keeps its mirror, which is checked at the end.
  fs::remove(link);
  fs::create_directory_symlink(dir.path() / "second", link);
  // Each pass uses a new session id and so a new mirror file, in a folder of its own that the
  // first of these writes has to make.
  for (int other = 0; other < 40; ++other) {
    memory::Session more;
    more.id = base::new_uuid_v4();
    more.messages = {{types::Role::user, std::string("x")}};
    ASSERT_TRUE(write_session_jsonl(more, dir.path() / "others"));
  }
  session.messages.push_back({types::Role::assistant, std::string("b")});
  ASSERT_TRUE(write_session_jsonl(session, link));
  const std::string name = base::to_string(session.id) + ".jsonl";
  std::ifstream first(dir.path() / "first" / name);
  std::ifstream second(dir.path() / "second" / name);
  // The old target keeps the single line of the first write, and the new one holds both messages,
  // though no mirror existed there before.
  EXPECT_EQ(std::ranges::count(std::string((std::istreambuf_iterator<char>(first)), {}), '\n'), 1);
  EXPECT_EQ(std::ranges::count(std::string((std::istreambuf_iterator<char>(second)), {}), '\n'), 2);
}

TEST(SessionMirrorTest, FolderIsMadeWhenMissingAndItsFailureReportedAsBefore) {
  test_support::TestDir dir;
  memory::Session session;
  session.id = base::new_uuid_v4();
  session.messages = {{types::Role::user, std::string("a")}};
  const std::string file_name = base::to_string(session.id) + ".jsonl";
  // Gives an empty string when the file cannot be opened, so a missing mirror shows up in the
  // assertions on the text.
  auto written = [&](const std::filesystem::path& folder) {
    std::ifstream in(folder / file_name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Folders missing two levels deep, and a folder removed after the first write: made again.
  const auto nested = dir.path() / "a" / "b" / "sessions";
  ASSERT_TRUE(write_session_jsonl(session, nested));
  const std::string text = written(nested);
  // Stops here on an empty text, since the size() - 1 below would wrap around and the parse would
  // throw.
  ASSERT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, text.size() - 1))["content"], "a");
  // Takes the mirror away with its folder, so having written there successfully before must not be
  // taken as proof that the folder still exists.
  std::filesystem::remove_all(nested);
  ASSERT_TRUE(write_session_jsonl(session, nested));
  EXPECT_TRUE(std::filesystem::is_regular_file(nested / file_name));

  // A file where the folder (or one above it) should be: the folder's error, as the folder
  // being made first reported it.
  std::ofstream(dir.path() / "taken") << "x";
  std::ofstream(dir.path() / "above") << "x";
  // In the first path the last component is a file, in the second its parent is; neither can be
  // made a folder.
  for (const auto& folder : {dir.path() / "taken", dir.path() / "above" / "sessions"}) {
    std::error_code expected;
    // Gets the error code from the system itself, so the expected text does not depend on how the
    // platform reports each case. The call fails without changing anything, which leaves the same
    // obstacle for the write.
    std::filesystem::create_directories(folder, expected);
    ASSERT_TRUE(expected) << folder;
    auto failed = write_session_jsonl(session, folder);
    ASSERT_FALSE(failed) << folder;
    const base::IoError before{"create_dir", folder.string(), expected};
    EXPECT_EQ(failed.error().text(), before.text());
  }
}

TEST(WorkspaceTest, FilePathsAreThoseTheFilesystemPathJoinGives) {
  // The folders a workspace may be named by (a configured path keeps what its author wrote).
  for (const std::string folder :
       {"", "ws", "/", "/home/a/ws", "/home/a/ws/", "ws//", "./ws", "/home/a/ws/.", "..", "C:ws"}) {
    for (const std::string name : {"sessions", "2026-03-04.md", "a.jsonl"}) {
      // The join adds a slash only where one is needed and tidies nothing: "" gives "sessions",
      // "/home/a/ws/" gets no second slash, "ws//" keeps both and "/home/a/ws/." keeps its dot.
      // The names are all relative; for an absolute one the path join would discard the folder.
      EXPECT_EQ(workspace_path(folder, name), (std::filesystem::path(folder) / name).native())
          << "'" << folder << "' + '" << name << "'";
    }
  }
}

TEST(WorkspaceTest, FoldersMarkerAndFolderFailure) {
  test_support::TestDir dir;
  const auto ws = dir.path() / "ws";
  ASSERT_TRUE(prepare_agent_workspace(ws));
  // Parsed as an ordered object so that begin() is the first key in the file, not the first in the
  // alphabet.
  auto marker = nlohmann::ordered_json::parse(std::ifstream(ws / "AGENT.json"));
  EXPECT_EQ(marker.begin().key(), "created_at");
  // The time is written in UTC with a numeric offset, not with a "Z".
  EXPECT_TRUE(marker["created_at"].get<std::string>().ends_with("+00:00"));
  ASSERT_TRUE(prepare_agent_workspace(ws));  // an existing workspace is fine

  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked);
  // Occupies the name of a folder the workspace needs, so preparing it must fail at that one.
  std::ofstream(blocked / "data") << "a file where a folder should be";
  auto failed = prepare_agent_workspace(blocked);
  ASSERT_FALSE(failed);
  // Only the start is compared, up to the path of the folder that failed; what follows is the
  // system's own wording.
  EXPECT_TRUE(failed.error().text().starts_with("Internal error: Failed to create workspace dir " +
                                                blocked.string() + "/data: "));
}

}  // namespace
}  // namespace velmiros::kernel

// The editor bridge with a kernel handle that holds memory entries: the context injected once when
// switched on, its age limit, shapes and content blocks.
#include "velmiros/runtime/loop/editor_bridge.hpp"

#include <gtest/gtest.h>

#include <map>

#include "unavailable_kernel_handle.hpp"
#include "velmiros/base/time.hpp"

namespace velmiros::runtime {
namespace {

using Json = nlohmann::json;
const std::string kAgent = "6d4f0b6e-3a53-4d0e-9a59-2b1c5d0e8f11";
// The tests seed and inspect the entry under this key, so it has to match the key the bridge
// derives from the agent id it is given.
const std::string kKey = "velmiros:editor_bridge:" + kAgent;

// Backs just store and recall with a map; other calls keep the base class behaviour. The map is
// public so a test can plant an entry and see what the bridge left behind.
class MemoryHandle : public testing::UnavailableKernelHandle {
 public:
  std::map<std::string, Json> values;
  HandleResult<void> memory_store(const std::string& key, const Json& value) override {
    values[key] = value;
    return {};
  }
  HandleResult<std::optional<Json>> memory_recall(const std::string& key) override {
    auto it = values.find(key);
    // A missing key is a successful result holding an empty optional, not an error.
    if (it == values.end()) return std::optional<Json>();
    return std::optional<Json>(it->second);
  }
};

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value because the lookup outlives this function's parameter.
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The same text opens and closes the conversation, so a test can tell that the last message
// changed and the first did not.
std::vector<types::Message> turn(std::string text) {
  types::Message user;
  user.content = std::move(text);
  types::Message reply;
  reply.role = types::Role::assistant;
  reply.content = std::string("earlier answer");
  return {user, reply, user};
}

TEST(EditorBridgeTest, InjectedOnceWhenTheSwitchIsOn) {
  auto handle = std::make_shared<MemoryHandle>();
  handle->values[kKey] = {
      {"uri", "file:///w/a.rs"}, {"selection", "fn main() {}"}, {"workspace_root", "/w"}};
  // "enabled" does not count as on: the message stays as it was and the entry is not used up.
  auto off = turn("hello");
  inject_editor_bridge_context(off, handle, kAgent,
                               env_of({{"VELMIROS_EDITOR_BRIDGE_INJECT", "enabled"}}));
  EXPECT_EQ(std::get<std::string>(off.back().content), "hello");
  EXPECT_TRUE(handle->values[kKey].contains("uri"));

  // Surrounding spaces and mixed case still switch the bridge on.
  const auto on = env_of({{"VELMIROS_EDITOR_BRIDGE_INJECT", " On "}});
  auto first = turn("hello");
  inject_editor_bridge_context(first, handle, kAgent, on);
  EXPECT_EQ(std::get<std::string>(first.back().content),
            "[Editor bridge \u2014 one-shot context from external IDE]\nWorkspace root: /w\n"
            "Active URI: file:///w/a.rs\nSelection:\nfn main() {}\n\nhello");
  EXPECT_EQ(std::get<std::string>(first.front().content), "hello");
  // Injection overwrites the entry with an empty object, which is why the second turn gets no
  // context.
  EXPECT_EQ(handle->values[kKey], Json::object());
  auto second = turn("again");
  inject_editor_bridge_context(second, handle, kAgent, on);
  EXPECT_EQ(std::get<std::string>(second.back().content), "again");
}

TEST(EditorBridgeTest, AgeLimitShapesAndContentBlocks) {
  auto handle = std::make_shared<MemoryHandle>();
  const auto now = base::now_unix_millis();
  const auto env = env_of(
      {{"VELMIROS_EDITOR_BRIDGE_INJECT", "1"}, {"VELMIROS_EDITOR_BRIDGE_MAX_AGE_SEC", "30"}});
  // At 31 s against a limit of 30 s the entry is too old: nothing is injected, yet it is still
  // cleared.
  handle->values[kKey] = {{"active_uri", "a"}, {"received_at_ms", now - 31'000}};
  auto old = turn("x");
  inject_editor_bridge_context(old, handle, kAgent, env);
  EXPECT_EQ(std::get<std::string>(old.back().content), "x");
  EXPECT_EQ(handle->values[kKey], Json::object());

  // A workspace root alone is not enough to inject, but the entry is consumed all the same.
  handle->values[kKey] = {{"workspace_root", "/w"}};
  auto root_only = turn("x");
  inject_editor_bridge_context(root_only, handle, kAgent, env);
  EXPECT_EQ(std::get<std::string>(root_only.back().content), "x");
  EXPECT_EQ(handle->values[kKey], Json::object());

  // An age of 2 s passes the limit, while the 9000-character selection exceeds the 8000 that are
  // kept.
  handle->values[kKey] = {{"selection", std::string(9000, 's')}, {"received_at_ms", now - 2'000}};
  types::Message blocks;
  blocks.content =
      std::vector<types::ContentBlock>{{types::ContentBlock::Text{"question", std::nullopt}}};
  std::vector<types::Message> messages{blocks};
  inject_editor_bridge_context(messages, handle, kAgent, env);
  const auto& list = std::get<std::vector<types::ContentBlock>>(messages.back().content);
  // With content blocks, the context becomes a new text block placed ahead of the question.
  ASSERT_EQ(list.size(), 2u);
  const auto& injected = std::get<types::ContentBlock::Text>(list[0].value).text;
  EXPECT_NE(injected.find("Payload age: 2s (received_at_ms="), std::string::npos);
  // Together the two searches pin the cut: a run of 8000 ends in a newline, and no run of 8001
  // exists.
  EXPECT_NE(injected.find("Selection:\n" + std::string(8000, 's') + "\n"), std::string::npos);
  EXPECT_EQ(injected.find(std::string(8001, 's')), std::string::npos);

  // A bare string is injected whole under a shorter header, without field labels.
  handle->values[kKey] = Json("plain note");
  auto plain = turn("x");
  inject_editor_bridge_context(plain, handle, kAgent, env);
  EXPECT_EQ(std::get<std::string>(plain.back().content), "[Editor bridge]\nplain note\n\nx");
}

}  // namespace
}  // namespace velmiros::runtime

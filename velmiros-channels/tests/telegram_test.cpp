// The Telegram adapter against a fake Bot API on 127.0.0.1.
#include <gtest/gtest.h>
#include <chrono>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/channels/telegram/telegram_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// The fake API looks for this token in the request path and answers 401 when it is absent, so an
// adapter that should get past `getMe` has to be built with the same value.
constexpr std::string_view kToken = "123:SECRET";

// Keeps retries and polls short: backoff counts in steps of 5 ms and a poll asks the server to
// hold it for 0 seconds. The 5 second timeouts only matter when an answer fails to come.
TelegramSettings fast() {
  TelegramSettings settings;
  settings.backoff_unit = std::chrono::milliseconds(5);
  settings.long_poll_secs = 0;
  settings.poll_timeout = std::chrono::seconds(5);
  settings.send_timeout = std::chrono::seconds(5);
  return settings;
}

// Wraps one message as a complete `getUpdates` answer. The next poll's offset follows from `id`:
// an update with id 100 makes the adapter ask for 101.
std::string update_with(json message, int id = 1) {
  return json{{"ok", true}, {"result", json::array({{{"update_id", id}, {"message", message}}})}}
      .dump();
}

TEST(TelegramIntake, ReadsSendersContentAndReplies) {
  // The later cases copy this update and change one part each, so a new field here reaches them
  // too. Offset 6 and length 6 mark "@MyBot", right after the six characters of "hello ".
  json update = {
      {"update_id", 7},
      {"message",
       {{"message_id", 12},
        {"from", {{"id", 42}, {"first_name", "Ann"}, {"last_name", "Lee"}}},
        {"chat", {{"id", -1001}, {"type", "supergroup"}}},
        {"date", 1700000000},
        {"text", "hello @MyBot"},
        {"entities", json::array({{{"type", "mention"}, {"offset", 6}, {"length", 6}}})}}}};
  auto message = parse_telegram_update(update, {}, std::string("mybot"), nullptr);
  ASSERT_TRUE(message);
  // The platform id is the chat's, -1001, not the user's 42, so an answer goes back to the group
  // the message came from.
  EXPECT_EQ(message->sender.platform_id, "-1001");
  EXPECT_EQ(message->sender.display_name, "Ann Lee");
  EXPECT_EQ(message->platform_message_id, "12");
  EXPECT_TRUE(message->is_group);
  // The text says "@MyBot" and the parser was given "mybot": the name is compared without regard
  // to case.
  EXPECT_EQ(std::get<bool>(message->metadata.at("was_mentioned")), true);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(message->timestamp), 1700000000);

  // The allow list is held against the user id 42, even though the resulting message carries the
  // chat id. Neither "43" nor the name "ann" lets this sender in.
  EXPECT_FALSE(parse_telegram_update(update, {"43", "ann"}, std::nullopt, nullptr));
  EXPECT_TRUE(parse_telegram_update(update, {"42"}, std::nullopt, nullptr));

  json command = update;
  // The "@OtherBot" suffix is cut from the command name. No bot name is passed to the parser here,
  // so there is nothing to compare the suffix with.
  command["message"]["text"] = "/ask@OtherBot  what   is this";
  command["message"]["entities"] = json::array({{{"type", "bot_command"}, {"offset", 0}}});
  command["message"]["reply_to_message"] = {
      {"message_id", 5}, {"text", "hi"}, {"from", {{"first_name", "Bo"}}}};
  auto asked = parse_telegram_update(command, {}, std::nullopt, nullptr);
  ASSERT_TRUE(asked);
  const auto& parsed = std::get<ChannelContent::Command>(asked->content.value);
  EXPECT_EQ(parsed.name, "ask");
  // Everything after the command becomes a single argument with runs of spaces reduced to one, and
  // the quoted message is put in front of it.
  EXPECT_EQ(parsed.args, std::vector<std::string>{"[Replying to Bo: hi]\n\nwhat is this"});
  EXPECT_EQ(std::get<std::int64_t>(asked->metadata.at("reply_to_message_id")), 5);

  // An edited message is taken like a new one.
  json edited = {{"update_id", 8}, {"edited_message", update["message"]}};
  auto taken = parse_telegram_update(edited, {}, std::nullopt, nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->platform_message_id,
            parse_telegram_update(update, {}, std::nullopt, nullptr)->platform_message_id);

  json sticker = update;
  // With neither text nor a kind of content the parser takes, the update yields no message at all
  // rather than an empty one.
  sticker["message"].erase("text");
  sticker["message"]["sticker"] = json::object();
  EXPECT_FALSE(parse_telegram_update(sticker, {}, std::nullopt, nullptr));

  // Photos are fetched by the adapter; the agent never sees the token-bearing address.
  json photo = update;
  photo["message"].erase("text");
  // The sizes are listed from small to large and the parser asks for the last entry. A picker that
  // took the first would ask for "small" and fail below.
  photo["message"]["photo"] = json::array({{{"file_id", "small"}}, {{"file_id", "large"}}});
  photo["message"]["caption"] = "cat";
  std::string asked_for;
  auto with_photo =
      parse_telegram_update(photo, {}, std::nullopt, [&](const std::string& id, std::size_t) {
        asked_for = id;
        return std::optional<std::string>("\x89PNGxx");
      });
  ASSERT_TRUE(with_photo);
  EXPECT_EQ(asked_for, "large");
  const auto& data = std::get<ChannelContent::FileData>(with_photo->content.value);
  // Neither the update nor the fetch callback names a type, so "image/png" can only come from the
  // leading bytes of the data.
  EXPECT_EQ(data.mime_type, "image/png");
  EXPECT_EQ(std::get<std::string>(with_photo->metadata.at("caption")), "cat");
  // A failed fetch doesn't drop the message: it becomes a text that still carries the caption.
  auto no_photo = parse_telegram_update(
      photo, {}, std::nullopt,
      [](const std::string&, std::size_t) { return std::optional<std::string>(); });
  EXPECT_EQ(std::get<ChannelContent::Text>(no_photo->content.value).text, "[Photo received: cat]");
}

TEST(TelegramHelpers, SanitiserAndMentionsFollowTheBotApi) {
  // Known tags pass unchanged in either case, while an unknown tag, an empty one, one with a space
  // after the bracket and a lone "<" are escaped.
  EXPECT_EQ(sanitize_telegram_html("<B>x</B> <span>s</span> <br/> <> < b> a < b"),
            "<B>x</B> &lt;span&gt;s&lt;/span&gt; &lt;br/&gt; &lt;&gt; &lt; b&gt; a &lt; b");
  // Tags have to be stripped before entities are decoded. In the other order "&lt;x&gt;" would
  // turn into "<x>" first and then be removed as a tag.
  EXPECT_EQ(telegram_plain_fallback("<b>Q&amp;A</b> &lt;x&gt;"), "Q&A <x>");
  // Entity offsets count UTF-16 units. The emoji takes two and the space one, so "@Bot" starts at
  // 3; counting bytes would put it at 5 and code points at 2.
  json emoji = {{"text", "\U0001F600 @Bot"},
                {"entities", json::array({{{"type", "mention"}, {"offset", 3}, {"length", 4}}})}};
  EXPECT_TRUE(is_bot_mentioned(emoji, "BOT"));
  // The first entity runs from 2 to 11 in a text of four units. It has to be passed over without
  // ending the search, since only the second one names the bot.
  json past_end = {
      {"text", "@bot"},
      {"entities", json::array({{{"type", "mention"}, {"offset", 2}, {"length", 9}},
                                {{"type", "mention"}, {"offset", 0}, {"length", 4}}})}};
  EXPECT_TRUE(is_bot_mentioned(past_end, "bot"));
  // The offset must be a JSON integer: 0.0 equals zero but is not accepted.
  EXPECT_FALSE(has_bot_command_at_start(json::array({{{"type", "bot_command"}, {"offset", 0.0}}})));
}

// The server's handler and the test body run on different threads. `mutex` guards the containers,
// and the two atomics let a test change the answers without taking it.
struct FakeBotApi {
  std::mutex mutex;
  std::vector<json> sent;            // sendMessage bodies
  std::vector<std::string> methods;  // every method called
  std::atomic<int> message_status{200};
  std::atomic<int> refusals_left{0};
  std::deque<std::string> updates;  // getUpdates answers, one per poll
  // Declared last so that it is destroyed first: the handler reaches the other members through
  // `this`, and they must outlive it.
  FakeHttpServer server{[this](const FakeHttpServer::Request& request, auto& connection) {
    std::string method = request.target.substr(request.target.rfind('/') + 1);
    {
      std::lock_guard lock(mutex);
      // Recorded before the token check, so refused calls are listed as well.
      methods.push_back(method);
    }
    if (request.target.find(std::string(kToken)) == std::string::npos) {
      connection.respond(401, "", R"({"ok":false,"description":"Unauthorized"})");
      return;
    }
    if (method == "getMe") {
      connection.respond(200, "", R"({"ok":true,"result":{"username":"TestBot"}})");
    } else if (method == "getUpdates") {
      // Once the queued updates are used up, each further poll gets an empty list, which lets the
      // adapter keep polling while a test looks at the results.
      std::string answer = R"({"ok":true,"result":[]})";
      {
        std::lock_guard lock(mutex);
        if (!updates.empty()) {
          answer = updates.front();
          updates.pop_front();
        }
      }
      connection.respond(200, "", answer);
    } else if (method == "sendMessage") {
      json body = json::parse(request.body);
      {
        std::lock_guard lock(mutex);
        // Stored before the refusal is decided, so `sent` counts attempts and not deliveries. One
        // refusal followed by a success leaves two entries.
        sent.push_back(body);
      }
      // Each refusal uses up one count, then sending works again. A test sets the count to choose
      // how many attempts in a row fail.
      if (refusals_left > 0) {
        --refusals_left;
        if (message_status == 429) {
          connection.respond(429, "", R"({"ok":false,"parameters":{"retry_after":1}})");
        } else {
          connection.respond(message_status, "", R"({"ok":false,"description":"can't parse"})");
        }
        return;
      }
      connection.respond(200, "", R"({"ok":true})");
    } else {
      connection.respond(200, "", R"({"ok":true})");
    }
  }};
};

TEST(TelegramAdapter, StartsPollsAndDeliversUpdates) {
  FakeBotApi api;
  // Queued before `start`, so that the first poll already finds it.
  api.updates.push_back(update_with({{"message_id", 3},
                                     {"from", {{"id", 5}, {"first_name", "Zed"}}},
                                     {"chat", {{"id", 5}, {"type", "private"}}},
                                     {"text", "hi"}},
                                    100));
  // The base address is given with surplus slashes at its end; the adapter trims them all, as the
  // next check shows.
  TelegramAdapter adapter(extensions::SecretText(std::string(kToken)), {},
                          std::chrono::milliseconds(10), api.server.url("/") + "//", fast());
  EXPECT_EQ(adapter.api_base(), api.server.url(""));
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  auto message = (*stream)->recv(std::chrono::seconds(5));
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<ChannelContent::Text>(message->content.value).text, "hi");
  // The next poll asks past the delivered update.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool saw_offset = false;
  // Polling goes on in the background, so the test looks at the recorded requests repeatedly until
  // the deadline. The search string has no space after the colon and relies on compact JSON.
  while (!saw_offset && std::chrono::steady_clock::now() < deadline) {
    for (const auto& request : api.server.requests()) {
      if (request.target.ends_with("getUpdates") &&
          request.body.find("\"offset\":101") != std::string::npos) {
        saw_offset = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(saw_offset);
  ASSERT_TRUE(adapter.stop());
  auto ended = (*stream)->recv(std::chrono::seconds(5));
  EXPECT_FALSE(ended);
  // The single update was taken above, so the wait must end because the stream closed and not
  // because 5 seconds passed.
  EXPECT_EQ(ended.error(), base::WaitError::closed);
  {
    std::lock_guard lock(api.mutex);
    // These three calls come before the first poll. Telegram refuses `getUpdates` while a webhook
    // is set, so removing it has to come first.
    EXPECT_EQ(api.methods[0], "getMe");
    EXPECT_EQ(api.methods[1], "deleteWebhook");
    EXPECT_EQ(api.methods[2], "setMyCommands");
  }

  // The path now holds "bad", so the fake answers 401. The error joins the API's own description
  // with a hint and does not show the token.
  TelegramAdapter wrong(extensions::SecretText(std::string("bad")), {}, std::chrono::seconds(1),
                        api.server.url(""), fast());
  auto refused = wrong.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Telegram getMe failed: Unauthorized (Check that the bot token is correct. Get it "
            "from @BotFather on Telegram.)");
}

TEST(TelegramAdapter, SendsInPiecesRetriesRefusalsAndReportsLoss) {
  FakeBotApi api;
  TelegramAdapter adapter(extensions::SecretText(std::string(kToken)), {}, std::chrono::seconds(1),
                          api.server.url(""), fast());
  ChannelUser user{"-42", "Ann", std::nullopt};
  // With a limit of 4096 characters per message, 4097 make pieces of 4096 and 1. The thread goes
  // with the second piece too, and both ids are sent as numbers though given as strings.
  ASSERT_TRUE(adapter.send_in_thread(user, ChannelContent::text(std::string(4097, 'a')), "9"));
  {
    std::lock_guard lock(api.mutex);
    ASSERT_EQ(api.sent.size(), 2u);
    EXPECT_EQ(api.sent[0]["text"].get<std::string>().size(), 4096u);
    EXPECT_EQ(api.sent[1]["message_thread_id"], 9);
    EXPECT_EQ(api.sent[0]["chat_id"], -42);
    api.sent.clear();
  }
  // Markup the platform refuses goes again as plain text.
  api.refusals_left = 1;
  api.message_status = 400;
  ASSERT_TRUE(adapter.send(user, ChannelContent::text("<b>Q&amp;A</b>")));
  {
    std::lock_guard lock(api.mutex);
    // Two entries are the refused attempt with markup and the plain one after it, with tags gone
    // and "&amp;" decoded.
    ASSERT_EQ(api.sent.size(), 2u);
    EXPECT_EQ(api.sent[1]["text"], "Q&A");
    EXPECT_FALSE(api.sent[1].contains("parse_mode"));
    api.sent.clear();
  }
  // A rate limit is waited out, then the piece is sent.
  api.refusals_left = 1;
  // Only one refusal is set, so the second attempt succeeds and the send as a whole does too.
  api.message_status = 429;
  ASSERT_TRUE(adapter.send(user, ChannelContent::text("later")));
  // A piece refused every time is reported as lost.
  api.refusals_left = 10;
  api.message_status = 400;
  EXPECT_FALSE(adapter.send(user, ChannelContent::text("never")));
  // A refused piece is lost alone: the piece after it is still delivered.
  {
    std::lock_guard lock(api.mutex);
    api.sent.clear();
    // Two refusals cover both attempts at the first piece, with markup and plain. The tail then
    // meets none, which gives the three entries checked below.
    api.refusals_left = 2;
  }
  EXPECT_FALSE(adapter.send(user, ChannelContent::text(std::string(4096, 'a') + "tail")));
  {
    std::lock_guard lock(api.mutex);
    ASSERT_EQ(api.sent.size(), 3u);
    EXPECT_EQ(api.sent[2]["text"], "tail");
  }
  api.refusals_left = 0;

  // Ids are held as strings but go out as numbers, so text that is no number comes back as an
  // error naming it.
  EXPECT_EQ(adapter.send({"abc", "", std::nullopt}, ChannelContent::text("x")).error().text(),
            "Invalid Telegram chat_id: abc");
  EXPECT_EQ(adapter.send_reaction(user, "abc", {"x", ReplyPhase::Done, {}}).error().text(),
            "Invalid Telegram message_id: abc");
  EXPECT_TRUE(adapter.send_reaction(user, "123", {"\u2705", ReplyPhase::Done, {}}));
  EXPECT_TRUE(adapter.send_typing(user));
  EXPECT_TRUE(adapter.send(user, {ChannelContent::Location{48.2, 16.37}}));
  // The fake accepts every `sendDocument`, so this failure arises in the adapter, from the
  // malformed type.
  EXPECT_FALSE(adapter.send(user, {ChannelContent::FileData{"x", "r.pdf", "not a type"}}));
  EXPECT_TRUE(adapter.send(user, {ChannelContent::FileData{"%PDF", "r.pdf", "application/pdf"}}));
  // The reaction goes out on its own, without the caller waiting for it.
  std::vector<std::string> methods;
  // Waits at most 500 times 10 ms, about 5 seconds. The list is copied under the lock and searched
  // outside it, so the server isn't held up.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(api.mutex);
      methods = api.methods;
    }
    if (std::ranges::find(methods, "setMessageReaction") != methods.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(std::ranges::find(methods, "setMessageReaction"), methods.end());
  EXPECT_NE(std::ranges::find(methods, "sendChatAction"), methods.end());
  EXPECT_NE(std::ranges::find(methods, "sendLocation"), methods.end());
  EXPECT_NE(std::ranges::find(methods, "sendDocument"), methods.end());
}

}  // namespace
}  // namespace velmiros::channels

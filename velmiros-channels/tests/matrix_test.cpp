// The Matrix adapter against a loopback fake homeserver: the who-am-I check, the first sync that
// skips history, room messages of a sync reply turned into messages (own, duplicate, empty and
// other events left out, direct rooms told from group rooms), invitations, and the replies.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/matrix/matrix_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// A fake homeserver hands out queued sync replies one at a time to a real adapter running against
// it, and the tests compare the resulting messages, log lines and recorded requests. The first
// sync, recognised by its zero timeout, is answered apart from the queue, so queued replies reach
// the loop that follows it. Room sizes set by the test decide whether a room counts as direct or
// as a group. Room ids arrive percent-encoded in the paths and are turned back here before the
// lookup, "%21dm%3Ahs" becoming "!dm:hs"; a percent sign without two characters after it is copied
// as it is.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class FakeHomeserver {
 public:
  int whoami_status = 200;
  std::string whoami = R"({"user_id":"@bot:hs"})";
  int send_status = 200;

  FakeHomeserver()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
          const std::string& target = request.target;
          if (target == "/_matrix/client/v3/account/whoami") {
            c.respond(whoami_status, "", whoami);
          } else if (target.starts_with("/_matrix/client/v3/sync?timeout=0&")) {
            c.respond(200, "", R"({"next_batch":"s0"})");
          } else if (target.starts_with("/_matrix/client/v3/sync?")) {
            auto [status, reply] = next_sync();
            // An empty text means that the queue has run out. The short pause stands in for a long
            // poll and keeps an idle adapter from asking without a break; the "{}" carries no
            // next_batch.
            if (reply.empty()) {
              c.pause(50ms);
              reply = "{}";
            }
            c.respond(status, "", reply);
          } else if (target.ends_with("/joined_members")) {
            // 25 is the length of "/_matrix/client/v3/rooms/" and 15 that of "/joined_members";
            // what remains between them is the encoded room id.
            std::string room = decoded(target.substr(25, target.size() - 25 - 15));
            // Locked in this branch alone: next_sync() takes the same mutex itself, so a lock
            // around the whole handler would block on it.
            std::lock_guard lock(mutex_);
            auto it = members_.find(room);
            // A room without a set size is refused, which lets a test see how the adapter treats a
            // room whose members it cannot read.
            if (it == members_.end()) {
              c.respond(403, "", "{}");
            } else {
              // The names are made up, since the tests set the number of members and not who they
              // are.
              json joined = json::object();
              for (int i = 0; i < it->second; ++i) joined["@u" + std::to_string(i) + ":hs"] = {};
              c.respond(200, "", json{{"joined", joined}}.dump());
            }
          } else if (request.method == "PUT" &&
                     target.find("/send/m.room.message/") != std::string::npos) {
            c.respond(send_status, "", send_status == 200 ? R"({"event_id":"$x"})" : "forbidden");
          } else {
            // Joins and typing notices end here and succeed; tests check them in the recorded
            // requests.
            c.respond(200, "", "{}");
          }
        }) {}

  // Served once, in the order queued, so the position in the queue decides which sync request gets
  // which reply.
  void queue_sync(json reply) {
    std::lock_guard lock(mutex_);
    syncs_.emplace_back(200, reply.dump());
  }
  // An answer that is not a usable sync: an error status or a body that is not JSON.
  void queue_failed_sync(int status, std::string body) {
    std::lock_guard lock(mutex_);
    syncs_.emplace_back(status, std::move(body));
  }
  void set_members(std::string room, int count) {
    std::lock_guard lock(mutex_);
    members_[std::move(room)] = count;
  }
  std::string url() const { return server_.url(""); }
  std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }
  // Searches anywhere in the target, because the encoded room id stands before the part of
  // interest, as in ".../rooms/<id>/join".
  std::vector<FakeHttpServer::Request> requests_to(std::string_view part) const {
    std::vector<FakeHttpServer::Request> out;
    for (auto& r : server_.requests()) {
      if (r.target.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  // Returns a copy and drops the lock before the handler pauses or answers, so a test can queue
  // more replies meanwhile.
  std::pair<int, std::string> next_sync() {
    std::lock_guard lock(mutex_);
    if (syncs_.empty()) return {200, ""};
    auto reply = syncs_.front();
    syncs_.pop_front();
    return reply;
  }

  std::mutex mutex_;
  std::deque<std::pair<int, std::string>> syncs_;
  std::map<std::string, int> members_;
  // Constructed last and destroyed first, so the handler does not run without the queue, the
  // members and the mutex.
  FakeHttpServer server_;
};

// Failed syncs are retried after steps of 10 ms, so the two failures queued in the first test cost
// little time.
MatrixSettings fast() {
  MatrixSettings settings;
  settings.request_timeout = 5s;
  settings.sync_timeout = 5s;
  settings.backoff_unit = 10ms;
  return settings;
}

// An empty id leaves event_id out of the event altogether; it does not send an empty string. The
// duplicate check depends on that difference.
json message_event(std::string id, std::string sender, std::string body,
                   std::string type = "m.room.message") {
  json event{{"type", type}, {"sender", sender}, {"content", {{"body", body}}}};
  if (!id.empty()) event["event_id"] = id;
  return event;
}

json sync_of(std::string next, json rooms) {
  return json{{"next_batch", next}, {"rooms", {{"join", rooms}}}};
}

// "mentioned" and "dm" are added when the metadata key is present, whatever its value. The sender
// of a message is the room, and the account that wrote it follows after "by=".
std::string describe(const ChannelMessage& m) {
  std::string out = m.platform_message_id + " " + m.sender.platform_id + "/" +
                    m.sender.display_name + " " + content_debug_text(m.content) +
                    (m.is_group ? " group" : " direct");
  if (m.metadata.contains("was_mentioned")) out += " mentioned";
  if (m.metadata.contains("is_dm")) out += " dm";
  if (auto it = m.metadata.find(kMetaSenderUserId); it != m.metadata.end()) {
    out += " by=" + std::get<std::string>(it->second);
  }
  return out;
}

// Returns a short list when 10 s pass without a message, so the comparison shows what was missing.
std::vector<std::string> take(MessageStream& stream, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    auto message = stream.recv(10s);
    if (!message) break;
    got.push_back(describe(*message));
  }
  return got;
}

TEST(MatrixSync, RoomMessagesOfOtherAccountsArriveOnceInRoomOrderAndHistoryIsSkipped) {
  FakeHomeserver hs;
  // Two members make a direct room and three a group. "!gone:hs" gets no size, so its member
  // request is refused and it is expected to read as a group.
  hs.set_members("!dm:hs", 2);
  hs.set_members("!room:hs", 3);
  // Dropped here are the bot's own $2, the empty $4, the reaction $5 and the room whose events are
  // no array. For commands, "//reset  now please" loses both slashes and yields no empty argument,
  // a leading space keeps $7 a text, and a lone "/" is a command with an empty name.
  hs.queue_sync(sync_of(
      "s1",
      {{"!room:hs",
        {{"timeline",
          {{"events",
            json::array(
                {message_event("$1", "@al:hs", "hello"), message_event("$2", "@bot:hs", "/mine"),
                 message_event("$3", "@al:hs", "ping @bot:hs"), message_event("$4", "@al:hs", ""),
                 message_event("$5", "@al:hs", "like", "m.reaction"),
                 message_event("$6", "@al:hs", "//reset  now please"),
                 message_event("$7", "@al:hs", " /not a command"),
                 message_event("", "@al:hs", "no id"), message_event("$8", "@al:hs", "/")})}}}}},
       {"!dm:hs", {{"timeline", {{"events", json::array({message_event("$9", "@bo:hs", "hi")})}}}}},
       {"!gone:hs",
        {{"timeline", {{"events", json::array({message_event("$10", "@bo:hs", "x")})}}}}},
       {"!odd:hs", {{"timeline", {{"events", "not an array"}}}}}}));
  // A refused and an unreadable sync leave the loop running.
  hs.queue_failed_sync(502, "{}");
  hs.queue_failed_sync(200, "{not json");
  // The same events again: only the one without an id comes a second time.
  hs.queue_sync(
      sync_of("s2", {{"!room:hs",
                      {{"timeline",
                        {{"events", json::array({message_event("$1", "@al:hs", "hello"),
                                                 message_event("", "@al:hs", "no id")})}}}}}}));
  base::LogCapture logs;
  MatrixAdapter adapter(hs.url(), "@bot:hs", extensions::SecretText("tok"), {}, false, fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  // The JSON object keeps its keys sorted, so "!dm:hs" and "!gone:hs" come before "!room:hs"
  // although they were written after it; within a room the order of the events holds. In the
  // direct room "hi" counts as a mention without naming the bot.
  EXPECT_EQ(take(**stream, 8),
            (std::vector<std::string>{
                "$9 !dm:hs/@bo:hs Text(hi) direct mentioned dm by=@bo:hs",
                "$10 !gone:hs/@bo:hs Text(x) group by=@bo:hs",
                "$1 !room:hs/@al:hs Text(hello) group by=@al:hs",
                "$3 !room:hs/@al:hs Text(ping @bot:hs) group mentioned by=@al:hs",
                "$6 !room:hs/@al:hs Command { name: reset, args: [now, please] } group by=@al:hs",
                "$7 !room:hs/@al:hs Text( /not a command) group by=@al:hs",
                " !room:hs/@al:hs Text(no id) group by=@al:hs",
                "$8 !room:hs/@al:hs Command { name: , args: [] } group by=@al:hs",
            }));
  // From the repeated sync $1 is recognised by its id and skipped. The event without an id has
  // nothing to be recognised by and is delivered again.
  EXPECT_EQ(take(**stream, 1),
            (std::vector<std::string>{" !room:hs/@al:hs Text(no id) group by=@al:hs"}));
  EXPECT_FALSE((*stream)->recv(200ms));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Matrix adapter authenticated as @bot:hs"));
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Matrix: initial sync complete, skipping old messages"));
  EXPECT_TRUE(logs.contains(base::LogLevel::debug, "Matrix: skipping duplicate event $1"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Matrix sync returned 502 Bad Gateway"));
  ASSERT_TRUE(adapter.stop());
  EXPECT_FALSE((*stream)->recv(10s));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Matrix adapter shutting down"));

  auto syncs = hs.requests_to("/sync?");
  // Five requests are accounted for: the initial sync, the one that returns s1, the two failures
  // and the one that returns s2.
  ASSERT_GE(syncs.size(), 5u);
  EXPECT_EQ(syncs[0].target.find("since="), std::string::npos);
  // The server is asked to hold the request for 30000 ms even though fast() sets sync_timeout to 5
  // s.
  EXPECT_NE(syncs[1].target.find("timeout=30000&"), std::string::npos);
  EXPECT_TRUE(syncs[1].target.ends_with("&since=s0")) << syncs[1].target;
  // Neither the 502 nor the unreadable body moves the position: requests 2, 3 and 4 all repeat
  // since=s1, so no events are lost to a failed sync.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(syncs[i].target.ends_with("&since=s1")) << syncs[i].target;
  }
  // Covers the who-am-I check and the member lookups as well as the syncs.
  for (const auto& r : hs.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok");
}

TEST(MatrixSync, InvitationsAreJoinedOnlyWhenAskedAndOnlyForListedRooms) {
  FakeHomeserver hs;
  // Two invitations in one reply, of which "!a:hs" alone is on the allowed list of the first
  // adapter.
  json invites{{"next_batch", "s1"},
               {"rooms", {{"invite", {{"!a:hs", json::object()}, {"!b:hs", json::object()}}}}}};
  base::LogCapture logs;
  {
    hs.queue_sync(invites);
    MatrixAdapter adapter(hs.url(), "@bot:hs", extensions::SecretText("tok"), {"!a:hs"}, true,
                          fast());
    auto stream = adapter.start();
    ASSERT_TRUE(stream);
    // Waits up to 2 s for the first join; the extra 100 ms after it give an unwanted join of
    // "!b:hs" time to show up in the count.
    for (int i = 0; i < 200 && hs.requests_to("/join").empty(); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(adapter.stop());
  }
  auto joins = hs.requests_to("/join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].target, "/_matrix/client/v3/rooms/%21a%3Ahs/join");
  EXPECT_EQ(joins[0].body, "{}");
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Matrix: auto-accepted invite to !a:hs"));
  EXPECT_TRUE(logs.contains(base::LogLevel::debug,
                            "Matrix: ignoring invite to !b:hs (not in allowed_rooms)"));

  // The first adapter has stopped and gone out of scope, so this reply is left for the second one.
  // The fake keeps its old requests, which is why the expected number of joins stays at 1 and not
  // 0.
  hs.queue_sync(invites);
  MatrixAdapter quiet(hs.url(), "@bot:hs", extensions::SecretText("tok"), {}, false, fast());
  ASSERT_TRUE(quiet.start());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(quiet.stop());
  EXPECT_EQ(hs.requests_to("/join").size(), 1u);
}

TEST(MatrixAdapterStart, ARefusedTokenFailsBeforeAnySyncAndAMissingUserIdReadsUnknown) {
  FakeHomeserver hs;
  hs.whoami_status = 401;
  MatrixAdapter refused(hs.url(), "@bot:hs", extensions::SecretText("tok"), {}, false, fast());
  auto started = refused.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Matrix authentication failed");
  EXPECT_TRUE(hs.requests_to("/sync").empty());

  // The status is now fine but the body is not JSON, and that fails the start too. The same
  // adapter object is started again after its first failure.
  hs.whoami_status = 200;
  hs.whoami = "{not json";
  EXPECT_FALSE(refused.start());

  // A user id that is not a string does not fail the start; the adapter goes on under the name
  // "unknown" and not under the configured "@bot:hs".
  hs.whoami = R"({"user_id":7})";
  // Five members make this a group, so the mention expected below comes from the text and not from
  // the rule for direct rooms.
  hs.set_members("!r:hs", 5);
  hs.queue_sync(sync_of(
      "s1", {{"!r:hs",
              {{"timeline",
                {{"events", json::array({message_event("$1", "unknown", "skipped as own"),
                                         message_event("$2", "@al:hs", "who is unknown")})}}}}}}));
  base::LogCapture logs;
  MatrixAdapter adapter(hs.url(), "@bot:hs", extensions::SecretText("tok"), {}, false, fast());
  auto stream = adapter.start();
  ASSERT_TRUE(stream);
  // The event sent by "unknown" is dropped as the bot's own, and "who is unknown" counts as a
  // mention, so both checks use the name from the who-am-I answer.
  EXPECT_EQ(
      take(**stream, 1),
      (std::vector<std::string>{"$2 !r:hs/@al:hs Text(who is unknown) group mentioned by=@al:hs"}));
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Matrix adapter authenticated as unknown"));
  EXPECT_TRUE(adapter.stop());
}

TEST(MatrixAdapterSend, RepliesGoOutInPiecesWithFreshTransactionIdsAndARefusalIsAnError) {
  FakeHomeserver hs;
  MatrixAdapter adapter(hs.url(), "@bot:hs", extensions::SecretText("tok"), {}, false, fast());
  // The room id contains a slash and a colon; unless both are encoded, the slash would split the
  // path into an extra segment.
  ChannelUser room{"!r/x:hs", "@al:hs", std::nullopt};
  // 10000 bytes split into 4096, 4096 and 1808. The image sent next is replaced by a text of 26
  // bytes, which makes the fourth request.
  ASSERT_TRUE(adapter.send(room, ChannelContent::text(std::string(10'000, 'a'))));
  ASSERT_TRUE(adapter.send(room, ChannelContent{ChannelContent::Image{"u", {}}}));
  auto sent = hs.requests_to("/send/m.room.message/");
  ASSERT_EQ(sent.size(), 4u);
  std::set<std::string> ids;
  std::vector<std::size_t> sizes;
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_TRUE(r.target.starts_with("/_matrix/client/v3/rooms/%21r%2Fx%3Ahs/send/m.room.message/"))
        << r.target;
    // The last path segment is the transaction id. A homeserver takes a repeated id for a resend
    // of the same message, so a reused one could lose a piece; the ids must differ between pieces
    // and between sends.
    ids.insert(r.target.substr(r.target.rfind('/') + 1));
    json body = json::parse(r.body);
    EXPECT_EQ(body.at("msgtype"), "m.text");
    sizes.push_back(body.at("body").get<std::string>().size());
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808, 26}));
  EXPECT_EQ(json::parse(sent.back().body).at("body"), "(Unsupported content type)");

  hs.send_status = 403;
  auto refused = adapter.send(room, ChannelContent::text("hi"));
  ASSERT_FALSE(refused);
  // The error joins the status with the body of the answer.
  EXPECT_EQ(refused.error().text(), "Matrix API error 403 Forbidden: forbidden");

  ASSERT_TRUE(adapter.send_typing(room));
  auto typing = hs.requests_to("/typing/");
  ASSERT_EQ(typing.size(), 1u);
  // start() was not called, so the user id in the path is the configured one; it is encoded just
  // like the room id.
  EXPECT_EQ(typing[0].target, "/_matrix/client/v3/rooms/%21r%2Fx%3Ahs/typing/%40bot%3Ahs");
  EXPECT_EQ(json::parse(typing[0].body), (json{{"timeout", 5000}, {"typing", true}}));
  MatrixAdapter nowhere("http://127.0.0.1:1", "", extensions::SecretText("tok"), {}, false, fast());
  // No server is expected to answer at this address, and the call still reports success: a typing
  // notice is best effort, and its failure must not hold up a reply.
  EXPECT_TRUE(nowhere.send_typing(room));
}

}  // namespace
}  // namespace velmiros::channels

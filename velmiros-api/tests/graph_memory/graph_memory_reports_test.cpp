// The reports beside the graph memory API over a booted kernel: turns whose prompt carried a
// memory block are accounted and listed, summed and bucketed by hour; the refusals have their
// exact bodies; an agent's compression profiles are shown with their file's path.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::api {
namespace {

using test_support::ScriptedReply;
using Json = nlohmann::json;

// Each test drives the booted API through HTTP calls and judges what comes back, with the model's
// answers scripted in advance. Accounting rows come into being only by sending messages, so a test
// first runs its turns and then reads the report routes, while the refusal cases need no turn at
// all. The first turn gives the second one facts to recall, which makes their order matter. Fixed
// replies are compared as raw text, which pins key order and spacing too; the others are parsed
// and checked field by field.
Json parsed(const testing::HttpReply& reply) {
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
  // making the parse throw.
  return Json::parse(reply.body, nullptr, false);
}

// The accounting row of the turn that recalled the first turn's facts.
const Json& second_turns_row(const Json& recent) {
  for (const auto& row : recent["rows"]) {
    // The section name picks out the later turn, so the order in which the route lists rows does
    // not matter. The reference returned points into `recent`, which must outlive it.
    if (row["receipt"]["per_section_tokens_o200k"].contains("KnownFacts")) return row;
  }
  // With no match the last row is returned, and the caller's own check on KnownFacts or the
  // receipt then fails with something to print. The list must not be empty here, so callers assert
  // its size first.
  return recent["rows"].back();
}

class GraphMemoryReportsTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
  void turn(const std::string& text) {
    // The answer is queued before the message is posted, because the model is asked while that
    // call is still running.
    provider_.enqueue(ScriptedReply::of_text("Noted."));
    auto reply = call("POST", "/api/agents/" + agent_ + "/message", Json{{"message", text}}.dump(),
                      {"Content-Type: application/json"});
    // A fatal check leaves only this helper, not the test that called it; the row counts asserted
    // later stop the test if a turn failed.
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
};

TEST_F(GraphMemoryReportsTest, MeasuredTurnsAreListedSummedAndBucketedByHour) {
  auto empty = call("GET", "/api/graph-memory/accounting/recent");
  EXPECT_EQ(empty.body, R"({"ok":true,"rows":[]})");
  EXPECT_EQ(call("GET", "/api/usage/graph-memory-hourly").body,
            R"({"hourly":[],"ok":true,"window_days":7})");
  auto summary = parsed(call("GET", "/api/graph-memory/accounting/summary"));
  EXPECT_EQ(summary["summary"]["window"], "7d");
  // With no turns recorded, counts are zero, the section map is an empty object and the hash is
  // null, so "nothing yet" can be told from a real value.
  EXPECT_EQ(summary["summary"]["turns"], 0);
  EXPECT_EQ(summary["summary"]["latest_per_section_tokens_o200k"], Json::object());
  EXPECT_TRUE(summary["summary"]["latest_caps_hash"].is_null());

  // The first turn recalls only the seeded recovery patterns; the second also the first
  // episode's facts.
  turn("I prefer tea over coffee in the mornings.");
  turn("What do I drink?");
  auto recent = parsed(call("GET", "/api/graph-memory/accounting/recent"));
  ASSERT_EQ(recent["rows"].size(), 2u) << recent.dump();
  const Json& row = second_turns_row(recent);
  EXPECT_EQ(row["agent_id"], agent_);
  EXPECT_GT(row["tokens_with_memory_o200k"].get<std::int64_t>(), 0);
  // The baseline counts no memory tokens, so the added amount equals the full amount: 40 with
  // memory and 0 without would give 40 added.
  EXPECT_EQ(row["tokens_without_memory_o200k"], 0);
  EXPECT_EQ(row["tokens_added_by_memory_o200k_est"], row["tokens_with_memory_o200k"]);
  EXPECT_TRUE(row["usage_event_id"].is_string());  // linked to the turn's metered usage
  EXPECT_EQ(row["receipt"]["baseline_id"], "deterministic_graph_mask_zero");
  EXPECT_TRUE(row["receipt"]["per_section_tokens_o200k"].contains("KnownFacts")) << row.dump();
  EXPECT_EQ(row["receipt"]["utilization"]["receipt_version"], "gm_util/v2");

  // The filter matches in any letter case and without hyphens.
  std::string plain = agent_;
  std::erase(plain, '-');
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : plain) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parsed(call("GET", "/api/graph-memory/accounting/recent?agent_id=" + plain))["rows"],
            recent["rows"]);
  // An encoded space is a blank filter and counts as no filter, so both rows return.
  EXPECT_EQ(parsed(call("GET", "/api/graph-memory/accounting/recent?agent_id=%20"))["rows"],
            recent["rows"]);
  // A well-formed id that matches no row gives an empty list, not a refusal.
  EXPECT_EQ(parsed(call("GET", "/api/graph-memory/accounting/recent?agent_id=" +
                                   std::string("00000000-0000-4000-8000-000000000001")))["rows"],
            Json::array());

  auto hourly = parsed(call("GET", "/api/usage/graph-memory-hourly?window_days=0"));
  // A window of 0 days is raised to 1, and the reply reports the value used, not the one asked
  // for.
  EXPECT_EQ(hourly["window_days"], 1);
  ASSERT_EQ(hourly["hourly"].size(), 1u);
  EXPECT_EQ(hourly["hourly"][0]["turns"], 2);
  // The bucket adds up both turns: rows of 30 and 50 tokens would show 80.
  EXPECT_EQ(hourly["hourly"][0]["tokens_with_memory_o200k"],
            recent["rows"][0]["tokens_with_memory_o200k"].get<std::int64_t>() +
                recent["rows"][1]["tokens_with_memory_o200k"].get<std::int64_t>());
  summary = parsed(call("GET", "/api/graph-memory/accounting/summary?window_days=3"));
  EXPECT_EQ(summary["summary"]["window"], "3d");
  EXPECT_EQ(summary["summary"]["turns"], 2);
  EXPECT_EQ(summary["summary"]["metered_linked_turns"], 2);
  EXPECT_EQ(summary["summary"]["latest_caps_hash"], row["receipt"]["caps_hash"]);
}

// The reply shows the receipt the turn stored with its accounting row, value for value.
TEST_F(GraphMemoryReportsTest, AMessagesReplyCarriesTheStoredReceipt) {
  // This turn only supplies the facts; the next message is posted directly because its reply body
  // is needed, which the helper does not return.
  turn("I prefer tea over coffee in the mornings.");
  provider_.enqueue(ScriptedReply::of_text("Tea."));
  auto reply = parsed(call("POST", "/api/agents/" + agent_ + "/message",
                           Json{{"message", "What do I drink?"}}.dump(),
                           {"Content-Type: application/json"}));
  ASSERT_TRUE(reply.contains("graph_memory_receipt")) << reply.dump();
  auto recent = parsed(call("GET", "/api/graph-memory/accounting/recent"));
  ASSERT_EQ(recent["rows"].size(), 2u) << recent.dump();
  EXPECT_EQ(reply["graph_memory_receipt"], second_turns_row(recent)["receipt"]);
  EXPECT_EQ(reply["graph_memory_receipt"]["utilization"]["receipt_version"], "gm_util/v2");
  // And the stored session's answer keeps the same value in its metadata.
  auto session = kernel_->memory()->sessions().get_session(entry(agent_).session_id);
  // Both layers, the lookup's result and the session inside it, must hold before the double
  // dereference below.
  ASSERT_TRUE(session && *session);
  const auto& answer = (**session).messages.back();
  ASSERT_TRUE(answer.host_meta);
  EXPECT_EQ((*answer.host_meta)["graph_memory_receipt"], reply["graph_memory_receipt"]);
}

TEST_F(GraphMemoryReportsTest, QueriesThatDoNotFitAreRefused) {
  struct Case {
    std::string target;
    long status;
    std::string body;  // the whole body, or its beginning for the extractor's refusals
  };
  // The character check comes before the UUID check: "abc" passes the first and fails the second,
  // while a space or braces fail the first, even around a valid id. A number is refused when
  // empty, negative, repeated or, like 4294967296, one past the unsigned 32-bit range.
  const std::vector<Case> cases = {
      {"/api/graph-memory/accounting/recent?agent_id=abc", 400,
       R"({"error":"agent_id must be a UUID string","ok":false,"rows":[]})"},
      {"/api/graph-memory/accounting/recent?agent_id=a%20b", 400,
       R"({"error":"agent_id contains unsupported characters","ok":false,"rows":[]})"},
      {"/api/graph-memory/accounting/recent?agent_id=%7B" + agent_ + "%7D", 400,
       R"({"error":"agent_id contains unsupported characters","ok":false,"rows":[]})"},
      {"/api/graph-memory/accounting/recent?limit=abc", 400, "Failed to deserialize query string"},
      {"/api/graph-memory/accounting/recent?limit=-1", 400, "Failed to deserialize query string"},
      {"/api/graph-memory/accounting/recent?limit=", 400, "Failed to deserialize query string"},
      {"/api/graph-memory/accounting/recent?limit=1&limit=2", 400,
       "Failed to deserialize query string"},
      {"/api/usage/graph-memory-hourly?window_days=4294967296", 400,
       "Failed to deserialize query string"},
      {"/api/graph-memory/accounting/summary?window_days=x", 400,
       "Failed to deserialize query string"},
      {"/api/compression/project-profiles", 400, "Failed to deserialize query string"},
      // A key outside the record is skipped, also when it repeats.
      {"/api/graph-memory/accounting/summary?x=1&x=2", 200,
       R"({"ok":true,"summary":{"latest_assembler_version":null,"latest_caps_hash":null,)"
       R"("latest_per_section_tokens_o200k":{},"latest_tokens_added_by_memory_cl100k_est":null,)"
       R"("latest_tokens_added_by_memory_o200k_est":null,)"
       R"("latest_tokens_increment_over_graph_masked_zero_o200k_est":null,)"
       R"("metered_linked_turns":0,"sum_metered_cost_usd":0.0,"sum_metered_input_tokens":0,)"
       R"("sum_metered_output_tokens":0,"sum_tokens_added_by_memory_o200k_est":0,)"
       R"("sum_tokens_with_memory_o200k":0,"sum_tokens_without_memory_o200k":0,"turns":0,)"
       R"("window":"7d"}})"},
      {"/api/usage/graph-memory-hourly?x=1&x=2", 200, R"({"hourly":[],"ok":true,"window_days":7})"},
  };
  for (const auto& c : cases) {
    auto reply = call("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_TRUE(reply.body.starts_with(c.body)) << c.target << ": " << reply.body;
    // Bodies given as JSON are complete, so they must match to the last character; the prefix
    // check alone would let extra text through.
    if (c.body.starts_with("{")) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // Limits outside 1..500 are brought into it by the store, not refused.
  EXPECT_EQ(call("GET", "/api/graph-memory/accounting/recent?limit=0").status, 200);
  EXPECT_EQ(call("GET", "/api/graph-memory/accounting/recent?limit=100000").status, 200);
}

TEST_F(GraphMemoryReportsTest, CompressionProfilesAreShownWithTheirPath) {
  const auto path = home_.path() / "agents" / agent_ / "compression_project_profiles.json";
  auto none = parsed(call("GET", "/api/compression/project-profiles?agent_id=" + agent_));
  EXPECT_EQ(none["ok"], true);
  EXPECT_EQ(none["path"], path.string());
  EXPECT_EQ(none["profiles"], (Json{{"projects", Json::object()}, {"version", 1}}));

  // An output stream does not create missing directories, and would fail to open without a word.
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // the next request reads it.
  std::ofstream(path) << R"({"version":1,"projects":{"p1":{"savings_ema":0.25,"semantic_ema":0.9,
    "observations":4,"last_applied_mode":"balanced","updated_at_unix":1700000000,
    "cache":{"last_effective_ttl_secs":300,"last_streak":2,"last_content_recommendation":"keep",
    "updated_at_unix":1700000001}},"p2":{"savings_ema":0.5,"semantic_ema":0.5,"observations":1}}})";
  auto shown = parsed(call("GET", "/api/compression/project-profiles?agent_id=" + agent_));
  EXPECT_EQ(shown["ok"], true);
  EXPECT_EQ(shown["profiles"]["projects"]["p1"]["cache"]["last_streak"], 2);
  EXPECT_EQ(shown["profiles"]["projects"]["p1"]["observations"], 4);
  // A profile without cache data omits the key instead of showing null.
  EXPECT_FALSE(shown["profiles"]["projects"]["p2"].contains("cache"));

  std::ofstream(path) << "{not json";
  auto damaged = call("GET", "/api/compression/project-profiles?agent_id=" + agent_);
  EXPECT_EQ(damaged.status, 200);
  // A file that cannot be parsed gives ok false and null profiles, unlike the empty default set
  // shown before the file was written; the path is still reported.
  EXPECT_EQ(parsed(damaged)["ok"], false);
  EXPECT_EQ(parsed(damaged)["path"], path.string());
  EXPECT_TRUE(parsed(damaged)["profiles"].is_null());

  // A blank id and one with a slash get the same answer: status 200, unlike the accounting route's
  // 400, with a null path and an empty profile set.
  for (const std::string bad : {"%20", "a/b"}) {
    auto refused = call("GET", "/api/compression/project-profiles?agent_id=" + bad);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, R"({"error":"agent_id is required","ok":false,"path":null,)"
                            R"("profiles":{"projects":{},"version":1}})");
  }
}

}  // namespace
}  // namespace velmiros::api

// A turn's infer call with server-side sessions against the fake inference server: a session
// created, reused, patched and replaced, and every fallback to the stateless call with what it
// leaves of the stored control plane.
#include "velmiros/runtime/drivers/native_infer_sessions.hpp"

#include <gtest/gtest.h>

#include "velmiros/test_support/fake_infer_server.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeInferServer;
using test_support::InferReply;

constexpr std::string_view kSession = "8d6f4c2a-0b1e-4f3d-9a8b-7c6d5e4f3a2b";

InferRequest turn_request(std::string text) {
  InferRequest request;
  request.session = InferSessionRef{"a1", std::nullopt};
  request.messages = {{"user", std::move(text)}};
  request.policy.allow_tools = {"file_read"};
  return request;
}

// "METHOD target" per request.
std::vector<std::string> calls(const FakeInferServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.requests())
    out.push_back(request.method + " " + request.target);
  return out;
}

class InferSessionsTest : public ::testing::Test {
 protected:
  FakeInferServer server_;
  NativeInferClient client_ = native_infer_client(server_.base_url(), std::string("key"));
  InferSessionChoice choice_{true, "agent"};
  std::optional<memory::PersistedInferControlPlane> plane_;
  std::optional<std::string> expires_;  // the session's expiry, as the turn keeps it
  const std::string path_ = "/velmir/v1/infer/session/" + std::string(kSession);
};

TEST_F(InferSessionsTest, ASessionIsCreatedReusedPatchedAndReplaced) {
  server_.enqueue(InferReply::session(std::string(kSession), 1, "h1"));
  server_.enqueue(InferReply::answer("first"));
  auto first = infer_with_session(client_, turn_request("one"), plane_, std::nullopt, choice_,
                                  nullptr, &expires_);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(plane_);
  EXPECT_EQ(plane_->bundle_version, 1u);
  EXPECT_EQ(expires_, "2030-01-01T00:00:00Z");
  EXPECT_EQ(plane_->infer_base_url, client_.base_url);
  // The stored baseline is the request's static part: the conversation is not kept in it.
  const auto stored_messages = [this] {
    return nlohmann::json::parse(plane_->baseline_infer_request_json.value())["messages"];
  };
  EXPECT_EQ(stored_messages(), nlohmann::json::array());

  // Only the messages differ: the same session takes a turn.
  server_.enqueue(InferReply::answer("second"));
  expires_ = "kept";
  ASSERT_TRUE(infer_with_session(client_, turn_request("two"), plane_, std::nullopt, choice_,
                                 nullptr, &expires_));
  EXPECT_EQ(expires_, "kept");

  // The static part changed: the session is patched in place and keeps its id.
  InferRequest changed = turn_request("three");
  changed.policy.allow_tools = {"file_read", "file_list"};
  server_.enqueue(InferReply::session(std::string(kSession), 2, "h2"));
  server_.enqueue(InferReply::answer("third"));
  ASSERT_TRUE(
      infer_with_session(client_, changed, plane_, std::nullopt, choice_, nullptr, &expires_));
  EXPECT_EQ(plane_->bundle_version, 2u);
  EXPECT_EQ(expires_, "2030-01-01T00:00:00Z");  // the patch reply's
  EXPECT_EQ(plane_->static_fingerprint, infer_static_fingerprint(changed));
  EXPECT_EQ(stored_messages(), nlohmann::json::array());

  const std::vector<std::string> expected = {"POST /velmir/v1/infer/session",
                                             "POST " + path_ + "/turn", "POST " + path_ + "/turn",
                                             "PATCH " + path_, "POST " + path_ + "/turn"};
  EXPECT_EQ(calls(server_), expected);
  const auto turns = server_.requests();
  auto second_turn = nlohmann::json::parse(turns[2].body);
  EXPECT_EQ(second_turn["expected_bundle_version"], 1);
  EXPECT_EQ(second_turn["bundle_content_hash"], "h1");

  // A control plane of another server: deleted there without the key, then a new session here.
  FakeInferServer old_server;
  plane_->infer_base_url = old_server.base_url();
  server_.enqueue(InferReply::session(std::string(kSession), 5, "h5"));
  server_.enqueue(InferReply::answer("fourth"));
  ASSERT_TRUE(infer_with_session(client_, changed, plane_, std::nullopt, choice_));
  const auto deletes = old_server.requests_of("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("Authorization"), "");
  EXPECT_EQ(plane_->bundle_version, 5u);
  EXPECT_EQ(plane_->infer_base_url, client_.base_url);
}

TEST_F(InferSessionsTest, FailedSessionCallsFallBackToTheStatelessCall) {
  // The first turn after a create fails: the new session is deleted, the stateless call answers.
  server_.enqueue(InferReply::session(std::string(kSession), 1, "h1"));
  server_.enqueue(InferReply::error(500, "no"));
  server_.enqueue(InferReply::answer("stateless"));
  auto answered = infer_with_session(client_, turn_request("one"), plane_, std::nullopt, choice_,
                                     nullptr, &expires_);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->output.text, "stateless");
  EXPECT_FALSE(plane_);
  EXPECT_FALSE(expires_);
  std::vector<std::string> expected = {"POST /velmir/v1/infer/session", "POST " + path_ + "/turn",
                                       "DELETE " + path_, "POST /velmir/v1/infer"};
  EXPECT_EQ(calls(server_), expected);

  // A create that fails goes stateless too.
  server_.enqueue(InferReply::error(503, "busy"));
  server_.enqueue(InferReply::answer("stateless"));
  ASSERT_TRUE(infer_with_session(client_, turn_request("one"), plane_, std::nullopt, choice_));
  EXPECT_FALSE(plane_);

  // A turn on a reused session fails: the plane goes, no DELETE is sent.
  server_.enqueue(InferReply::session(std::string(kSession), 1, "h1"));
  server_.enqueue(InferReply::answer("created"));
  ASSERT_TRUE(infer_with_session(client_, turn_request("one"), plane_, std::nullopt, choice_));
  ASSERT_TRUE(plane_);
  server_.enqueue(InferReply::error(410, "expired"));
  server_.enqueue(InferReply::answer("stateless"));
  const std::size_t deletes_before = server_.requests_of("DELETE").size();
  expires_ = "2030-01-01T00:00:00Z";
  ASSERT_TRUE(infer_with_session(client_, turn_request("two"), plane_, std::nullopt, choice_,
                                 nullptr, &expires_));
  EXPECT_FALSE(plane_);
  EXPECT_FALSE(expires_);
  EXPECT_EQ(server_.requests_of("DELETE").size(), deletes_before);

  // Session mode off: a stored plane is dropped without a DELETE, the call is stateless.
  plane_ = memory::PersistedInferControlPlane{};
  expires_ = "2030-01-01T00:00:00Z";
  server_.enqueue(InferReply::answer("off"));
  auto off = infer_with_session(client_, turn_request("x"), plane_, std::nullopt, {false, "agent"},
                                nullptr, &expires_);
  ASSERT_TRUE(off);
  EXPECT_FALSE(plane_);
  EXPECT_FALSE(expires_);
  EXPECT_EQ(server_.requests().back().target, "/velmir/v1/infer");
}

// A stored baseline that does not read as a request (here a node of its snapshot lacks its
// kind) is no baseline: the session is replaced, not patched.
TEST_F(InferSessionsTest, ABaselineWhoseSnapshotHoldsAnUnreadableNodeIsReplacedNotPatched) {
  server_.enqueue(InferReply::session(std::string(kSession), 1, "h1"));
  server_.enqueue(InferReply::answer("first"));
  ASSERT_TRUE(infer_with_session(client_, turn_request("one"), plane_, std::nullopt, choice_));
  ASSERT_TRUE(plane_);
  InferRequest stored = turn_request("one");
  stored.agent_snapshot = AgentSnapshot{.agent_id = "a1", .snapshot_version = 1};
  auto baseline = nlohmann::ordered_json::parse(write_infer_request(stored));
  baseline["agent_snapshot"]["persona"] = {{{"id", "3f1e2d3c-4b5a-4697-8877-665544332211"}}};
  plane_->baseline_infer_request_json = baseline.dump();

  InferRequest changed = turn_request("two");
  changed.policy.allow_tools = {"file_read", "file_list"};
  server_.enqueue(InferReply::session(std::string(kSession), 2, "h2"));
  server_.enqueue(InferReply::answer("second"));
  ASSERT_TRUE(infer_with_session(client_, changed, plane_, std::nullopt, choice_));
  const std::vector<std::string> expected = {
      "POST /velmir/v1/infer/session", "POST " + path_ + "/turn", "DELETE " + path_,
      "POST /velmir/v1/infer/session", "POST " + path_ + "/turn"};
  EXPECT_EQ(calls(server_), expected);
  EXPECT_EQ(plane_->bundle_version, 2u);
}

}  // namespace
}  // namespace velmiros::runtime

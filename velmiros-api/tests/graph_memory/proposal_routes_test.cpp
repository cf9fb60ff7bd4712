// The improvement-proposal routes over a booted kernel: submit, list, validate and adopt, the
// status of each refusal, the audit lines of the successes and the status snapshot's counters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/runtime/procedure_learning/procedure_mint.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

// Drives the proposal routes with HTTP calls, first following one proposal through its life and
// then sending bodies of the wrong shape. The life-cycle test depends on its order: the id
// returned by submit feeds the later calls, adoption is refused until validation has accepted the
// proposal, and the audit and status checks at the end count what the earlier calls did. The
// second test needs no filed proposal, because its bodies are refused while they are being read.
const std::string kJson = "Content-Type: application/json";
const std::string kProgram = "graph\nt1 transform\n## section\n";

Json parsed(const testing::HttpReply& reply) {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a parse
  // error thrown here.
  return Json::parse(reply.body, nullptr, false);
}

class ProposalRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
  testing::HttpReply post(const std::string& target, const Json& body) {
    return call("POST", target, body.dump(), {kJson});
  }
  // The proposed hash is computed from the text given here, so a caller gets a mismatch by
  // submitting any other text beside the envelope.
  Json envelope(const std::string& text, const std::string& kind) {
    return {{"schema_version", 1},
            {"original_hash", "o"},
            {"proposed_hash", runtime::sha256_hex(text)},
            {"kind", kind},
            {"rationale", "r"},
            {"freshness_at_proposal", "unknown"},
            {"impact_decision", "allow_execute"}};
  }
};

TEST_F(ProposalRoutesTest, SubmitListValidateAndAdoptWithTheirRefusals) {
  const auto submit = [&](const std::string& text, const Json& env) {
    return post("/api/graph-memory/improvement-proposals/submit",
                {{"agent_id", agent_}, {"envelope", env}, {"proposed_vesk_text", text}});
  };
  // One extra newline is enough to change the digest, so the text is compared byte for byte and
  // the submission is refused with 400.
  auto mismatch = submit(kProgram + "\n", envelope(kProgram, "pattern_promote"));
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(parsed(mismatch)["error"],
            "hash mismatch: proposed_vesk text does not match ProposalEnvelope.proposed_hash");
  // The kind is accepted in mixed case and with a hyphen, though the envelope above spelled it
  // pattern_promote.
  auto filed = submit(kProgram, envelope(kProgram, "Pattern-Promote"));
  ASSERT_EQ(filed.status, 200) << filed.body;
  const auto id = parsed(filed)["proposal_id"].get<std::string>();

  auto listed = get("/api/graph-memory/improvement-proposals?agent_id=" + agent_);
  ASSERT_EQ(listed.status, 200);
  const auto row = parsed(listed)["proposals"][0];
  // Parsing into this json type sorts the keys, so the prefix pins the first three members and
  // their values and shows that created_at comes next. It says nothing about the order in the
  // reply itself.
  EXPECT_TRUE(row.dump().starts_with(
      R"({"accepted":false,"adopted_at":null,"adopted_graph_node_id":null,"created_at":)"))
      << row.dump();
  EXPECT_TRUE(row["validation_error"].is_null());
  EXPECT_TRUE(row["adopted_graph_node_id"].is_null());

  const auto with_id = [&](const std::string& proposal, std::optional<std::string> mode) {
    Json body = {{"agent_id", agent_}, {"proposal_id", proposal}};
    if (mode) body["mode"] = *mode;
    return body;
  };
  struct Refusal {
    std::string target;
    Json body;
    int status;
    std::string error;
  };
  // The upper-case copy is used below, inside braces and spaces, to show that validate reads such
  // a spelling as the same id and answers with the plain one.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // These must run before validation: the first case gets its 409 only while the proposal is not
  // yet accepted. The second id is well formed but was never filed, hence 404, while the malformed
  // id and agent name give 400.
  const std::vector<Refusal> refusals = {
      {"/adopt", with_id(id, std::nullopt), 409,
       "proposal is not structurally accepted; run validate first"},
      {"/adopt", with_id(base::to_string(base::new_uuid_v4()), std::nullopt), 404,
       "proposal not found in ledger"},
      {"/validate", with_id("12345", std::nullopt), 400, "proposal_id must be a UUID string"},
      {"/validate",
       {{"agent_id", "a/b"}, {"proposal_id", id}},
       400,
       "agent_id contains unsupported characters"},
  };
  for (const auto& r : refusals) {
    auto reply = post("/api/graph-memory/improvement-proposals" + r.target, r.body);
    EXPECT_EQ(reply.status, r.status) << r.target << " " << reply.body;
    EXPECT_EQ(parsed(reply)["error"], r.error) << r.target;
  }

  auto validated = post("/api/graph-memory/improvement-proposals/validate",
                        with_id(" {" + upper + "} ", "STRICT"));
  ASSERT_EQ(validated.status, 200) << validated.body;
  EXPECT_EQ(parsed(validated)["proposal_id"], id);
  EXPECT_EQ(parsed(validated)["accepted"], true);
  EXPECT_EQ(parsed(validated)["mode_applied"], "STRICT");

  auto adopted = post("/api/graph-memory/improvement-proposals/adopt", with_id(id, std::nullopt));
  ASSERT_EQ(adopted.status, 200) << adopted.body;
  EXPECT_EQ(parsed(adopted)["idempotent"], false);
  // Adopting again succeeds and names the same graph node, with idempotent now true. The unknown
  // mode does not make the call fail.
  auto again = post("/api/graph-memory/improvement-proposals/adopt", with_id(id, "ignored"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(parsed(again)["idempotent"], true);
  EXPECT_EQ(parsed(again)["graph_node_id"], parsed(adopted)["graph_node_id"]);

  auto audit = parsed(get("/api/graph-memory/audit?agent_id=" + agent_));
  std::vector<std::string> actions;
  for (const auto& entry : audit["entries"]) actions.push_back(entry["action"]);
  // Four adopt calls were made, but the two refused ones leave no entry. Likewise only the filed
  // submission counts, not the one with the wrong hash.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "improvement_proposal_adopt"), 2);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "improvement_proposal_submit"), 1);

  auto status = parsed(get("/api/status"));
  const auto& counters = status["improvement_proposals"];
  EXPECT_EQ(counters["env_enabled"], true);
  EXPECT_GE(counters["adopt_idempotent"].get<int>(), 1);
  EXPECT_EQ(counters["proposal_adopted"], counters["adopt_to_graph_ok"]);
  EXPECT_TRUE(status["post_turn_learning_metrics"].contains("procedure_reuse_outcome_ok"));
}

// The request bodies are read like records: an object, or an array of the members in order.
TEST_F(ProposalRoutesTest, RequestBodiesOfAnotherShapeAreRefusedByTheRecordsRules) {
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string target;
    // Kept as raw text because a Json value could not hold the duplicate agent_id that one case
    // sends.
    std::string body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"/validate", "5",
       "invalid type: integer `5`, expected struct ImprovementProposalValidateRequest"},
      {"/submit", R"("text")",
       "invalid type: string \"text\", expected struct ImprovementProposalSubmitRequest"},
      {"/validate", R"(["a"])",
       "invalid length 1, expected struct ImprovementProposalValidateRequest with 3 elements"},
      {"/validate", R"({"agent_id":"a","agent_id":"b","proposal_id":"p"})",
       "duplicate field `agent_id`"},
      {"/submit", R"({"agent_id":"a","envelope":{}})", "missing field `proposed_vesk_text`"},
  };
  for (const auto& c : cases) {
    auto reply =
        call("POST", "/api/graph-memory/improvement-proposals" + c.target, c.body, {kJson});
    // A body of the wrong shape gives 422 and a plain text message, whereas a readable body with a
    // bad value gave 400 and a JSON error above.
    EXPECT_EQ(reply.status, 422) << c.body;
    EXPECT_EQ(reply.body, prefix + c.detail) << c.body;
  }
}

}  // namespace
}  // namespace velmiros::api

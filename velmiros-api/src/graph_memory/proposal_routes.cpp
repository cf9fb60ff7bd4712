// The improvement-proposal routes of the graph memory API: list an agent's proposals, submit,
// validate and adopt one. Each checks its input, calls one proposal-host service, maps the
// result to a status and a small sorted JSON reply, and after a success appends an audit line.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "graph_query.hpp"
#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/graph_memory/graph_memory_routes.hpp"
#include "velmiros/api/router.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/procedure_learning/proposal_host.hpp"
#include "velmiros/runtime/procedure_learning/proposal_validation.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

// Answers HTTP requests about improvement proposals by turning the query or JSON body into checked
// values, handing them to the runtime with the kernel's home directory, and shaping the result as
// JSON. Validate and adopt share proposal_request for their input, while submit reads its own
// three members with the same helpers. The helpers return std::expected with a finished Response
// as the error, so a handler can pass the first failure straight back. The three POST handlers
// write an audit line only once the runtime call has succeeded; listing writes none.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api");
  return instance;
}

using Json = nlohmann::json;
using namespace graph_query;
namespace doc = velmiros::document;

constexpr std::uint64_t kDefaultListLimit = 50;
constexpr std::string_view kDisabledReply =
    "improvement proposals are disabled. Unset VESK_IMPROVEMENT_PROPOSALS_ENABLED or set "
    "1/true/yes/on (opt out with 0/false/no/off).";
constexpr std::string_view kNotUuidReply = "proposal_id must be a UUID string";

Response failure(unsigned status, std::string_view error) {
  return reply(status, {{"ok", false}, {"error", std::string(error)}});
}

// Used when the JSON parsed but has the wrong shape. The reply is plain text with 422, whereas
// json_body answers 400 for text that does not parse and failure() sends a JSON object.
Response body_rejection(std::string_view detail) {
  return Response::text(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

// An absent value becomes null instead of a missing key, so clients see the same set of keys
// either way.
Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json row_json(const runtime::ProposalSummary& row) {
  return {{"id", base::to_string(row.id)},
          {"kind", row.kind},
          {"original_hash", row.original_hash},
          {"proposed_hash", row.proposed_hash},
          {"accepted", row.accepted},
          {"validation_error", optional_json(row.validation_error)},
          {"created_at", row.created_at},
          {"adopted_at", row.adopted_at ? Json(*row.adopted_at) : Json(nullptr)},
          {"adopted_graph_node_id", optional_json(row.adopted_graph_node_id)}};
}

// The replace handler turns invalid UTF-8 in a detail into U+FFFD. With the default handler dump
// would throw here, after the change was made, and the caller would not get its success reply.
void audit(const std::filesystem::path& home, const std::string& agent, std::string_view action,
           const Json& detail) {
  // The trail only; the change itself has been made.
  (void)append_graph_memory_audit(home, agent, action,
                                  detail.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A request body as the record reader reads it: an object, or an array of its members in
// order; the members named in `fields` with the required ones checked.
struct BodyFields {
  std::string_view record;
  // Order matters: a name's index is its position in the array form and its slot in body_members'
  // result, and the required names must come first.
  std::vector<std::string_view> names;
  std::size_t required = 0;  // the first `required` names
};

// Gives one slot per name, in the order of `names`, with null for an optional member that was not
// sent. The pointers refer into `body`, so the parsed document has to outlive them.
std::expected<std::vector<const doc::Value*>, Response> body_members(const doc::Value& body,
                                                                     const BodyFields& fields) {
  std::vector<const doc::Value*> out(fields.names.size(), nullptr);
  if (body.is_array()) {
    const auto& array = body.as_array();
    // With kValidateBody, an array of one element is too short, two leave the mode slot null,
    // three fill every slot and four are refused below.
    if (array.size() < fields.required) {
      return std::unexpected(body_rejection("invalid length " + std::to_string(array.size()) +
                                            ", expected struct " + std::string(fields.record) +
                                            " with " + std::to_string(fields.names.size()) +
                                            " elements"));
    }
    if (array.size() > fields.names.size())
      return std::unexpected(body_rejection("trailing characters"));
    for (std::size_t i = 0; i < array.size(); ++i) out[i] = &array[i];
    return out;
  }
  if (!body.is_table()) {
    return std::unexpected(body_rejection(
        doc::read_errors::invalid_type(body, "struct " + std::string(fields.record)).message));
  }
  // Keys that are not in `names` are skipped. A slot that is already filled means the same named
  // key came twice, which is refused rather than letting the last one win.
  for (const auto& [key, value] : body.as_table()) {
    for (std::size_t i = 0; i < fields.names.size(); ++i) {
      if (key != fields.names[i]) continue;
      if (out[i]) return std::unexpected(body_rejection("duplicate field `" + key + "`"));
      out[i] = &value;
    }
  }
  // Reached by the object form only; for an array the length check above has already covered the
  // required names.
  for (std::size_t i = 0; i < fields.required; ++i) {
    if (!out[i]) {
      return std::unexpected(
          body_rejection("missing field `" + std::string(fields.names[i]) + "`"));
    }
  }
  return out;
}

// `value` must not be null. Required slots meet this once body_members has succeeded; an optional
// slot has to be tested first, as proposal_request does for mode. The text is copied, so it no
// longer depends on the parsed body.
std::expected<std::string, Response> text_member(const doc::Value* value, std::string_view key) {
  if (!value->is_string()) {
    return std::unexpected(
        body_rejection("invalid type for `" + std::string(key) + "`, expected a string"));
  }
  return value->as_string();
}

std::expected<doc::Value, Response> json_body(const Request& request) {
  auto body = doc::parse_json(request.body);
  if (!body) {
    return std::unexpected(Response::text(
        400, "Failed to parse the request body as JSON: " + body.error().json_text()));
  }
  return std::move(*body);
}

struct ProposalRequest {
  std::string agent_id;
  base::Uuid proposal_id;
  std::optional<std::string> mode;
};

// Only agent_id and proposal_id are required, since `required` is 2; mode may be left out.
const BodyFields kValidateBody{
    "ImprovementProposalValidateRequest", {"agent_id", "proposal_id", "mode"}, 2};

// agent id, proposal id, switch: the checks in the order the replies are chosen.
std::expected<ProposalRequest, Response> proposal_request(const Request& request) {
  auto body = json_body(request);
  if (!body) return std::unexpected(body.error());
  auto members = body_members(*body, kValidateBody);
  if (!members) return std::unexpected(members.error());
  auto raw_agent = text_member((*members)[0], "agent_id");
  if (!raw_agent) return std::unexpected(raw_agent.error());
  auto raw_id = text_member((*members)[1], "proposal_id");
  if (!raw_id) return std::unexpected(raw_id.error());
  std::optional<std::string> mode;
  // An explicit null counts as not sent; any other value that is not a string is refused with 422.
  if (const auto* m = (*members)[2]; m && !m->is_null()) {
    auto text = text_member(m, "mode");
    if (!text) return std::unexpected(text.error());
    mode = std::move(*text);
  }
  // The shape of the whole body is settled before any value is judged. A body without proposal_id
  // therefore gets 422 even when the agent id is also bad or proposals are switched off.
  auto agent = validate_graph_agent_id(*raw_agent);
  if (!agent) return std::unexpected(failure(400, agent.error().message));
  // Surrounding white space is dropped before parsing. Replies print the parsed id again with
  // base::to_string instead of echoing the text that was sent.
  auto id = base::parse_uuid_any_form(text::trim_white_space(*raw_id));
  if (!id) return std::unexpected(failure(400, kNotUuidReply));
  if (!runtime::improvement_proposals_enabled()) {
    return std::unexpected(failure(503, kDisabledReply));
  }
  return ProposalRequest{std::move(*agent), *id, std::move(mode)};
}

// Returns a copy of the path, so the caller can go on using it without holding the kernel. A
// missing kernel is answered with 503.
std::expected<std::filesystem::path, Response> home_of(const std::shared_ptr<AppState>& state) {
  auto core = routes::kernel_of(state);
  if (!core) return std::unexpected(failure(503, "Shutdown in progress"));
  return core->config().home_dir;
}

Response get_proposals(const std::shared_ptr<AppState>& state, Request& request) {
  auto params = query_of(request, {"agent_id", "limit"});
  if (!params) return params.error();
  auto raw = required(*params, "agent_id");
  if (!raw) return raw.error();
  auto limit = unsigned_param(*params, "limit", kDefaultListLimit);
  if (!limit) return limit.error();
  // Adds an empty proposals array to the error, so a client that reads the list finds one on these
  // failures too.
  const auto refused = [](unsigned status, std::string_view error) {
    return reply(status,
                 {{"ok", false}, {"error", std::string(error)}, {"proposals", Json::array()}});
  };
  auto agent = validate_graph_agent_id(*raw);
  if (!agent) return refused(400, agent.error().message);
  if (!runtime::improvement_proposals_enabled()) return refused(503, kDisabledReply);
  auto home = home_of(state);
  if (!home) return home.error();
  auto rows = runtime::list_proposals(*home, *agent, *limit);
  if (!rows) return refused(500, rows.error().text());
  // Starts as an explicit array because a default Json is null, and an agent without proposals
  // should get [] in the reply.
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(row_json(row));
  return reply(200, {{"ok", true}, {"proposals", std::move(list)}});
}

// Members are read in the order agent_id, envelope, proposed_vesk_text, so the first bad one
// decides the 422 text. The agent id check and the switch come after that, and nothing is
// submitted until all of them pass.
Response post_submit(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body(request);
  if (!body) return body.error();
  auto members = body_members(
      *body,
      {"ImprovementProposalSubmitRequest", {"agent_id", "envelope", "proposed_vesk_text"}, 3});
  if (!members) return members.error();
  auto raw_agent = text_member((*members)[0], "agent_id");
  if (!raw_agent) return raw_agent.error();
  auto envelope = vesk::memory::read_proposal_envelope(*(*members)[1]);
  if (!envelope) return body_rejection("envelope: " + envelope.error().json_text());
  auto text = text_member((*members)[2], "proposed_vesk_text");
  if (!text) return text.error();
  auto agent = validate_graph_agent_id(*raw_agent);
  if (!agent) return failure(400, agent.error().message);
  if (!runtime::improvement_proposals_enabled()) return failure(503, kDisabledReply);
  auto home = home_of(state);
  if (!home) return home.error();
  auto id = runtime::submit_proposal(*home, *agent, *envelope, *text);
  if (!id) {
    // A hash mismatch is put down to the request and gives 400; every other submit error gives
    // 500.
    const bool mismatch = id.error().kind == runtime::ProcedureLearningErrorKind::HashMismatch;
    return failure(mismatch ? 400 : 500, id.error().text());
  }
  const auto id_text = base::to_string(*id);
  audit(*home, *agent, "improvement_proposal_submit",
        {{"proposal_id", id_text}, {"kind", envelope->kind}});
  return reply(200, {{"ok", true}, {"proposal_id", id_text}});
}

Response post_validate(const std::shared_ptr<AppState>& state, Request& request) {
  auto checked = proposal_request(request);
  if (!checked) return checked.error();
  auto home = home_of(state);
  if (!home) return home.error();
  const auto mode = checked->mode ? runtime::parse_validate_mode(*checked->mode) : std::nullopt;
  auto outcome = runtime::validate_proposal(*home, checked->agent_id, checked->proposal_id, mode);
  // Only a validation that could not be carried out is a 500. A proposal that was checked and
  // turned down still gets 200 with ok true, so callers must read accepted and error for the
  // verdict.
  if (!outcome) return failure(500, outcome.error().text());
  const auto id_text = base::to_string(checked->proposal_id);
  const Json error = optional_json(outcome->validation_error);
  const Json applied = optional_json(checked->mode);
  audit(*home, checked->agent_id, "improvement_proposal_validate",
        {{"proposal_id", id_text},
         {"accepted", outcome->accepted},
         {"error", error},
         {"mode", applied}});
  return reply(200, {{"ok", true},
                     {"proposal_id", id_text},
                     {"accepted", outcome->accepted},
                     {"error", error},
                     {"mode_applied", applied}});
}

// Kinds without a case of their own fall to 400, the reverse of post_submit, where unlisted kinds
// become 500. A new error kind that is not the caller's doing needs its own case here.
unsigned adopt_failure_status(const runtime::ProcedureLearningError& error) {
  switch (error.kind) {
    case runtime::ProcedureLearningErrorKind::Conflict:
      return 409;
    case runtime::ProcedureLearningErrorKind::NotFound:
      return 404;
    case runtime::ProcedureLearningErrorKind::PartiallyApplied:
      return 500;
    default:
      return 400;
  }
}

Response post_adopt(const std::shared_ptr<AppState>& state, Request& request) {
  auto checked = proposal_request(request);
  if (!checked) return checked.error();
  auto core = routes::kernel_of(state);
  // Takes the kernel itself rather than home_of's copied path, because the notification after the
  // adoption needs it as well.
  if (!core) return failure(503, "Shutdown in progress");
  const auto& home = core->config().home_dir;
  auto outcome = runtime::adopt_proposal(home, checked->agent_id, checked->proposal_id);
  if (!outcome) return failure(adopt_failure_status(outcome.error()), outcome.error().text());
  const auto id_text = base::to_string(checked->proposal_id);
  const auto node_text = base::to_string(outcome->graph_node_id);
  // Chooses only the word used in the summary. Case and outer blanks are ignored for the mint
  // kind, so " Procedure_Mint " reads as procedural, while the kind itself is passed on unchanged.
  const bool procedural =
      runtime::is_pattern_promote_kind(outcome->kind) ||
      text::to_ascii_lower(text::trim_white_space(outcome->kind)) == "procedure_mint";
  std::string summary = "improvement proposal " + id_text + " \u2192 " +
                        (procedural ? "procedural" : "semantic") + " node " + node_text + " (" +
                        outcome->kind + (outcome->idempotent ? ", idempotent" : "") + ")";
  runtime::GraphMemoryWriteProvenance provenance;
  provenance.node_ids = {node_text};
  provenance.node_kind = outcome->kind;
  provenance.reason = "improvement_proposal_adopted";
  provenance.summary = std::move(summary);
  provenance.trace_id = id_text;
  auto notified = core->agents()
                      .handle_for(std::nullopt)
                      ->notify_graph_memory_write(checked->agent_id, "improvement_proposal",
                                                  std::move(provenance));
  // The adoption has already succeeded at this point, so a failed notification is logged and the
  // request still ends in the audit line and a 200.
  if (!notified) logger().warn("improvement proposal kernel notify: " + notified.error().text());
  audit(home, checked->agent_id, "improvement_proposal_adopt",
        {{"proposal_id", id_text},
         {"graph_node_id", node_text},
         {"kind", outcome->kind},
         {"idempotent", outcome->idempotent}});
  return reply(200, {{"ok", true},
                     {"proposal_id", id_text},
                     {"graph_node_id", node_text},
                     {"kind", outcome->kind},
                     {"idempotent", outcome->idempotent}});
}

}  // namespace

// The handlers have internal linkage, so this function is the way the rest of the program reaches
// them.
void register_improvement_proposal_routes(RouteTable& table) {
  table.add("GET", "/api/graph-memory/improvement-proposals", get_proposals);
  table.add("POST", "/api/graph-memory/improvement-proposals/submit", post_submit);
  table.add("POST", "/api/graph-memory/improvement-proposals/validate", post_validate);
  table.add("POST", "/api/graph-memory/improvement-proposals/adopt", post_adopt);
}

}  // namespace velmiros::api

// Adopting an accepted proposal: the graph write of its kind, then the ledger's mark; a repeat
// finds the node written before.
#include "velmiros/runtime/procedure_learning/proposal_host.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/procedure_learning/fix_feature_adoption.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_host.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/mission/fix_feature_payload.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// Turns an accepted proposal into a node of the agent's graph memory and records that node in the
// ledger. adopt_proposal checks the gate, the row, its owner and its acceptance, then answers a
// marked row from its stored node id, or looks for a node that an earlier run left unmarked.
// Failing both, it hands an Adoption to adopt_by_kind, which picks the graph write. That write
// comes before the mark because the mark stores the node's id, so a failure between the two leaves
// a node without a mark, not a mark without a write.
constexpr std::int64_t kAdoptionLookbackSecs = 315'360'000;  // 3,650 days
constexpr std::int64_t kAdoptionLookbackNodes = 500;
// The limits here differ in unit. Pattern bytes and embedded text are measured in bytes, the
// rationale head and the metadata in characters, so the embedded text goes through utf8_cut and
// the other two through text::utf8_prefix.
constexpr std::size_t kPatternBytesKept = 262'144;
constexpr std::size_t kEmbeddedTextBytes = 50'000;
constexpr std::size_t kRationaleHeadChars = 200;
constexpr std::size_t kMetadataChars = 100'000;

constexpr std::string_view kMarkedButMissingText =
    "proposal is marked adopted in the ledger but the graph node is missing; restore from "
    "snapshot or clear adoption manually";
constexpr std::string_view kNotAcceptedText =
    "proposal is not structurally accepted; run validate first";
constexpr std::string_view kMarkFailedPrefix =
    "graph write succeeded but ledger could not be marked adopted (re-fetch proposals and adopt "
    "again to repair): ";

using NodeResult = ProcedureLearningResult<base::Uuid>;

// An adoption's record is a fact of no turn: it gets a turn id of its own.
vm::VeskMemoryNode semantic_fact_node(std::string fact, float confidence,
                                      std::string_view agent_id) {
  auto node = vm::new_semantic_node(std::move(fact), confidence, base::new_uuid_v4());
  // Both find_adopted_node_for_proposal and readopt pass over a node whose agent_id differs from
  // the request, so a node left without its agent would not be found on a repeat.
  node.agent_id = std::string(agent_id);
  return node;
}

// The agent's graph store at `path`, or the open's own error text.
ProcedureLearningResult<vm::GraphMemoryStore> open_agent_graph_memory(
    const std::filesystem::path& path) {
  auto store = vm::open_graph_memory_store(path);
  if (!store) return std::unexpected(ProcedureLearningError::store(store.error().text()));
  return std::move(*store);
}

// Written into semantic nodes and searched for by find_adopted_node_for_proposal. Both sides must
// build the same text, and a changed prefix would hide the nodes already stored.
std::string proposal_tag(const base::Uuid& id) {
  return "proposal:" + base::to_string(id);
}

// Recognises an earlier write by the mark its kind leaves: semantic nodes carry the proposal tag,
// compiled pattern nodes carry the bare id as their trace_id. A new adopt function that writes its
// own node has to leave one of these two marks for a repeat to find it.
std::optional<base::Uuid> find_adopted_node_for_proposal(vm::GraphMemoryStore& store,
                                                         std::string_view agent_id,
                                                         const base::Uuid& id) {
  // The start of the window moves with the clock, and the node limit applies to each of the two
  // kinds separately, so one lookup reads at most 1,000 nodes.
  const auto since = base::now_unix_seconds() - kAdoptionLookbackSecs;
  const auto tag = proposal_tag(id);
  const auto id_text = base::to_string(id);
  for (const std::string_view kind : {"semantic", "procedural"}) {
    auto nodes = store.query_nodes_by_type_since(kind, since, kAdoptionLookbackNodes);
    if (!nodes) continue;
    for (const auto& node : *nodes) {
      // The limit is spent before this test, because the query takes no agent and nodes of others
      // are dropped only here.
      if (node.agent_id != agent_id) continue;
      if (const auto* s = std::get_if<vm::SemanticNode>(&node.node_type)) {
        if (std::find(s->tags.begin(), s->tags.end(), tag) != s->tags.end()) return node.id;
      } else if (const auto* p = std::get_if<vm::ProceduralNode>(&node.node_type)) {
        if (p->trace_id == id_text) return node.id;
      }
    }
  }
  return std::nullopt;
}

// Scans the whole list of procedures for the id. An empty result has two meanings: with error
// filled the listing failed, with error untouched no procedure has that id. Callers therefore pass
// in an empty string and test it before they test the result.
std::optional<vm::ProcedureArtifact> find_procedure(vm::GraphMemoryStore& store,
                                                    std::string_view procedure_id,
                                                    std::string& error) {
  auto listed = vm::list_procedural_nodes(store);
  if (!listed) {
    error = listed.error().text();
    return std::nullopt;
  }
  for (auto& artifact : *listed) {
    // The artifact is moved out of the list, which is thrown away on return, so the caller owns it
    // and may edit it freely.
    if (artifact.id == procedure_id) return std::move(artifact);
  }
  return std::nullopt;
}

NodeResult write_node(vm::GraphMemoryStore& store, const vm::VeskMemoryNode& node) {
  if (auto written = store.write_node(node); !written)
    return std::unexpected(ProcedureLearningError::store(written.error().text()));
  return node.id;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view utf8_cut(std::string_view text, std::size_t limit) {
  // Past this return the text is longer than limit, which keeps text[end] in range when the loop
  // starts at end = limit. With the bytes 61 C3 A9 and a limit of 2, text[2] is the continuation
  // byte A9, so end drops to 1, where C3 starts a character, and the result is the single byte 61.
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Carries one adoption through the function of its kind. The references and the view borrow from
// adopt_proposal's arguments and locals, so an Adoption must not outlive that call. The last two
// fields run the other way and tell adopt_proposal what is left to do once the ledger is marked.
struct Adoption {
  const std::filesystem::path& home;
  std::string_view agent_id;
  const ProposalRecord& record;
  vm::GraphMemoryStore& store;
  // Set by adopt_mint alone, together with promoted; the other kinds leave both at their defaults
  // and nothing follows their mark.
  bool stage_after_mark = false;
  std::optional<vm::ProcedureArtifact> promoted;
};

// Parses the proposed text as a complete procedure and inserts it. Text that does not parse is
// reported as invalid input before the store is touched.
NodeResult adopt_mint(Adoption& a) {
  auto artifact = vm::deserialize_procedure_artifact(a.record.proposed_vesk_text);
  if (!artifact) {
    return std::unexpected(ProcedureLearningError::invalid_input(
        "procedure_mint proposed text is not ProcedureArtifact JSON: " +
        artifact.error().json_text()));
  }
  // Overrides whatever lifecycle the proposed text carries, so a minted procedure enters the graph
  // as promoted.
  artifact->lifecycle = vm::ProcedureLifecycle::Promoted;
  auto id = vm::insert_procedure_node(a.store, a.agent_id, *artifact);
  if (!id) return std::unexpected(ProcedureLearningError::store(id.error().text()));
  // The artifact is moved only after the insert has read it. The procedure files wait for the
  // ledger's mark, so a mint whose mark fails writes none.
  a.promoted = std::move(*artifact);
  a.stage_after_mark = true;
  return *id;
}

// Reads the patch, finds its target by procedure id, merges the two and writes the result over the
// stored procedure. The merge starts from the procedure as the store holds it now, not from a copy
// kept with the proposal.
NodeResult adopt_patch(Adoption& a) {
  auto patch = vm::deserialize_procedure_patch(a.record.proposed_vesk_text);
  if (!patch) {
    return std::unexpected(ProcedureLearningError::invalid_input(
        "procedure_patch proposed text is not ProcedurePatch JSON: " + patch.error().json_text()));
  }
  std::string error;
  auto target = find_procedure(a.store, patch->procedure_id, error);
  // Comes before the target test, since a failed listing also gives no target and would otherwise
  // be reported as a procedure that does not exist.
  if (!error.empty()) return std::unexpected(ProcedureLearningError::store(error));
  if (!target)
    return std::unexpected(ProcedureLearningError::invalid_input(
        "procedure_patch target not found: " + patch->procedure_id));
  auto merged = vm::apply_procedure_patch(*target, *patch);
  // Set after the merge so that it wins over the lifecycle of the target and of the patch:
  // patching a deprecated procedure makes it promoted again.
  merged.lifecycle = vm::ProcedureLifecycle::Promoted;
  auto id = vm::update_procedural_node(a.store, a.agent_id, merged);
  if (!id) return std::unexpected(ProcedureLearningError::store(id.error().text()));
  return *id;
}

// Serves both procedure_promote and procedure_deprecate. The payload supplies the procedure id,
// while the direction comes from the proposal's kind through promote.
NodeResult adopt_lifecycle(Adoption& a, bool promote) {
  auto action = vm::deserialize_lifecycle_action(a.record.proposed_vesk_text);
  if (!action) {
    return std::unexpected(ProcedureLearningError::invalid_input(
        "procedure lifecycle action is not valid JSON: " + action.error().json_text()));
  }
  std::string error;
  auto target = find_procedure(a.store, action->procedure_id, error);
  if (!error.empty()) return std::unexpected(ProcedureLearningError::store(error));
  if (!target)
    return std::unexpected(ProcedureLearningError::invalid_input("procedure target not found: " +
                                                                 action->procedure_id));
  // Only the lifecycle of the stored artifact changes before it is written back, so the rest of
  // the procedure stays as find_procedure read it.
  target->lifecycle =
      promote ? vm::ProcedureLifecycle::Promoted : vm::ProcedureLifecycle::Deprecated;
  auto id = vm::update_procedural_node(a.store, a.agent_id, *target);
  if (!id) return std::unexpected(ProcedureLearningError::store(id.error().text()));
  // Runs only for a promotion and only after the graph update has succeeded. Its result is
  // dropped, so a failure to write the files does not turn the adoption into an error.
  if (promote) (void)write_promoted_procedure_files(a.home, a.agent_id, *target);  // best effort
  return *id;
}

// Records the plan as a semantic fact and does not run it. Parsing comes first, so what is stored
// is the plan as read and serialised again, not the raw proposed text.
NodeResult adopt_graph_patch(Adoption& a) {
  auto plan = vm::deserialize_execution_plan(a.record.proposed_vesk_text);
  if (!plan) {
    return std::unexpected(ProcedureLearningError::invalid_input(
        "graph_patch_from_procedure payload is not ProcedureExecutionPlan JSON: " +
        plan.error().json_text()));
  }
  auto node = semantic_fact_node("Adopted graph patch from procedure " + plan->procedure_id, 0.92f,
                                 a.agent_id);
  auto& semantic = std::get<vm::SemanticNode>(node.node_type);
  // The proposal tag is what lets a repeat find this node if the ledger's mark fails after the
  // write.
  semantic.tags = {"scope:agent_private", "graph_patch_from_procedure", proposal_tag(a.record.id)};
  nlohmann::json metadata = {{"schema", "graph_patch_from_procedure_v1"},
                             {"proposal_id", base::to_string(a.record.id)},
                             {"procedure_id", plan->procedure_id},
                             {"plan", document::to_json(vm::execution_plan_value(*plan))}};
  // The metadata travels as JSON text in topic_cluster. With the replace handler, bytes that are
  // not valid UTF-8 become U+FFFD; the library's default handler would throw instead.
  semantic.topic_cluster = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return write_node(a.store, node);
}

NodeResult adopt_fix_feature(Adoption& a) {
  auto payload = vesk::mission::read_fix_feature_payload(a.record.proposed_vesk_text);
  if (!payload) {
    return std::unexpected(ProcedureLearningError::invalid_input(
        std::string(vesk::mission::kFixFeatureNotPayload) + payload.error().json_text()));
  }
  // The store is passed on because the mission's node goes into the same agent graph; the id that
  // comes back is the one adopt_proposal marks in the ledger.
  return mission::adopt_proposal_into_mission(a.store, a.agent_id, *payload);
}

NodeResult adopt_pattern(Adoption& a) {
  // The node holds bytes: the first 256 KiB are kept whatever character they end in.
  const auto bytes = std::string_view(a.record.proposed_vesk_text).substr(0, kPatternBytesKept);
  auto node =
      vm::new_compiled_procedural_node("improvement_proposal/" + base::to_string(a.record.id),
                                       std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  node.agent_id = std::string(a.agent_id);
  auto& procedure = std::get<vm::ProceduralNode>(node.node_type);
  // The bare id, without the tag's prefix, is what find_adopted_node_for_proposal compares for
  // procedural nodes.
  procedure.trace_id = base::to_string(a.record.id);
  procedure.label = "improvement_proposal";
  procedure.fitness = 0.78f;
  procedure.prompt_eligible = false;
  procedure.procedure_type = vm::ProcedureType::BehavioralRule;
  return write_node(a.store, node);
}

// Handles each kind that adopt_by_kind does not name. It does not parse the proposed text, so
// unlike the JSON kinds it cannot refuse a payload for its form; it keeps the text, the rationale
// and the kind as metadata of a semantic fact.
NodeResult adopt_fact(Adoption& a) {
  const auto& envelope = a.record.envelope;
  const auto id_text = base::to_string(a.record.id);
  auto node = semantic_fact_node(
      "Adopted VESK improvement proposal " + envelope.kind + " (" + id_text + ")", 0.95f,
      a.agent_id);
  auto& semantic = std::get<vm::SemanticNode>(node.node_type);
  semantic.tags = {"scope:agent_private", "improvement_proposal_adopted",
                   proposal_tag(a.record.id)};
  const auto& text = a.record.proposed_vesk_text;
  // Trimming comes before the cut, so leading blanks do not use up the 200 characters of the head.
  // The full rationale is stored beside it untrimmed.
  const auto head = text::trim_white_space(envelope.rationale);
  nlohmann::json metadata = {
      {"schema", "improvement_proposal_adopted_v1"},
      {"proposal_id", id_text},
      {"envelope_kind", envelope.kind},
      {"rationale", envelope.rationale},
      {"rationale_head", std::string(text::utf8_prefix(head, kRationaleHeadChars))},
      {"proposed_vesk_text", std::string(utf8_cut(text, kEmbeddedTextBytes))},
      {"vesk_embed_truncated", text.size() > kEmbeddedTextBytes}};
  auto json = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Capping the embedded text at 50,000 bytes does not bound the whole, because JSON escaping
  // lengthens it and the rationale has no cap of its own. This second limit counts characters of
  // the finished JSON.
  if (text::utf8_length(json) > kMetadataChars) {
    json = std::string(text::utf8_prefix(json, kMetadataChars));
  }
  semantic.topic_cluster = std::move(json);
  return write_node(a.store, node);
}

NodeResult adopt_by_kind(Adoption& a) {
  // The kind is read from the envelope and brought to one form first, so " Procedure_Mint " takes
  // the same branch as "procedure_mint".
  const auto kind = text::to_ascii_lower(text::trim_white_space(a.record.envelope.kind));
  if (kind == "procedure_mint") return adopt_mint(a);
  if (kind == "procedure_patch") return adopt_patch(a);
  if (kind == "procedure_promote") return adopt_lifecycle(a, true);
  if (kind == "procedure_deprecate") return adopt_lifecycle(a, false);
  if (kind == "graph_patch_from_procedure") return adopt_graph_patch(a);
  if (kind == "mission_fix_feature") return adopt_fix_feature(a);
  if (is_pattern_promote_kind(kind)) return adopt_pattern(a);
  // An unknown or misspelt kind is no error: it ends here and is recorded as a plain fact.
  return adopt_fact(a);
}

// Step 7: an adopted row whose node still stands is adopted again without a write.
ProcedureLearningResult<AdoptionOutcome> readopt(vm::GraphMemoryStore& store,
                                                 std::string_view agent_id,
                                                 const ProposalRecord& record) {
  // A missing id and one that does not parse are treated alike: both skip the read and end in the
  // missing-node error.
  const auto node_id =
      record.adopted_graph_node_id ? base::parse_uuid(*record.adopted_graph_node_id) : std::nullopt;
  if (node_id) {
    auto node = store.read_node(*node_id);
    // Three things must hold: the read worked, the node exists and it belongs to this agent. A
    // failed read therefore gives the same error as a missing node.
    if (node && *node && (*node)->agent_id == agent_id) {
      bump(proposal_counters().adopt_idempotent);
      return AdoptionOutcome{record.envelope.kind, *node_id, true};
    }
  }
  return std::unexpected(ProcedureLearningError::store(std::string(kMarkedButMissingText)));
}

}  // namespace

// Each way out bumps a counter, apart from readopt's missing-node error. The refusals up to the
// acceptance test come before the graph store is opened, so they cannot change the graph.
ProcedureLearningResult<AdoptionOutcome> adopt_proposal(const std::filesystem::path& home,
                                                        std::string_view agent_id,
                                                        const base::Uuid& id) {
  auto& counters = proposal_counters();
  if (!improvement_proposals_enabled()) {
    bump(counters.adopt_when_disabled);
    return std::unexpected(ProcedureLearningError::disabled(std::string(kProposalsDisabledText)));
  }
  // Also checks that agent_id is a UUID, which must happen before the graph path is built from it
  // below.
  auto ledger = open_proposal_ledger(home, agent_id);
  if (!ledger) {
    bump(counters.adopt_to_graph_error);
    return std::unexpected(ledger.error());
  }
  auto found = get_improvement_proposal(*ledger, id);
  if (!found) {
    bump(counters.adopt_to_graph_error);
    return std::unexpected(ProcedureLearningError::from_ledger(found.error()));
  }
  if (!*found) {
    bump(counters.adopt_not_adoptable);
    return std::unexpected(ProcedureLearningError::not_found(std::string(kProposalNotFoundText)));
  }
  const auto& record = **found;
  // The row was fetched by proposal id alone, so its owner has to be compared here before anything
  // acts on it.
  if (record.agent_id != agent_id) {
    bump(counters.adopt_not_adoptable);
    return std::unexpected(ProcedureLearningError::invalid_input(
        std::string("proposal agent_id does not match request")));
  }
  // Nothing is applied before this: a proposal never validated, or refused at its last
  // validation, leaves the graph as it is.
  if (!record.accepted) {
    // This test also precedes the one for adopted_at. A later validation that fails clears
    // accepted but leaves the adoption columns, so such a row gets a conflict here and not its
    // node.
    bump(counters.adopt_not_adoptable);
    return std::unexpected(ProcedureLearningError::conflict(std::string(kNotAcceptedText)));
  }
  const auto db_path = agent_graph_memory_db_path(home, agent_id);
  std::error_code ec;
  std::filesystem::create_directories(db_path.parent_path(), ec);  // the open reports a failure
  auto store = open_agent_graph_memory(db_path);
  if (!store) {
    bump(counters.adopt_graph_write_error);
    return std::unexpected(store.error());
  }
  if (record.adopted_at) return readopt(*store, agent_id, record);
  // Covers a run that wrote its node but did not get to mark the row. The node found is marked
  // now, which avoids writing a second one for the same proposal.
  if (auto earlier = find_adopted_node_for_proposal(*store, agent_id, id)) {
    if (auto marked = mark_proposal_adopted(*ledger, base::to_string(id), *earlier); !marked) {
      bump(counters.adopt_to_graph_error);
      return std::unexpected(ProcedureLearningError::from_ledger(marked.error()));
    }
    bump(counters.adopt_ledger_repair);
    // A repair counts as a successful adoption too, so adopt_ledger_repair is a subset of
    // adopt_to_graph_ok.
    bump(counters.adopt_to_graph_ok);
    return AdoptionOutcome{record.envelope.kind, *earlier, true};
  }
  Adoption adoption{.home = home, .agent_id = agent_id, .record = record, .store = *store};
  auto node_id = adopt_by_kind(adoption);
  if (!node_id) {
    bump(counters.adopt_graph_write_error);
    return std::unexpected(node_id.error());
  }
  // The update repeats the tests for accepted and not yet adopted. It can still refuse here if
  // another call adopted the row, or a validation rejected it, after the row was read above.
  if (auto marked = mark_proposal_adopted(*ledger, base::to_string(id), *node_id); !marked) {
    bump(counters.adopt_to_graph_error);
    // A refused mark is the ledger's precondition; any other failure leaves the graph's node
    // without its mark, which adopting again repairs.
    const auto kind = marked.error().kind == LedgerError::Kind::AdoptionPreconditions
                          ? ProcedureLearningErrorKind::Conflict
                          : ProcedureLearningErrorKind::PartiallyApplied;
    return std::unexpected(
        ProcedureLearningError::of(kind, std::string(kMarkFailedPrefix) + marked.error().text()));
  }
  bump(counters.adopt_to_graph_ok);
  if (adoption.stage_after_mark && adoption.promoted) {
    (void)write_promoted_procedure_files(home, agent_id, *adoption.promoted);  // best effort
  }
  // The last value is false only for a node written by this call; readopt and the repair path
  // return true.
  return AdoptionOutcome{record.envelope.kind, *node_id, false};
}

}  // namespace velmiros::runtime

// The memory and knowledge-graph tools. The stores answer with their own error record; the
// tools put the operation's words in front of its text, as the kernel's memory operations do.
#include "velmiros/runtime/tools/files/memory_tools.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/tools/agents/agent_tools.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::tools {

namespace {

using EntityKind = types::EntityType::Kind;
using RelationKind = types::RelationType::Kind;

// Answer of every tool below when the context has no substrate. That check comes first, so it
// takes precedence over any complaint about parameters.
constexpr std::string_view kNoKernel =
    "Kernel handle not available. Inter-agent tools require a running kernel.";

// Parsed once, on the first call, and shared from then on. The parse result is dereferenced
// unchecked, so kSharedMemoryOwner must be a valid UUID text. The three memory tools pass this one
// owner, so their keys lie in a single space whoever calls them.
const base::Uuid& shared_owner() {
  static const base::Uuid owner = *base::parse_uuid(kSharedMemoryOwner);
  return owner;
}

std::string missing(std::string_view name) {
  return fmt::format("Missing '{}' parameter", name);
}

// Properties are optional: an absent member, or one that is not an object, gives an empty map
// instead of an error.
nlohmann::json::object_t properties_of(const nlohmann::json& input) {
  if (!input.is_object()) return {};
  auto found = input.find("properties");
  if (found == input.end() || !found->is_object()) return {};
  return found->get<nlohmann::json::object_t>();
}

std::string pretty(const nlohmann::json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler, dump
  // would throw on such a string.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The percentage of a confidence as the query output prints it: computed in single precision,
// rounded to the nearest whole number with halves to the even one.
std::string percent(float confidence) {
  float scaled = confidence * 100.0f;
  // Infinity and NaN have no whole-number form and are printed as fmt writes them.
  if (!std::isfinite(scaled)) return fmt::format("{}", scaled);
  // nearbyint follows the current rounding mode, which by default sends halves to the even number:
  // 0.125 gives 12.5 and prints 12, while 0.375 gives 37.5 and prints 38.
  return fmt::format("{:.0f}", std::nearbyint(scaled));
}

}  // namespace

// Turns the substrate's asynchronous call into a blocking one, bounded by the wait time and the
// stop token. knowledge_add_entity comes here when the context has no kernel handle. A failure is
// returned as a storage error with the operation's words in front.
HandleResult<std::string> add_knowledge_entity(const memory::MemorySubstrate& substrate,
                                               memory::KnowledgeEntity entity,
                                               std::chrono::milliseconds wait,
                                               std::stop_token stop) {
  auto id = substrate.add_entity_async(std::move(entity)).wait(wait, stop);
  if (!id)
    return std::unexpected(
        KernelHandleError::storage("Knowledge add entity failed: " + id.error().text()));
  return std::move(*id);
}

// The relation counterpart of add_knowledge_entity, with the same waiting and error rules. It
// takes the relation by value and moves it on, so a caller that moves its record in must not use
// it afterwards.
HandleResult<std::string> add_knowledge_relation(const memory::MemorySubstrate& substrate,
                                                 memory::KnowledgeRelation relation,
                                                 std::chrono::milliseconds wait,
                                                 std::stop_token stop) {
  auto id = substrate.add_relation_async(std::move(relation)).wait(wait, stop);
  if (!id)
    return std::unexpected(
        KernelHandleError::storage("Knowledge add relation failed: " + id.error().text()));
  return std::move(*id);
}

// Blocks like the two functions above. An empty vector is a success, which knowledge_query turns
// into its own message, so only a real failure becomes an error.
HandleResult<std::vector<memory::KnowledgeMatch>> query_knowledge(
    const memory::MemorySubstrate& substrate, memory::KnowledgePattern pattern,
    std::chrono::milliseconds wait, std::stop_token stop) {
  auto matches = substrate.query_graph_async(std::move(pattern)).wait(wait, stop);
  if (!matches)
    return std::unexpected(
        KernelHandleError::storage("Knowledge query failed: " + matches.error().text()));
  return std::move(*matches);
}

// Never fails: a word outside the table becomes a Custom type that carries the word. "Org" gives
// Organization, and "Planet" gives Custom with "planet".
types::EntityType parse_entity_type(std::string_view text) {
  std::string word = text::unicode_lower(text);
  static constexpr std::pair<std::string_view, EntityKind> kWords[] = {
      {"person", EntityKind::Person},     {"organization", EntityKind::Organization},
      {"org", EntityKind::Organization},  {"project", EntityKind::Project},
      {"concept", EntityKind::Concept},   {"event", EntityKind::Event},
      {"location", EntityKind::Location}, {"document", EntityKind::Document},
      {"doc", EntityKind::Document},      {"tool", EntityKind::Tool}};
  // Compares whole words without trimming, so " person" with a leading space ends up as Custom.
  for (const auto& [name, kind] : kWords) {
    if (word == name) return {kind, {}};
  }
  // Keeps the lower-cased word, so "Planet" and "planet" name the same custom type.
  return {EntityKind::Custom, std::move(word)};
}

// Works like parse_entity_type, for relations. Adding and querying both go through it, so a
// relation added as "knows" and a query for "knows_about" meet at the same kind.
types::RelationType parse_relation_type(std::string_view text) {
  std::string word = text::unicode_lower(text);
  // The table lists names with and without the underscore, plus some short forms. A form with a
  // space, such as "works at", is not in it and becomes Custom.
  static constexpr std::pair<std::string_view, RelationKind> kWords[] = {
      {"works_at", RelationKind::WorksAt},       {"worksat", RelationKind::WorksAt},
      {"knows_about", RelationKind::KnowsAbout}, {"knowsabout", RelationKind::KnowsAbout},
      {"knows", RelationKind::KnowsAbout},       {"related_to", RelationKind::RelatedTo},
      {"relatedto", RelationKind::RelatedTo},    {"related", RelationKind::RelatedTo},
      {"depends_on", RelationKind::DependsOn},   {"dependson", RelationKind::DependsOn},
      {"depends", RelationKind::DependsOn},      {"owned_by", RelationKind::OwnedBy},
      {"ownedby", RelationKind::OwnedBy},        {"created_by", RelationKind::CreatedBy},
      {"createdby", RelationKind::CreatedBy},    {"located_in", RelationKind::LocatedIn},
      {"locatedin", RelationKind::LocatedIn},    {"part_of", RelationKind::PartOf},
      {"partof", RelationKind::PartOf},          {"uses", RelationKind::Uses},
      {"produces", RelationKind::Produces}};
  for (const auto& [name, kind] : kWords) {
    if (word == name) return {kind, {}};
  }
  return {RelationKind::Custom, std::move(word)};
}

ToolResult memory_store(const nlohmann::json& input, const ToolContext& context) {
  if (!context.substrate) return std::unexpected(std::string(kNoKernel));
  auto key = string_member(input, "key");
  if (!key) return std::unexpected(missing("key"));
  auto value = input.find("value");
  // Only absence is rejected here. The value may be any JSON, and an explicit null passes this
  // check too.
  if (value == input.end()) return std::unexpected(missing("value"));
  auto stored = context.substrate->kv().kv_set(shared_owner(), *key, *value);
  if (!stored) return std::unexpected("Memory store failed: " + stored.error().text());
  return fmt::format("Stored value under key '{}'.", *key);
}

ToolResult memory_recall(const nlohmann::json& input, const ToolContext& context) {
  if (!context.substrate) return std::unexpected(std::string(kNoKernel));
  auto key = string_member(input, "key");
  if (!key) return std::unexpected(missing("key"));
  auto value = context.substrate->kv().kv_get(shared_owner(), *key);
  if (!value) return std::unexpected("Memory recall failed: " + value.error().text());
  // Two levels are told apart: the outer result holds a store failure, the inner one an absent
  // key. An absent key is a successful answer, so the model does not take it for a broken tool.
  if (!*value) return fmt::format("No value found for key '{}'.", *key);
  // The value is printed as JSON, so a stored string comes back with its quotes.
  return pretty(**value);
}

// Reads all entries of the shared owner and filters them here by prefix. An empty outcome is a
// success whose wording depends on whether a prefix was given.
ToolResult memory_list(const nlohmann::json& input, const ToolContext& context) {
  if (!context.substrate) return std::unexpected(std::string(kNoKernel));
  std::optional<std::string> prefix = string_member(input, "prefix");
  auto entries = context.substrate->kv().kv_list(shared_owner());
  if (!entries) return std::unexpected("Memory list failed: " + entries.error().text());

  // Every entry under the prefix is listed; the turn's context budget bounds what the model sees.
  std::vector<std::pair<std::string, nlohmann::json>> shown;
  for (auto& [key, value] : *entries) {
    // Without a prefix everything passes, and an empty prefix does the same because every key
    // starts with it.
    if (prefix && !key.starts_with(*prefix)) continue;
    // The value is moved out of the entry, so entries must not be read again after this loop.
    shown.emplace_back(key, std::move(value));
  }
  if (shown.empty()) {
    if (prefix) return fmt::format("No memory keys found matching prefix '{}'.", *prefix);
    return std::string("No memory keys stored yet.");
  }
  return pretty(kv_entries_to_json(std::move(shown)));
}

// Checks the required strings before building the record, and stops at the first one missing. The
// answer carries the ID under which the entity was added.
ToolResult knowledge_add_entity(const nlohmann::json& input, const ToolContext& context) {
  if (!context.substrate) return std::unexpected(std::string(kNoKernel));
  auto name = string_member(input, "name");
  if (!name) return std::unexpected(missing("name"));
  auto kind = string_member(input, "entity_type");
  if (!kind) return std::unexpected(missing("entity_type"));

  memory::KnowledgeEntity entity;
  // A copy, because the name is needed again for the answer after the entity has been moved away.
  entity.name = *name;
  entity.entity_type = parse_entity_type(*kind);
  entity.properties = properties_of(input);
  // One clock reading serves both fields, so a new entity has equal creation and update times.
  entity.created_at = entity.updated_at = std::chrono::system_clock::now();
  // The kernel handle is preferred when there is one; otherwise the substrate is used directly
  // with the context's wait limit and stop token. Only one branch runs, so the entity is moved
  // once.
  auto id = context.kernel ? context.kernel->knowledge_add_entity(std::move(entity))
                           : add_knowledge_entity(*context.substrate, std::move(entity),
                                                  context.wait_limit, context.stop);
  // Only the message travels on, since a tool's error is plain text.
  if (!id) return std::unexpected(std::move(id.error().message));
  return fmt::format("Entity '{}' added with ID: {}", *name, *id);
}

ToolResult knowledge_add_relation(const nlohmann::json& input, const ToolContext& context) {
  if (!context.substrate) return std::unexpected(std::string(kNoKernel));
  auto source = string_member(input, "source");
  if (!source) return std::unexpected(missing("source"));
  auto relation_word = string_member(input, "relation");
  if (!relation_word) return std::unexpected(missing("relation"));
  auto target = string_member(input, "target");
  if (!target) return std::unexpected(missing("target"));

  // An absent confidence, or one that is not a number, counts as full certainty and prints as
  // 100%.
  float confidence = 1.0f;
  if (input.contains("confidence") && input["confidence"].is_number()) {
    // Read as a double so that the range can be tested before narrowing. A value of 1e300 is
    // finite but exceeds the float maximum of about 3.4e38, so it is refused.
    double given = input["confidence"].get<double>();
    // Narrowing a double beyond the float range would store an infinity.
    if (std::isfinite(given) && std::fabs(given) > std::numeric_limits<float>::max()) {
      return std::unexpected(
          fmt::format("Invalid 'confidence' parameter: {} does not fit a 32-bit number", given));
    }
    confidence = static_cast<float>(given);
  }

  memory::KnowledgeRelation relation;
  relation.source = *source;
  // The record gets the parsed type, while the answer below repeats the caller's own word: "Knows"
  // is stored as KnowsAbout but reported as "Knows".
  relation.relation = parse_relation_type(*relation_word);
  relation.target = *target;
  relation.properties = properties_of(input);
  relation.confidence = confidence;
  relation.created_at = std::chrono::system_clock::now();
  // The same choice between kernel and substrate as in knowledge_add_entity. The strings used in
  // the answer were copied into the relation, so they are still intact after the move.
  auto id = context.kernel ? context.kernel->knowledge_add_relation(std::move(relation))
                           : add_knowledge_relation(*context.substrate, std::move(relation),
                                                    context.wait_limit, context.stop);
  if (!id) return std::unexpected(std::move(id.error().message));
  return fmt::format("Relation '{}' --[{}]--> '{}' added with ID: {}", *source, *relation_word,
                     *target, *id);
}

// Every parameter is optional, and one that is not given leaves its field of the pattern unset.
// Matches come back as text, one row each.
ToolResult knowledge_query(const nlohmann::json& input, const ToolContext& context) {
  if (!context.substrate) return std::unexpected(std::string(kNoKernel));
  memory::KnowledgePattern pattern;
  pattern.source = string_member(input, "source");
  pattern.target = string_member(input, "target");
  if (auto relation = string_member(input, "relation")) {
    pattern.relation = parse_relation_type(*relation);
  }
  // Accepts only a non-negative JSON integer. Values such as -1, 2.5 or "3" are passed over and
  // leave the pattern's default depth in place.
  if (input.is_object() && input.contains("max_depth") && input["max_depth"].is_number_unsigned()) {
    pattern.max_depth = static_cast<std::uint32_t>(input["max_depth"].get<std::uint64_t>());
  }

  auto matches = context.kernel ? context.kernel->knowledge_query(std::move(pattern))
                                : query_knowledge(*context.substrate, std::move(pattern),
                                                  context.wait_limit, context.stop);
  if (!matches) return std::unexpected(std::move(matches.error().message));
  // Finding nothing is a normal answer, not an error.
  if (matches->empty()) return std::string("No matching knowledge graph entries found.");

  std::string text = fmt::format("Found {} match(es):\n", matches->size());
  for (const auto& match : *matches) {
    // Each row starts with its newline, and the heading ends with one. This leaves a blank line
    // under the heading and no newline at the end of the text.
    text += fmt::format("\n  {} ({}) --[{} ({}%)]--> {} ({})", match.source.name,
                        types::printed_entity_type(match.source.entity_type),
                        types::printed_relation_type(match.relation.relation),
                        percent(match.relation.confidence), match.target.name,
                        types::printed_entity_type(match.target.entity_type));
  }
  return text;
}

}  // namespace velmiros::runtime::tools

// Stored JSON text of the knowledge-graph kinds.
#include "velmiros/types/learning/knowledge_graph.hpp"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/printed_form.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

namespace {

// The position of a name is the numeric value of its Kind, since the readers and writers below
// cast between the two. A new name must go in at the same place as its enumerator, and "custom"
// must stay last, because the helpers recognise the custom kind by the last index.
constexpr std::array<std::string_view, 9> kEntityNames = {"person",   "organization", "project",
                                                          "concept",  "event",        "location",
                                                          "document", "tool",         "custom"};
constexpr std::array<std::string_view, 11> kRelationNames = {
    "works_at",   "knows_about", "related_to", "depends_on", "owned_by", "created_by",
    "located_in", "part_of",     "uses",       "produces",   "custom"};

// Must keep the order of kEntityNames: the same kind value indexes both tables, one for the stored
// JSON and one for the printed form.
constexpr std::array<std::string_view, 9> kEntityPrinted = {"Person",   "Organization", "Project",
                                                            "Concept",  "Event",        "Location",
                                                            "Document", "Tool",         "Custom"};
constexpr std::array<std::string_view, 11> kRelationPrinted = {
    "WorksAt",   "KnowsAbout", "RelatedTo", "DependsOn", "OwnedBy", "CreatedBy",
    "LocatedIn", "PartOf",     "Uses",      "Produces",  "Custom"};

// The index must be below names.size(), as it is not checked. The custom text goes through
// printed_text, so a custom kind prints as "Custom(" plus that text and ")", and the last table
// entry itself is not used here.
std::string printed_kind(std::span<const std::string_view> names, std::size_t index,
                         const std::string& custom) {
  if (index + 1 == names.size()) return "Custom(" + printed_text(custom) + ")";
  return std::string(names[index]);
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Appends to `out` without clearing it, so a caller can build a larger text around the kind. A
// fixed kind becomes a string such as "works_at", and the custom kind an object such as
// {"custom":"mentor"}.
void serialize_kind(std::span<const std::string_view> names, std::size_t index,
                    const std::string& custom, std::string& out) {
  const auto quoted = [](std::string_view text) {
    // The replace handler puts the replacement character in place of invalid UTF-8. With the
    // default handler, dump would throw on such text.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (index + 1 == names.size()) {
    out += "{\"custom\":" + quoted(custom) + "}";
  } else {
    out += quoted(names[index]);
  }
}

struct ReadKind {
  std::size_t index;
  std::string custom;
};

// A name as a string, or an object of one member: "custom" with its text, or a fixed name with
// null. The custom kind needs its text, so the bare string "custom" is refused.
std::expected<ReadKind, ReadError> read_kind(std::span<const std::string_view> names,
                                             std::string_view enum_name, std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  // The full list of names goes into the unknown-variant errors. It includes "custom", although
  // that name is accepted only in the object form.
  const std::vector<std::string_view> listed(names.begin(), names.end());
  const std::size_t custom = names.size() - 1;
  const Value& value = *parsed;
  if (value.is_string()) {
    auto index = find_name(names, value.as_string());
    if (!index) return std::unexpected(read_errors::unknown_variant(value.as_string(), listed));
    if (*index == custom) {
      return std::unexpected(
          read_errors::unit_variant("newtype variant"));
    }
    return ReadKind{*index, {}};
  }
  // An object must have exactly one member. An empty one, or one with two or more, falls through
  // to the invalid-type error at the end, as do numbers, arrays, booleans and null.
  if (value.is_table() && value.as_table().size() == 1) {
    const auto& [key, member] = value.as_table().front();
    auto index = find_name(names, key);
    if (!index) return std::unexpected(read_errors::unknown_variant(key, listed));
    if (*index == custom) {
      if (!member.is_string()) {
        return std::unexpected(read_errors::invalid_type(member, "a string"));
      }
      return ReadKind{*index, member.as_string()};
    }
    // {"person":null} therefore reads the same as "person", while {"person":"x"} is refused.
    if (!member.is_null())
      return std::unexpected(read_errors::invalid_type(member, "unit variant"));
    return ReadKind{*index, {}};
  }
  return std::unexpected(read_errors::invalid_type(value, "enum " + std::string(enum_name)));
}

}  // namespace

void serialize_entity_type(const EntityType& type, std::string& out) {
  serialize_kind(kEntityNames, static_cast<std::size_t>(type.kind), type.custom, out);
}

void serialize_relation_type(const RelationType& type, std::string& out) {
  serialize_kind(kRelationNames, static_cast<std::size_t>(type.kind), type.custom, out);
}

std::expected<EntityType, ReadError> read_entity_type_json(std::string_view text) {
  auto kind = read_kind(kEntityNames, "EntityType", text);
  if (!kind) return std::unexpected(kind.error());
  // The cast relies on read_kind returning only indexes found in kEntityNames, here 0 to 8. For a
  // fixed kind the custom text is empty.
  return EntityType{static_cast<EntityType::Kind>(kind->index), std::move(kind->custom)};
}

std::expected<RelationType, ReadError> read_relation_type_json(std::string_view text) {
  auto kind = read_kind(kRelationNames, "RelationType", text);
  if (!kind) return std::unexpected(kind.error());
  return RelationType{static_cast<RelationType::Kind>(kind->index), std::move(kind->custom)};
}

// Looks up the bare name only. Unlike read_kind it accepts "custom", giving 8, because no text is
// demanded here. The match is exact and case-sensitive, and an unlisted name gives nullopt.
std::optional<std::size_t> visit_entity_type_variant(std::string_view name) {
  return find_name(kEntityNames, name);
}

std::optional<std::size_t> visit_relation_type_variant(std::string_view name) {
  // "custom" gives 10 here, the last of the eleven relation names.
  return find_name(kRelationNames, name);
}

std::string printed_entity_type(const EntityType& type) {
  return printed_kind(kEntityPrinted, static_cast<std::size_t>(type.kind), type.custom);
}

std::string printed_relation_type(const RelationType& type) {
  // Uses the printed table, so a kind stored as "works_at" prints as "WorksAt".
  return printed_kind(kRelationPrinted, static_cast<std::size_t>(type.kind), type.custom);
}

}  // namespace velmiros::types

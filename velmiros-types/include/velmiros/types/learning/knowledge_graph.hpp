// The kinds of knowledge-graph entities and relations, and their stored JSON text (the
// `entity_type` and `relation_type` columns, and the relation filter compared against them).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/document/read_error.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

struct EntityType {
  enum class Kind {
    Person,
    Organization,
    Project,
    Concept,
    Event,
    Location,
    Document,
    Tool,
    Custom
  };
  Kind kind = Kind::Person;
  std::string custom;  // the free text of a Custom kind; empty otherwise
  friend bool operator==(const EntityType&, const EntityType&) = default;
};

struct RelationType {
  enum class Kind {
    WorksAt,
    KnowsAbout,
    RelatedTo,
    DependsOn,
    OwnedBy,
    CreatedBy,
    LocatedIn,
    PartOf,
    Uses,
    Produces,
    Custom
  };
  Kind kind = Kind::RelatedTo;
  std::string custom;
  friend bool operator==(const RelationType&, const RelationType&) = default;
};

// Appends the JSON text: a fixed kind as the string of its snake-case name, a custom kind as
// {"custom":"<text>"}; no spaces, so equal kinds give equal bytes.
void serialize_entity_type(const EntityType& type, std::string& out);
void serialize_relation_type(const RelationType& type, std::string& out);

// The printed form, in messages and tool results: the kind's name (`Person`, `WorksAt`), and for
// a custom kind `Custom("Team")` with the text quoted and escaped.
std::string printed_entity_type(const EntityType& type);
std::string printed_relation_type(const RelationType& type);

// Reads the JSON text of a stored row back into a kind.
std::expected<EntityType, ReadError> read_entity_type_json(std::string_view text);
std::expected<RelationType, ReadError> read_relation_type_json(std::string_view text);

// The index of the kind a JSON name names ("custom" included), or nullopt.
std::optional<std::size_t> visit_entity_type_variant(std::string_view name);
std::optional<std::size_t> visit_relation_type_variant(std::string_view name);

}  // namespace velmiros::types

// The feature, creation-request and assertion records' codecs and JSON forms.
#include "vesk/mission/feature.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "velmiros/text/utf8.hpp"
#include "vesk/mission/assertion.hpp"

namespace vesk::mission {

// Turns feature, creation-request and assertion records into JSON and back. A record passes
// through mission_value, which uses the codecs at the end, and leaves as compact text or as a
// nlohmann::json value. The two feature writers run check_snapshot first and return its error
// instead of output. A creation request is cut down to its known keys on reading, and
// feature_from_request then turns it into a pending feature.
std::string_view feature_status_name(FeatureStatus status) {
  return velmiros::document::written_name(status);
}

std::string_view feature_status_display(FeatureStatus status) {
  return velmiros::document::printed_name(status);
}

namespace {

// A feature without a snapshot passes. The check is needed because JSON text is UTF-8 while a file
// system path may hold other bytes.
std::expected<void, std::string> check_snapshot(const Feature& feature) {
  if (feature.snapshot &&
      !velmiros::text::is_valid_utf8(feature.snapshot->repo_toplevel.string())) {
    return std::unexpected(std::string(kInvalidUtf8Path));
  }
  return {};
}

}  // namespace

std::expected<std::string, MissionError> feature_to_json(const Feature& feature) {
  if (auto ok = check_snapshot(feature); !ok) {
    return std::unexpected(MissionError::invalid_input(ok.error()));
  }
  return vesk::memory::compact_text(mission_value(feature));
}

std::expected<nlohmann::json, MissionError> feature_to_json_value(const Feature& feature) {
  if (auto ok = check_snapshot(feature); !ok) {
    return std::unexpected(MissionError::invalid_input(ok.error()));
  }
  // Unlike the compact text, a nlohmann::json object orders its members by key, so field order is
  // lost here.
  return velmiros::document::to_json(mission_value(feature));
}

// Gives the key's place in the list, or the list's size when it is not there: "milestone" gives 2,
// "status" gives 7. The match is exact, so case and white space count.
std::size_t visit_create_feature_request_field(std::string_view key) {
  // The request codec below compares against a literal 7, so a key added here must raise kOtherKey
  // too, or the new key's index would be taken for an unknown one.
  static constexpr std::array<std::string_view, 7> kKeys{
      "feature_id",    "description",       "milestone",          "touches_files",
      "preconditions", "expected_behavior", "expected_tool_calls"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return kKeys.size();
}

// Members of Feature that a request does not have, such as the snapshot and skill name, keep their
// defaults.
Feature feature_from_request(const CreateFeatureRequest& request) {
  Feature feature;
  feature.feature_id = request.feature_id;
  feature.description = request.description;
  feature.status = FeatureStatus::Pending;
  feature.milestone = request.milestone;
  feature.touches_files = request.touches_files;
  feature.preconditions = request.preconditions;
  feature.expected_behavior = request.expected_behavior;
  feature.expected_tool_calls = request.expected_tool_calls;
  return feature;
}

// No path check is made for an assertion, so this returns plain text rather than an error or a
// value.
std::string assertion_to_json(const Assertion& assertion) {
  return vesk::memory::compact_text(mission_value(assertion));
}

nlohmann::json assertion_to_json_value(const Assertion& assertion) {
  return velmiros::document::to_json(mission_value(assertion));
}

}  // namespace vesk::mission

namespace vesk::memory {

using vesk::mission::Assertion;
using vesk::mission::CreateFeatureRequest;
using vesk::mission::Feature;

std::expected<Feature, ReadError> Codec<Feature>::read(const Value& v,
                                                       const velmiros::document::ReadOptions&) {
  return read_graph_record<Feature>(v);
}

Value Codec<Feature>::write(const Feature& feature, const velmiros::document::WriteOptions&) {
  return write_graph_record(feature,
                            {"milestone", "skill_name", "snapshot", "expected_tool_calls"});
}

std::expected<CreateFeatureRequest, ReadError> Codec<CreateFeatureRequest>::read(
    const Value& v, const velmiros::document::ReadOptions&) {
  // Only an object has keys to filter; any other form goes to the record reader as it is, which
  // accepts or refuses it.
  if (!v.is_table()) return read_graph_record<CreateFeatureRequest>(v);
  // The members whose keys name a field, repeats kept for the duplicate-field check; any other
  // key (a status or skill a client may not set) is dropped with its value.
  constexpr std::size_t kOtherKey = 7;
  Table fields;
  for (const auto& [key, value] : v.as_table()) {
    if (vesk::mission::visit_create_feature_request_field(key) != kOtherKey)
      fields.emplace_back(key, value);
  }
  Value known(std::move(fields));
  // The rebuilt table takes over the place of the value it came from, since read errors carry
  // their place.
  known.begin = v.begin;
  known.end = v.end;
  return read_graph_record<CreateFeatureRequest>(known);
}

Value Codec<CreateFeatureRequest>::write(const CreateFeatureRequest& request,
                                         const velmiros::document::WriteOptions&) {
  return write_graph_record(request, {"milestone", "expected_tool_calls"});
}

std::expected<Assertion, ReadError> Codec<Assertion>::read(const Value& v,
                                                           const velmiros::document::ReadOptions&) {
  return read_graph_record<Assertion>(v);
}

Value Codec<Assertion>::write(const Assertion& assertion, const velmiros::document::WriteOptions&) {
  return write_graph_record(assertion, {"milestone"});
}

}  // namespace vesk::memory

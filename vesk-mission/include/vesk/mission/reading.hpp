// How the mission records meet the document layer: the hooks through which the record reader
// finds their enumeration names and codecs, and the codecs of the shared pieces they hold
// (instants, verification steps, feature snapshots).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmiros/base/time.hpp"
#include "velmiros/types/orchestration/mission_handoff.hpp"
#include "vesk/memory/reading.hpp"

namespace velmiros::document {

// An instant: read from RFC 3339 text with any offset, held in UTC, written with "Z" and the
// fewest fraction digits (none, 3, 6 or 9) that hold it exactly.
template <>
struct ValueCodec<velmiros::base::TimePoint> {
  static std::expected<velmiros::base::TimePoint, ReadError> read(const Value& v,
                                                                  const ReadOptions&);
  static Value write(const velmiros::base::TimePoint& time, const WriteOptions&);
};

// Tagged on "kind"; read from an object (the tag anywhere) or an array (the tag first).
template <>
struct ValueCodec<velmiros::types::VerificationStep> {
  static std::expected<velmiros::types::VerificationStep, ReadError> read(const Value& v,
                                                                          const ReadOptions&);
  static Value write(const velmiros::types::VerificationStep& step, const WriteOptions&);
};

template <>
struct ValueCodec<velmiros::types::FeatureSnapshot> {
  static std::expected<velmiros::types::FeatureSnapshot, ReadError> read(const Value& v,
                                                                         const ReadOptions&);
  static Value write(const velmiros::types::FeatureSnapshot& snapshot, const WriteOptions&);
};

}  // namespace velmiros::document

namespace vesk::mission {

using velmiros::base::TimePoint;
using velmiros::base::Uuid;
using velmiros::document::ReadError;
using velmiros::document::RecordRules;
using velmiros::document::Table;
using velmiros::document::Value;
using velmiros::types::FeatureSnapshot;
using velmiros::types::VerificationStep;
using vesk::memory::Codec;
using vesk::memory::EnumNames;

// The record reader finds the names and codecs of this namespace's enumerations and records
// through these (declared only).
template <typename E>
requires requires {
  vesk::memory::EnumNames<E>::entries;
}
const vesk::memory::EnumNames<E>* velmiros_enum_traits(const E*);
template <typename T>
requires requires {
  &vesk::memory::Codec<T>::read;
}
const vesk::memory::Codec<T>* velmiros_value_codec(const T*);

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// A record read from JSON text: the text's errors and the record's carry their place.
template <typename T>
std::expected<T, ReadError> read_mission_json(std::string_view text) {
  auto value = velmiros::document::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return velmiros::document::read_value<T>(*value, vesk::memory::kGraphReading);
}

// A record read from a value (a node payload member, a tool argument).
template <typename T>
std::expected<T, ReadError> read_mission_value(const Value& value) {
  return velmiros::document::read_value<T>(value, vesk::memory::kGraphReading);
}

// The written form of a record: compact text keeps its keys in field order.
template <typename T>
Value mission_value(const T& record) {
  return velmiros::document::write_value(record, velmiros::document::kJsonWriting);
}

}  // namespace vesk::mission

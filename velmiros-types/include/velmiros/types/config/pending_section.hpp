// A stand-in for a configuration section whose record does not exist yet.
//
// It keeps the section's value as written and refuses what the record's own reader would
// refuse outright (a value that is neither a table nor an array, with "struct <Name>"); the
// keys inside are not checked. Written back, it gives the value unchanged. Replace each use by
// the section's record once that record is built.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "velmiros/types/read_error.hpp"
#include "velmiros/types/record_reader.hpp"
#include "velmiros/types/value.hpp"

namespace velmiros::types {

template <std::size_t N>
struct SectionName {
  char text[N]{};
  constexpr SectionName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <SectionName Name>
struct PendingSection {
  Value value{Table{}};
  bool operator==(const PendingSection&) const = default;
};

template <SectionName Name>
struct ValueCodec<PendingSection<Name>> {
  static std::expected<PendingSection<Name>, ReadError> read(const Value& v, const ReadOptions&) {
    if (v.is_table() || v.is_array()) return PendingSection<Name>{v};
    Value found = v;
    if (v.kind() == Value::Kind::DateTime) found = Value(v.as_datetime().text);
    found.begin = v.begin;
    found.end = v.end;
    return std::unexpected(read_errors::invalid_type(found, "struct " + std::string(Name.view())));
  }
  static Value write(const PendingSection<Name>& section, const WriteOptions&) {
    return section.value;
  }
};

}  // namespace velmiros::types

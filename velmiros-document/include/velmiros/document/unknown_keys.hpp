// The keys of a table that the reading of a record passes over: a misspelt section or key is
// read as absent without an error, and these name it.
#pragma once

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::document {

// A key of a table that the reading of a record passes over: its dotted key path from the
// table read ("default_model.temprature"), and whether its value is a table (a whole section).
struct UnknownKey {
  std::string path;
  bool table = false;
  bool operator==(const UnknownKey&) const = default;
};

namespace detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename T, typename Compare, typename A>
struct is_string_map<std::map<std::string, T, Compare, A>> : std::true_type {};

template <DescribedRecord T, typename Opaque>
void collect_unknown_keys(const Value& value, const std::string& path,
                          std::vector<UnknownKey>& out);

// Follows a member's value into the records it holds; a record of `Opaque` is not entered.
template <typename M, typename Opaque>
void collect_unknown_keys_of(const Value& value, const std::string& path,
                             std::vector<UnknownKey>& out) {
  if constexpr (is_optional<M>::value) {
    collect_unknown_keys_of<typename M::value_type, Opaque>(value, path, out);
  } else if constexpr (is_vector<M>::value) {
    if (!value.is_array()) return;
    for (const auto& element : value.as_array()) {
      collect_unknown_keys_of<typename M::value_type, Opaque>(element, path, out);
    }
  } else if constexpr (is_string_map<M>::value) {
    if (!value.is_table()) return;
    for (const auto& [key, member] : value.as_table()) {
      collect_unknown_keys_of<typename M::mapped_type, Opaque>(member, path + "." + key, out);
    }
  } else if constexpr (DescribedRecord<M> && !boost::mp11::mp_contains<Opaque, M>::value) {
    collect_unknown_keys<M, Opaque>(value, path, out);
  }
}

template <DescribedRecord T, typename Opaque>
void collect_unknown_keys(const Value& value, const std::string& path,
                          std::vector<UnknownKey>& out) {
  if (!value.is_table()) return;
  const RecordRules rules = record_rules<T>();
  for (const auto* entry : value.sorted_entries()) {
    std::string_view key = entry->first;
    for (const auto& alias : rules.aliases) {
      if (alias.alias == key) key = alias.field;
    }
    const std::string where = path.empty() ? entry->first : path + "." + entry->first;
    bool known = false;
    boost::mp11::mp_for_each<RecordMembers<T>>([&](auto member) {
      if (known || key_of(rules, member.name) != key) return;
      known = true;
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
      collect_unknown_keys_of<M, Opaque>(entry->second, where, out);
    });
    if (!known) out.push_back({where, entry->second.is_table()});
  }
}

}  // namespace detail

// The keys of a table that reading it as T by key skips, in byte order within each table,
// followed into the records, lists and maps of records it holds. The records of `Opaque` (an
// mp_list) have readings of their own that take keys of their own: they are not entered.
template <DescribedRecord T, typename Opaque = boost::mp11::mp_list<>>
std::vector<UnknownKey> unknown_record_keys(const Value& table) {
  std::vector<UnknownKey> out;
  detail::collect_unknown_keys<T, Opaque>(table, std::string(), out);
  return out;
}

}  // namespace velmiros::document

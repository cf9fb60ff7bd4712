// The hooks through which a library whose records live in a namespace of its own gives the
// record reader readings of its own. VELMIROS_READING_HOOKS(); stands in that namespace: it
// brings the reader's names there (`Value`, `Table`, `ReadError`, `read_errors`, ...) and
// declares the two templates the library specialises, EnumNames<E> with static `name` and
// `entries` and Codec<T> with static `read` and `write`, with the two functions through which
// argument-dependent lookup finds them (record_reader.hpp):
//   template <>
//   struct EnumNames<Priority> {
//     static constexpr std::string_view name = "Priority";
//     static constexpr std::array<EnumEntry<Priority>, 2> entries{{{Priority::Low, "low"}, ...}};
//   };
#pragma once

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/value.hpp"

#define VELMIROS_READING_HOOKS()                             \
  using ::velmiros::document::Array;                         \
  using ::velmiros::document::EnumEntry;                     \
  using ::velmiros::document::ReadError;                     \
  using ::velmiros::document::RecordRules;                   \
  using ::velmiros::document::Table;                         \
  using ::velmiros::document::Value;                         \
  namespace read_errors = ::velmiros::document::read_errors; \
  template <typename E>                                      \
  struct EnumNames;                                          \
  template <typename T>                                      \
  struct Codec;                                              \
  template <typename E>                                      \
  requires requires {                                        \
    EnumNames<E>::entries;                                   \
  }                                                          \
  const EnumNames<E>* velmiros_enum_traits(const E*);        \
  template <typename T>                                      \
  requires requires {                                        \
    &Codec<T>::read;                                         \
  }                                                          \
  const Codec<T>* velmiros_value_codec(const T*)

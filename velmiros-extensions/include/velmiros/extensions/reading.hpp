// The document reader and writer as the extension records use them: enumerations and types with
// a reading of their own specialise the two templates below in this namespace.
#pragma once

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::extensions {

using document::Array;
using document::EnumEntry;
using document::ReadError;
using document::RecordRules;
using document::Table;
using document::Value;
namespace read_errors = document::read_errors;

template <typename E>
struct EnumNames;
template <typename T>
struct Codec;

template <typename E>
requires requires {
  EnumNames<E>::entries;
}
const EnumNames<E>* velmiros_enum_traits(const E*);
template <typename T>
requires requires {
  &Codec<T>::read;
}
const Codec<T>* velmiros_value_codec(const T*);

}  // namespace velmiros::extensions

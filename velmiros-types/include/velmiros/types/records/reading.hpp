// The document layer as the records use it.
//
// The records of velmiros::types are read and written by the document layer
// (velmiros::document). This header brings its names into velmiros::types, so that records and
// their users write `Value`, `ReadError` or `read_value<T>` as before, and it gives the records
// templates of their own for readings of their own: specialise EnumTraits<E> and ValueCodec<T>
// in velmiros::types (explicit specialisations must stand in the namespace of their template);
// the two functions below make them known to the document reader.
#pragma once

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/msgpack.hpp"
#include "velmiros/document/printed_form.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/document/toml_writer.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

// value.hpp
using document::Array;
using document::DateTimeText;
using document::describe_found;
using document::format_float;
using document::quote_json_string;
using document::SourcePos;
using document::Table;
using document::TableEntry;
using document::to_compact_json;
using document::Value;
// read_error.hpp
using document::ReadError;
// json_text.hpp
using document::from_json;
using document::kJsonMaxDepth;
using document::parse_json;
using document::to_json;
using document::to_ordered_json;
// toml_text.hpp
using document::parse_toml;
// toml_writer.hpp
using document::toml_key;
using document::toml_string;
using document::TomlLayout;
using document::write_toml_text;
// utf8.hpp
using text::append_utf8;
using text::decode_utf8;
using text::is_valid_utf8;
using text::to_valid_utf8;
using text::utf8_sequence_length;
using text::Utf8Char;
// printed_form.hpp
using document::printed_float;
using document::printed_text;
// record_reader.hpp
using document::CodecOf;
using document::ConvertedTextList;
using document::DescribedEnum;
using document::DescribedRecord;
using document::EnumEntry;
using document::EnumForm;
using document::EnumTraitsOf;
using document::FieldAlias;
using document::FieldKey;
using document::kConfigReading;
using document::KeyOrder;
using document::kJsonWriting;
using document::kManifestReading;
using document::kTextReading;
using document::kTomlWriting;
using document::parse_written_name;
using document::printed_name;
using document::read_json_text;
using document::read_record;
using document::read_value;
using document::ReadOptions;
using document::record_name;
using document::record_rules;
using document::RecordMembers;
using document::RecordRules;
using document::write_ordered_json;
using document::write_record;
using document::write_value;
using document::WriteOptions;
using document::written_name;
using document::written_names;
// msgpack.hpp
using document::msgpack_absent_field_error;
using document::msgpack_bytes_as_array;
using document::msgpack_describe;
using document::msgpack_describe_next;
using document::msgpack_duplicate_field;
using document::msgpack_error;
using document::msgpack_fixstrs;
using document::msgpack_invalid_length;
using document::msgpack_invalid_type;
using document::msgpack_invalid_value;
using document::msgpack_length_mismatch;
using document::msgpack_map_length_mismatch;
using document::msgpack_match_field;
using document::msgpack_missing_field;
using document::msgpack_no_matching_form;
using document::msgpack_read_bool;
using document::msgpack_read_field_key;
using document::msgpack_read_json;
using document::msgpack_read_list;
using document::msgpack_read_record;
using document::msgpack_read_record_key;
using document::msgpack_read_text;
using document::msgpack_read_uint;
using document::msgpack_read_unit_enum;
using document::msgpack_read_variant_identifier;
using document::msgpack_reserve_count;
using document::msgpack_take_nil;
using document::msgpack_truncated;
using document::msgpack_unknown_variant;
using document::msgpack_write_json;
using document::msgpack_write_text;
using document::MsgpackError;
using document::MsgpackErrorKind;
using document::MsgpackFieldAlias;
using document::MsgpackFieldKey;
using document::MsgpackForm;
using document::MsgpackHead;
using document::MsgpackIntWidth;
using document::MsgpackReader;
using document::MsgpackRecordRead;
using document::MsgpackRecordShape;
using document::MsgpackResult;
using document::MsgpackSeenFields;
using document::MsgpackType;
using document::MsgpackWriter;
namespace read_errors = document::read_errors;
namespace detail = document::detail;

// Specialised per enumeration: static `name` and `entries` (see document::EnumTraits).
template <typename E>
struct EnumTraits;
// Specialised per type with a reading of its own: static `read` and `write`.
template <typename T, typename Enable = void>
struct ValueCodec;

// Found by the document reader through argument-dependent lookup; declared only.
template <typename E>
requires requires {
  EnumTraits<E>::entries;
}
const EnumTraits<E>* velmiros_enum_traits(const E*);
template <typename T>
requires requires {
  &ValueCodec<T>::read;
}
const ValueCodec<T>* velmiros_value_codec(const T*);

}  // namespace velmiros::types

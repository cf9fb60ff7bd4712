// Records whose reader and writer are compiled once, in the record's own source file.
//
// A record that many others hold (a configuration section, the per-channel overrides) would
// otherwise have its reader instantiated in every file that reads an enclosing record. In the
// header, after VELMIROS_RECORD:
//   VELMIROS_RECORD_CODEC(NetworkConfig)
// and in the record's source file, in namespace velmiros::types:
//   VELMIROS_RECORD_CODEC_DEFINITION(NetworkConfig)
// The reading rules stay those of velmiros/document/record_reader.hpp.
#pragma once

#include "velmiros/types/records/reading.hpp"

#define VELMIROS_RECORD_CODEC(Type)                                                             \
  template <>                                                                                   \
  struct ValueCodec<Type> {                                                                     \
    static std::expected<Type, ReadError> read(const Value& value, const ReadOptions& options); \
    static Value write(const Type& record, const WriteOptions& options);                        \
  };

#define VELMIROS_RECORD_CODEC_DEFINITION(Type)                                        \
  std::expected<Type, ReadError> ValueCodec<Type>::read(const Value& value,           \
                                                        const ReadOptions& options) { \
    return read_record<Type>(value, options);                                         \
  }                                                                                   \
  Value ValueCodec<Type>::write(const Type& record, const WriteOptions& options) {    \
    return write_record(record, options);                                             \
  }

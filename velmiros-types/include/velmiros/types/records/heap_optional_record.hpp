// A `HeapOptional` member of a described record read and written as a `std::optional` one:
// the same keys, the same null or left-out key when unset, the same errors.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/heap_optional.hpp"

namespace velmiros::document {

namespace detail {
template <typename T>
struct is_optional<types::HeapOptional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
struct ValueCodec<types::HeapOptional<T>> {
  static std::expected<types::HeapOptional<T>, ReadError> read(const Value& v,
                                                               const ReadOptions& o) {
    if (v.is_null()) return types::HeapOptional<T>();
    auto r = read_value<T>(v, o);
    if (!r) return std::unexpected(r.error());
    return types::HeapOptional<T>(std::move(*r));
  }
  static Value write(const types::HeapOptional<T>& t, const WriteOptions& o) {
    return t ? write_value(*t, o) : Value();
  }
};

}  // namespace velmiros::document

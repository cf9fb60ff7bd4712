// A list of texts that its copies share and that is never changed where others can see it
// (`SharedStrings`): a copy costs a reference count, not every text. Records that each agent
// carries hold their long default lists this way, so a thousand agents keep one copy of them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

class SharedStrings {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  SharedStrings() = default;                    // empty
  SharedStrings(std::vector<std::string> list)  // NOLINT(google-explicit-constructor)
      : list_(std::make_shared<std::vector<std::string>>(std::move(list))) {}
  SharedStrings(std::initializer_list<std::string> list)
      : SharedStrings(std::vector<std::string>(list)) {}

  const std::vector<std::string>& get() const { return list_ ? *list_ : empty_list(); }
  // NOLINTNEXTLINE(google-explicit-constructor): stands for the list
  operator const std::vector<std::string>&() const { return get(); }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const std::string& operator[](std::size_t i) const { return get()[i]; }
  const std::string& front() const { return get().front(); }
  const std::string& back() const { return get().back(); }

  // The list to change in place; copied first when another holder shares it.
  std::vector<std::string>& edit() {
    if (!list_) {
      list_ = std::make_shared<std::vector<std::string>>();
    } else if (list_.use_count() > 1) {
      list_ = std::make_shared<std::vector<std::string>>(std::as_const(*list_));
    }
    return *list_;
  }

  // True for two holders of one list without looking at it.
  bool shares_list_with(const SharedStrings& other) const { return list_ == other.list_; }

  friend bool operator==(const SharedStrings& a, const SharedStrings& b) {
    return a.list_ == b.list_ || a.get() == b.get();
  }
  friend bool operator==(const SharedStrings& a, const std::vector<std::string>& b) {
    return a.get() == b;
  }

 private:
  static const std::vector<std::string>& empty_list() {
    static const std::vector<std::string> empty;
    return empty;
  }

  // Changed only through `edit()`, by a holder that has it alone.
  std::shared_ptr<std::vector<std::string>> list_;
};

// Read and written as the list of texts it holds.
template <>
struct ValueCodec<SharedStrings> {
  static std::expected<SharedStrings, ReadError> read(const Value& value,
                                                      const ReadOptions& options) {
    auto list = document::ValueCodec<std::vector<std::string>>::read(value, options);
    if (!list) return std::unexpected(std::move(list.error()));
    return SharedStrings(std::move(*list));
  }
  static Value write(const SharedStrings& list, const WriteOptions& options) {
    return document::ValueCodec<std::vector<std::string>>::write(list.get(), options);
  }
};

}  // namespace velmiros::types

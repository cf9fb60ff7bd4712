// A JSON value that its copies share and that is never changed where others can see it: a copy
// costs a reference count, not the whole tree. Reading goes through to the value; `edit()` (and
// the non-const `operator[]`) first gives this holder a value of its own when it shares one.
#pragma once

#include <memory>
#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmiros::types {

class SharedJson {
 public:
  SharedJson() = default;           // null
  SharedJson(nlohmann::json value)  // NOLINT(google-explicit-constructor): stands for the value
      : value_(std::make_shared<nlohmann::json>(std::move(value))) {}
  SharedJson(nlohmann::json::initializer_list_t init) : SharedJson(nlohmann::json(init)) {}

  const nlohmann::json& get() const { return value_ ? *value_ : null_value(); }
  operator const nlohmann::json&() const { return get(); }  // NOLINT(google-explicit-constructor)
  const nlohmann::json& operator*() const { return get(); }
  const nlohmann::json* operator->() const { return &get(); }

  // The value to change in place; copied first when another holder shares it.
  nlohmann::json& edit() {
    if (!value_) {
      value_ = std::make_shared<nlohmann::json>();
    } else if (value_.use_count() > 1) {
      value_ = std::make_shared<nlohmann::json>(std::as_const(*value_));
    }
    return *value_;
  }

  template <typename Key>
  const nlohmann::json& operator[](Key&& key) const {
    return get()[std::forward<Key>(key)];
  }
  template <typename Key>
  nlohmann::json& operator[](Key&& key) {
    return edit()[std::forward<Key>(key)];
  }
  template <typename Key>
  const nlohmann::json& at(Key&& key) const {
    return get().at(std::forward<Key>(key));
  }
  template <typename Key>
  bool contains(Key&& key) const {
    return get().contains(std::forward<Key>(key));
  }
  template <typename... Args>
  std::string dump(Args&&... args) const {
    return get().dump(std::forward<Args>(args)...);
  }
  bool is_null() const { return get().is_null(); }
  bool is_object() const { return get().is_object(); }
  bool is_string() const { return get().is_string(); }
  bool empty() const { return get().empty(); }
  std::size_t size() const { return get().size(); }

  // True for two holders of one value without looking at it.
  bool shares_value_with(const SharedJson& other) const { return value_ == other.value_; }

  friend bool operator==(const SharedJson& a, const SharedJson& b) {
    return a.value_ == b.value_ || a.get() == b.get();
  }
  friend bool operator==(const SharedJson& a, const nlohmann::json& b) { return a.get() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedJson& value) {
    return out << value.get();
  }

 private:
  static const nlohmann::json& null_value() {
    static const nlohmann::json null;
    return null;
  }

  // Changed only through `edit()`, by a holder that has it alone.
  std::shared_ptr<nlohmann::json> value_;
};

inline void to_json(nlohmann::json& out, const SharedJson& value) {
  out = value.get();
}
inline void from_json(const nlohmann::json& in, SharedJson& value) {
  value = SharedJson(in);
}

}  // namespace velmiros::types

// A message's host metadata: an optional JSON value, held either as that value or as the
// MessagePack form it was written in. A turn's figures are written straight into that form from
// their records, so that keeping, copying and storing the answer never builds or walks a tree;
// the value of a written form is read on its first use and kept (copies share both, and neither
// changes once made).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::types {

class HostMeta {
 public:
  HostMeta() = default;
  HostMeta(std::nullopt_t) {}      // NOLINT(google-explicit-constructor): as the optional it is
  HostMeta(nlohmann::json value);  // NOLINT(google-explicit-constructor)
  // A value given as the bytes `msgpack_write_json` writes for it: one JSON value, texts in
  // UTF-8. Its writer vouches for the bytes; they are stored as they are.
  static HostMeta written(std::vector<std::uint8_t> msgpack);

  bool has_value() const noexcept { return held_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The value; only when there is one.
  const nlohmann::json& operator*() const;
  const nlohmann::json* operator->() const { return &**this; }
  nlohmann::json value_or(nlohmann::json fallback) const;
  void reset() noexcept { held_.reset(); }

  // The MessagePack form this was made from; none for a value given as a value.
  const std::vector<std::uint8_t>* written_form() const;

  // Equal values (as nlohmann::json compares them), whatever form holds each.
  friend bool operator==(const HostMeta& a, const HostMeta& b);
  friend bool operator==(const HostMeta& a, const nlohmann::json& b);

 private:
  struct Held;
  std::shared_ptr<const Held> held_;
};

}  // namespace velmiros::types

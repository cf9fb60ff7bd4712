// A message's host metadata, as a value or as its written MessagePack form.
#include "velmiros/types/messages/host_meta.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/document/msgpack.hpp"

namespace velmiros::types {

struct HostMeta::Held {
  std::vector<std::uint8_t> msgpack;  // empty for a value given as a value
  mutable std::once_flag read;
  mutable nlohmann::json value;
};

HostMeta::HostMeta(nlohmann::json value) {
  auto held = std::make_shared<Held>();
  held->value = std::move(value);
  held_ = std::move(held);
}

HostMeta HostMeta::written(std::vector<std::uint8_t> msgpack) {
  auto held = std::make_shared<Held>();
  held->msgpack = std::move(msgpack);
  HostMeta meta;
  meta.held_ = std::move(held);
  return meta;
}

const nlohmann::json& HostMeta::operator*() const {
  const Held& held = *held_;
  if (!held.msgpack.empty()) {
    // Copies on other threads may read the same form: it is read once, by whichever comes first.
    std::call_once(held.read, [&] {
      document::MsgpackReader reader(held.msgpack);
      if (auto value = document::msgpack_read_json(reader)) held.value = std::move(*value);
    });
  }
  return held.value;
}

nlohmann::json HostMeta::value_or(nlohmann::json fallback) const {
  return has_value() ? **this : std::move(fallback);
}

const std::vector<std::uint8_t>* HostMeta::written_form() const {
  return held_ && !held_->msgpack.empty() ? &held_->msgpack : nullptr;
}

bool operator==(const HostMeta& a, const HostMeta& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value() || a.held_ == b.held_) return true;
  const auto* a_bytes = a.written_form();
  const auto* b_bytes = b.written_form();
  if (a_bytes && b_bytes && *a_bytes == *b_bytes) return true;
  return *a == *b;
}

bool operator==(const HostMeta& a, const nlohmann::json& b) {
  return a.has_value() && *a == b;
}

}  // namespace velmiros::types

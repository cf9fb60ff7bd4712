// Answers for the latest numbers seen, kept per thread and found by the number's bits. Written
// and read numbers repeat (scores, weights, defaults), so a handful of slots catches most of
// them: each slot holds the last number whose bits' hash falls on it.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace velmiros::document {

template <std::unsigned_integral Bits, class Answer>
class LatestByBits {
 public:
  const Answer* find(Bits bits) const {
    const Slot& slot = slots_[slot_of(bits)];
    return slot.set && slot.bits == bits ? &slot.answer : nullptr;
  }

  void keep(Bits bits, const Answer& answer) {
    slots_[slot_of(bits)] = Slot{.bits = bits, .set = true, .answer = answer};
  }

 private:
  static constexpr std::size_t kSlots = 32;  // the hash's top five bits

  static std::size_t slot_of(Bits bits) {
    // Fibonacci hashing: the top bits of the product mix every bit of the number.
    if constexpr (sizeof(Bits) == 8) {
      return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 59);
    } else {
      static_assert(sizeof(Bits) == 4);
      return static_cast<std::size_t>(static_cast<std::uint32_t>(bits * 0x9E3779B1u) >> 27);
    }
  }

  struct Slot {
    Bits bits = 0;
    bool set = false;
    Answer answer{};
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace velmiros::document

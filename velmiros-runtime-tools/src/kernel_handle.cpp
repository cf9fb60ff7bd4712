// The texts of the kernel handle's records.
#include "velmiros/runtime/kernel_handle.hpp"

namespace velmiros::runtime {

// Matches the exact lower-case spelling: "random" is accepted, "Random" or " random" gives
// nullopt. The choice of a default for an unknown text is left to the caller.
std::optional<DelegationStrategy> parse_delegation_strategy(std::string_view text) {
  if (text == "round_robin") return DelegationStrategy::RoundRobin;
  if (text == "least_busy") return DelegationStrategy::LeastBusy;
  if (text == "cost_efficient") return DelegationStrategy::CostEfficient;
  if (text == "best_match") return DelegationStrategy::BestMatch;
  if (text == "random") return DelegationStrategy::Random;
  return std::nullopt;
}

}  // namespace velmiros::runtime

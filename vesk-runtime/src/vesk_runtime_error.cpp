// The display text of the runtime's error.
#include "vesk/runtime/vesk_runtime_error.hpp"

#include <fmt/format.h>

namespace vesk::runtime {

// Builds the error's text from its kind: the depth error prints its two numbers, the async kinds
// put a prefix before the detail, and the others, with any unlisted kind, give the detail
// unchanged.
std::string VeskRuntimeError::text() const {
  switch (kind) {
    case Kind::DelegationDepthExceeded:
      return fmt::format("delegation depth exceeded (depth={}, max={})", depth, max);
    case Kind::Other:
    case Kind::Store:
    case Kind::Refused:
    case Kind::InvalidNode:
    case Kind::Io:
    case Kind::GraphInvalid:
      return detail;
    case Kind::AsyncJoin:
      return "async join error: " + detail;
    case Kind::AsyncStore:
      return "async store error: " + detail;
  }
  return detail;
}

}  // namespace vesk::runtime

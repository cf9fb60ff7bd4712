// Why the model call of last resort gave no answer; the message is the text the turn logs.
#pragma once

#include <string>
#include <utility>

namespace velmiros::runtime {

// DriverInit: the fallback provider's driver could not be made (no key, a bad setting).
// AllModelsFailed: every fallback model failed.
enum class FallbackErrorKind { DriverInit, AllModelsFailed };

struct FallbackError {
  FallbackErrorKind kind = FallbackErrorKind::AllModelsFailed;
  std::string message;

  static FallbackError of(FallbackErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const FallbackError&) const = default;
};

}  // namespace velmiros::runtime

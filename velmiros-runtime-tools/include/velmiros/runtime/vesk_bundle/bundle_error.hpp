// The error of the agent bundle export. The message is the text the export's log line shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::runtime {

// Disabled: the in-process export is switched off, the fallback is to run instead.
// InvalidInput: a bundle or memory file whose contents cannot be used. Io: a file could not be
// read or written.
enum class BundleErrorKind { Disabled, InvalidInput, Io };

struct BundleError {
  BundleErrorKind kind = BundleErrorKind::Io;
  std::string message;

  static BundleError disabled(std::string message) {
    return {BundleErrorKind::Disabled, std::move(message)};
  }
  static BundleError invalid_input(std::string message) {
    return {BundleErrorKind::InvalidInput, std::move(message)};
  }
  static BundleError io(std::string message) { return {BundleErrorKind::Io, std::move(message)}; }

  const std::string& text() const { return message; }
  bool operator==(const BundleError&) const = default;
};

template <class T>
using BundleResult = std::expected<T, BundleError>;

}  // namespace velmiros::runtime

// The error of storing an upload and of judging what it may be.
#pragma once

#include <string>
#include <utility>

namespace velmiros::kernel {

// Io: the uploads folder or the file could not be made. Folder: the private uploads folder could
// not be made ready for a new upload (a route answers it apart from a failed write). TooLarge:
// the bytes exceed the upload limit. Refused: the extension or type is blocked. Unsupported: the
// type is not one an upload may have.
enum class UploadErrorKind { Io, Folder, TooLarge, Refused, Unsupported };

struct UploadError {
  UploadErrorKind kind = UploadErrorKind::Io;
  std::string message;

  static UploadError of(UploadErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const UploadError&) const = default;
};

}  // namespace velmiros::kernel

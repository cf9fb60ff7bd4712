// The error of media understanding and speech: transcription (local programs or a cloud
// provider), speech synthesis and the download of the local voice models. The message is the
// text a tool result, a route answer or a log line shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::runtime::media {

// InvalidInput: an attachment or a text that cannot be used. NotConfigured: no provider, a
// provider switched off, or its key or program missing. Stopped: the caller asked to stop.
// Timeout: a local program ran out of time. Process: a local program failed or answered what
// cannot be used. Peer: a provider or a download server failed or answered what cannot be used.
// Io: a file or folder of our own could not be read or written.
enum class MediaErrorKind { InvalidInput, NotConfigured, Stopped, Timeout, Process, Peer, Io };

struct MediaError {
  MediaErrorKind kind = MediaErrorKind::Io;
  std::string message;

  static MediaError invalid_input(std::string message) {
    return {MediaErrorKind::InvalidInput, std::move(message)};
  }
  static MediaError not_configured(std::string message) {
    return {MediaErrorKind::NotConfigured, std::move(message)};
  }
  static MediaError stopped(std::string message) {
    return {MediaErrorKind::Stopped, std::move(message)};
  }
  static MediaError timeout(std::string message) {
    return {MediaErrorKind::Timeout, std::move(message)};
  }
  static MediaError process(std::string message) {
    return {MediaErrorKind::Process, std::move(message)};
  }
  static MediaError peer(std::string message) { return {MediaErrorKind::Peer, std::move(message)}; }
  static MediaError io(std::string message) { return {MediaErrorKind::Io, std::move(message)}; }

  const std::string& text() const { return message; }
  bool operator==(const MediaError&) const = default;
};

template <class T>
using MediaResult = std::expected<T, MediaError>;

}  // namespace velmiros::runtime::media

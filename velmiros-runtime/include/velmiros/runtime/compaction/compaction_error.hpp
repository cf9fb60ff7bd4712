// The error of a summariser run of the compaction: the message is the text the compaction
// logs and keeps as its failure.
#pragma once

#include <string>
#include <utility>

namespace velmiros::runtime {

// Driver: the summariser call failed. EmptySummary: it answered no text. AllChunksFailed:
// every chunk of the chunked phase failed (the message names the last chunk's error).
enum class CompactionErrorKind { Driver, EmptySummary, AllChunksFailed };

struct CompactionError {
  CompactionErrorKind kind = CompactionErrorKind::Driver;
  std::string message;

  static CompactionError of(CompactionErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const CompactionError&) const = default;
};

}  // namespace velmiros::runtime

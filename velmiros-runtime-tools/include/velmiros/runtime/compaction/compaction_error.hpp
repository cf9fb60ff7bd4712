// The error of a compaction: a summariser run, and the compaction of an agent's session around
// it. The message is the text the compaction logs and keeps as its failure.
#pragma once

#include <string>
#include <utility>

namespace velmiros::runtime {

// Driver: the summariser's model driver could not be made, or its call failed. EmptySummary: it
// answered no text. AllChunksFailed: every chunk of the chunked phase failed (the message names
// the last chunk's error). AgentNotFound: no agent has the id. Store: the session could not be
// read, encoded or written. Busy: the agent's running turn did not end in time.
enum class CompactionErrorKind {
  Driver,
  EmptySummary,
  AllChunksFailed,
  AgentNotFound,
  Store,
  Busy
};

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

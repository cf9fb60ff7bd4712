// The error of the kernel handle's operations (`KernelHandleError`): the kind a tool or the loop
// decides by, and the text a tool result, a reply or a log line shows unchanged. The kernel
// turns its own errors into this record in one place; the runtime never sees `KernelError`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmiros::runtime {

// Unavailable: no kernel, or the service an operation needs is not running (no approval
// channel, no terminal, no driver factory, shutting down).
// AgentNotFound: no agent has the id or name given. SessionNotFound: no such session.
// NotFound: some other named thing is missing (a task, a cron job, a hand, a pool, an adapter).
// InvalidInput: an argument that does not read (an id, a manifest, a media type, a schedule).
// Denied: a grant, a policy, a quota or a limit refuses the call, or a human declined it.
// Storage: a store failed to read or write. TimedOut: the wait for an answer ran out.
// Failed: the operation ran and failed (a turn, a spawn, a driver, a send on a channel).
enum class KernelHandleErrorKind {
  Unavailable,
  AgentNotFound,
  SessionNotFound,
  NotFound,
  InvalidInput,
  Denied,
  Storage,
  TimedOut,
  Failed,
};

struct KernelHandleError {
  KernelHandleErrorKind kind = KernelHandleErrorKind::Failed;
  std::string message;

  static KernelHandleError of(KernelHandleErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }
  static KernelHandleError unavailable(std::string message) {
    return {KernelHandleErrorKind::Unavailable, std::move(message)};
  }
  static KernelHandleError agent_not_found(std::string message) {
    return {KernelHandleErrorKind::AgentNotFound, std::move(message)};
  }
  static KernelHandleError not_found(std::string message) {
    return {KernelHandleErrorKind::NotFound, std::move(message)};
  }
  static KernelHandleError invalid_input(std::string message) {
    return {KernelHandleErrorKind::InvalidInput, std::move(message)};
  }
  static KernelHandleError denied(std::string message) {
    return {KernelHandleErrorKind::Denied, std::move(message)};
  }
  static KernelHandleError storage(std::string message) {
    return {KernelHandleErrorKind::Storage, std::move(message)};
  }
  static KernelHandleError timed_out(std::string message) {
    return {KernelHandleErrorKind::TimedOut, std::move(message)};
  }
  static KernelHandleError failed(std::string message) {
    return {KernelHandleErrorKind::Failed, std::move(message)};
  }

  // The same kind behind a prefix ("Send failed: " + the turn's text).
  KernelHandleError prefixed(std::string_view prefix) const {
    return {kind, std::string(prefix) + message};
  }

  const std::string& text() const { return message; }
  bool operator==(const KernelHandleError&) const = default;
};

template <class T>
using HandleResult = std::expected<T, KernelHandleError>;

}  // namespace velmiros::runtime

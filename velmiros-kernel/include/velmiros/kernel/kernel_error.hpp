// The error record shared by the kernel and the components it calls (`KernelError`, 22 kinds
// with fixed display texts) and the kernel's own wrapper of it (`KernelOpError`).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace velmiros::memory {
struct MemoryError;
}

namespace velmiros::kernel {

enum class KernelErrorKind : std::uint8_t {
  AgentNotFound,
  AgentAlreadyExists,
  CapabilityDenied,
  QuotaExceeded,
  InvalidState,
  SessionNotFound,
  Memory,
  ToolExecution,
  LlmDriver,
  Config,
  ManifestParse,
  Sandbox,
  Network,
  Serialization,
  MaxIterationsExceeded,
  ShuttingDown,
  Io,
  Internal,
  AuthDenied,
  MeteringError,
  InvalidInput,
  OrchestrationBudgetExhausted,
};

// One failure. `message` is the payload of the one-text kinds; InvalidState keeps the current
// state in `message` and the operation in `detail`, ToolExecution the tool id and the reason;
// Io keeps the system error in `io`.
struct KernelError {
  KernelErrorKind kind = KernelErrorKind::Internal;
  std::string message;
  std::string detail;
  std::uint32_t count = 0;  // MaxIterationsExceeded
  std::error_code io;

  static KernelError of(KernelErrorKind kind, std::string text = {}) {
    return KernelError{kind, std::move(text), {}, 0, {}};
  }
  static KernelError agent_not_found(std::string id) {
    return of(KernelErrorKind::AgentNotFound, std::move(id));
  }
  static KernelError internal(std::string text) {
    return of(KernelErrorKind::Internal, std::move(text));
  }
  static KernelError invalid_state(std::string current, std::string operation) {
    return KernelError{
        KernelErrorKind::InvalidState, std::move(current), std::move(operation), 0, {}};
  }
  static KernelError tool_execution(std::string tool_id, std::string reason) {
    return KernelError{
        KernelErrorKind::ToolExecution, std::move(tool_id), std::move(reason), 0, {}};
  }
  static KernelError max_iterations(std::uint32_t count) {
    return KernelError{KernelErrorKind::MaxIterationsExceeded, {}, {}, count, {}};
  }
  static KernelError io_error(std::error_code code) {
    return KernelError{KernelErrorKind::Io, {}, {}, 0, code};
  }

  // "Agent not found: <id>", "Shutdown in progress", ...
  std::string text() const;
  bool operator==(const KernelError&) const = default;
};

// A store's failure as the kernel reports it: each memory error kind has its kernel kind.
KernelError from_memory_error(const memory::MemoryError& error);

// The kernel's own operations fail with this: a component's error unchanged, or a failed boot.
struct KernelOpError {
  bool boot_failed = false;
  KernelError error;         // when not boot_failed
  std::string boot_failure;  // when boot_failed

  KernelOpError(KernelError e) : error(std::move(e)) {}  // NOLINT: wraps implicitly
  static KernelOpError boot(std::string text) {
    KernelOpError out{KernelError{}};
    out.boot_failed = true;
    out.boot_failure = std::move(text);
    return out;
  }

  // The carried error's text unchanged, or "Boot failed: <text>".
  std::string text() const;
};

template <class T>
using KernelResult = std::expected<T, KernelError>;
template <class T>
using KernelOpResult = std::expected<T, KernelOpError>;

}  // namespace velmiros::kernel

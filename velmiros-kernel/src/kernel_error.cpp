// Display texts of the kernel's errors.
#include "velmiros/kernel/kernel_error.hpp"

#include "velmiros/memory/memory_error.hpp"

namespace velmiros::kernel {

// Builds the display text of kernel errors and maps memory-layer errors onto kernel error kinds.
// The kind picks a fixed prefix, and the rest comes from the fields that kind reads: mostly
// message, but also detail, count or io for some, so the builder of an error must fill the fields
// its kind uses. An operation error either gives its boot failure text or hands over to the text
// of the kernel error it wraps.
std::string KernelError::text() const {
  using K = KernelErrorKind;
  switch (kind) {
    case K::AgentNotFound:
      return "Agent not found: " + message;
    case K::AgentAlreadyExists:
      return "Agent already exists: " + message;
    case K::CapabilityDenied:
      return "Capability denied: " + message;
    case K::QuotaExceeded:
      return "Resource quota exceeded: " + message;
    case K::InvalidState:
      // message holds the state and detail the operation: "paused" and "send" give "Agent is in
      // invalid state 'paused' for operation 'send'".
      return "Agent is in invalid state '" + message + "' for operation '" + detail + "'";
    case K::SessionNotFound:
      return "Session not found: " + message;
    case K::Memory:
      return "Memory error: " + message;
    case K::ToolExecution:
      return "Tool execution failed: " + message + " \u2014 " + detail;
    case K::LlmDriver:
      return "LLM driver error: " + message;
    case K::Config:
      return "Configuration error: " + message;
    case K::ManifestParse:
      return "Manifest parsing error: " + message;
    case K::Sandbox:
      return "WASM sandbox error: " + message;
    case K::Network:
      return "Network error: " + message;
    case K::Serialization:
      return "Serialization error: " + message;
    case K::MaxIterationsExceeded:
      // This kind reads count and ignores message and detail.
      return "Max iterations exceeded (" + std::to_string(count) +
             "). Configure a higher limit in agent.toml under [autonomous] max_iterations";
    case K::ShuttingDown:
      return "Shutdown in progress";
    case K::Io:
      return "IO error: " + io.message();
    case K::Internal:
      return "Internal error: " + message;
    case K::AuthDenied:
      return "Auth denied: " + message;
    case K::MeteringError:
      return "Metering error: " + message;
    case K::InvalidInput:
      return "Invalid input: " + message;
    case K::OrchestrationBudgetExhausted:
      return "Orchestration budget exhausted: " + message;
  }
  // Every case above returns, so this line serves a kind value that matches none of them; it then
  // reads like Internal.
  return "Internal error: " + message;
}

// Internal and Serialization keep their kind. Memory breaks out of the switch and shares the last
// return with any value the switch does not list.
KernelError from_memory_error(const memory::MemoryError& error) {
  switch (error.kind) {
    case memory::MemoryErrorKind::Internal:
      return KernelError::of(KernelErrorKind::Internal, error.message);
    case memory::MemoryErrorKind::Serialization:
      return KernelError::of(KernelErrorKind::Serialization, error.message);
    case memory::MemoryErrorKind::Memory:
      break;
  }
  return KernelError::of(KernelErrorKind::Memory, error.message);
}

std::string KernelOpError::text() const {
  return boot_failed ? "Boot failed: " + boot_failure : error.text();
}

}  // namespace velmiros::kernel

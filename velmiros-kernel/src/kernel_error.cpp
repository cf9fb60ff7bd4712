// Display texts of the kernel's errors.
#include "velmiros/kernel/kernel_error.hpp"

#include "velmiros/memory/memory_error.hpp"

namespace velmiros::kernel {

std::string KernelError::display() const {
  using K = KernelErrorKind;
  switch (kind) {
    case K::AgentNotFound:
      return "Agent not found: " + text;
    case K::AgentAlreadyExists:
      return "Agent already exists: " + text;
    case K::CapabilityDenied:
      return "Capability denied: " + text;
    case K::QuotaExceeded:
      return "Resource quota exceeded: " + text;
    case K::InvalidState:
      return "Agent is in invalid state '" + text + "' for operation '" + detail + "'";
    case K::SessionNotFound:
      return "Session not found: " + text;
    case K::Memory:
      return "Memory error: " + text;
    case K::ToolExecution:
      return "Tool execution failed: " + text + " \u2014 " + detail;
    case K::LlmDriver:
      return "LLM driver error: " + text;
    case K::Config:
      return "Configuration error: " + text;
    case K::ManifestParse:
      return "Manifest parsing error: " + text;
    case K::Sandbox:
      return "WASM sandbox error: " + text;
    case K::Network:
      return "Network error: " + text;
    case K::Serialization:
      return "Serialization error: " + text;
    case K::MaxIterationsExceeded:
      return "Max iterations exceeded (" + std::to_string(count) +
             "). Configure a higher limit in agent.toml under [autonomous] max_iterations";
    case K::ShuttingDown:
      return "Shutdown in progress";
    case K::Io:
      return "IO error: " + io.message();
    case K::Internal:
      return "Internal error: " + text;
    case K::AuthDenied:
      return "Auth denied: " + text;
    case K::MeteringError:
      return "Metering error: " + text;
    case K::InvalidInput:
      return "Invalid input: " + text;
    case K::OrchestrationBudgetExhausted:
      return "Orchestration budget exhausted: " + text;
  }
  return "Internal error: " + text;
}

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

std::string KernelOpError::display() const {
  return boot_failed ? "Boot failed: " + boot_failure : error.display();
}

}  // namespace velmiros::kernel

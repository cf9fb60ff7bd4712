// The kinds the kernel handle's failures take, record by record.
#include "velmiros/kernel/agents/handle_errors.hpp"

#include "velmiros/channels/types/channel_error.hpp"
#include "velmiros/hands/hand_definition.hpp"
#include "velmiros/kernel/approval_error.hpp"
#include "velmiros/kernel/cron_error.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/runtime/terminal_records/terminal_error.hpp"

namespace velmiros::kernel {

using runtime::KernelHandleError;
using H = runtime::KernelHandleErrorKind;

namespace {

// The overloads of this name translate each subsystem's error kinds into the handle's smaller set.
// No switch has a default label, so a compiler that warns about unhandled enumerators can point at
// a kind added later. Kinds that leave by break, and values outside the enum, end as Failed.
H kind_of(KernelErrorKind kind) {
  using K = KernelErrorKind;
  switch (kind) {
    case K::AgentNotFound:
      return H::AgentNotFound;
    case K::SessionNotFound:
      return H::SessionNotFound;
    // A name already taken counts as bad input, like a manifest that doesn't parse. The three stay
    // distinguishable through the text alone.
    case K::AgentAlreadyExists:
    case K::ManifestParse:
    case K::InvalidInput:
      return H::InvalidInput;
    // A spent quota or orchestration budget is reported with the same kind as a missing
    // capability, so a caller that branches on Denied meets both.
    case K::CapabilityDenied:
    case K::QuotaExceeded:
    case K::AuthDenied:
    case K::OrchestrationBudgetExhausted:
      return H::Denied;
    case K::Memory:
    case K::Serialization:
    case K::Io:
      return H::Storage;
    case K::ShuttingDown:
      return H::Unavailable;
    // These have no closer counterpart in the handle's kinds. They are listed by name to keep the
    // switch complete.
    case K::InvalidState:
    case K::ToolExecution:
    case K::LlmDriver:
    case K::Config:
    case K::Sandbox:
    case K::Network:
    case K::MaxIterationsExceeded:
    case K::Internal:
    case K::MeteringError:
      break;
  }
  return H::Failed;
}

// Internal becomes Storage here, whereas the kernel's own Internal becomes Failed.
H kind_of(CronErrorKind kind) {
  switch (kind) {
    case CronErrorKind::InvalidInput:
      return H::InvalidInput;
    case CronErrorKind::NotFound:
      return H::NotFound;
    case CronErrorKind::Internal:
      return H::Storage;
    case CronErrorKind::TimedOut:
      return H::TimedOut;
    case CronErrorKind::Failed:
    case CronErrorKind::Delivery:
      break;
  }
  return H::Failed;
}

// NoAnswer stays apart from TimedOut: only the latter keeps a timeout kind, and NoAnswer becomes
// Failed.
H kind_of(ApprovalErrorKind kind) {
  switch (kind) {
    case ApprovalErrorKind::NotFound:
      return H::NotFound;
    case ApprovalErrorKind::Refused:
    case ApprovalErrorKind::Declined:
      return H::Denied;
    case ApprovalErrorKind::TimedOut:
      return H::TimedOut;
    case ApprovalErrorKind::NoAnswer:
      break;
  }
  return H::Failed;
}

// Connect and Closed both mean Unavailable, while an error from the peer or a bad configuration is
// a plain Failed.
H kind_of(channels::ChannelErrorKind kind) {
  using C = channels::ChannelErrorKind;
  switch (kind) {
    case C::Malformed:
    case C::InvalidInput:
      return H::InvalidInput;
    case C::NotFound:
      return H::NotFound;
    case C::Refused:
      return H::Denied;
    case C::Timeout:
      return H::TimedOut;
    case C::Connect:
    case C::Closed:
      return H::Unavailable;
    case C::Crypto:
    case C::Config:
    case C::Peer:
    case C::Failed:
      break;
  }
  return H::Failed;
}

// Io ends as Failed here, unlike the Io of kernel and hand errors, which becomes Storage.
H kind_of(runtime::operator_terminal::TerminalErrorKind kind) {
  using T = runtime::operator_terminal::TerminalErrorKind;
  switch (kind) {
    case T::Refused:
      return H::Denied;
    case T::NotFound:
      return H::NotFound;
    case T::InvalidInput:
      return H::InvalidInput;
    case T::Closed:
      return H::Unavailable;
    case T::Conflict:
    case T::Io:
      break;
  }
  return H::Failed;
}

// A definition and an instance that can't be found share NotFound, so only the text tells which
// was meant.
H kind_of(hands::HandErrorKind kind) {
  using E = hands::HandErrorKind;
  switch (kind) {
    case E::NotFound:
    case E::InstanceNotFound:
      return H::NotFound;
    case E::TomlParse:
    case E::Config:
    case E::SchemaVersionMismatch:
      return H::InvalidInput;
    case E::Io:
      return H::Storage;
    case E::AlreadyActive:
    case E::ActivationFailed:
      break;
  }
  return H::Failed;
}

}  // namespace

// The kind is translated and the text handed on, so what the translation merges can still be read
// in the message.
KernelHandleError to_handle_error(const KernelError& error) {
  return KernelHandleError::of(kind_of(error.kind), error.text());
}

// The boot flag is tested first: when it is set the inner error's kind is not consulted and the
// result is Failed.
KernelHandleError to_handle_error(const KernelOpError& error) {
  if (error.boot_failed) return KernelHandleError::failed(error.text());
  return to_handle_error(error.error);
}

KernelHandleError to_handle_error(const CronError& error) {
  return KernelHandleError::of(kind_of(error.kind), error.text());
}

KernelHandleError to_handle_error(const ApprovalError& error) {
  return KernelHandleError::of(kind_of(error.kind), error.text());
}

KernelHandleError to_handle_error(const channels::ChannelError& error) {
  return KernelHandleError::of(kind_of(error.kind), error.text());
}

KernelHandleError to_handle_error(const runtime::operator_terminal::TerminalError& error) {
  return KernelHandleError::of(kind_of(error.kind), error.text());
}

KernelHandleError to_handle_error(const hands::HandError& error) {
  return KernelHandleError::of(kind_of(error.kind), error.text());
}

}  // namespace velmiros::kernel

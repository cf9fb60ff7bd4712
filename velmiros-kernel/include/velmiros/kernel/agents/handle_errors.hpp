// How the failures the kernel handle's operations meet reach a tool: each error record maps to a
// `KernelHandleError` of the kind a tool decides by, with the record's text unchanged. The one
// place where the kernel's kinds meet the handle's.
#pragma once

#include "velmiros/runtime/kernel_handle_error.hpp"

namespace velmiros::channels {
struct ChannelError;
}
namespace velmiros::hands {
struct HandError;
}
namespace velmiros::runtime::operator_terminal {
struct TerminalError;
}

namespace velmiros::kernel {

struct KernelError;
struct KernelOpError;
struct CronError;
struct ApprovalError;

runtime::KernelHandleError to_handle_error(const KernelError& error);
// A failed boot (of the kernel or of an agent's driver) is Failed.
runtime::KernelHandleError to_handle_error(const KernelOpError& error);
runtime::KernelHandleError to_handle_error(const CronError& error);
// Why an operator's answer did not come.
runtime::KernelHandleError to_handle_error(const ApprovalError& error);
// A send on a chat adapter.
runtime::KernelHandleError to_handle_error(const channels::ChannelError& error);
runtime::KernelHandleError to_handle_error(const runtime::operator_terminal::TerminalError& error);
// A hand that could not be installed.
runtime::KernelHandleError to_handle_error(const hands::HandError& error);

}  // namespace velmiros::kernel

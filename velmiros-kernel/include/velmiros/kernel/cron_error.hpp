// The error of the cron service: a job that does not read, a store that cannot keep it, and a
// run or a delivery that failed.
#pragma once

#include <string>
#include <utility>

#include "velmiros/kernel/kernel_error.hpp"

namespace velmiros::kernel {

// InvalidInput: a job, a schedule, an id or the job file does not read. NotFound: what a job
// names (its agent, its workflow) does not exist. Internal: the job store refused or could not
// write. TimedOut: the run went past its time limit. Failed: the action ran and failed.
// Delivery: the output could not be delivered.
enum class CronErrorKind { InvalidInput, NotFound, Internal, TimedOut, Failed, Delivery };

struct CronError {
  CronErrorKind kind = CronErrorKind::Failed;
  std::string message;

  static CronError of(CronErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }
  // The job store's error, its text unchanged.
  static CronError from_store(const KernelError& error) {
    return {error.kind == KernelErrorKind::InvalidInput ? CronErrorKind::InvalidInput
                                                        : CronErrorKind::Internal,
            error.text()};
  }

  const std::string& text() const { return message; }
  bool operator==(const CronError&) const = default;
};

}  // namespace velmiros::kernel

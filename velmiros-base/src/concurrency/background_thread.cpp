// The background mark: the batch scheduling class, whose threads never preempt a thread on
// waking (the scheduler's tick and the other thread's sleep let them run), and which keeps
// their share of the processor as it was.
#include "velmiros/base/concurrency/background_thread.hpp"

#include <pthread.h>
#include <sched.h>

namespace velmiros::base {

void mark_background_thread() {
  sched_param param{};
  param.sched_priority = 0;
  // A refusal leaves the thread in the normal class: it still does the same work.
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
}

}  // namespace velmiros::base

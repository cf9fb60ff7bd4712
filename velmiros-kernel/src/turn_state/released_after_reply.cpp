// The thread's holder of what a turn frees after its reply.
#include "velmiros/kernel/turn_state/released_after_reply.hpp"

namespace velmiros::kernel {
namespace {

thread_local ReleasedAfterReply* tl_released = nullptr;

}  // namespace

ReleasedAfterReply::ReleasedAfterReply() : previous_(tl_released) {
  tl_released = this;
}

ReleasedAfterReply::~ReleasedAfterReply() {
  tl_released = previous_;
}

void ReleasedAfterReply::let_go() {
  // Swapped out first: a destructor that hands something over again finds the holder empty.
  std::vector<std::shared_ptr<const void>> held;
  held.swap(held_);
}

void release_after_reply(std::shared_ptr<const void> value) {
  if (tl_released != nullptr) tl_released->held_.push_back(std::move(value));
}

}  // namespace velmiros::kernel

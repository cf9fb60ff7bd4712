// What a turn is done with but whose freeing would delay its reply (the messages a compaction
// dropped, each with its host metadata): while a ReleasedAfterReply lives on the thread, what is
// handed to release_after_reply is kept until the holder lets it go, after the reply has been
// handed over; on a thread without one it is freed at once.
//     ReleasedAfterReply released;
//     ... the turn, which may call release_after_reply(...) ...
//     done(reply);
//     released.let_go();
#pragma once

#include <memory>
#include <vector>

namespace velmiros::kernel {

class ReleasedAfterReply {
 public:
  ReleasedAfterReply();
  // Lets go of what let_go() did not.
  ~ReleasedAfterReply();
  ReleasedAfterReply(const ReleasedAfterReply&) = delete;
  ReleasedAfterReply& operator=(const ReleasedAfterReply&) = delete;

  // Frees what was handed over since; later hand-overs are kept again.
  void let_go();

 private:
  friend void release_after_reply(std::shared_ptr<const void> value);
  ReleasedAfterReply* previous_;
  std::vector<std::shared_ptr<const void>> held_;
};

// Kept by this thread's innermost ReleasedAfterReply; dropped here when there is none.
void release_after_reply(std::shared_ptr<const void> value);

}  // namespace velmiros::kernel

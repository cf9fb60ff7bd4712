// What a store call that fails inside the caller's write transaction takes back.
#pragma once

namespace velmiros::memory {

enum class FailedSave {
  // Its own changes (a savepoint of its own): the caller may go on and commit the rest.
  TakesBackItself,
  // Nothing: the caller takes back the whole transaction (or its rows' savepoint) when the
  // call fails, so the call needs no savepoint, whose journal would copy every page it changes
  // (the row's, each page of its messages' chain, the free list's). Outside a transaction the
  // call is one of its own either way.
  LeftToCaller,
};

}  // namespace velmiros::memory

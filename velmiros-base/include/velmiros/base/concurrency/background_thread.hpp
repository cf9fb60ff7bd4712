// Threads that work for others in the background (the log's writer, the activity publisher):
// woken by a busy thread that hands them work, they take a free core or wait for the waker to
// sleep, instead of taking the waker's core at once.
#pragma once

namespace velmiros::base {

// Marks the calling thread as a background one (threads it starts inherit the mark). Without
// it, a thread woken on the waker's core runs first, and the waker's own work waits for it and
// for the two switches. Where the system refuses, the thread runs as before.
void mark_background_thread();

}  // namespace velmiros::base

// A random number generator per thread, for names and choices that need no secrecy (temporary
// file names, a random pick among agents).
#pragma once

#include <random>

namespace velmiros::base {

// The calling thread's generator, seeded from std::random_device at the thread's first call.
// It is made then, not kept in the thread's own storage: that storage is written when every
// thread starts, and the 2.5 KB of a generator there cost each of the daemon's threads its
// pages whether it ever draws a number or not.
std::mt19937_64& thread_random();

}  // namespace velmiros::base

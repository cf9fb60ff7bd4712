// The per-thread generator, made at the thread's first call.
#include "velmiros/base/thread_random.hpp"

#include <memory>

namespace velmiros::base {

std::mt19937_64& thread_random() {
  thread_local std::unique_ptr<std::mt19937_64> generator;
  if (generator == nullptr) generator = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *generator;
}

}  // namespace velmiros::base

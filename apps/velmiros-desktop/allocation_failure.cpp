// The desktop program's allocation functions: the standard ones, except that a block refused
// while the built-in context is being built ends the process at once with the size it asked
// for, instead of unwinding a half-made context. Every form of new and delete is replaced
// together, so blocks from malloc are always returned with free.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "velmiros/desktop/app_context/application_context.hpp"

namespace {

// Loops until a block is obtained or the attempt ends. After a refusal the context check comes
// first, so during the build the size is reported before any new-handler runs. Otherwise the
// installed handler may free memory and the loop tries again; with no handler it throws
// std::bad_alloc. An alignment of 0 stands for a plain new.
void* allocate(std::size_t bytes, std::size_t alignment) {
  // malloc(0) may return null, which would be taken for a refusal below, while new must give a
  // usable pointer even for zero bytes.
  if (bytes == 0) bytes = 1;
  while (true) {
    void* block = nullptr;
    // malloc already aligns for max_align_t. Stricter alignments, such as 64, go to
    // posix_memalign, whose blocks free also accepts.
    if (alignment <= alignof(std::max_align_t)) {
      block = std::malloc(bytes);
    } else if (::posix_memalign(&block, alignment, bytes) != 0) {
      // posix_memalign reports failure by its result, not by the pointer, so the pointer is
      // cleared for the test below.
      block = nullptr;
    }
    if (block) return block;
    if (velmiros::desktop::building_application_context()) {
      velmiros::desktop::context_allocation_failed(bytes);
    }
    // Fetched anew on each pass, since a handler may install another one or remove itself.
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

// Turns the std::bad_alloc raised for want of a handler, or by the handler itself, into the null
// that the nothrow forms promise.
void* allocate_or_null(std::size_t bytes, std::size_t alignment) noexcept {
  try {
    return allocate(bytes, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::size_t alignment_of(std::align_val_t alignment) {
  return static_cast<std::size_t>(alignment);
}

}  // namespace

void* operator new(std::size_t bytes) {
  return allocate(bytes, 0);
}
void* operator new[](std::size_t bytes) {
  return allocate(bytes, 0);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate_or_null(bytes, 0);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate_or_null(bytes, 0);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return allocate(bytes, alignment_of(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return allocate(bytes, alignment_of(alignment));
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(bytes, alignment_of(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocate_or_null(bytes, alignment_of(alignment));
}

// free accepts null and needs neither size nor alignment, so the overloads below ignore those
// arguments.
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}

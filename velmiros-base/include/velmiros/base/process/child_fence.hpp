// A fence around a child process in the file system: the paths it names are closed to the
// child and to everything the child starts, at the kernel level (Landlock), so that no
// interpreter, link or name built at run time reaches them. Landlock only grants, so the fence
// grants everything else level by level: every entry of each folder on the way to a closed
// path (the folder itself may only be listed), except that way and the closed paths, and the
// kept folders inside a closed one in whole. What appears in those folders after the child
// started is closed to it too.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "velmiros/base/files/io_error.hpp"

namespace velmiros::base {

struct ChildFence {
  std::vector<std::filesystem::path> closed;  // absolute files or folders, existing or not
  // Folders inside a closed one that stay reachable; one that holds a closed path is not kept.
  std::vector<std::filesystem::path> kept;
};

// The Landlock version the kernel offers; 0 when it offers none (too old, or switched off),
// and then children run without a fence.
int child_fence_abi();

// The kernel's ruleset for the fence, as a descriptor the child applies to itself before it
// starts its program; -1 when the kernel offers no fence. The caller closes it.
std::expected<int, IoError> build_child_fence(const ChildFence& fence);

// Applies a ruleset to the calling process and all it starts, for good: system calls only, so
// that a child forked from a threaded process may call it. 0, or the errno of the failure.
int apply_child_fence(int ruleset_fd);

}  // namespace velmiros::base

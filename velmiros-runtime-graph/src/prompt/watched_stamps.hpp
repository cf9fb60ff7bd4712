// The stamps of entries the system reports changes of (inotify), kept between looks: each turn's
// prompt asks about the same few dozen entries, which rarely change.
#pragma once

#include <optional>
#include <string>

#include "velmiros/runtime/prompt/workspace_context.hpp"

namespace velmiros::runtime {

// Takes in the changes reported since the last call: every change made before it shows in the
// answers of watched_file_stamp given after it.
void catch_up_watched_stamps();

// What file_stamp(path) gives, as of the last catch_up_watched_stamps. An answer is kept while
// no change was reported to the entry nor to any folder on the way to it; a path that cannot be
// watched so (relative, through a link, on a file system whose changes may not be reported, a
// watch refused) is looked at each time.
std::optional<FileStamp> watched_file_stamp(const std::string& path);

// What file_stamp(path) gives of the entry's device, inode and mode (size and times 0), as of the
// last catch_up_watched_stamps. Kept as a stamp is, except that the entry's writes, which leave
// those as they are, do not count as a change.
std::optional<FileStamp> watched_file_identity(const std::string& path);

}  // namespace velmiros::runtime

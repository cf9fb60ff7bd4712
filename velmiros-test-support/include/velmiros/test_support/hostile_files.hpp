// Files a stranger can leave where the daemon reads: a named pipe, a link to a device, a link
// out of the folder, a file just past a reader's limit and a sparse file that says it is huge.
// Every reader of files the daemon did not write runs over this one table.
//     for (const auto& hostile : test_support::kHostileFiles) {
//       test_support::plant_hostile_file(home / "SKILL.md", hostile.kind, kLimit);
//       EXPECT_FALSE(read(home / "SKILL.md")) << hostile.name;
//     }
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmiros::test_support {

enum class HostileFile {
  NamedPipe,     // an open for reading waits for a writer for ever
  LinkToDevice,  // /dev/zero: endless bytes
  LinkOutside,   // a link to a file outside the folder being read
  Oversized,     // one byte past the reader's limit, real bytes
  Sparse,        // 4 GiB by its size, no blocks on the disk
};

struct HostileCase {
  HostileFile kind;
  std::string_view name;
};

inline constexpr std::array<HostileCase, 5> kHostileFiles = {{
    {HostileFile::NamedPipe, "named pipe"},
    {HostileFile::LinkToDevice, "link to /dev/zero"},
    {HostileFile::LinkOutside, "link out of the folder"},
    {HostileFile::Oversized, "one byte past the limit"},
    {HostileFile::Sparse, "sparse 4 GiB file"},
}};

// Replaces whatever is at `path` with a hostile file of `kind`; `limit` is the reader's limit
// in bytes (the oversized file holds limit + 1 bytes of `fill`). The link out of the folder
// points at a file beside the folder that holds `fill` once.
inline void plant_hostile_file(const std::filesystem::path& path, HostileFile kind,
                               std::uint64_t limit, char fill = 'x') {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(path.parent_path());
  switch (kind) {
    case HostileFile::NamedPipe:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
      return;
    case HostileFile::LinkToDevice:
      fs::create_symlink("/dev/zero", path);
      return;
    case HostileFile::LinkOutside: {
      const fs::path outside =
          path.parent_path().parent_path() / ("outside-" + path.filename().string());
      std::ofstream(outside, std::ios::binary) << fill;
      fs::create_symlink(outside, path);
      return;
    }
    case HostileFile::Oversized:
      std::ofstream(path, std::ios::binary) << std::string(limit + 1, fill);
      return;
    case HostileFile::Sparse: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, off_t{4} << 30) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("sparse file " + path.string());
      }
      ::close(fd);
      return;
    }
  }
}

}  // namespace velmiros::test_support

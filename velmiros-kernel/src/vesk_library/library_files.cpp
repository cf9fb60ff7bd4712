// The program library's embedded trees (programs and overlays) and its pointer files.
#include "velmiros/kernel/vesk_library/library_files.hpp"

#include <fstream>

#include "text_file.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::kernel {
namespace {

// Mirrors embedded file trees into folders under the home's vesk-library and maintains that
// library's README and root revision file. Both materialize functions test an environment switch,
// then let mirror_tree write the files that differ, and log when its count is above zero.
// write_library_pointer_files copies the revision file that mirroring the programs leaves behind,
// so it must run after materialize_embedded_programs to pick up a new revision. Failures on these
// paths are reported as Io errors with the path in the message.
VeskLibraryError io_error(std::string message) {
  return VeskLibraryError::of(VeskLibraryErrorKind::Io, std::move(message));
}

namespace fs = std::filesystem;

constexpr std::string_view kPointerReadme =
    "# VESK library (VelmirOS)\n"
    "\n"
    "**Full overview:** `README_VELMIROS.md` (same directory).\n"
    "\n"
    "- `demo/`, `examples/`, `intelligence/` \u2014 upstream examples (after desktop sync)\n"
    "- `velmiros-programs/` \u2014 embedded VelmirOS bundles (canonical `.embedded-revision.txt` "
    "for that tree)\n"
    "\n"
    "**Tools:** `file_list` a directory before `file_read`; `file_read` only works on files, not "
    "folders.\n";

constexpr std::string_view kProgramsRevision =
    "7\nEmbedded VelmirOS VESK programs (see velmiros-kernel vesk_library "
    "embedded_vesk_programs).\n";
constexpr std::string_view kOverlaysRevision =
    "1\nEmbedded overlays (velmiros-kernel vesk_intelligence_overlays).\n";

// The logger is a function-local static, built on first use, so it does not depend on the order in
// which other files' statics are initialised.
const base::Logger& programs_logger() {
  static const base::Logger instance("velmiros_kernel::embedded_vesk_programs");
  return instance;
}

const base::Logger& overlays_logger() {
  static const base::Logger instance("velmiros_kernel::vesk_intelligence_overlays");
  return instance;
}

// "1", or "true" in any letter case, untrimmed.
bool switched_on(std::string_view name) {
  // An unset variable counts as off, and so do values such as "yes" or " 1".
  const auto value = base::process_env().get(name);
  return value && (*value == "1" || text::to_ascii_lower(*value) == "true");
}

std::expected<void, VeskLibraryError> create_folder(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is not an error, so repeated runs pass through here.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error("create " + folder.string() + ": " + ec.message()));
  return {};
}

// Writes the files of the tree whose bytes differ from the disk's, then its revision file.
std::expected<std::size_t, VeskLibraryError> mirror_tree(const fs::path& folder,
                                                         const EmbeddedTree& tree) {
  if (auto created = create_folder(folder); !created) return std::unexpected(created.error());
  std::size_t written = 0;
  // Walks the tree, not the disk: a file that was dropped from the tree stays in the folder.
  for (const auto& file : tree.files) {
    const auto target = folder / fs::path(std::string(file.path));
    // The tree's paths may contain subfolders, so the parent is created before the file is
    // written.
    if (auto created = create_folder(target.parent_path()); !created) {
      return std::unexpected(created.error());
    }
    // A missing or unreadable file counts as different and goes on to the write. Equal files are
    // skipped uncounted, so a second run over an unchanged tree returns 0.
    if (auto current = base::read_whole_file(target); current && *current == file.contents) {
      continue;
    }
    // A program a scheduled run is reading sees the old bytes or the new, never half of them.
    if (auto saved = base::write_file_atomic(target, file.contents); !saved) {
      // Files written before the failure stay in place and the revision file is not touched. The
      // next run skips those files by comparison and carries on from there.
      return std::unexpected(
          io_error("write " + target.string() + ": " + saved.error().code.message()));
    }
    ++written;
  }
  // Only a marker for people and tools; the files above are what counts.
  (void)base::write_file_atomic(folder / fs::path(std::string(tree.revision_file)),
                                tree.revision_text);
  // Counts the tree's files that were written; the revision file is rewritten on each full pass
  // and is not included.
  return written;
}

// Replaces the file in place, so unlike the atomic write used for the trees, a reader can meet it
// half written.
std::expected<void, VeskLibraryError> write_whole(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Pushes the buffered bytes out before the check below, so that a full disk shows up as an error
  // here instead of being lost when the stream is destroyed.
  out.flush();
  if (!out) {
    return std::unexpected(io_error("write " + path.string() + ": " +
                                    std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

}  // namespace

fs::path embedded_programs_dir(const fs::path& home) {
  return home / "vesk-library" / "velmiros-programs";
}

EmbeddedTree embedded_vesk_programs() {
  return {{}, ".embedded-revision.txt", kProgramsRevision};
}

EmbeddedTree intelligence_overlays() {
  return {{}, ".velmiros-intelligence-overlays-revision.txt", kOverlaysRevision};
}

std::expected<std::size_t, VeskLibraryError> materialize_embedded_programs(
    const fs::path& home, const EmbeddedTree& tree) {
  // Skipping is a success with a count of 0, the same result as a tree that is already up to date,
  // and it creates no folder.
  if (switched_on("VELMIROS_SKIP_EMBEDDED_VESK_PROGRAMS")) {
    programs_logger().debug(
        "Skipping embedded VESK programs (VELMIROS_SKIP_EMBEDDED_VESK_PROGRAMS)");
    return 0;
  }
  const auto folder = embedded_programs_dir(home);
  auto written = mirror_tree(folder, tree);
  // An error is not logged here; it goes back to the caller in the return value.
  if (written && *written > 0) {
    programs_logger().info("Materialized embedded VESK programs",
                           {{"count", *written}, {"dir", folder.string()}});
  }
  return written;
}

std::expected<std::size_t, VeskLibraryError> materialize_intelligence_overlays(
    const fs::path& home, const EmbeddedTree& tree) {
  // This switch is separate from the one for programs, so either tree can be turned off alone.
  if (switched_on("VELMIROS_SKIP_INTELLIGENCE_OVERLAYS")) {
    overlays_logger().debug("Skipping intelligence overlays (VELMIROS_SKIP_INTELLIGENCE_OVERLAYS)");
    return 0;
  }
  const auto folder = home / "vesk-library" / "intelligence";
  auto written = mirror_tree(folder, tree);
  if (written && *written > 0) {
    overlays_logger().info("Materialized VESK intelligence overlays",
                           {{"count", *written}, {"dir", folder.string()}});
  }
  return written;
}

std::expected<void, VeskLibraryError> write_library_pointer_files(const fs::path& home) {
  const auto library = home / "vesk-library";
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) return std::unexpected(io_error("create " + library.string() + ": " + ec.message()));
  const auto readme = library / "README.md";
  // An existing README is never overwritten, which preserves a user's edits; a changed
  // kPointerReadme therefore reaches only libraries without one.
  if (!has_metadata(readme)) {
    if (auto written = write_whole(readme, kPointerReadme); !written) return written;
  }
  const auto programs_revision = embedded_programs_dir(home) / ".embedded-revision.txt";
  // The fallback stands when the programs folder has no revision file, for instance because
  // mirroring was switched off from the start.
  std::string wanted(kEmbeddedRevisionFallback);
  // A revision file that exists but cannot be read is an error and does not use the fallback.
  if (has_metadata(programs_revision)) {
    auto text = read_text_file(programs_revision);
    if (!text)
      return std::unexpected(io_error("read " + programs_revision.string() + ": " + text.error()));
    wanted = std::move(*text);
  }
  const auto root_revision = library / ".embedded-revision.txt";
  // Leaves the file alone when it already holds the wanted text. A missing or unreadable one falls
  // through to the write.
  if (auto current = read_text_file(root_revision); current && *current == wanted) return {};
  return write_whole(root_revision, wanted);
}

}  // namespace velmiros::kernel

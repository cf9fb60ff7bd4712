// The checks and placement of a downloaded skill package: digest, body, capability scan.
#include "velmiros/skills/install_safety.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <openssl/evp.h>

#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::skills {
namespace {

// Covers Unicode white space beyond ASCII, such as U+00A0 and U+3000. Zero-width characters like
// U+200B and the byte order mark U+FEFF are not in the set, so they end a run of blanks.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `at` and its length in bytes; an invalid sequence reads as U+FFFD.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t at) {
  // `at` must be below s.size(). The lead byte's high bits give the length and its low bits the
  // top of the value. For E3 80 80, the lead gives 3 and length 3, and two shifts by 6 make
  // 0x3000, the ideographic space.
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return {b, 1};
  std::size_t length = 0;
  char32_t c = 0;
  if ((b & 0xE0) == 0xC0) {
    length = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4;
    c = b & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of the text must be caught before the loop reads its
  // continuation bytes.
  if (at + length > s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto cont = static_cast<unsigned char>(s[at + i]);
    if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, length};
}

// Skips leading white space, then looks for the "---" that opens front matter. U+FFFD is not white
// space, so binary data stops the skipping at its first malformed byte. An empty or all-blank body
// leaves nothing to compare and gives false.
bool looks_like_skill_md(std::string_view body) {
  std::size_t at = 0;
  while (at < body.size()) {
    auto [c, length] = next_code_point(body, at);
    if (!is_white_space(c)) break;
    at += length;
  }
  return body.substr(at).starts_with("---");
}

// Replaces a file that is already there. The parent folder must exist, since none is created here.
std::expected<void, SkillError> write_file(const std::filesystem::path& path,
                                           std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(SkillError::io(
        path.string() + ": " + std::error_code(errno, std::system_category()).message()));
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers, so a full disk may show only when close() flushes. The state is therefore
  // tested after closing, not right after write().
  out.close();
  if (!out) return std::unexpected(SkillError::io("write " + path.string() + " failed"));
  return {};
}

// The components of an archive entry name that stays inside the top, ".." resolved; nothing
// for a name that is absolute, carries a drive or UNC prefix, holds a NUL or climbs above the top.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty()) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` lets the loop end after the last part: `start` becomes size + 1 once the final part is
  // read. A trailing slash yields one empty part, which is dropped.
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      // A colon is refused in later components too, not only in the drive position tested above.
      if (part.find(':') != std::string_view::npos) return std::nullopt;
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// Puts the cleaned components together with '/', so "a\b" in an archive becomes "a/b". The
// components are never empty, which makes a non-empty `out` a sure sign that a separator is due.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// zip_discard closes the archive without writing anything back, which suits one that is only read.
// It also releases the source the archive took over.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Best effort: a failure to delete is dropped, so the callers report their own refusal instead.
void remove_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Refuses an archive that unpacks to more than the limit; the half-written skill goes.
std::unexpected<SkillError> too_large(const std::filesystem::path& skill_dir,
                                      const ExtractionLimits& limits) {
  remove_dir(skill_dir);
  return std::unexpected(SkillError::security_blocked("Skill archive unpacks to more than " +
                                                      std::to_string(limits.max_unpacked_bytes) +
                                                      " bytes"));
}

// Skipped is a success value on purpose: the caller passes over that one entry and goes on,
// whereas an error ends the whole extraction.
enum class DirStep { Made, Skipped };

// Creates the folder `relative` under the skill's folder; a path that would leave it is logged
// and skipped.
std::expected<DirStep, SkillError> create_confined_dir(const std::filesystem::path& skill_dir,
                                                       const std::string& relative,
                                                       const PackageProfile& profile) {
  auto target = base::confine_path(skill_dir, relative);
  if (!target) {
    base::log(base::LogLevel::warn, profile.log_target, "Skipping zip entry with unsafe path");
    return DirStep::Skipped;
  }
  std::error_code ec;
  // Creates missing parents as well, and a folder that already exists is no error, so repeated
  // directory entries and shared parents are harmless.
  std::filesystem::create_directories(*target, ec);
  if (ec) return std::unexpected(SkillError::io(ec.message()));
  return DirStep::Made;
}

// write() may take fewer bytes than offered, so the loop advances until nothing is left. A call
// interrupted by a signal wrote nothing and is simply repeated.
std::expected<void, SkillError> write_all(int fd, const char* at, std::size_t left,
                                          const std::string& relative) {
  while (left > 0) {
    const ssize_t wrote = ::write(fd, at, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SkillError::io(
          relative + ": " + std::error_code(errno, std::system_category()).message()));
    }
    at += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return {};
}

// Copies one entry's bytes into `fd`, adding them to `unpacked`, the archive's running total.
std::expected<void, SkillError> unpack_entry(zip_file_t* file, const std::string& name,
                                             const std::string& relative, int fd,
                                             std::size_t& unpacked,
                                             const std::filesystem::path& skill_dir,
                                             const ExtractionLimits& limits) {
  // The sizes an archive declares are not trusted: the bytes are counted as they unpack.
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) {
      return std::unexpected(SkillError::io(name + ": " + zip_file_strerror(file)));
    }
    if (got == 0) return {};
    unpacked += static_cast<std::size_t>(got);
    // Tested before the chunk is written, so the bytes that cross the limit never reach the disk.
    // A total equal to the limit still passes. With a limit of 100000 and full 65536-byte reads,
    // the first chunk is written and the second, making 131072, is refused.
    if (unpacked > limits.max_unpacked_bytes) return too_large(skill_dir, limits);
    if (auto written = write_all(fd, buffer.data(), static_cast<std::size_t>(got), relative);
        !written) {
      return written;
    }
  }
}

// Unpacks entry by entry in archive order. An unsafe or unopenable entry is logged and skipped,
// while an I/O error or a crossed limit stops the run. Only the limit refusals remove `skill_dir`
// here; after an I/O error, the files unpacked so far stay for the caller to deal with.
std::expected<void, SkillError> extract_zip(zip_t* archive, const std::filesystem::path& skill_dir,
                                            const PackageProfile& profile,
                                            const ExtractionLimits& limits) {
  // libzip reports a missing archive as -1. Clamping to 0 keeps the cast below from turning it
  // into a huge count.
  const zip_int64_t count = std::max<zip_int64_t>(zip_get_num_entries(archive, 0), 0);
  if (static_cast<std::size_t>(count) > limits.max_entries) {
    remove_dir(skill_dir);
    return std::unexpected(SkillError::security_blocked(
        "Skill archive holds " + std::to_string(count) + " entries; at most " +
        std::to_string(limits.max_entries) + " are accepted"));
  }
  // Declared outside the loop because the limit applies to the archive as a whole: many small
  // entries add up just like one large one.
  std::size_t unpacked = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto i = static_cast<zip_uint64_t>(index);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, i, 0));
    if (!file) {
      base::log(base::LogLevel::warn, profile.log_target, "Skipping zip entry",
                {{"index", std::to_string(index)}, {"error", zip_strerror(archive)}});
      continue;
    }
    const char* raw_name = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    // A name that cannot be read becomes empty, which safe_entry_components refuses, so the entry
    // is skipped.
    const std::string name = raw_name ? raw_name : "";
    auto parts = safe_entry_components(name);
    if (!parts) {
      base::log(base::LogLevel::warn, profile.log_target, "Skipping zip entry with unsafe path");
      continue;
    }
    // Taken from the raw name, since splitting and joining drop the trailing separator that marks
    // a directory.
    const bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    const std::string relative = joined(*parts);
    if (is_dir || relative.empty()) {
      // The name resolved to the skill's own folder, as "./" or "a/.." do, so there is nothing to
      // create.
      if (relative.empty()) continue;
      if (auto made = create_confined_dir(skill_dir, relative, profile); !made) {
        return std::unexpected(made.error());
      }
      continue;
    }
    // Archives need not list folders before their files, or at all. For "docs/img/a.png" the
    // parent "docs/img" is made here first.
    if (parts->size() > 1) {
      std::vector<std::string> parent(parts->begin(), parts->end() - 1);
      auto made = create_confined_dir(skill_dir, joined(parent), profile);
      if (!made) return std::unexpected(made.error());
      if (*made == DirStep::Skipped) continue;
    }
    // A repeated name truncates the earlier file, so the last entry wins. The mode is fixed at
    // 0644, less the umask; permissions recorded in the archive are not applied.
    auto out = base::open_confined(skill_dir, relative, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!out) {
      // A failed open, such as for lack of space, ends the extraction. Other error kinds concern
      // the path itself and cost only this entry.
      if (out.error().kind == base::PathErrorKind::open_failed) {
        return std::unexpected(SkillError::io(relative + ": " + out.error().code.message()));
      }
      base::log(base::LogLevel::warn, profile.log_target, "Skipping zip entry with unsafe path");
      continue;
    }
    if (auto copied =
            unpack_entry(file.get(), name, relative, out->fd(), unpacked, skill_dir, limits);
        !copied) {
      return copied;
    }
  }
  if (profile.log_extracted) {
    // `count` is the number of entries in the archive, including any that were skipped above.
    base::log(base::LogLevel::info, profile.log_target, "Extracted skill zip",
              {{profile.name_field, profile.name}, {"entries", std::to_string(count)}});
  }
  return {};
}

}  // namespace

// Each byte becomes two lower-case digits, high half first: 0xAF gives "af". A SHA-256 digest of
// 32 bytes thus makes 64 characters.
std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// The computed digest is lower case, so `expected` is lowered to let upper-case digests match.
// Nothing is trimmed: surrounding blanks or a "sha256:" prefix make the comparison fail.
bool verify_sha256(std::string_view data, std::string_view expected) {
  return sha256_hex(data) == text::unicode_lower(expected);
}

// The values are positional and several neighbours are strings, so swapping two would still
// compile. The order must follow PackageProfile.
PackageProfile vondrel_package_profile(std::string_view slug) {
  return {"package.json",
          "skill.zip",
          "Failed to read zip, saving raw",
          "velmiros_skills::vondrel",
          "slug",
          std::string(slug),
          true};
}

// Raw bodies and unreadable zips share one file name here, and the closing false turns off the log
// line after a successful extraction.
PackageProfile appstore_package_profile(std::string_view skill_name) {
  return {"skill.tar.gz",
          "skill.tar.gz",
          "Failed to read zip, saving raw bytes",
          "velmiros_skills::marketplace",
          "skill_name",
          std::string(skill_name),
          false};
}

// Picks the handling from the content alone, in a fixed order: a skill document, then a zip, then
// anything else saved as raw bytes. The folder must already exist. Success therefore does not mean
// that a SKILL.md is present, only that the body was stored or unpacked.
std::expected<void, SkillError> place_skill_package(const std::filesystem::path& skill_dir,
                                                    std::string_view body,
                                                    const PackageProfile& profile,
                                                    const ExtractionLimits& limits) {
  if (looks_like_skill_md(body)) return write_file(skill_dir / "SKILL.md", body);
  if (body.size() >= 4 && body[0] == 'P' && body[1] == 'K') {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, and it is not copied either. `body` must stay
    // alive while the archive is open, which holds because the archive is closed before this
    // function returns.
    zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
    // ZIP_CHECKCONS makes libzip run stricter consistency checks, so a damaged archive can fail
    // here and be kept as a file instead of being unpacked.
    zip_t* opened =
        source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (opened == nullptr) {
      // The text belongs to `error`, so it is copied before zip_error_fini releases it.
      const std::string reason = zip_error_strerror(&error);
      zip_error_fini(&error);
      // libzip takes over the source only when opening succeeds. After a failure it is still ours
      // to free; on the success path, freeing it would release it twice.
      if (source) zip_source_free(source);
      base::log(base::LogLevel::warn, profile.log_target, profile.zip_failed_message,
                {{profile.name_field, profile.name}, {"error", reason}});
      return write_file(skill_dir / profile.unreadable_zip_file, body);
    }
    zip_error_fini(&error);
    std::unique_ptr<zip_t, ZipCloser> archive(opened);
    return extract_zip(archive.get(), skill_dir, profile, limits);
  }
  return write_file(skill_dir / profile.raw_file, body);
}

// Judges only what the manifest declares and changes nothing. Findings come in the order runtime,
// capabilities, tools, tool count, and reject_if_critical acts on the critical ones.
std::vector<SkillWarning> scan_skill_capabilities(const SkillManifest& manifest) {
  std::vector<SkillWarning> out;
  if (manifest.runtime.type == SkillRuntime::Node) {
    out.push_back(
        {WarningSeverity::Warning, "Node.js runtime has broad filesystem and network access"});
  }
  for (const auto& capability : manifest.requirements.capabilities) {
    const std::string c = text::unicode_lower(capability);
    // Capabilities are matched as substrings, so "ShellExec(*)" is caught with its argument. The
    // two tests are independent, and one string can give both findings. Messages keep the
    // manifest's spelling.
    if (c.find("shellexec") != std::string::npos || c.find("shell_exec") != std::string::npos) {
      out.push_back(
          {WarningSeverity::Critical, "Skill requests shell execution capability: " + capability});
    }
    if (c.find("netconnect(*)") != std::string::npos) {
      out.push_back({WarningSeverity::Warning, "Skill requests unrestricted network access"});
    }
  }
  for (const auto& tool : manifest.requirements.tools) {
    const std::string t = text::unicode_lower(tool);
    // Tools are compared whole, unlike capabilities: "Bash" matches after lowering, "bash_helper"
    // does not.
    if (t == "bash" || t == "shell_exec") {
      out.push_back({WarningSeverity::Critical, "Skill requires dangerous tool: " + tool});
    } else if (t == "file_write" || t == "file_delete") {
      out.push_back({WarningSeverity::Critical,
                     "Skill requires destructive filesystem tool: " + tool +
                         " \u2014 third-party skills must not perform unguarded writes or "
                         "deletes"});
    }
  }
  // Exactly 10 tools pass silently; the 11th brings the note.
  if (manifest.requirements.tools.size() > 10) {
    out.push_back({WarningSeverity::Info, "Skill requires " +
                                              std::to_string(manifest.requirements.tools.size()) +
                                              " tools \u2014 unusually high"});
  }
  return out;
}

// Gathers all critical messages into one error, so the user sees every reason at once: `prefix`,
// then "first; second". Any critical finding also deletes `skill_dir`. Lesser findings are ignored
// here and leave the folder alone.
std::expected<void, SkillError> reject_if_critical(const std::vector<SkillWarning>& findings,
                                                   const std::filesystem::path& skill_dir,
                                                   std::string_view prefix) {
  std::string messages;
  for (const auto& f : findings) {
    if (f.severity != WarningSeverity::Critical) continue;
    if (!messages.empty()) messages += "; ";
    messages += f.message;
  }
  if (messages.empty()) return {};
  remove_dir(skill_dir);
  return std::unexpected(SkillError::security_blocked(std::string(prefix) + messages));
}

StagedSkillFolder::StagedSkillFolder(std::filesystem::path staging, std::filesystem::path path,
                                     std::filesystem::path target)
    : staging_(std::move(staging)), path_(std::move(path)), target_(std::move(target)) {}

// A non-empty `path_` marks the object that must clean up. A moved-from path has no promised
// value, so it is emptied explicitly; otherwise the old object's destructor could delete the
// folder the new one now holds.
StagedSkillFolder::StagedSkillFolder(StagedSkillFolder&& other) noexcept
    : staging_(std::move(other.staging_)),
      path_(std::exchange(other.path_, {})),
      target_(std::move(other.target_)) {}

StagedSkillFolder::~StagedSkillFolder() {
  discard();
}

// Can be called repeatedly: `path_` is cleared at the end, so the destructor does nothing after an
// earlier discard or a successful place().
void StagedSkillFolder::discard() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  std::filesystem::remove(staging_, ignored);  // only when no other install uses it
  path_.clear();
}

// The staging folder lies inside `skills_dir`, so place() can normally rename within one
// filesystem. The UUID keeps two installs of the same skill apart. `name` must be a single path
// component, because it is joined into both paths as it stands.
std::expected<StagedSkillFolder, SkillError> StagedSkillFolder::create(
    const std::filesystem::path& skills_dir, std::string_view name) {
  auto staging = skills_dir / ".creating";
  auto path = staging / (std::string(name) + "-" + base::to_string(base::new_uuid_v4()));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    std::error_code ignored;
    // Non-recursive remove, so the staging folder goes only if it is empty and other installs keep
    // theirs.
    std::filesystem::remove(staging, ignored);
    return std::unexpected(SkillError::io(ec.message()));
  }
  return StagedSkillFolder(std::move(staging), std::move(path), skills_dir / std::string(name));
}

std::expected<void, SkillError> StagedSkillFolder::place() {
  // Nothing at the place: a plain rename. Something there: one exchange, so that at no moment
  // the name stands for a half folder or for none.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once because the second renameat2 overwrites errno.
    const int error = errno;
    if (error != EEXIST ||
        ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
      // Reports the call that decided the outcome: the exchange if the target existed, otherwise
      // the first rename. `path_` stays set on failure, so the destructor still removes the staged
      // folder and the target is left as it was.
      const int reported = error == EEXIST ? errno : error;
      return std::unexpected(
          SkillError::io(std::error_code(reported, std::generic_category()).message()));
    }
    // `path_` now holds what stood there before; the destructor's discard removes it.
    discard();
    return {};
  }
  // The folder now lives at `target_`; clearing `path_` ends this object's duty to clean up.
  path_.clear();
  std::error_code ignored;
  std::filesystem::remove(staging_, ignored);
  return {};
}

// Clears what interrupted installs left in staging and returns how many entries were fully
// removed. It cannot tell a leftover from an install in progress, so it must run when none is
// active. If the staging folder does not exist, the iterator is empty and the result is 0.
std::size_t sweep_unfinished_skill_folders(const std::filesystem::path& skills_dir) {
  const auto staging = skills_dir / ".creating";
  std::error_code ec;
  // A link in its place is removed as a link, never followed.
  if (std::filesystem::is_symlink(staging, ec)) {
    std::filesystem::remove(staging, ec);
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& item : std::filesystem::directory_iterator(staging, ec)) {
    std::error_code item_ec;
    if (std::filesystem::remove_all(item.path(), item_ec) > 0 && !item_ec) ++removed;
  }
  std::filesystem::remove(staging, ec);
  return removed;
}

// Tells whether a name can be joined to a folder without leaving it or adding a level. "a/b",
// "a\b", "c:x" and ".." fail; "my.skill" passes.
bool is_single_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Searches the PATH folders in order and returns the first match. A name with a slash is refused,
// as it would name a location rather than a program to look up.
std::optional<std::string> find_on_path(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry conventionally means the current folder; here it is passed over, so
    // "/usr/bin::/bin" searches just the two named folders.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      std::error_code ec;
      // Folders usually carry the execute bit too, so access() alone would accept one; the
      // regular-file test, which follows links, rules that out.
      if (std::filesystem::is_regular_file(candidate, ec) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace velmiros::skills

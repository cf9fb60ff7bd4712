// Zip archives read from memory through libzip, within bounds on entries and unpacked bytes.
#include "zip_archive.hpp"

#include <zip.h>

#include <fmt/format.h>

namespace velmiros::runtime::tools {

// Copies the caller's bytes, opens them as a zip through libzip and hands out entry names and
// contents, refusing too many entries at opening and too many unpacked bytes while reading. The
// open step builds the state on the heap, so its address stays the same when the ZipArchive moves.
// libzip reads straight from the copied bytes, which must stay unchanged while the archive is
// open. The unpacked total spans all reads of one archive and only grows.
struct ZipArchive::State {
  std::string bytes;
  zip_t* archive = nullptr;
  std::size_t entries = 0;
  std::size_t unpacked = 0;

  // The body runs before the members are destroyed, so libzip lets go of the buffer while it still
  // exists.
  ~State() {
    if (archive != nullptr) zip_discard(archive);
  }
};

namespace {

std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  // The message may belong to the error object, so it is copied before the release.
  zip_error_fini(error);
  return text;
}

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open(std::string_view bytes) {
  auto state = std::make_unique<State>();
  state->bytes.assign(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(state->bytes.data(), state->bytes.size(), 0, &error);
  if (source == nullptr) return std::unexpected(zip_error_text(&error));
  state->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (state->archive == nullptr) {
    // Only a successful open takes over the source; after a failure it must be freed here.
    zip_source_free(source);
    return std::unexpected(zip_error_text(&error));
  }
  zip_error_fini(&error);
  zip_int64_t count = zip_get_num_entries(state->archive, 0);
  if (count < 0) count = 0;
  if (static_cast<std::size_t>(count) > kZipMaxEntries) {
    // Returning here destroys the state, which closes the archive.
    return std::unexpected(
        fmt::format("the archive holds {} entries (at most {} are read)", count, kZipMaxEntries));
  }
  state->entries = static_cast<std::size_t>(count);
  return ZipArchive(std::move(state));
}

std::size_t ZipArchive::entry_count() const {
  return state_->entries;
}

std::expected<std::string, std::string> ZipArchive::entry_name(std::size_t index) const {
  const char* name = zip_get_name(state_->archive, index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return std::unexpected(std::string(zip_strerror(state_->archive)));
  return std::string(name);
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  // Compares raw name bytes, case included; of duplicate names the lowest index wins.
  for (std::size_t index = 0; index < state_->entries; ++index) {
    const char* entry = zip_get_name(state_->archive, index, ZIP_FL_ENC_RAW);
    if (entry != nullptr && name == entry) return index;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> ZipArchive::read(std::size_t index) {
  zip_file_t* file = zip_fopen_index(state_->archive, index, 0);
  if (file == nullptr) return std::unexpected(std::string(zip_strerror(state_->archive)));
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
    if (got < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return std::unexpected(text);
    }
    if (got == 0) break;
    // Counted before appending: two reads of a 120 MiB entry pass the 200 MiB limit during the
    // second, while a total of exactly 200 MiB is accepted.
    state_->unpacked += static_cast<std::size_t>(got);
    if (state_->unpacked > kZipMaxUnpackedBytes) {
      zip_fclose(file);
      return std::unexpected(
          fmt::format("the archive unpacks to more than {} bytes (the limit of what is read)",
                      kZipMaxUnpackedBytes));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  zip_fclose(file);
  return content;
}

}  // namespace velmiros::runtime::tools

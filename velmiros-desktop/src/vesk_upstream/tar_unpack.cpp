// A small reader of gzip-compressed tar archives that unpacks only regular files and folders,
// confined to the target folder, within a size cap. Links and special entries are skipped, so
// nothing written here can lead outside the target.
#include <zlib.h>

#include <fstream>

#include "velmiros/desktop/vesk_upstream/vesk_upstream.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// Unpacks a gzip-compressed tar held in memory in two stages: gunzip inflates the whole archive
// into one string, then unpack_tar_gz walks that string in 512-byte blocks and writes folders and
// files below the target. The helpers decode header fields, extended records and entry names from
// views into that string, so it has to outlive the walk. A long name read from one entry is
// carried over to the entry after it, which makes the order of entries matter. Failures come back
// as DesktopError values, and entries written before a failure stay on disk.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kInflateChunk = 64 * 1024;

// Inflates in 64 KiB steps until zlib reports the end of the stream. The cap covers the whole tar,
// headers and padding included, and is checked after each step, so the buffer may pass max_bytes
// by up to one chunk before the call refuses.
std::expected<std::string, DesktopError> gunzip(std::string_view archive, std::uint64_t max_bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; without it gzip
  // input would be rejected as bad zlib data.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(DesktopError::invalid_input("gzip: no inflater"));
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
  stream.avail_in = static_cast<uInt>(archive.size());
  std::string out;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    const std::size_t before = out.size();
    out.resize(before + kInflateChunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = kInflateChunk;
    result = inflate(&stream, Z_NO_FLUSH);
    // Shrinks the string to the bytes really produced. If inflate fills 1000 bytes of a chunk,
    // avail_out is 64536 and the size becomes before + 1000, which is where the next round
    // continues.
    out.resize(before + kInflateChunk - stream.avail_out);
    if (result != Z_OK && result != Z_STREAM_END) {
      std::string why = stream.msg ? stream.msg : "invalid gzip data";
      inflateEnd(&stream);
      return std::unexpected(DesktopError::invalid_input("gzip: " + why));
    }
    if (out.size() > max_bytes) {
      inflateEnd(&stream);
      return std::unexpected(DesktopError::invalid_input("archive larger than " +
                                                         std::to_string(max_bytes) + " bytes"));
    }
    // Input used up with output room to spare means zlib is waiting for bytes that will not come.
    // A full output chunk is left out of this test because zlib may still hold data to deliver in
    // the next round.
    if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      return std::unexpected(DesktopError::invalid_input("gzip: truncated stream"));
    }
  }
  inflateEnd(&stream);
  return out;
}

// A field that fills its whole width has no terminating NUL; find then returns npos and substr
// keeps all the bytes.
std::string field(std::string_view header, std::size_t at, std::size_t size) {
  auto text = header.substr(at, size);
  return std::string(text.substr(0, text.find('\0')));
}

// Leading spaces and NULs are skipped and the first one after a digit ends the number, so
// "00000000644" followed by NUL gives 6*64 + 4*8 + 4 = 420. A blank field reads as 0, while other
// characters give nullopt.
std::optional<std::uint64_t> octal(std::string_view header, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  bool digits = false;
  for (char c : header.substr(at, size)) {
    if (c == '\0' || c == ' ') {
      if (digits) break;
      continue;
    }
    // The bound is tested before multiplying by 8, so the value cannot wrap around.
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  return value;
}

// The entry's path inside the target: root and "." parts dropped; nullopt with a ".." part.
std::optional<fs::path> confined(std::string_view name) {
  // Rebuilding the path part by part keeps it relative: "/./a//b/" becomes "a/b". A leading slash
  // left in place would make the later target / path drop the target. A name with no usable part,
  // such as "./", also gives nullopt.
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The "path" record of a pax extended header.
std::optional<std::string> pax_path(std::string_view records) {
  // Each record is "length key=value" plus a newline, and the length counts the whole record
  // including its own digits.
  while (!records.empty()) {
    auto space = records.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= space || length > records.size()) return std::nullopt;
    // The 2 stands for the space and the final newline. For "12 path=a/b" and its newline, space
    // is 2 and length 12, so the 8 characters "path=a/b" remain.
    auto record = records.substr(space + 1, length - space - 2);
    if (record.starts_with("path=")) return std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, DesktopError> unpack_tar_gz(std::string_view archive, const fs::path& target,
                                                std::uint64_t max_bytes) {
  auto tar = gunzip(archive, max_bytes);
  if (!tar) return std::unexpected(tar.error());
  std::string_view rest = *tar;
  std::optional<std::string> long_name;
  while (rest.size() >= kBlock) {
    auto header = rest.substr(0, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;  // end of archive
    auto size = octal(header, 124, 12);
    if (!size) return std::unexpected(DesktopError::invalid_input("bad entry size"));
    // Data fills whole blocks, so the size is rounded up: 513 becomes 1024, 512 stays 512 and 0
    // stays 0.
    const std::size_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (rest.size() < kBlock + padded) {
      return std::unexpected(DesktopError::invalid_input("truncated archive"));
    }
    auto data = rest.substr(kBlock, *size);
    // Moving on before looking at the type lets each later continue skip the entry's data as well.
    // The data view stays valid, since only the view called rest changes and not the string below
    // it.
    rest.remove_prefix(kBlock + padded);
    const char type = header[156];
    if (type == 'L') {
      long_name = std::string(data.substr(0, data.find('\0')));
      continue;
    }
    if (type == 'x') {
      long_name = pax_path(data);
      continue;
    }
    // A global header leaves long_name alone, so a name already read still reaches the next real
    // entry.
    if (type == 'g') continue;
    std::string name = long_name ? *long_name : field(header, 0, 100);
    // Older headers have no prefix field at this offset, hence the check of the magic. A long name
    // is already the complete path and gets no prefix.
    if (!long_name && header.substr(257, 5) == "ustar") {
      if (auto prefix = field(header, 345, 155); !prefix.empty()) name = prefix + "/" + name;
    }
    // Cleared before the type filter, so that a skipped link uses up its own long name instead of
    // passing it to the next file.
    long_name.reset();
    if (type != '0' && type != '\0' && type != '5') continue;  // links and devices stay out
    auto relative = confined(name);
    if (!relative) continue;
    const fs::path path = target / *relative;
    std::error_code code;
    if (type == '5') {
      fs::create_directories(path, code);
      if (code) {
        return std::unexpected(DesktopError::io("create " + path.string() + ": " + code.message()));
      }
      continue;
    }
    // An archive may hold a file without an entry for its folder, or list the folder later, so the
    // parents are made here; folders that exist already are no error.
    fs::create_directories(path.parent_path(), code);
    if (code) {
      return std::unexpected(DesktopError::io("create " + path.string() + ": " + code.message()));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so the check below also sees write errors that appear only then.
    out.close();
    if (!out) return std::unexpected(DesktopError::io("write " + path.string()));
  }
  return {};
}

}  // namespace velmiros::desktop

// The zip writer of support bundles, on zlib's raw Deflate and CRC-32.
#include "support/zip_writer.hpp"

#include <zlib.h>

#include <array>
#include <limits>

namespace velmiros::api {
namespace {

// The day is in bits 0 to 4, the month in bits 5 to 8 and the years since 1980 above them, giving
// 33. A zero month or day would not be a valid date.
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// The Unix host number in the high byte tells readers to take the upper half of the external
// attributes as a file mode.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;          // Unix, zip 2.0
// Octal 0100644 is the regular-file bit plus the permissions; shifted, it is 0x81A40000.
constexpr std::uint32_t kUnixMode0644 = (0100644u) << 16;
constexpr std::uint64_t kZip32Limit = std::numeric_limits<std::uint32_t>::max();

// Zip numbers are little-endian whatever the host: 0x0800 is written as 00 08.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The header is 30 bytes plus the name, whatever the numbers are. `add` relies on this when it
// overwrites its first header with the final one.
std::string local_header(std::string_view name, std::uint32_t crc, std::uint32_t compressed,
                         std::uint32_t size) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, 20);      // version needed
  put16(h, 0x0800);  // names are UTF-8
  put16(h, 8);       // Deflate
  put16(h, 0);       // time 00:00:00
  put16(h, kDosDate1980);
  put32(h, crc);
  put32(h, compressed);
  put32(h, size);
  put16(h, static_cast<std::uint16_t>(name.size()));
  put16(h, 0);
  h += name;
  return h;
}

}  // namespace

std::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot create " + path.string());
  return ZipWriter(std::move(out));
}

// Writes a header with zeros, streams the compressed data, then returns to fill in the checksum
// and sizes. `read_chunk` fills at most the given room and returns the byte count, 0 meaning the
// end. The entry is recorded only after all this succeeds, so a failed one never appears in the
// central directory.
template <class Source>
std::expected<void, std::string> ZipWriter::add(std::string_view name, Source&& read_chunk) {
  if (name.size() > 0xFFFF)
    return std::unexpected("zip start " + std::string(name) + ": name too long");
  // On a failed stream `tellp` gives -1, which turns into a huge unsigned number and is refused by
  // the limit check.
  const auto start = static_cast<std::uint64_t>(out_.tellp());
  if (start > kZip32Limit)
    return std::unexpected("zip start " + std::string(name) + ": archive too large");
  out_ << local_header(name, 0, 0, 0);

  z_stream z{};
  // Negative window bits select raw Deflate; zip entries carry no zlib header or trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::unexpected("zip start " + std::string(name) + ": deflate init failed");
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t size = 0, compressed = 0;
  std::array<char, 64 * 1024> in{};
  std::array<char, 64 * 1024> buffer{};
  bool ok = true;
  std::string failure;
  while (ok) {
    auto chunk = read_chunk(in.data(), in.size());
    if (!chunk) {
      failure = chunk.error();
      ok = false;
      break;
    }
    const std::size_t got = *chunk;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(got));
    size += got;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(got);
    // The empty read is what finishes the stream, so an empty source still yields a valid Deflate
    // stream.
    const int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full output buffer may mean more output is waiting, so `deflate` is called again until it
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      const std::size_t produced = buffer.size() - z.avail_out;
      out_.write(buffer.data(), static_cast<std::streamsize>(produced));
      compressed += produced;
    } while (z.avail_out == 0);
    if (!out_) {
      failure = "write failed";
      ok = false;
    }
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  }
  // Read and write failures leave the loop instead of returning, so zlib's state is released on
  // those paths too.
  deflateEnd(&z);
  if (!ok) return std::unexpected("zip write " + std::string(name) + ": " + failure);
  // The totals are 64-bit so that an oversized entry is noticed here instead of wrapping in the
  // 32-bit header fields.
  if (size > kZip32Limit || compressed > kZip32Limit) {
    return std::unexpected("zip write " + std::string(name) + ": entry too large");
  }
  // The end is remembered because the next entry, or the directory, must start after the data and
  // not after the rewritten header.
  const auto end = out_.tellp();
  out_.seekp(static_cast<std::streamoff>(start));
  out_ << local_header(name, static_cast<std::uint32_t>(crc),
                       static_cast<std::uint32_t>(compressed), static_cast<std::uint32_t>(size));
  out_.seekp(end);
  if (!out_) return std::unexpected("zip write " + std::string(name) + ": write failed");
  entries_.push_back({std::string(name), static_cast<std::uint32_t>(crc),
                      static_cast<std::uint32_t>(compressed), static_cast<std::uint32_t>(size),
                      static_cast<std::uint32_t>(start)});
  names_.emplace_back(name);
  return {};
}

std::expected<void, std::string> ZipWriter::add_file(const std::filesystem::path& source,
                                                     std::string_view name) {
  std::error_code ec;
  auto status = std::filesystem::status(source, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return {};
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::unexpected("open " + std::string(name) + ": cannot open " + source.string());
  return add(name, [&](char* into, std::size_t room) -> std::expected<std::size_t, std::string> {
    in.read(into, static_cast<std::streamsize>(room));
    // A short last read sets the fail bit but still reports its bytes through `gcount`; the next
    // read then yields 0 and ends the entry. Only `bad` means a real read error.
    if (in.bad()) return std::unexpected("read failed");
    return static_cast<std::size_t>(in.gcount());
  });
}

std::expected<void, std::string> ZipWriter::add_bytes(std::string_view bytes,
                                                      std::string_view name) {
  std::size_t at = 0;
  return add(name, [&](char* into, std::size_t room) -> std::expected<std::size_t, std::string> {
    // 150000 bytes are handed out as 65536, 65536, 18928 and then 0, which ends the entry.
    const std::size_t n = std::min(room, bytes.size() - at);
    std::copy_n(bytes.data() + at, n, into);
    at += n;
    return n;
  });
}

// Must be the last call, since it closes the stream. Readers find entries through the directory
// written here, so an archive without it is incomplete.
std::expected<void, std::string> ZipWriter::finish() {
  const auto directory_start = static_cast<std::uint64_t>(out_.tellp());
  std::string directory;
  for (const auto& e : entries_) {
    put32(directory, 0x02014b50);
    put16(directory, kVersionMadeBy);
    put16(directory, 20);
    put16(directory, 0x0800);
    put16(directory, 8);
    put16(directory, 0);
    put16(directory, kDosDate1980);
    put32(directory, e.crc);
    put32(directory, e.compressed);
    put32(directory, e.size);
    put16(directory, static_cast<std::uint16_t>(e.name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, kUnixMode0644);
    put32(directory, e.offset);
    directory += e.name;
  }
  if (directory_start + directory.size() > kZip32Limit || entries_.size() > 0xFFFF) {
    return std::unexpected("zip finish: archive too large");
  }
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // The count is written twice, for this disk and for the whole archive, which are the same in a
  // single-file archive.
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(directory_start));
  put16(end, 0);
  out_ << directory << end;
  // Flushing before the test brings out write errors that buffering would otherwise hide until
  // `close`.
  out_.flush();
  if (!out_) return std::unexpected("zip finish: write failed");
  out_.close();
  return {};
}

}  // namespace velmiros::api

// The byte-pair tables' image: made from a vocabulary file (by the build's tool, and by tests),
// and the table read over one in place.
#include "bpe_ranks.hpp"

#include <algorithm>
#include <vector>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::runtime::bpe {
namespace {

// The image: this name, the sizes below, then the bucket starts (one more than the buckets), the
// entries from the next multiple of eight bytes, the tokens' bytes and the pattern.
constexpr std::string_view kImageName("velmiros-bpe-1\0\0", 16);

struct ImageSizes {
  std::uint32_t buckets = 0;
  std::uint32_t entries = 0;
  std::uint32_t tokens = 0;
  std::uint32_t bytes = 0;
  std::uint32_t pattern = 0;
  std::uint32_t unused = 0;
};

constexpr std::size_t kHeaderBytes = kImageName.size() + sizeof(ImageSizes);

std::size_t entries_offset(std::uint64_t buckets) {
  const std::uint64_t starts_end = kHeaderBytes + 4 * (buckets + 1);
  return static_cast<std::size_t>((starts_end + 7) / 8 * 8);
}

// An entry: the offset of the token's bytes in the low 24 bits, its length in the next 8, its
// rank in the 24 after them and the hash's top 8 bits last. A repeated token's entry is left
// empty (length 0), which no look-up matches.
std::uint64_t entry_of(std::uint64_t hash, std::size_t offset, std::size_t length,
                       std::uint32_t rank) {
  return std::uint64_t{offset} | (std::uint64_t{length} << 24) | (std::uint64_t{rank} << 32) |
         ((hash >> 56) << 56);
}

// The tokens as they are added, then grouped by bucket.
class TableBuilder {
 public:
  void reserve(std::size_t tokens, std::size_t bytes) {
    entries_.reserve(tokens);
    bytes_.reserve(std::min(bytes, RankTable::kMaxBytes));
  }

  // False for a token the table cannot hold (empty, too long, a rank too large, past the bytes
  // the table can address).
  bool add(std::string_view token, std::uint32_t rank) {
    if (token.empty() || token.size() > RankTable::kMaxTokenBytes || rank > RankTable::kMaxRank ||
        bytes_.size() + token.size() > RankTable::kMaxBytes) {
      return false;
    }
    entries_.push_back(entry_of(piece_hash(token), bytes_.size(), token.size(), rank));
    bytes_.append(token);
    return true;
  }

  std::string image(std::string_view pattern) {
    std::size_t buckets = 1024;
    while (buckets * 2 < entries_.size()) buckets *= 2;
    const std::size_t mask = buckets - 1;
    const auto bucket_of = [&](std::uint64_t e) { return piece_hash(bytes_of(e)) & mask; };
    std::vector<std::uint32_t> starts(buckets + 1, 0);
    for (const std::uint64_t e : entries_) ++starts[bucket_of(e) + 1];
    for (std::size_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
    // Filled in the order added, so a repeated token finds its first rank already there.
    std::vector<std::uint32_t> filled(starts.begin(), starts.end() - 1);
    std::vector<std::uint64_t> grouped(entries_.size(), 0);
    std::size_t tokens = 0;
    for (const std::uint64_t e : entries_) {
      const std::size_t b = bucket_of(e);
      const std::string_view token = bytes_of(e);
      bool repeated = false;
      for (std::uint32_t i = starts[b]; i < filled[b] && !repeated; ++i) {
        repeated = (grouped[i] >> 56) == (e >> 56) && bytes_of(grouped[i]) == token;
      }
      if (!repeated) {
        grouped[filled[b]] = e;
        ++tokens;
      }
      ++filled[b];
    }
    ImageSizes sizes{static_cast<std::uint32_t>(buckets),
                     static_cast<std::uint32_t>(grouped.size()), static_cast<std::uint32_t>(tokens),
                     static_cast<std::uint32_t>(bytes_.size()),
                     static_cast<std::uint32_t>(pattern.size())};
    std::string out(kImageName);
    out.append(reinterpret_cast<const char*>(&sizes), sizeof sizes);
    out.append(reinterpret_cast<const char*>(starts.data()), starts.size() * 4);
    out.resize(entries_offset(buckets), '\0');
    out.append(reinterpret_cast<const char*>(grouped.data()), grouped.size() * 8);
    out += bytes_;
    out += pattern;
    return out;
  }

 private:
  std::string_view bytes_of(std::uint64_t e) const {
    return std::string_view(bytes_).substr(e & 0xFFFFFF, (e >> 24) & 0xFF);
  }

  std::vector<std::uint64_t> entries_;
  std::string bytes_;
};

}  // namespace

std::optional<std::string> image_of_vocabulary_file(std::string_view source) {
  const auto open = source.find('{');
  const auto close = source.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  const auto document = document::parse_json(source.substr(open, close - open + 1));
  if (!document || !document->is_table()) return std::nullopt;
  const document::Value* pattern = document->find("pat_str");
  const document::Value* ranks_value = document->find("bpe_ranks");
  if (pattern == nullptr || !pattern->is_string() || ranks_value == nullptr ||
      !ranks_value->is_string()) {
    return std::nullopt;
  }
  // Lines of "<first character> <first rank> <token> <token> ...", tokens in Base64 with
  // consecutive ranks, fields parted by single spaces.
  std::string_view ranks = ranks_value->as_string();
  TableBuilder table;
  // Every token follows a space, and none is longer than its Base64 text.
  table.reserve(static_cast<std::size_t>(std::count(ranks.begin(), ranks.end(), ' ')),
                ranks.size() * 3 / 4);
  while (!ranks.empty()) {
    const auto line_end = ranks.find('\n');
    const std::string_view line = ranks.substr(0, line_end);
    ranks = line_end == std::string_view::npos ? std::string_view{} : ranks.substr(line_end + 1);
    if (line.empty()) continue;
    // The field that starts at `at`; `at` moves past it and its space (past the end after the
    // last field).
    std::size_t at = 0;
    const auto next_field = [&] {
      std::size_t end = at;
      while (end < line.size() && line[end] != ' ') ++end;
      const std::string_view field = line.substr(at, end - at);
      at = end + 1;
      return field;
    };
    next_field();
    if (at > line.size()) return std::nullopt;  // one field only
    std::uint32_t rank = 0;
    for (const char digit : next_field()) {
      if (digit < '0' || digit > '9') return std::nullopt;
      rank = rank * 10 + static_cast<std::uint32_t>(digit - '0');
    }
    for (; at <= line.size(); ++rank) {
      auto bytes = base::base64_decode_canonical(next_field());
      if (!bytes) return std::nullopt;
      // An empty token is never looked up (every piece merged has a byte or more).
      if (bytes->empty()) continue;
      if (!table.add(*bytes, rank)) return std::nullopt;
    }
  }
  return table.image(pattern->as_string());
}

std::optional<RankTable> RankTable::over(std::string_view image) {
  if (image.size() < kHeaderBytes || !image.starts_with(kImageName)) return std::nullopt;
  ImageSizes sizes;
  std::memcpy(&sizes, image.data() + kImageName.size(), sizeof sizes);
  if (sizes.buckets == 0 || (sizes.buckets & (sizes.buckets - 1)) != 0 ||
      sizes.tokens > sizes.entries || sizes.bytes > kMaxBytes) {
    return std::nullopt;
  }
  const std::uint64_t entries_at = entries_offset(sizes.buckets);
  const std::uint64_t bytes_at = entries_at + std::uint64_t{8} * sizes.entries;
  const std::uint64_t pattern_at = bytes_at + sizes.bytes;
  if (pattern_at + sizes.pattern != image.size()) return std::nullopt;
  const auto* base = reinterpret_cast<const unsigned char*>(image.data());
  RankTable table;
  table.starts_ = base + kHeaderBytes;
  table.entries_ = base + entries_at;
  table.bytes_ = image.data() + bytes_at;
  table.tokens_ = sizes.tokens;
  table.mask_ = sizes.buckets - 1;
  table.pattern_ = image.substr(pattern_at);
  // The image is the program's own, made by the build; only its bounds are checked here, and
  // that merging can start.
  if (table.start(0) != 0 || table.start(sizes.buckets) != sizes.entries) return std::nullopt;
  for (int byte = 0; byte < 256; ++byte) {
    const char one = static_cast<char>(byte);
    if (table.rank_of(std::string_view(&one, 1)) == kNoRank) return std::nullopt;
  }
  return table;
}

}  // namespace velmiros::runtime::bpe

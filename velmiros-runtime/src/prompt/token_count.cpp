#define PCRE2_CODE_UNIT_WIDTH 8
#include "velmiros/runtime/prompt/token_count.hpp"

#include <pcre2.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/base64.hpp"
#include "velmiros/base/log.hpp"

namespace velmiros::runtime {

// The embedded vocabulary file (a module exporting one JSON object with "pat_str" and
// "bpe_ranks"); empty when it was not built in.
std::string_view bpe_vocabulary_source(bool o200k);

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The counts of pieces a thread merged lately, for one vocabulary. A prompt's texts repeat the
// same words and ids (and the memory block is counted in several combinations per turn), and a
// lookup in this small table stays in cache where the vocabulary's large one does not. The
// table is open-addressed (a slot holds the piece's hash and where its bytes are kept), so a
// look-up is one probe of a flat array in the common case, without a division or a node to
// follow; it grows by doubling and starts again empty once it holds kMaxPieces.
class PieceCounts {
 public:
  static constexpr std::size_t kMaxPieces = 8192;
  static constexpr std::size_t kMaxPieceBytes = 256;

  std::optional<std::uint32_t> find(std::string_view piece, std::size_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.length == 0) return std::nullopt;
      if (slot.hash == hash && slot.length == piece.size() &&
          std::memcmp(bytes_.data() + slot.offset, piece.data(), piece.size()) == 0) {
        return slot.count;
      }
    }
  }

  // `piece` is not in the table, and is 2 to kMaxPieceBytes bytes long.
  void add(std::string_view piece, std::size_t hash, std::uint32_t count) {
    if (used_ >= kMaxPieces) {
      slots_.clear();
      bytes_.clear();
      used_ = 0;
    }
    if (2 * (used_ + 1) > slots_.size()) grow();
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(piece);
    place({hash, offset, static_cast<std::uint32_t>(piece.size()), count});
    ++used_;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;  // 0: an empty slot (no kept piece is shorter than two bytes)
    std::uint32_t count = 0;
  };

  void place(const Slot& entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = entry.hash & mask;
    while (slots_[i].length != 0) i = (i + 1) & mask;
    slots_[i] = entry;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 512 : 2 * old.size(), Slot{});
    for (const Slot& slot : old) {
      if (slot.length != 0) place(slot);
    }
  }

  std::vector<Slot> slots_;
  std::string bytes_;
  std::size_t used_ = 0;
};

class BpeTokenizer {
 public:
  // Nothing when the source is missing or damaged (logged once).
  static std::unique_ptr<BpeTokenizer> load(std::string_view source, std::string_view name) {
    auto tokenizer = std::unique_ptr<BpeTokenizer>(new BpeTokenizer());
    if (!tokenizer->parse(source)) {
      base::log(base::LogLevel::warn, "velmiros_runtime::token_count",
                "byte-pair vocabulary is not available; token counts are off",
                {{"vocabulary", name}});
      return nullptr;
    }
    return tokenizer;
  }

  ~BpeTokenizer() {
    if (code_ != nullptr) pcre2_code_free(code_);
  }

  std::uint64_t count(std::string_view text, PieceCounts& memo) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    std::uint64_t tokens = 0;
    std::size_t offset = 0;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    while (offset < text.size()) {
      const int rc = pcre2_match(code_, subject, text.size(), offset, 0, data, nullptr);
      const PCRE2_SIZE* range = pcre2_get_ovector_pointer(data);
      const std::size_t start = rc >= 0 ? range[0] : text.size();
      const std::size_t end = rc >= 0 ? range[1] : text.size();
      // Bytes no alternative takes (only bytes that are not UTF-8) are merged on their own.
      if (start > offset) tokens += piece_count(text.substr(offset, start - offset), memo);
      if (end == start) {
        if (rc < 0) break;
        offset = end + 1;
        continue;
      }
      tokens += piece_count(text.substr(start, end - start), memo);
      offset = end;
    }
    pcre2_match_data_free(data);
    return tokens;
  }

 private:
  BpeTokenizer() = default;

  // The same count as `merge_count`, remembered for pieces that are not too long.
  std::uint64_t piece_count(std::string_view piece, PieceCounts& memo) const {
    if (piece.size() <= 1 || piece.size() > PieceCounts::kMaxPieceBytes) {
      return merge_count(piece);
    }
    const std::size_t hash = std::hash<std::string_view>{}(piece);
    if (auto found = memo.find(piece, hash)) return *found;
    const std::uint64_t tokens = merge_count(piece);
    memo.add(piece, hash, static_cast<std::uint32_t>(tokens));
    return tokens;
  }

  bool parse(std::string_view source) {
    const auto open = source.find('{');
    const auto close = source.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      return false;
    }
    const auto document = nlohmann::json::parse(source.substr(open, close - open + 1), nullptr,
                                                /*allow_exceptions=*/false);
    if (!document.is_object() || !document.contains("pat_str") ||
        !document["pat_str"].is_string() || !document.contains("bpe_ranks") ||
        !document["bpe_ranks"].is_string()) {
      return false;
    }
    const std::string& pattern = document["pat_str"].get_ref<const std::string&>();
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &error_offset,
                          nullptr);
    if (code_ == nullptr) return false;
    // Without JIT the pattern still matches, only slower.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    // Lines of "<first character> <first rank> <token> <token> ...", tokens in Base64 with
    // consecutive ranks.
    std::string_view ranks = document["bpe_ranks"].get_ref<const std::string&>();
    while (!ranks.empty()) {
      const auto line_end = ranks.find('\n');
      std::string_view line = ranks.substr(0, line_end);
      ranks = line_end == std::string_view::npos ? std::string_view{} : ranks.substr(line_end + 1);
      if (line.empty()) continue;
      std::vector<std::string_view> fields;
      for (std::size_t at = 0; at <= line.size();) {
        const auto space = line.find(' ', at);
        fields.push_back(line.substr(at, space == std::string_view::npos ? line.npos : space - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
      }
      if (fields.size() < 2) return false;
      std::uint32_t rank = 0;
      for (const char digit : fields[1]) {
        if (digit < '0' || digit > '9') return false;
        rank = rank * 10 + static_cast<std::uint32_t>(digit - '0');
      }
      for (std::size_t i = 2; i < fields.size(); ++i, ++rank) {
        auto bytes = base::base64_decode_canonical(fields[i]);
        if (!bytes) return false;
        ranks_.emplace(std::move(*bytes), rank);
      }
    }
    // Every single byte must have a rank, or merging could not start.
    for (int byte = 0; byte < 256; ++byte) {
      if (!ranks_.contains(std::string(1, static_cast<char>(byte)))) return false;
    }
    return true;
  }

  static constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t rank_of(std::string_view bytes) const {
    auto found = ranks_.find(bytes);
    return found == ranks_.end() ? kNoRank : found->second;
  }

  // Tokens of one piece: repeatedly merge the adjacent pair whose joined bytes rank lowest.
  std::uint64_t merge_count(std::string_view piece) const {
    if (piece.size() <= 1 || rank_of(piece) != kNoRank) return piece.empty() ? 0 : 1;
    struct Part {
      std::size_t start;
      std::uint32_t rank;
    };
    std::vector<Part> parts;
    parts.reserve(piece.size() + 1);
    for (std::size_t i = 0; i <= piece.size(); ++i) parts.push_back({i, kNoRank});
    // The rank of joining part i with part i + 1 (which ends where part i + 2 begins).
    auto pair_rank = [&](std::size_t i) {
      if (i + 3 > parts.size()) return kNoRank;
      return rank_of(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
    };
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) parts[i].rank = pair_rank(i);
    while (parts.size() > 2) {
      std::size_t best = 0;
      std::uint32_t best_rank = kNoRank;
      for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
        if (parts[i].rank < best_rank) {
          best_rank = parts[i].rank;
          best = i;
        }
      }
      if (best_rank == kNoRank) break;
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
      parts[best].rank = pair_rank(best);
      if (best > 0) parts[best - 1].rank = pair_rank(best - 1);
    }
    return parts.size() - 1;
  }

  pcre2_code* code_ = nullptr;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> ranks_;
};

const BpeTokenizer* o200k() {
  static const std::unique_ptr<BpeTokenizer> tokenizer =
      BpeTokenizer::load(bpe_vocabulary_source(true), "o200k_base");
  return tokenizer.get();
}

const BpeTokenizer* cl100k() {
  static const std::unique_ptr<BpeTokenizer> tokenizer =
      BpeTokenizer::load(bpe_vocabulary_source(false), "cl100k_base");
  return tokenizer.get();
}

}  // namespace

std::optional<std::uint64_t> count_tokens_o200k(std::string_view text) {
  const auto* tokenizer = o200k();
  if (tokenizer == nullptr) return std::nullopt;
  thread_local PieceCounts memo;
  return tokenizer->count(text, memo);
}

std::optional<std::uint64_t> count_tokens_cl100k(std::string_view text) {
  const auto* tokenizer = cl100k();
  if (tokenizer == nullptr) return std::nullopt;
  thread_local PieceCounts memo;
  return tokenizer->count(text, memo);
}

}  // namespace velmiros::runtime

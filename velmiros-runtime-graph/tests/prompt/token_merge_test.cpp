// Token counts against a plain pair merge built here from the vocabulary files themselves: the
// ranks read into an ordinary map, each piece of the pattern's split merged by rescanning all
// its parts for the lowest-ranked pair. Nothing of the counter's own tables or memo is used.
// And the images of the ranks built into the program against the files: every token, its rank.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prompt/bpe_ranks.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/runtime/prompt/token_count.hpp"
#include "velmiros/test_support/test_data.hpp"

namespace velmiros::runtime {

std::string_view bpe_vocabulary_source(bool o200k);
std::string_view bpe_vocabulary_image(bool o200k);

namespace {

using Ranks = std::map<std::string, std::uint32_t, std::less<>>;

// The ranks as the file lists them: "<character> <first rank> <token> <token> ...", tokens in
// Base64, the first of a repeated token keeping its rank.
const Ranks& ranks_of(TokenVocabulary vocabulary) {
  static const auto load = [](bool o200k) {
    Ranks ranks;
    const std::string_view source = bpe_vocabulary_source(o200k);
    if (source.empty()) return ranks;
    const auto document = nlohmann::json::parse(
        source.substr(source.find('{'), source.rfind('}') - source.find('{') + 1));
    std::string_view lines = document.at("bpe_ranks").get_ref<const std::string&>();
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      std::string_view line = lines.substr(0, end);
      lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
      std::vector<std::string_view> fields;
      for (std::size_t at = 0; at <= line.size();) {
        const auto space = line.find(' ', at);
        fields.push_back(line.substr(at, space == std::string_view::npos ? line.npos : space - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
      }
      if (fields.size() < 2) continue;
      auto rank = static_cast<std::uint32_t>(std::stoul(std::string(fields[1])));
      for (std::size_t i = 2; i < fields.size(); ++i, ++rank) {
        ranks.emplace(*base::base64_decode_canonical(fields[i]), rank);
      }
    }
    return ranks;
  };
  static const Ranks o200k = load(true);
  static const Ranks cl100k = load(false);
  return vocabulary == TokenVocabulary::o200k ? o200k : cl100k;
}

std::uint64_t merged_tokens(const Ranks& ranks, std::string_view piece) {
  std::vector<std::string> parts;
  for (const char c : piece) parts.emplace_back(1, c);
  for (;;) {
    std::size_t best = parts.size();
    std::uint32_t best_rank = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = ranks.find(parts[i] + parts[i + 1]);
      if (found != ranks.end() && found->second < best_rank) {
        best_rank = found->second;
        best = i;
      }
    }
    if (best == parts.size()) return parts.size();
    parts[best] += parts[best + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
}

std::optional<std::uint64_t> reference_count(TokenVocabulary vocabulary, std::string_view text) {
  const auto ends = token_piece_ends(vocabulary, text, /*pattern_only=*/true);
  if (!ends) return std::nullopt;
  std::uint64_t tokens = 0;
  std::size_t start = 0;
  for (const std::size_t end : *ends) {
    tokens += merged_tokens(ranks_of(vocabulary), text.substr(start, end - start));
    start = end;
  }
  return tokens;
}

std::optional<std::uint64_t> counted(TokenVocabulary vocabulary, std::string_view text) {
  return vocabulary == TokenVocabulary::o200k ? count_tokens_o200k(text)
                                              : count_tokens_cl100k(text);
}

constexpr TokenVocabulary kVocabularies[] = {TokenVocabulary::o200k, TokenVocabulary::cl100k};

TEST(TokenMerge, CountsAsAPlainMergeOverTheVocabularyFile) {
  std::string long_text;
  for (int i = 0; i < 400; ++i) {
    long_text +=
        "line " + std::to_string(i * 7919) + ": cargo build --release failed E0277 \xe2\x80\x94 ";
  }
  std::vector<std::string> texts = {
      "",
      "a",
      "hello world",
      "hello worle",
      "hello world!",
      "readiness snapshot: {\"checks\":[\"calendar\",\"repo_intelligence\"]} [conf=0.95 refs=1]",
      "readiness snapshot: {\"checks\":[\"calendar\",\"repo_intelligence\"]} [conf=0.95 refs=2]",
      "vesk_path_not_found_recovery -> file_list -> mcp_vesk_vesk_get_started",
      "supercalifragilisticexpialidocious antidisestablishmentarianism",
      "\n\n[Persona traits active: axis_evolution_snapshot (strength=0.50)]",
      "caf\xc3\xa9 na\xc3\xafve \xc3\x9c" "ber 日本語のテキスト 😀😀 Ελληνικά русский",
      "\xff\xfe broken \xc3 utf-8 \xe2\x82",
      std::string(600, 'x'),
      std::string(300, ' ') + "x",
      long_text,
      long_text.substr(0, long_text.size() - 1) + "!",
  };
  // Every ninety-seventh token of each vocabulary as a text of its own and doubled.
  for (const auto vocabulary : kVocabularies) {
    std::size_t i = 0;
    for (const auto& [bytes, rank] : ranks_of(vocabulary)) {
      if (i++ % 97 == 0) {
        texts.push_back(bytes);
        texts.push_back(bytes + bytes);
      }
    }
  }
  std::mt19937 random(12);
  std::uniform_int_distribution<int> length(1, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 300; ++i) {
    std::string drawn;
    for (int n = length(random); n > 0; --n) drawn += static_cast<char>(byte(random));
    texts.push_back(drawn);
  }
  for (const auto vocabulary : kVocabularies) {
    ASSERT_FALSE(ranks_of(vocabulary).empty()) << "the vocabularies are built in";
    for (const auto& text : texts) {
      EXPECT_EQ(counted(vocabulary, text), reference_count(vocabulary, text))
          << (vocabulary == TokenVocabulary::o200k ? "o200k " : "cl100k ") << text.size()
          << " bytes: " << text.substr(0, 80);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

std::string_view name_of(TokenVocabulary vocabulary) {
  return vocabulary == TokenVocabulary::o200k ? "o200k" : "cl100k";
}

// The counter reads its ranks from the images the build made of the files: each must hold every
// token of its file, with the file's rank (the first, for a token listed twice), nothing else,
// and the file's pattern.
TEST(TokenMerge, TheBuiltInImagesHoldEveryTokenOfTheVocabularyFilesWithItsRank) {
  for (const auto vocabulary : kVocabularies) {
    const bool o200k = vocabulary == TokenVocabulary::o200k;
    const auto table = bpe::RankTable::over(bpe_vocabulary_image(o200k));
    ASSERT_TRUE(table.has_value()) << name_of(vocabulary);
    const Ranks& ranks = ranks_of(vocabulary);
    std::size_t tokens = 0;
    std::size_t wrong = 0;
    for (const auto& [bytes, rank] : ranks) {
      if (bytes.empty()) continue;  // never looked up, and left out
      ++tokens;
      if (table->rank_of(bytes) != rank && wrong++ == 0) {
        ADD_FAILURE() << name_of(vocabulary) << " token " << base::base64_encode(bytes) << ": rank "
                      << table->rank_of(bytes) << ", the file's " << rank;
      }
    }
    EXPECT_EQ(wrong, 0u) << name_of(vocabulary);
    EXPECT_EQ(table->size(), tokens) << name_of(vocabulary);
    const std::string_view source = bpe_vocabulary_source(o200k);
    EXPECT_EQ(table->pattern(),
              nlohmann::json::parse(
                  source.substr(source.find('{'), source.rfind('}') - source.find('{') + 1))
                  .at("pat_str")
                  .get<std::string>())
        << name_of(vocabulary);
  }
}

// Prompts as the daemon writes them (the prompt builder's golden files), each alone and all
// joined, count as the plain merge over the files does.
TEST(TokenMerge, PromptsCountAsAPlainMergeOverTheVocabularyFile) {
  std::vector<std::string> texts;
  std::string joined;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(test_support::test_data_dir() / "prompt")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    joined += texts.back();
  }
  ASSERT_GE(texts.size(), 3u);
  texts.push_back(joined);
  for (const auto vocabulary : kVocabularies) {
    ASSERT_FALSE(ranks_of(vocabulary).empty()) << "the vocabularies are built in";
    for (const auto& text : texts) {
      EXPECT_EQ(counted(vocabulary, text), reference_count(vocabulary, text))
          << name_of(vocabulary) << " " << text.size() << " bytes: " << text.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime

// The ranks' image on small vocabulary files made here: what a file's image answers (a repeated
// token keeping its first rank), the files that make none, and the images the table refuses.
// The built-in images against the real files are held in token_merge_test.cpp.
#include "prompt/bpe_ranks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "velmiros/base/crypto/base64.hpp"

namespace velmiros::runtime::bpe {
namespace {

// A vocabulary file: a first line of the single bytes from `first_byte` on (ranks 0 up), then
// `lines`.
std::string vocabulary_file(std::string_view lines, int first_byte = 0) {
  std::string ranks = "! 0";
  for (int b = first_byte; b < 256; ++b) {
    ranks += " " + base::base64_encode(std::string(1, static_cast<char>(b)));
  }
  ranks += "\n" + std::string(lines);
  const nlohmann::json object = {{"pat_str", " ?\\p{L}+|\\s+"}, {"bpe_ranks", ranks}};
  return "export default " + object.dump() + ";\n";
}

TEST(BpeRanks, AnImageAnswersTheRanksOfItsFile) {
  // "ab" 256, "abc" 257, "ab" again 258, "" 259 (left out), " cat" 260.
  const auto image = image_of_vocabulary_file(vocabulary_file("a 256 YWI= YWJj YWI=  IGNhdA==\n"));
  ASSERT_TRUE(image.has_value());
  const auto table = RankTable::over(*image);
  ASSERT_TRUE(table.has_value());
  struct Case {
    std::string bytes;
    std::uint32_t rank;
  };
  const Case cases[] = {
      {std::string(1, '\0'), 0},
      {"a", 97},
      {"\xff", 255},
      {"ab", 256},
      {"abc", 257},
      {" cat", 260},
      {"abd", kNoRank},
      {"b", 98},
      {"", kNoRank},
      {"ca", kNoRank},
      {std::string(256, 'a'), kNoRank},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table->rank_of(c.bytes), c.rank) << base::base64_encode(c.bytes);
  }
  EXPECT_EQ(table->size(), 256u + 3u);
  EXPECT_EQ(table->pattern(), " ?\\p{L}+|\\s+");
}

TEST(BpeRanks, DamagedFilesMakeNoImage) {
  struct Case {
    std::string name;
    std::string file;
  };
  const Case cases[] = {
      {"no object", "export default 1;"},
      {"no ranks", R"(export default {"pat_str":"x"};)"},
      {"ranks that are not text", R"(export default {"pat_str":"x","bpe_ranks":1};)"},
      {"a rank that is not a number", vocabulary_file("a 2x YWI=\n")},
      {"a line of one field", vocabulary_file("a\n")},
      {"a token not in Base64", vocabulary_file("a 256 YWI\n")},
      {"a token too long",
       vocabulary_file("a 256 " + base::base64_encode(std::string(256, 'a')) + "\n")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(image_of_vocabulary_file(c.file).has_value()) << c.name;
  }
}

TEST(BpeRanks, TheTableRefusesImagesNotWholeOrWithoutEveryByte) {
  const auto image = image_of_vocabulary_file(vocabulary_file("a 256 YWI=\n"));
  ASSERT_TRUE(image.has_value());
  ASSERT_TRUE(RankTable::over(*image).has_value());
  // The bucket count sits after the 16 bytes of the image's name; the last bucket start ends
  // the starts, 16 + 24 + 4 x 1024 bytes in.
  std::string renamed = *image;
  renamed[0] ^= 1;
  std::string odd_buckets = *image;
  odd_buckets[16] ^= 1;
  std::string last_start = *image;
  last_start[16 + 24 + 4 * 1024] ^= 1;
  const auto without_a_byte = image_of_vocabulary_file(vocabulary_file("", 1));
  ASSERT_TRUE(without_a_byte.has_value());
  struct Case {
    std::string name;
    std::string image;
  };
  const Case cases[] = {
      {"empty", ""},
      {"another name", renamed},
      {"a bucket count not a power of two", odd_buckets},
      {"a last start past the entries", last_start},
      {"a byte short", image->substr(0, image->size() - 1)},
      {"a byte more", *image + "x"},
      {"no rank for the byte 0", *without_a_byte},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RankTable::over(c.image).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace velmiros::runtime::bpe

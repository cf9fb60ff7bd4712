// The 64-bit hash of block texts.
#include "velmiros/runtime/key_digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmiros::runtime {
namespace {

TEST(VeskMcpSession, BlockHashTellsTextsApart) {
  EXPECT_EQ(hash_block_text("abc"), hash_block_text("abc"));
  EXPECT_NE(hash_block_text("abc"), hash_block_text("abd"));
  EXPECT_NE(hash_block_text(""), hash_block_text(std::string(1, '\0')));
  EXPECT_NE(hash_block_text(std::string(8, 'a')), hash_block_text(std::string(9, 'a')));
}

}  // namespace
}  // namespace velmiros::runtime

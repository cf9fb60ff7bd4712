#include "velmiros/base/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_set>

namespace velmiros::base {
namespace {

TEST(Uuid, NewIdsAreVersionFourAndDistinct) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid id = new_uuid_v4();
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// Random bytes are fetched ahead for several ids: a child made by fork must not hand out the
// ones its parent hands out next.
TEST(Uuid, AForkedChildMakesIdsOfItsOwn) {
  (void)new_uuid_v4();  // the parent holds bytes for the ids to come
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Uuid id = new_uuid_v4();
    (void)!::write(pipe_ends[1], id.bytes.data(), id.bytes.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  Uuid from_child;
  ASSERT_EQ(::read(pipe_ends[0], from_child.bytes.data(), from_child.bytes.size()), 16);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(new_uuid_v4(), from_child);
  EXPECT_EQ(from_child.bytes[6] >> 4, 4);
}

TEST(Uuid, TextFormsRoundTrip) {
  auto id = parse_uuid("0F8E3C1A-5b6d-4E7F-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(id);
  EXPECT_EQ(to_string(*id), "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(to_simple_string(*id), "0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5b");
  Uuid fresh = new_uuid_v4();
  EXPECT_EQ(parse_uuid(to_string(fresh)), fresh);
  EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, RefusesEveryOtherShape) {
  for (std::string_view text : {
           "",
           "0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5b",        // simple form
           "{0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b}",  // braces
           "urn:uuid:0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b",
           " 0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5",
           "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5g",
           "0f8e3c1a-5b6d-4e7f-8a9b0-c1d2e3f4a5b",  // hyphen moved
           "../../../etc/passwd-aaaa-bbbb-cccccccc",
       }) {
    EXPECT_FALSE(parse_uuid(text)) << text;
    EXPECT_FALSE(is_valid_uuid_text(text)) << text;
  }
}

TEST(Uuid, StoredFormsReadToTheSameId) {
  auto expected = parse_uuid("0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(expected);
  for (std::string_view text :
       {"0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", "0F8E3C1A5B6D4E7F8A9B0C1D2E3F4A5B",
        "{0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b}",
        "urn:uuid:0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"}) {
    EXPECT_EQ(parse_uuid_any_form(text), expected) << text;
  }
  for (std::string_view text :
       {"", "0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5", "{0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5b}",
        "urn:uuid:0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5b"}) {
    EXPECT_FALSE(parse_uuid_any_form(text)) << text;
  }
}

}  // namespace
}  // namespace velmiros::base

// UUIDs: new version-4 and time-ordered ids, ids made in a forked child, and the text and stored
// forms both ways.
#include "velmiros/base/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "velmiros/base/time.hpp"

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

// The first 48 bits are the millisecond the id was made in (big-endian, as RFC 9562 lays them
// out), so ids of later milliseconds sort after earlier ones as bytes and as text; the rest
// is random, so ids of one millisecond still differ.
TEST(Uuid, TimeOrderedIdsCarryTheirMillisecondAndSortAfterEarlierOnes) {
  const auto millis_of = [](const Uuid& id) {
    std::int64_t millis = 0;
    for (int i = 0; i < 6; ++i) millis = millis << 8 | id.bytes[i];
    return millis;
  };
  std::unordered_set<Uuid> seen;
  std::optional<Uuid> earlier;
  for (int round = 0; round < 5; ++round) {
    const std::int64_t before = now_unix_millis();
    Uuid id = new_uuid_v7();
    const std::int64_t after = now_unix_millis();
    EXPECT_EQ(id.bytes[6] >> 4, 7);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
    EXPECT_GE(millis_of(id), before);
    EXPECT_LE(millis_of(id), after);
    EXPECT_TRUE(seen.insert(id).second);
    if (earlier) {
      EXPECT_LT(*earlier, id);
      EXPECT_LT(to_string(*earlier), to_string(id));
    }
    earlier = id;
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(new_uuid_v7()).second);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    // The parent fails the test on a short read; the child has nobody to tell.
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

// The parse as it was written before its digit table: a loop over the 36 characters that
// compares each one's range.
std::optional<Uuid> parse_by_ranges(std::string_view text) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex(text[i]);
    const int low = hex(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

// The text forms as a byte-at-a-time writer and reader make and read them: every byte value at
// every place of the id, and every byte at every place of its text.
TEST(Uuid, TextFormsAreThoseOfAByteAtATimeWriterAndReader) {
  const auto written = [](const Uuid& id, bool hyphens) {
    std::string out;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
      if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
      out += "0123456789abcdef"[id.bytes[i] >> 4];
      out += "0123456789abcdef"[id.bytes[i] & 0x0F];
    }
    return out;
  };
  for (int value = 0; value < 256; ++value) {
    for (std::size_t at = 0; at < 16; ++at) {
      Uuid id = new_uuid_v4();
      id.bytes[at] = static_cast<std::uint8_t>(value);
      EXPECT_EQ(to_string(id), written(id, true)) << value << " at " << at;
      EXPECT_EQ(UuidText(id).view(), written(id, true)) << value << " at " << at;
      EXPECT_EQ(to_simple_string(id), written(id, false)) << value << " at " << at;
    }
  }
  const std::string text = to_string(new_uuid_v4());
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      EXPECT_EQ(parse_uuid(changed), parse_by_ranges(changed)) << c << " at " << at;
      const std::string simple = to_simple_string(*parse_uuid(text));
      if (at < simple.size()) {
        std::string changed_simple = simple;
        changed_simple[at] = static_cast<char>(c);
        std::string hyphenated = changed_simple;
        for (std::size_t hyphen : {8, 13, 18, 23}) hyphenated.insert(hyphen, "-");
        EXPECT_EQ(parse_uuid_any_form(changed_simple), parse_by_ranges(hyphenated))
            << c << " at " << at;
      }
    }
  }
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

// Every byte value at every place of both the hyphenated and the 32-digit form, and texts of
// every length up to 46: the parse answers what the range comparisons answered.
TEST(Uuid, EveryCharacterAtEveryPlaceParsesAsTheRangeComparisonsDid) {
  const std::string hyphenated = "0f8E3c1a-5B6d-4e7f-8a9b-0c1d2e3F4a5b";
  std::string digits;
  for (char c : hyphenated) {
    if (c != '-') digits += c;
  }
  for (std::size_t at = 0; at < hyphenated.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::string text = hyphenated;
      text[at] = static_cast<char>(value);
      EXPECT_EQ(parse_uuid(text), parse_by_ranges(text)) << at << " " << value;
      EXPECT_EQ(parse_uuid_any_form(text), parse_by_ranges(text)) << at << " " << value;
      EXPECT_EQ(parse_uuid_any_form("{" + text + "}"), parse_by_ranges(text)) << at;
      EXPECT_EQ(parse_uuid_any_form("urn:uuid:" + text), parse_by_ranges(text)) << at;
    }
  }
  for (std::size_t at = 0; at < digits.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::string text = digits;
      text[at] = static_cast<char>(value);
      std::string with_hyphens = text.substr(0, 8) + "-" + text.substr(8, 4) + "-" +
                                 text.substr(12, 4) + "-" + text.substr(16, 4) + "-" +
                                 text.substr(20);
      EXPECT_EQ(parse_uuid_any_form(text), parse_by_ranges(with_hyphens)) << at << " " << value;
    }
  }
  for (std::size_t length = 0; length <= 46; ++length) {
    const std::string text = (hyphenated + "0123456789").substr(0, length);
    EXPECT_EQ(parse_uuid(text), parse_by_ranges(text)) << length;
  }
}

}  // namespace
}  // namespace velmiros::base

// The MessagePack codec: smallest encodings, and a reader that survives damaged input.
#include "velmiros/document/msgpack.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/test_support/msgpack_bytes.hpp"

namespace velmiros::document {
namespace {

using test_support::bytes;
using test_support::hex;

// Checks the MessagePack codec from both sides: writer tests compare encoded bytes as hex text,
// and reader tests run over byte lists made by hand. Here a callback writes through a fresh writer
// into its own buffer, so nothing carries over from one expectation to the next, and the hex of
// whatever it wrote comes back. The reader tests mostly skip, capture or decode one value and then
// look at its error kind or at the reader's position.
std::string encoded(auto&& write) {
  std::vector<std::uint8_t> out;
  MsgpackWriter writer(out);
  write(writer);
  return hex(out);
}

// Values of zero and above take the unsigned forms although the argument is signed: 128 is cc80,
// not a signed 16-bit form. Negative ones take the signed forms.
TEST(MsgpackWriter, PicksTheSmallestIntegerForm) {
  struct Case {
    std::int64_t value;
    std::string hex;
  };
  // The rows sit on both sides of the form changes. 127 still fits one byte and 128 needs a marker
  // and a byte; -32 is the last one-byte negative (e0), and -33 becomes d0 with the byte df.
  for (const auto& c : std::vector<Case>{{0, "00"},
                                         {127, "7f"},
                                         {128, "cc80"},
                                         {200, "ccc8"},
                                         {255, "ccff"},
                                         {256, "cd0100"},
                                         {65535, "cdffff"},
                                         {65536, "ce00010000"},
                                         {4294967296, "cf0000000100000000"},
                                         {-1, "ff"},
                                         {-32, "e0"},
                                         {-33, "d0df"},
                                         {-128, "d080"},
                                         {-129, "d1ff7f"},
                                         {-32769, "d2ffff7fff"},
                                         {-2147483649, "d3ffffffff7fffffff"}}) {
    EXPECT_EQ(encoded([&](MsgpackWriter& w) { w.write_int(c.value); }), c.hex) << c.value;
  }
}

TEST(MsgpackWriter, PicksTheSmallestLengthForms) {
  // Two hex digits are one byte, so only the head is compared: 0xa0 | 31 = 0xbf, the longest
  // length that fits inside the marker itself.
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_str(std::string(31, 'a')); }).substr(0, 2),
            "bf");
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_str(std::string(32, 'a')); }).substr(0, 4),
            "d920");
  // 255 is the last length one byte can hold, and here the whole output is compared: d9, ff, then
  // 61 for every 'a'.
  std::string longest_str8 = "d9ff";
  for (int i = 0; i < 255; ++i) longest_str8 += "61";
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_str(std::string(255, 'a')); }), longest_str8);
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_str(std::string(256, 'a')); }).substr(0, 6),
            "da0100");
  // Twelve digits cover six bytes: the marker db, the four length bytes 00010000, and the first
  // 'a', which shows that the text starts right after the length.
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_str(std::string(65536, 'a')); }).substr(0, 12),
            "db0001000061");
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_str(""); }), "a0");
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_str("hi"); }), "a26869");
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_bin(bytes({1, 2})); }), "c4020102");
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_array_header(15); }), "9f");
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_array_header(16); }), "dc0010");
  // Maps have no form with an 8-bit length, so 28, being above 15, goes straight to the 16-bit
  // one.
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_map_header(28); }), "de001c");
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_map_header(70000); }), "df00011170");
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_float32(0.7f); }), "ca3f333333");
  EXPECT_EQ(encoded([](MsgpackWriter& w) { w.write_float64(1.0); }), "cb3ff0000000000000");
}

// The heads made apart from a writer are the writer's array and map headers, at each form's
// edges.
TEST(MsgpackWriter, LengthHeadsAreTheWritersHeaders) {
  for (const std::uint32_t count : {0u, 1u, 15u, 16u, 255u, 256u, 0xffffu, 0x10000u, UINT32_MAX}) {
    // Heads differ in length, from one byte to five, so only the first size bytes are compared.
    const auto head = [](const MsgpackLengthHead& made) {
      return hex(std::vector<std::uint8_t>(made.bytes, made.bytes + made.size));
    };
    EXPECT_EQ(head(msgpack_array_head(count)),
              encoded([&](MsgpackWriter& w) { w.write_array_header(count); }))
        << count;
    EXPECT_EQ(head(msgpack_map_head(count)),
              encoded([&](MsgpackWriter& w) { w.write_map_header(count); }))
        << count;
  }
}

// Names made into bytes at compile time are the bytes write_str writes for them in a row.
TEST(MsgpackWriter, FixstrsAreTheNamesAsWriteStrWritesThem) {
  const auto written = [](std::initializer_list<std::string_view> names) {
    return encoded([&](MsgpackWriter& w) {
      for (auto name : names) w.write_str(name);
    });
  };
  const auto made = [](const auto& bytes) {
    return hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  };
  // Being constexpr, these fail the build if the names cannot be encoded at compile time.
  constexpr auto one = msgpack_fixstrs("type");
  constexpr auto row = msgpack_fixstrs("role", "assistant", "content");
  // The shortest and the longest name a one-byte head can announce: 0 and 31 characters, with
  // heads a0 and bf.
  constexpr auto edges = msgpack_fixstrs("", "0123456789012345678901234567890");
  EXPECT_EQ(made(one), written({"type"}));
  EXPECT_EQ(made(row), written({"role", "assistant", "content"}));
  EXPECT_EQ(made(edges), written({"", "0123456789012345678901234567890"}));
}

TEST(MsgpackJson, WritesFloatsAsFloat64AndObjectsInKeyOrder) {
  const auto value = nlohmann::json::parse(R"({"b":1.5,"a":[null,true,-1,300]})");
  // 82 opens a map of two; a161 is "a", 94 its array with c0, c3, ff and cd012c (300); then a162
  // is "b" and cb starts 1.5. "a" comes first because the library's default object sorts its keys.
  // A failed ASSERT_TRUE leaves only the lambda, so the bytes are compared even then.
  EXPECT_EQ(encoded([&](MsgpackWriter& w) { ASSERT_TRUE(msgpack_write_json(w, value)); }),
            "82a16194c0c3ffcd012ca162cb3ff8000000000000");
}

TEST(MsgpackJson, ReadsNonFiniteFloatsAsNullAndRefusesBinaries) {
  auto nan = bytes({0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0});
  MsgpackReader nan_reader(nan);
  EXPECT_EQ(msgpack_read_json(nan_reader).value(), nullptr);

  // The binary lies two levels down, in {"k": [binary]}, so its refusal has to come back up
  // through both the array and the map.
  auto nested_bin = bytes({0x81, 0xa1, 'k', 0x91, 0xc4, 0x01, 0x00});
  MsgpackReader bin_reader(nested_bin);
  auto read = msgpack_read_json(bin_reader);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, MsgpackErrorKind::invalid_type);
}

TEST(MsgpackReader, ReportsTruncationInsteadOfReadingPastTheEnd) {
  // In turn: an integer short of one byte, a text of five with two present, an array of two with
  // one element, a binary announcing 4294967295 bytes with one present, and no input at all.
  for (const auto& data : {bytes({0xcd, 0x01}), bytes({0xa5, 'a', 'b'}), bytes({0x92, 0x01}),
                           bytes({0xc6, 0xff, 0xff, 0xff, 0xff, 0x00}), bytes({})}) {
    MsgpackReader reader(data);
    auto skipped = reader.skip_value();
    ASSERT_FALSE(skipped) << hex(data);
    EXPECT_EQ(skipped.error().kind, MsgpackErrorKind::truncated) << hex(data);
  }
}

TEST(MsgpackReader, HugeAnnouncedCountsEndInTruncationWithoutReserving) {
  // An array 32 header announcing four billion elements, followed by two.
  auto data = bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0xa1, 'a', 0xa1, 'b'});
  MsgpackReader reader(data);
  auto json = msgpack_read_json(reader);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind, MsgpackErrorKind::truncated);
  // Without a count of remaining bytes the limit is 1 MiB of elements: 1048576 / 8 = 131072.
  // Passing just 4 remaining bytes, as below, does not lower it.
  EXPECT_EQ(msgpack_reserve_count(0xffffffffu, 8), (1u << 20) / 8);
  // With the bytes still to read: never more elements than bytes, nor than 16 MiB of them.
  EXPECT_EQ(msgpack_reserve_count(0xffffffffu, 8, 4), (1u << 20) / 8);
  // Ample input raises the limit to 16 MiB, 2097152 elements of 8 bytes.
  EXPECT_EQ(msgpack_reserve_count(0xffffffffu, 8, std::size_t{1} << 30), (16u << 20) / 8);
  // 10000 elements of 344 bytes take 3440000 bytes, over 1 MiB but under 16 MiB, and 2000000 bytes
  // remain, so the full count is granted. With 5000 bytes left the count stops at 5000.
  EXPECT_EQ(msgpack_reserve_count(10'000, 344, 2'000'000), 10'000u);
  EXPECT_EQ(msgpack_reserve_count(10'000, 344, 5'000), 5'000u);
}

TEST(MsgpackReader, TheReservedMarkerFails) {
  // The reserved byte is the only element of an array, so the skip meets it while going through a
  // container.
  auto data = bytes({0x91, 0xc1});
  MsgpackReader reader(data);
  auto skipped = reader.skip_value();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().kind, MsgpackErrorKind::invalid_marker);
}

TEST(MsgpackReader, NestingBudgetAllowsOneLevelLessThanItsSize) {
  // Builds arrays of one element inside each other around a null: 1023 of them are read, and one
  // more exceeds the budget.
  auto nested = [](int levels) {
    std::vector<std::uint8_t> data(levels, 0x91);
    data.push_back(0xc0);
    return data;
  };
  auto deep_ok = nested(1023);
  MsgpackReader ok(deep_ok);
  EXPECT_TRUE(msgpack_read_json(ok));
  auto too_deep = nested(1024);
  MsgpackReader failing(too_deep);
  auto read = msgpack_read_json(failing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, MsgpackErrorKind::depth_limit);
  // Skipping counts as well, so a value dropped whole cannot recurse without bound.
  auto very_deep = nested(100000);
  MsgpackReader skipping(very_deep);
  EXPECT_EQ(skipping.skip_value().error().kind, MsgpackErrorKind::depth_limit);
}

TEST(MsgpackReader, CaptureGivesAReaderOverExactlyOneValue) {
  // The array takes four bytes, 92 a1 78 05; the 07 after it belongs to the next value and must
  // stay unread, hence position 4.
  auto data = bytes({0x92, 0xa1, 'x', 0x05, 0x07});
  MsgpackReader reader(data);
  auto captured = reader.capture_value();
  ASSERT_TRUE(captured);
  EXPECT_EQ(reader.position(), 4u);
  EXPECT_TRUE(captured->skip_value());
  EXPECT_TRUE(captured->at_end());
}

TEST(MsgpackReader, UnitEnumsTakeNameIndexOrSingleEntryMap) {
  static constexpr std::array<std::string_view, 2> kNames = {"Map", "Reduce"};
  struct Case {
    std::vector<std::uint8_t> data;
    std::optional<std::size_t> index;
    std::string error;
  };
  // A name may come as text or as binary and must match in case. In the map form the name is the
  // key and its value must be null: c0 passes, while 00 is refused as an integer.
  const std::vector<Case> cases = {
      {bytes({0xa6, 'R', 'e', 'd', 'u', 'c', 'e'}), 1, ""},
      {bytes({0xc4, 0x03, 'M', 'a', 'p'}), 0, ""},
      {bytes({0x01}), 1, ""},
      {bytes({0x81, 0xa3, 'M', 'a', 'p', 0xc0}), 0, ""},
      {bytes({0x02}), std::nullopt,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {bytes({0xa3, 'm', 'a', 'p'}), std::nullopt,
       "unknown variant `map`, expected `Map` or `Reduce`"},
      {bytes({0x81, 0xa3, 'M', 'a', 'p', 0x00}), std::nullopt,
       "invalid type: integer `0`, expected unit variant"},
      {bytes({0x82, 0xa3, 'M', 'a', 'p', 0xc0, 0x00, 0xc0}), std::nullopt,
       "length mismatch: map of 2 entries, expected a single entry"},
      {bytes({0xc3}), std::nullopt, "invalid type: boolean `true`, expected enum MapReducePhase"},
  };
  for (const auto& c : cases) {
    MsgpackReader reader(c.data);
    auto read = msgpack_read_unit_enum(reader, kNames, "enum MapReducePhase");
    // This tests whether an index is present, not its value, so index 0 for "Map" still counts as
    // an expected success.
    if (c.index) {
      ASSERT_TRUE(read) << hex(c.data) << ": " << read.error().message;
      EXPECT_EQ(*read, *c.index);
    } else {
      ASSERT_FALSE(read) << hex(c.data);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

TEST(MsgpackWriter, RefusesTextThatIsNotUtf8) {
  std::vector<std::uint8_t> out;
  MsgpackWriter writer(out);
  auto written = msgpack_write_text(writer, "\xff\xfe", "content");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, MsgpackErrorKind::unencodable);
  // The refusal comes before any byte is written, so not even a text head is left in the buffer.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace velmiros::document

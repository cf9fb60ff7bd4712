// Stored cell values: timestamps and their fraction digits, UUIDs in every text form, cells of
// the wrong storage class, and JSON documents.
#include "velmiros/memory/db/stored_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_test_support.hpp"
#include "velmiros/base/time.hpp"

namespace velmiros::memory {
namespace {

using namespace std::chrono;

// The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing. Zeros inside
// a group stay: 120ms gives .120, not .12, and 123456700ns needs nine digits because 700ns does
// not fit into microseconds.
TEST(StoredValuesTest, TimestampsUseTheFewestExactFractionDigits) {
  const auto second = sys_days{2026y / 1 / 31} + 9h + 15min + 2s;
  EXPECT_EQ(db_timestamp(second), "2026-01-31T09:15:02+00:00");
  EXPECT_EQ(db_timestamp(second + 120ms), "2026-01-31T09:15:02.120+00:00");
  EXPECT_EQ(db_timestamp(second + 123456us), "2026-01-31T09:15:02.123456+00:00");
  EXPECT_EQ(db_timestamp(second + 123456700ns), "2026-01-31T09:15:02.123456700+00:00");
  EXPECT_EQ(db_timestamp(second + 1ns), "2026-01-31T09:15:02.000000001+00:00");
}

// The stored form as it was made from format_rfc3339's text, which every row written so far
// holds.
std::string timestamp_from_rfc3339(base::TimePoint time) {
  // The remainder takes the sign of the count, so an instant before the epoch gives a negative
  // one. For -1ns it is -1, and adding a second's worth makes it 999,999,999, the fraction of the
  // second that began at -1s.
  auto nanos = duration_cast<nanoseconds>(time.time_since_epoch()).count() % 1'000'000'000;
  if (nanos < 0) nanos += 1'000'000'000;
  // Goes from the coarsest unit to the finest and takes the first that divides evenly. Zero
  // divides by all of them, so it has to be tested first or whole seconds would get .000.
  const auto fraction = nanos == 0               ? base::SecondsFraction::none
                        : nanos % 1'000'000 == 0 ? base::SecondsFraction::millis
                        : nanos % 1'000 == 0     ? base::SecondsFraction::micros
                                                 : base::SecondsFraction::nanos;
  std::string text = base::format_rfc3339(time, fraction);
  // Replaces the one-character zone mark at the end with the numeric offset that stored rows use.
  text.pop_back();
  return text + "+00:00";
}

TEST(StoredValuesTest, TimestampsMatchTheirRfc3339FormAtEveryEdge) {
  using Time = base::TimePoint;
  const auto day = sys_days{2024y / 2 / 29};
  const std::vector<Time> edges = {
      Time{},  // the epoch itself
      Time{} + 1ns,
      Time{} + 999'999'999ns,
      Time{} + 1s,
      Time{} - 1ns,  // just before it, and whole seconds before it
      Time{} - 1s,
      day,  // a leap day, and its last instant
      day + 23h + 59min + 59s + 999'999'999ns,
      day + 10ns,  // fractions ending in zeros
      day + 100ns,
      day + 10us,
      day + 100ms,
      day + 1ms + 1us,
      sys_days{2000y / 12 / 31} + 23h + 59min + 59s + 500ms,
      sys_days{2038y / 1 / 19} + 3h + 14min + 8s,
      Time::max(),  // the last instant a time point holds
  };
  for (Time time : edges) {
    EXPECT_EQ(db_timestamp(time), timestamp_from_rfc3339(time)) << time.time_since_epoch().count();
  }
  // Instants spread over 1824 to 2116, before the epoch too, with each fraction length (the
  // first day a time point holds has no day start to count from).
  constexpr std::int64_t kUnits[] = {1, 1'000, 1'000'000, 1'000'000'000};
  // A fixed start value gives the same 20,000 instants on each run, so a failure can be repeated.
  std::uint64_t state = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 20'000; ++i) {
    // Unsigned arithmetic wraps around at 64 bits by definition, which this step relies on.
    state = state * 6364136223846793005 + 1442695040888963407;
    // Halving keeps the count within about 146 years either side of 1970, well away from the
    // lowest time point.
    auto count = static_cast<std::int64_t>(state) / 2;
    // Clears the digits below the chosen unit, rounding toward zero. With the unit 1,000, a count
    // of -1,234,567 has the remainder -567 and becomes -1,234,000.
    count -= count % kUnits[i % 4];
    const Time time{nanoseconds(count)};
    ASSERT_EQ(db_timestamp(time), timestamp_from_rfc3339(time)) << count;
  }
}

TEST(StoredValuesTest, StoredUuidsAreReadInEveryTextForm) {
  const std::string canonical = "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  // These cover the four accepted lengths: 36 with hyphens in either case, 32 without, 38 in
  // braces and 45 with the urn prefix.
  for (std::string text : {canonical, std::string("0F8E3C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B"),
                           std::string("0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5b"), "{" + canonical + "}",
                           "urn:uuid:" + canonical}) {
    auto uuid = parse_stored_uuid(text);
    ASSERT_TRUE(uuid) << text << ": " << uuid.error().text();
    EXPECT_EQ(base::to_string(*uuid), canonical);
  }
  // The last two have an accepted length, so they must fail on content: a g is no hexadecimal
  // digit, and underscores do not stand in for hyphens.
  for (std::string text : {"", "not-a-uuid", "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5g",
                           "0f8e3c1a_5b6d_4e7f_8a9b_0c1d2e3f4a5b"}) {
    EXPECT_FALSE(parse_stored_uuid(text)) << text;
  }
  EXPECT_EQ(parse_stored_uuid("abc").error().text(),
            "Memory error: invalid UUID length: expected 32, 36, 38 or 45 characters, found 3");
}

TEST(StoredValuesTest, CellsOfTheWrongStorageClassAreRefused) {
  auto db = testing::open_raw(":memory:");
  // One cell for each of SQLite's five storage classes, read below by zero-based index.
  auto row = db.prepare("SELECT 'text' AS a, x'00ff' AS b, 7 AS c, 2.5 AS d, NULL AS e");
  ASSERT_TRUE(row && row->step().value_or(false));
  EXPECT_EQ(cell_text(*row, 0), "text");
  EXPECT_EQ(cell_blob(*row, 1), std::string("\0\xff", 2));
  EXPECT_EQ(cell_integer(*row, 2), 7);
  // An integer cell is accepted as a real, the one conversion the strict readers are shown to
  // make.
  EXPECT_EQ(cell_real(*row, 2), 7.0);
  EXPECT_EQ(cell_real(*row, 3), 2.5);
  EXPECT_EQ(cell_optional_text(*row, 4).value(), std::nullopt);
  // The lenient readers answer a wrong class with no value, where the strict ones return an error.
  EXPECT_EQ(lenient_text(*row, 2), std::nullopt);
  EXPECT_EQ(lenient_integer(*row, 2), 7);

  EXPECT_EQ(cell_integer(*row, 4).error().text(),
            "Memory error: Invalid column type Null at index: 4, name: e");
  EXPECT_EQ(cell_text(*row, 1).error().message, "Invalid column type Blob at index: 1, name: b");
  EXPECT_EQ(cell_blob(*row, 0).error().message, "Invalid column type Text at index: 0, name: a");
  // Optional covers NULL only; a cell of another class is still an error.
  EXPECT_EQ(cell_optional_text(*row, 3).error().message,
            "Invalid column type Real at index: 3, name: d");
}

TEST(StoredValuesTest, JsonDocumentsAllowTrailingWhiteSpaceOnly) {
  EXPECT_EQ(parse_json_document("{\"a\":1}\n\t "), nlohmann::json({{"a", 1}}));
  auto stray = parse_json_document("{\"a\":1}x");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().kind, MemoryErrorKind::Serialization);
  EXPECT_NE(stray.error().message.find(" at line 1 column"), std::string::npos)
      << stray.error().text();
  // A lone 0xff byte is not valid UTF-8, so it cannot be written as JSON text and the failure
  // comes back as a result.
  EXPECT_FALSE(compact_json(nlohmann::json(std::string("\xff"))));
  // Object keys are held sorted, so the text does not depend on the order of insertion.
  EXPECT_EQ(compact_json(nlohmann::json({{"b", true}, {"a", nullptr}})), "{\"a\":null,\"b\":true}");
}

}  // namespace
}  // namespace velmiros::memory

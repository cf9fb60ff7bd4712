// The product analytics files read from their text, and the stored id taken from its record.
#include "velmiros/api/analytics/product_analytics_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velmiros/api/analytics/product_analytics.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api {
namespace {

TEST(ProductAnalyticsFiles, DefaultsPositionalFormsAndErrorTexts) {
  // Each text is given to both readers, so one row holds the two outcomes side by side.
  struct Case {
    std::string_view text;
    std::string_view lifecycle;  // "ok" or the error
    std::string_view distinct;
  };
  // An array fills the fields by position. In [true,1,2,3,4] the lifecycle record takes four
  // values, and the fifth is trailing text at column 13. The other reader wants a string first and
  // stops at the end of true, column 5. A repeated key is reported where its second name ends:
  // column 30 for total_boots.
  const Case cases[] = {
      {"{}", "ok", "missing field `distinct_id` at line 1 column 2"},
      {"[]", "ok",
       "invalid length 0, expected struct PosthogDistinctFile with 1 element at line 1 column 2"},
      {R"({"distinct_id":"d","last_clean_shutdown":null})", "ok", "ok"},
      {R"(["d"])", "invalid type: string \"d\", expected a boolean at line 1 column 4", "ok"},
      {R"([true,1,2,3,4])", "trailing characters at line 1 column 13",
       "invalid type: boolean `true`, expected a string at line 1 column 5"},
      {R"(["d",1])", "invalid type: string \"d\", expected a boolean at line 1 column 4",
       "trailing characters at line 1 column 6"},
      {R"({"total_boots":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17",
       "missing field `distinct_id` at line 1 column 18"},
      {R"({"distinct_id":"a","distinct_id":"b"})", "ok",
       "duplicate field `distinct_id` at line 1 column 32"},
      {R"({"total_boots":1,"total_boots":2})", "duplicate field `total_boots` at line 1 column 30",
       "missing field `distinct_id` at line 1 column 33"},
      {"", "EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 0"},
      // A text broken off after a fault of its record: the record's fault comes first.
      {R"({"total_boots":1,"total_boots":2)", "duplicate field `total_boots` at line 1 column 30",
       "EOF while parsing an object at line 1 column 32"},
      {R"({"total_boots":-1,)", "invalid value: integer `-1`, expected u64 at line 1 column 17",
       "EOF while parsing an object at line 1 column 18"},
      {R"(["d",1)", "invalid type: string \"d\", expected a boolean at line 1 column 4",
       "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto lifecycle = read_lifecycle_file(c.text);
    auto distinct = read_posthog_distinct_file(c.text);
    // The texts are compared in full, so wording, line and column are all part of what the readers
    // must keep.
    EXPECT_EQ(lifecycle ? "ok" : lifecycle.error().message, c.lifecycle) << c.text;
    EXPECT_EQ(distinct ? "ok" : distinct.error().message, c.distinct) << c.text;
  }
  EXPECT_EQ(*read_lifecycle_file("[]"), LifecycleFile{});
  // Fields missing at the end of an array take their defaults: false and 3 fill the first two, and
  // the other counters stay 0.
  EXPECT_EQ(*read_lifecycle_file(R"([false,3])"), (LifecycleFile{false, 3, 0, 0}));
  // A missing shutdown flag stays empty, which is distinct from false, and an unknown key is
  // passed over whatever its value.
  EXPECT_EQ(*read_lifecycle_file(R"({"unclean_boots":2,"extra":[1]})"),
            (LifecycleFile{std::nullopt, 0, 2, 0}));
}

TEST(ProductAnalyticsFiles, TheStoredIdIsReadFromItsRecord) {
  test_support::TestDir home;
  // Truncates, so each text replaces the record before it, including an id that the previous call
  // stored.
  auto store = [&](std::string_view text) {
    std::ofstream(home.path() / kDistinctIdFile, std::ios::trunc) << text;
  };
  // The array form is valid for the stored id as well, so it is kept and not replaced.
  store(R"(["positional"])");
  EXPECT_EQ(daemon_distinct_id(home.path()), "positional");
  // A file that holds no record is replaced by a fresh id.
  for (std::string_view unusable : {R"("bare")", R"({"distinct_id":7})"}) {
    // The new text must go in on each pass. The call below stores "fresh", and without this line
    // the second pass would simply find that id again.
    store(unusable);
    // Passing a preferred id makes the replacement predictable. Without one the fresh id would be
    // random.
    EXPECT_EQ(daemon_distinct_id(home.path(), "fresh"), "fresh") << unusable;
  }
}

}  // namespace
}  // namespace velmiros::api

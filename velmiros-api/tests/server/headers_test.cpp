// Header fields kept in a fixed block against the same fields held as the message's own.
#include <gtest/gtest.h>

#include <functional>

#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {
namespace {

// Each case runs the same list of changes on two header sets, one that took whole blocks through
// add_fixed and one that was given copies of their fields. The copied set is the reference, so no
// expected field list is written out: fields, first, contains and for_each on the block-backed set
// must agree with it. Both sets have to be filled in the same order, because the field lists are
// compared element by element.
const FixedFields& block() {
  static const FixedFields& fields = FixedFields::make(
      {{"x-frame-options", "DENY"}, {"Cache-Control", "no-store"}, {"vary", "origin"}});
  return fields;
}

const FixedFields& other_block() {
  static const FixedFields& fields = FixedFields::make({{"content-type", "application/json"}});
  return fields;
}

// Builds the same fields twice: with the blocks by reference, and with copies of their fields.
struct Twins {
  Headers fixed, owned;
  void add(std::string name, std::string value) {
    // Passed as lvalues because the next call moves from both strings; in the other order this set
    // could receive moved-from text.
    fixed.add(name, value);
    owned.add(std::move(name), std::move(value));
  }
  void add_fixed(const FixedFields& fields) {
    fixed.add_fixed(fields);
    for (const auto& [name, value] : fields.fields())
      owned.add(std::string(name), std::string(value));
  }
};

TEST(FixedFields, ReadAndChangeAsTheSameFieldsOfTheMessagesOwn) {
  using Step = std::function<void(Headers&)>;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {}},
      {"a field of another name set", {[](Headers& h) { h.set("x-request-id", "abc"); }}},
      {"a field of the block set, in another case",
       {[](Headers& h) { h.set("cache-control", "private"); }}},
      {"a field of the block removed", {[](Headers& h) { h.remove("VARY"); }}},
      {"a field named in the block and outside it removed",
       {[](Headers& h) { h.remove("x-frame-options"); }}},
      {"several removed in one pass", {[](Headers& h) {
         // One call names a field of each block and one of the message's own, so a single pass has
         // to reach all three places.
         h.remove_each({"vary", "content-type", "x-own"});
       }}},
      {"a name nobody has removed", {[](Headers& h) { h.remove("etag"); }}},
      {"added after a change",
       {[](Headers& h) { h.set("vary", "accept"); }, [](Headers& h) { h.add("x-late", "1"); },
        [](Headers& h) { h.remove_each({"x-own"}); }}},
      {"cleared", {[](Headers& h) { h.clear(); }, [](Headers& h) { h.add("a", "b"); }}},
  };
  for (const Case& c : cases) {
    Twins twins;
    twins.add("x-own", "1");
    twins.add_fixed(block());
    // Apart from letter case this repeats a name of the first block, so lookups and removals meet
    // it both in a block and among the own fields.
    twins.add("X-Frame-Options", "SAMEORIGIN");
    twins.add_fixed(other_block());
    for (const Step& step : c.steps) {
      step(twins.fixed);
      step(twins.owned);
    }
    EXPECT_EQ(twins.fixed.fields(), twins.owned.fields()) << c.what;
    // No case adds etag, so a miss is compared as well.
    for (const char* name : {"x-frame-options", "cache-control", "VARY", "content-type", "x-own",
                             "x-request-id", "x-late", "etag"}) {
      EXPECT_EQ(twins.fixed.first(name), twins.owned.first(name)) << c.what << ": " << name;
      EXPECT_EQ(twins.fixed.contains(name), twins.owned.contains(name)) << c.what << ": " << name;
    }
    std::vector<Headers::Field> walked;
    twins.fixed.for_each([&](std::string_view name, std::string_view value) {
      walked.emplace_back(std::string(name), std::string(value));
    });
    EXPECT_EQ(walked, twins.owned.fields()) << c.what;
  }
}

}  // namespace
}  // namespace velmiros::api

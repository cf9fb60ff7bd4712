// Learning frames: reading by name and by position with the defaults, the written form with its
// omissions, each check and its text, and the "[learn]" request in a chat message.
#include "velmiros/types/learning/learning_frame.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmiros::types {
namespace {

using nlohmann::json;

// Frames are read from text or from a parsed value, written back, checked by
// validate_learning_frame, and requested by a "[learn]" prefix in chat text. kMinimal leaves out
// frame_version and tier, so frames made from it show the defaults, and it passes the checks, so
// the tests of single failures start from it. The size check measures the same text that
// learning_frame_json_text writes, which ties the written form to the limits.
constexpr std::string_view kMinimal =
    R"({"op":"capture","run_id":"r1","intent":"Keep it","outcome":"ok","episode":"e"})";

// A failed read is recorded as a test failure and a default frame is returned, since gtest's
// ASSERT macros cannot be used in a function that returns a value.
LearningFrameV1 frame_of(std::string_view text) {
  auto read = read_learning_frame_text(text);
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  return read ? *read : LearningFrameV1{};
}

TEST(LearningFrame, ReadingFillsDefaultsAndWritingLeavesOutWhatIsAbsent) {
  const auto minimal = frame_of(kMinimal);
  EXPECT_EQ(minimal.frame_version, "1");
  EXPECT_EQ(minimal.tier, LearningTier::assisted);
  EXPECT_EQ(learning_frame_json_text(minimal),
            R"({"frame_version":"1","op":"capture","run_id":"r1","intent":"Keep it",)"
            R"("outcome":"ok","episode":"e","tier":"assisted"})");

  // Null optionals and extra, empty lists and unknown members leave nothing behind; an empty
  // scope stays an empty object.
  const auto sparse =
      frame_of(R"({"op":"skill_mint","run_id":"r","intent":"i","outcome":"partial","episode":"",)"
               R"("scope":{},"user_note":null,"extra":null,"tags":[],"description":"dropped"})");
  EXPECT_EQ(learning_frame_json_text(sparse),
            R"({"frame_version":"1","op":"skill_mint","run_id":"r","intent":"i",)"
            R"("outcome":"partial","episode":"","scope":{},"tier":"assisted"})");

  // Sets members of each sort, nested records and lists included, so the round trip below has to
  // carry all of them.
  const auto full = frame_of(
      R"({"frame_version":"1","op":"promote","run_id":"r","intent":"i","outcome":"fail",)"
      R"("episode":"x","scope":{"channel":"c","hand_id":"h"},"tier":"user","user_note":"n",)"
      R"("refs":{"prior_skill_id":"s"},"artifacts":[{"kind":"k","uri":"u"}],"tags":["a"],)"
      R"("locale":"de","created_at":"2026-01-02T05:04:05+02:00","extra":{"use_llm":"no"}})");
  // The offset is folded into UTC on reading: 05:04:05+02:00 becomes 03:04:05Z.
  EXPECT_EQ(full.created_at, "2026-01-02T03:04:05Z");
  // A fraction is written only when there is one, in the fewest digits that hold it.
  for (const auto& [given, written] : std::vector<std::pair<std::string, std::string>>{
           {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z"},
           {"2026-01-02T03:04:05.25-01:00", "2026-01-02T04:04:05.250Z"},
           {"2026-01-02T03:04:05.000005Z", "2026-01-02T03:04:05.000005Z"},
           {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z"}}) {
    // kMinimal loses its closing brace so that created_at can be appended as one more member.
    // Fractions come out in groups of three digits: .25 becomes .250 and .000005 keeps six.
    const auto frame = frame_of(std::string(kMinimal.substr(0, kMinimal.size() - 1)) +
                                R"(,"created_at":")" + given + "\"}");
    // The time is already normalized in the frame, and the writer must then keep it unchanged.
    EXPECT_EQ(frame.created_at, written) << given;
    EXPECT_NE(learning_frame_json_text(frame).find("\"created_at\":\"" + written + "\""),
              std::string::npos)
        << given;
  }
  // The generic value sorts its members by name, whereas the text form keeps the fixed order that
  // starts with frame_version.
  const json generic = learning_frame_to_json(full);
  EXPECT_EQ(generic["scope"], json({{"hand_id", "h"}, {"channel", "c"}}));
  EXPECT_EQ(generic["artifacts"], json::parse(R"([{"kind":"k","uri":"u"}])"));
  EXPECT_EQ(generic["extra"]["use_llm"], "no");
  EXPECT_EQ(generic.begin().key(), "artifacts");  // sorted by name
  EXPECT_EQ(frame_of(learning_frame_json_text(full)), full);

  // Positional: trailing members take their defaults.
  const auto positional = frame_of(R"(["1","evolve","r","i","ok","e"])");
  // frame_version holds the first position, so op is read from the second.
  EXPECT_EQ(positional.op, LearningOp::evolve);
  EXPECT_EQ(positional.tier, LearningTier::assisted);
  // From a parsed value, a null in the place of `scope` or `refs` is no record; anything else
  // is read as the record.
  auto nulls =
      read_learning_frame(json::parse(R"(["1","capture","r","i","ok","e",null,"user",null,null])"));
  ASSERT_TRUE(nulls) << nulls.error().message;
  // Counting from one, scope is the seventh element and refs the tenth.
  EXPECT_FALSE(nulls->scope);
  EXPECT_FALSE(nulls->refs);
  auto given = read_learning_frame(
      json::parse(R"(["1","capture","r","i","ok","e",{"agent_id":"a"},"user",null,["t"]])"));
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_EQ(given->scope->agent_id, "a");
  // The nested record is itself read by position, so the single element of ["t"] lands in
  // trace_uri, its first member.
  EXPECT_EQ(given->refs->trace_uri, "t");
}

TEST(LearningFrame, ReadingRefusals) {
  // Each expected text is a fragment of the message. Column 26 is the digit 3 itself: the text up
  // to the colon after "run_id" takes 25 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"run_id":"r","intent":"i","outcome":"ok","episode":"e"})", "missing field `op`"},
      {R"({"op":"capture","op":"capture","run_id":"r","intent":"i","outcome":"ok","episode":""})",
       "duplicate field `op`"},
      {R"({"op":"learn","run_id":"r","intent":"i","outcome":"ok","episode":""})",
       "unknown variant `learn`"},
      {R"({"op":"capture","run_id":3,"intent":"i","outcome":"ok","episode":""})",
       "invalid type: integer `3`, expected a string at line 1 column 26"},
      {R"({"op":"capture","run_id":"r","intent":"i","outcome":"ok","episode":"",)"
       R"("created_at":"yesterday"})",
       "RFC 3339"},
      {R"(["1","capture","r"])", "expected struct LearningFrameV1 with"},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_learning_frame_text(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().message.find(expected), std::string::npos) << read.error().message;
  }
}

TEST(LearningFrame, ChecksInOrderWithTheirTexts) {
  LearningFrameV1 base = frame_of(kMinimal);
  struct Case {
    std::function<void(LearningFrameV1&)> change;
    std::optional<std::string> expected;
  };
  // With run_id blank and intent empty, run_id is reported, which fixes the order of the checks.
  // U+3000 is a wide space, so blank is not limited to ASCII. The episode limit counts bytes:
  // 32767 letters and one two-byte letter make 32769. 20,000 tags of 14 bytes each, quotes and
  // comma included, exceed the frame limit while every single member is acceptable.
  const std::vector<Case> cases = {
      {[](auto&) {}, std::nullopt},
      {[](auto& f) { f.frame_version = "2"; }, R"(frame_version must be "1", got "2")"},
      {[](auto& f) { f.frame_version = " 1\"\\"; }, R"(frame_version must be "1", got " 1\"\\")"},
      {[](auto& f) {
         f.run_id = "   ";
         f.intent = "";
       },
       "run_id must be non-empty"},
      {[](auto& f) { f.intent = "\u3000"; }, "intent must be non-empty"},
      {[](auto& f) { f.episode = std::string(MAX_EPISODE_BYTES, 'a'); }, std::nullopt},
      {[](auto& f) { f.episode = std::string(MAX_EPISODE_BYTES - 1, 'a') + "\u00e9"; },
       "episode exceeds max length (32769 > 32768 bytes)"},
      {[](auto& f) { f.tags.assign(20'000, "tag-tag-tag"); },
       "serialized frame exceeds max length ("},
  };
  for (const auto& c : cases) {
    LearningFrameV1 frame = base;
    c.change(frame);
    auto error = validate_learning_frame(frame);
    // Both sides must agree on whether there is an error before either optional is dereferenced.
    ASSERT_EQ(error.has_value(), c.expected.has_value()) << (error ? error->text() : "");
    if (error) {
      // Only the start is compared, because the last row stops before the exact size.
      EXPECT_TRUE(error->text().starts_with(*c.expected)) << error->text();
    }
  }
  // A serialized length equal to the limit passes.
  const std::size_t length = learning_frame_json_text(base).size();
  EXPECT_FALSE(validate_learning_frame(base, MAX_EPISODE_BYTES, length));
  // One byte less than the frame needs is refused, so the limit is inclusive.
  EXPECT_EQ(validate_learning_frame(base, MAX_EPISODE_BYTES, length - 1)->text(),
            "serialized frame exceeds max length (" + std::to_string(length) + " > " +
                std::to_string(length - 1) + " bytes)");
}

TEST(LearningFrame, LearnRequestsInChatText) {
  const std::string long_intent(600, 'x');
  // A three-byte character over bytes 511..513 of the rest.
  const std::string split = std::string(511, 'y') + "\u20ac" + "tail";
  // Blanks before the prefix are skipped and its case is ignored, but the closing bracket must
  // follow "learn" directly and the prefix must come first. The rest is trimmed, and an empty rest
  // gives the fixed text. The Chinese text has three-byte characters, so its seventh byte, where
  // the prefix would end, falls inside one. The rest is cut to 512 bytes; when that would split a
  // character, the whole character goes, leaving 511.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[learn]", "User-requested skill capture"},
      {"  \n[LEARN]   fold the towels  ", "fold the towels"},
      {"[Learn]nospace", "nospace"},
      {"[lear", std::nullopt},
      {"[learnt] x", std::nullopt},
      {"\u5b66\u4e60\u5b66\u4e60\u5b66\u4e60", std::nullopt},
      {"[lear\u00e9] x", std::nullopt},
      {"please [learn] this", std::nullopt},
      {"[learn] " + long_intent, std::string(512, 'x')},
      {"[learn]" + split, std::string(511, 'y')},
      {"   ", std::nullopt},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(stage_user_skill_capture(message), expected) << message.substr(0, 40);
  }
}

}  // namespace
}  // namespace velmiros::types

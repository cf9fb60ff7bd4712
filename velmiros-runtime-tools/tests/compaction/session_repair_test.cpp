// Session repair: sound histories left alone, each kind of fault mended, marks, merged contexts
// and metadata, what it logs, and the pruning of silent heartbeat answers.
#include "velmiros/runtime/compaction/session_repair.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

using types::ContentBlock;
using types::Message;
using types::Role;
using Blocks = std::vector<ContentBlock>;

ContentBlock text_block(std::string text) {
  return {ContentBlock::Text{std::move(text), {}}};
}
// The tool name is the same in calls and results, so the cases pair them by id alone.
ContentBlock use(std::string id) {
  return {ContentBlock::ToolUse{id, "file_read", {}, {}}};
}
ContentBlock result(std::string id, std::string content = "ok") {
  return {ContentBlock::ToolResult{id, "file_read", std::move(content), false}};
}
// What the repair puts in for a call that has no result: the call's id, an empty tool name
// although the call names one, the fixed text kLostToolResult, and the last flag set, which
// result() leaves false.
ContentBlock lost(std::string id) {
  return {ContentBlock::ToolResult{id, "", std::string(kLostToolResult), true}};
}

// Content is either a plain string or a list of blocks, and the two forms do not compare equal. A
// fold turns strings into blocks, so an expected message that was folded must be written with
// Blocks, while an untouched one keeps the form it came in.
Message user(std::string text) {
  return {.role = Role::user, .content = std::move(text)};
}
Message user(Blocks blocks) {
  return {.role = Role::user, .content = std::move(blocks)};
}
Message assistant(std::string text) {
  return {.role = Role::assistant, .content = std::move(text)};
}
Message assistant(Blocks blocks) {
  return {.role = Role::assistant, .content = std::move(blocks)};
}

// Soundness here means that the messages come back equal and every count stays zero.
TEST(SessionRepair, AnEmptyOrSoundHistoryIsLeftAlone) {
  base::LogCapture logs;
  EXPECT_TRUE(repair_message_history({}).messages.empty());
  const std::vector<Message> sound = {user("hi"), assistant(Blocks{use("a")}),
                                      user(Blocks{result("a")}), assistant("done")};
  const auto repaired = repair_message_history(sound);
  EXPECT_EQ(repaired.messages, sound);
  EXPECT_EQ(repaired.stats, RepairStats{});
  // A lone aborted assistant message is the last one, which is never removed.
  const std::vector<Message> lone = {assistant(" ")};
  EXPECT_EQ(repair_message_history(lone).messages, lone);
  // The capture covers the three repairs above. None of them changed anything, so the summary
  // warning must not appear.
  EXPECT_FALSE(logs.contains(base::LogLevel::warn, "Session repair applied fixes"));
}

// Messages and counts are both compared, because two different mends can end in the same messages
// and only the counts tell them apart.
TEST(SessionRepair, MendsEachKindOfFault) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    std::vector<Message> expected;
    // Names just the counts that differ from zero; the others keep their default and are compared
    // too.
    RepairStats stats;
  };
  // Mends build on one another. In the second row the result zz has no call and is dropped
  // (orphaned 1), its message is left without blocks (empty 1), and the answers x and y are now
  // neighbours and fold (merged 1). A message emptied because its result moved elsewhere is not
  // counted as empty: the row with the late result reports reordered 1 and nothing else. Placing a
  // moved or made-up result into the user's next message is no merge either. In the last row three
  // messages go, while the blank answer at the end stays because it is last.
  const Case cases[] = {
      {"a call without result gets a synthetic one",
       {user("hi"), assistant(Blocks{use("a")})},
       {user("hi"), assistant(Blocks{use("a")}), user(Blocks{lost("a")})},
       {.synthetic = 1}},
      {"a result without call goes, and its emptied message with it",
       {user("hi"), assistant("x"), user(Blocks{result("zz")}), assistant("y")},
       {user("hi"), assistant(Blocks{text_block("x"), text_block("y")})},
       {.orphaned = 1, .empty = 1, .merged = 1}},
      {"a result one message too late moves into the message after its call, before its text",
       {assistant(Blocks{use("a")}), user("note"), user(Blocks{result("a")})},
       {assistant(Blocks{use("a")}), user(Blocks{result("a"), text_block("note")})},
       {.reordered = 1}},
      {"the user's message after a turn that ended on its results follows them",
       {assistant(Blocks{use("a")}), user(Blocks{result("a")}), user("what now?")},
       {assistant(Blocks{use("a")}), user(Blocks{result("a"), text_block("what now?")})},
       {.merged = 1}},
      {"a made-up result goes before the user's message that follows the call",
       {user("hi"), assistant(Blocks{use("a")}), user("next")},
       {user("hi"), assistant(Blocks{use("a")}), user(Blocks{lost("a"), text_block("next")})},
       {.synthetic = 1}},
      {"a result before its call moves behind it, into a new message at the end",
       {user(Blocks{result("a")}), user("go"), assistant(Blocks{use("a")})},
       {user("go"), assistant(Blocks{use("a")}), user(Blocks{result("a")})},
       {.reordered = 1}},
      {"the first of two results for one call stays",
       {assistant(Blocks{use("a")}), user(Blocks{result("a", "first"), result("a", "second")})},
       {assistant(Blocks{use("a")}), user(Blocks{result("a", "first")})},
       {.duplicates = 1}},
      {"consecutive messages of one role are folded together",
       {user("one"), user(Blocks{text_block("two")}), assistant("three")},
       {user(Blocks{text_block("one"), text_block("two")}), assistant("three")},
       {.merged = 1}},
      {"empty messages and aborted answers go; thinking is no aborted answer",
       {user(""), user("q"),
        assistant(Blocks{text_block("  "), ContentBlock{ContentBlock::Unknown{}}}), user(Blocks{}),
        assistant(Blocks{ContentBlock{ContentBlock::Thinking{"hmm"}}}), user("r"), assistant(" ")},
       {user("q"), assistant(Blocks{ContentBlock{ContentBlock::Thinking{"hmm"}}}), user("r"),
        assistant(" ")},
       {.empty = 3}},
  };
  for (const auto& c : cases) {
    const auto repaired = repair_message_history(c.history);
    EXPECT_EQ(repaired.messages, c.expected) << c.name;
    EXPECT_EQ(repaired.stats, c.stats) << c.name;
  }
}

// A history of texts alone is taken as it is only while nothing in it needs a mend: each case
// is a sound conversation with at most one flaw, mended as any other history is.
TEST(SessionRepair, AHistoryOfTextsWithOneFlawIsMendedAsAnyOther) {
  // Thinking counts as content, so an answer holding it is kept. A block of the unknown kind does
  // not, and an answer made of nothing else is treated as aborted.
  const ContentBlock thinking{ContentBlock::Thinking{"hmm"}};
  const ContentBlock unknown{ContentBlock::Unknown{}};
  struct Case {
    std::string name;
    std::vector<Message> history;
    // Tells the repair that the first message is context placed in front of the conversation, so
    // its fold with the first user message is left out of the counts.
    bool leading_context;
    std::vector<Message> expected;
    RepairStats stats;
  };
  // Dropping an answer between two user messages costs two counts: q, an empty answer and r become
  // one message with empty 1 and merged 1. A flaw must also be found when it sits beside sound
  // blocks, as with the result zz behind the text r, where the block goes and the message stays.
  // In the last row ctx and q fold without being counted, but r and s further on are an ordinary
  // merge, so merged is 1 and not 2.
  const Case cases[] = {
      {"sound, its aborted last answer kept",
       {user("q"), assistant(Blocks{text_block("a"), thinking}), user("r"), assistant(" ")},
       false,
       {user("q"), assistant(Blocks{text_block("a"), thinking}), user("r"), assistant(" ")},
       {}},
      {"an empty text",
       {user("q"), assistant(""), user("r")},
       false,
       {user(Blocks{text_block("q"), text_block("r")})},
       {.empty = 1, .merged = 1}},
      {"a message of no blocks",
       {user("q"), assistant(Blocks{}), user("r"), assistant("a")},
       false,
       {user(Blocks{text_block("q"), text_block("r")}), assistant("a")},
       {.empty = 1, .merged = 1}},
      {"an aborted answer before the last message",
       {user("q"), assistant(Blocks{unknown}), user("r")},
       false,
       {user(Blocks{text_block("q"), text_block("r")})},
       {.empty = 1, .merged = 1}},
      {"two answers in a row",
       {user("q"), assistant("a"), assistant("b")},
       false,
       {user("q"), assistant(Blocks{text_block("a"), text_block("b")})},
       {.merged = 1}},
      {"two user messages first without a leading context",
       {user("q"), user("r"), assistant("a")},
       false,
       {user(Blocks{text_block("q"), text_block("r")}), assistant("a")},
       {.merged = 1}},
      {"a result among the texts",
       {user("q"), assistant("a"), user(Blocks{text_block("r"), result("zz")})},
       false,
       {user("q"), assistant("a"), user(Blocks{text_block("r")})},
       {.orphaned = 1}},
      {"a call among the texts",
       {user("q"), assistant(Blocks{text_block("a"), use("c")}), user("r")},
       false,
       {user("q"), assistant(Blocks{text_block("a"), use("c")}),
        user(Blocks{lost("c"), text_block("r")})},
       {.synthetic = 1}},
      {"a leading context takes in the first message",
       {user("ctx"), user("q"), assistant("a")},
       true,
       {user(Blocks{text_block("ctx"), text_block("q")}), assistant("a")},
       {}},
      {"a leading context before an answer",
       {user("ctx"), assistant("a"), user("q")},
       true,
       {user("ctx"), assistant("a"), user("q")},
       {}},
      {"a leading context and two user messages in a row later",
       {user("ctx"), user("q"), assistant("a"), user("r"), user("s")},
       true,
       {user(Blocks{text_block("ctx"), text_block("q")}), assistant("a"),
        user(Blocks{text_block("r"), text_block("s")})},
       {.merged = 1}},
  };
  // Both entry points run on the same input and must agree in messages and counts, so a shortcut
  // taken by one of them cannot change the outcome.
  for (const auto& c : cases) {
    const RepairOptions options{.leading_context = c.leading_context};
    const auto repaired = repair_message_history(c.history, options);
    EXPECT_EQ(repaired.messages, c.expected) << c.name;
    EXPECT_EQ(repaired.stats, c.stats) << c.name;
    // A history handed over is repaired the same.
    const auto handed = repair_owned_history(c.history, options);
    EXPECT_EQ(handed.messages, c.expected) << c.name << ", handed over";
    EXPECT_EQ(handed.stats, c.stats) << c.name << ", handed over";
  }
}

// A history with tool rounds is taken as it is only while its calls and results pair up as the
// repair would leave them: each case is sound or has one flaw, and is mended as any other.
TEST(SessionRepair, AHistoryOfToolRoundsWithOneFlawIsMendedAsAnyOther) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    bool leading_context;
    std::vector<Message> expected;
    RepairStats stats;
  };
  // Used both as history and as expected outcome. It combines what a sound history may contain:
  // two calls answered in the opposite order, a user text behind a result in the same message, and
  // several rounds one after another.
  const std::vector<Message> rounds = {
      user("q"),
      assistant(Blocks{text_block("looking"), use("a"), use("b")}),
      user(Blocks{result("b"), result("a")}),
      assistant(Blocks{use("c")}),
      user(Blocks{result("c"), text_block("and the rest?")}),
      assistant(Blocks{use("d")}),
      user(Blocks{result("d")}),
      assistant("done")};
  // When an id is called twice, its results belong behind the later call. In the row with two
  // calls of a, the result moves from the second message to the fourth (reordered 1), the second
  // message vanishes, and the two answers around it fold (merged 1). If a result already stands in
  // the right place, it wins over one that is moved there: the round that answers a again keeps
  // "again" and drops the older "ok", while a stray second answer a round later is itself moved
  // and then dropped, giving reordered 1 and duplicates 1. A call made in a user message may be
  // answered further on without being reordered.
  const Case cases[] = {
      {"sound, three rounds, results in any order and a text behind them", rounds, false, rounds,
       {}},
      {"sound, after a leading context that takes in the first message",
       {user("ctx"), user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}),
        assistant("x")},
       true,
       {user(Blocks{text_block("ctx"), text_block("q")}), assistant(Blocks{use("a")}),
        user(Blocks{result("a")}), assistant("x")},
       {}},
      {"sound, a call the user made answered later on",
       {user(Blocks{text_block("q"), use("u")}), assistant("x"), user(Blocks{result("u")}),
        assistant("y")},
       false,
       {user(Blocks{text_block("q"), use("u")}), assistant("x"), user(Blocks{result("u")}),
        assistant("y")},
       {}},
      {"a call left without result beside an answered one",
       {user("q"), assistant(Blocks{use("a"), use("b")}), user(Blocks{result("a")}),
        assistant("x")},
       false,
       {user("q"), assistant(Blocks{use("a"), use("b")}), user(Blocks{result("a"), lost("b")}),
        assistant("x")},
       {.synthetic = 1}},
      {"a result two messages after its call",
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}),
        assistant(Blocks{use("b")}), user("wait"), assistant("hm"), user(Blocks{result("b")})},
       false,
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}),
        assistant(Blocks{use("b")}), user(Blocks{result("b"), text_block("wait")}),
        assistant("hm")},
       {.reordered = 1}},
      {"a result whose call is nowhere",
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a"), result("zz")}),
        assistant("x")},
       false,
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}), assistant("x")},
       {.orphaned = 1}},
      {"a second result for an answered call, a round later",
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}), assistant("x"),
        user(Blocks{result("a", "again")})},
       false,
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}), assistant("x")},
       {.reordered = 1, .duplicates = 1}},
      {"two results for one call in its answer",
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}),
        assistant(Blocks{use("b")}), user(Blocks{result("b"), result("b", "again")}),
        assistant("x")},
       false,
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}),
        assistant(Blocks{use("b")}), user(Blocks{result("b")}), assistant("x")},
       {.duplicates = 1}},
      {"a call made again later: its result belongs behind the later one",
       {assistant(Blocks{use("a")}), user(Blocks{result("a")}), assistant(Blocks{use("a")}),
        user("ok")},
       false,
       {assistant(Blocks{use("a"), use("a")}), user(Blocks{result("a"), text_block("ok")})},
       {.merged = 1, .reordered = 1}},
      {"an aborted answer between two rounds",
       {assistant(Blocks{use("a")}), user(Blocks{result("a")}), assistant(" "), user("q"),
        assistant("y")},
       false,
       {assistant(Blocks{use("a")}), user(Blocks{result("a"), text_block("q")}), assistant("y")},
       {.empty = 1, .merged = 1}},
      {"the user's text after the results in a message of its own",
       {assistant(Blocks{use("a")}), user(Blocks{result("a")}), user("more"), assistant("x")},
       false,
       {assistant(Blocks{use("a")}), user(Blocks{result("a"), text_block("more")}),
        assistant("x")},
       {.merged = 1}},
      {"a later round that makes and answers a call id of an earlier round again",
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}),
        assistant(Blocks{use("a")}), user(Blocks{result("a", "again")}), assistant("x")},
       false,
       {user("q"), assistant(Blocks{use("a"), use("a")}), user(Blocks{result("a", "again")}),
        assistant("x")},
       {.merged = 1, .reordered = 1, .duplicates = 1}},
      {"a later round that answers a call the user made earlier",
       {user(Blocks{text_block("q"), use("u")}), assistant("x"), user("more"),
        assistant(Blocks{use("b")}), user(Blocks{result("b"), result("u")}), assistant("y")},
       false,
       {user(Blocks{text_block("q"), use("u")}), assistant("x"), user("more"),
        assistant(Blocks{use("b")}), user(Blocks{result("b"), result("u")}), assistant("y")},
       {}},
      {"a later round whose result comes before its call",
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}), assistant("x"),
        user(Blocks{text_block("more"), result("c")}), assistant(Blocks{use("c")}), user("go on"),
        assistant("y")},
       false,
       {user("q"), assistant(Blocks{use("a")}), user(Blocks{result("a")}), assistant("x"),
        user(Blocks{text_block("more")}), assistant(Blocks{use("c")}),
        user(Blocks{result("c"), text_block("go on")}), assistant("y")},
       {.reordered = 1}},
  };
  // First without a mark, so these outcomes are the reference for the stepwise checks below.
  for (const auto& c : cases) {
    const RepairOptions options{.leading_context = c.leading_context};
    const auto repaired = repair_message_history(c.history, options);
    EXPECT_EQ(repaired.messages, c.expected) << c.name;
    EXPECT_EQ(repaired.stats, c.stats) << c.name;
    const auto handed = repair_owned_history(c.history, options);
    EXPECT_EQ(handed.messages, c.expected) << c.name << ", handed over";
    EXPECT_EQ(handed.stats, c.stats) << c.name << ", handed over";
  }

  // The same histories checked as they grow: first their first messages, then more of them,
  // each time with the mark the check before left. Every way of cutting a history into two or
  // three steps ends in the one-step repair, and a sound history's mark in that of one step.
  const auto prefix = [](const std::vector<Message>& history, std::size_t size) {
    return std::vector<Message>(history.begin(),
                                history.begin() + static_cast<std::ptrdiff_t>(size));
  };
  for (const auto& c : cases) {
    // The mark left by checking the full history in one step, starting from an empty mark.
    PairedPrefix whole;
    repair_message_history(c.history, {.leading_context = c.leading_context, .paired = &whole});
    // A history that needed a mend leaves a mark of zero messages, so that a later check starts
    // from the beginning again. A fold into a leading context is no mend, and such a history still
    // leaves a mark.
    EXPECT_EQ(whole.messages == 0, c.stats != RepairStats{} && c.history.size() > 1) << c.name;
    for (std::size_t one = 1; one < c.history.size(); ++one) {
      // Starting at one includes checking the same prefix twice, which must do no harm. A history
      // of four messages gives 3 + 2 + 1 = 6 pairs of cuts, and the one of eight gives 28.
      for (std::size_t two = one; two < c.history.size(); ++two) {
        const std::string steps = c.name + ", checked at " + std::to_string(one) + " and " +
                                  std::to_string(two) + " messages";
        // A new mark for each pair of cuts, then carried through both prefixes and into the full
        // check. Sharing it between pairs would let one sequence influence the next.
        PairedPrefix paired;
        for (const std::size_t size : {one, two}) {
          // The repaired prefix is thrown away and only the mark is kept. A prefix may end on a
          // call whose result comes in the next message, so it can need a mend even when the full
          // history is sound.
          repair_message_history(prefix(c.history, size),
                                 {.leading_context = c.leading_context, .paired = &paired});
        }
        const RepairOptions options{.leading_context = c.leading_context, .paired = &paired};
        // Even cuts go through the copying entry point and odd ones through the owning one, so
        // both are run with marks left by earlier checks.
        const auto repaired = two % 2 == 0 ? repair_message_history(c.history, options)
                                           : repair_owned_history(c.history, options);
        EXPECT_EQ(repaired.messages, c.expected) << steps;
        // The counts must describe the full history, not just the messages added since the last
        // check.
        EXPECT_EQ(repaired.stats, c.stats) << steps;
        // For a mended history this also shows that a mark left by a sound prefix is cleared once
        // later messages bring in a flaw.
        EXPECT_EQ(paired, whole) << steps;
      }
    }
  }
}

// A mark describes the conversation it was left by: a shorter one (compacted, reset) cannot
// hold that many checked messages, and is checked whole.
TEST(SessionRepair, AMarkLongerThanTheHistoryIsNotTaken) {
  const std::vector<Message> long_history = {user("q"),
                                             assistant(Blocks{use("a")}),
                                             user(Blocks{result("a")}),
                                             assistant("x"),
                                             user("more"),
                                             assistant("y")};
  // One mark is used for several histories below, as when a conversation is replaced under it.
  PairedPrefix paired;
  repair_message_history(long_history, {.paired = &paired});
  // The rest depends on this: the mark stands at six messages, more than the three of either
  // shorter history.
  ASSERT_EQ(paired.messages, long_history.size());
  // Compacted to a summary and a round whose call's result was lost.
  const std::vector<Message> compacted = {user("summary"), assistant(Blocks{use("b")}),
                                          user("go on")};
  // Taking the mark at its word would count all three messages as checked, and the call b would
  // stay without a result.
  const auto repaired = repair_message_history(compacted, {.paired = &paired});
  EXPECT_EQ(repaired.messages,
            (std::vector<Message>{user("summary"), assistant(Blocks{use("b")}),
                                  user(Blocks{lost("b"), text_block("go on")})}));
  EXPECT_EQ(repaired.stats, (RepairStats{.synthetic = 1}));
  // The mend clears the mark completely; the six messages of the longer history are not carried
  // on.
  EXPECT_EQ(paired, PairedPrefix{});
  // And a sound shorter one leaves its own mark.
  const std::vector<Message> reset = {user("hello"), assistant(Blocks{use("c")}),
                                      user(Blocks{result("c")})};
  // The reference: what the short history leaves when no earlier mark is present.
  PairedPrefix fresh;
  repair_message_history(reset, {.paired = &fresh});
  // Fills the mark with six messages again, since the mend above emptied it. Without this step the
  // next check would start from an empty mark and prove nothing about a stale one.
  repair_message_history(long_history, {.paired = &paired});
  EXPECT_EQ(repair_message_history(reset, {.paired = &paired}).messages, reset);
  // The stale mark must be replaced by the one for three messages, equal to that of a first check.
  EXPECT_EQ(paired, fresh);
}

// On a merge the two kinds of data follow opposite rules: visibility comes from the first message,
// host metadata from the last one that has some.
TEST(SessionRepair, MergingKeepsTheFirstContextAndTheLastHostMetadata) {
  Message first = user("one");
  first.host_meta = nlohmann::json{{"from", "first"}};
  first.visibility = types::Visibility::llm_only;
  Message second = user("two");
  second.host_meta = nlohmann::json{{"from", "second"}};
  // Carries no host metadata, so it shows that a later message without any does not wipe out what
  // the second one brought.
  Message third = user("three");
  const auto repaired = repair_message_history(std::vector<Message>{first, second, third});
  ASSERT_EQ(repaired.messages.size(), 1u);
  EXPECT_EQ(repaired.messages[0].host_meta, (nlohmann::json{{"from", "second"}}));
  EXPECT_EQ(repaired.messages[0].visibility, types::Visibility::llm_only);
  // Folding three messages into one takes two merges.
  EXPECT_EQ(repaired.stats.merged, 2u);

  // The same in the fold of a leading context into a history that needs no mend.
  const std::vector<Message> rest = {assistant(Blocks{use("a")}), user(Blocks{result("a")}),
                                     assistant("done")};
  // Two user messages and the three of the round make five. The context fold leaves four, with the
  // round unchanged behind the folded message.
  std::vector<Message> history = {first, second};
  history.insert(history.end(), rest.begin(), rest.end());
  // Handed over, or copied from a history the caller keeps (which stays as it was).
  for (const bool handed : {true, false}) {
    const auto folded = handed ? repair_owned_history(history, {.leading_context = true})
                               : repair_message_history(history, {.leading_context = true});
    // Stops the test on a wrong size, because the lines below index the first message and build a
    // range from the second.
    ASSERT_EQ(folded.messages.size(), 4u) << handed;
    EXPECT_EQ(folded.messages[0].content,
              (types::MessageContent{Blocks{text_block("one"), text_block("two")}}))
        << handed;
    EXPECT_EQ(folded.messages[0].host_meta, (nlohmann::json{{"from", "second"}})) << handed;
    EXPECT_EQ(folded.messages[0].visibility, types::Visibility::llm_only) << handed;
    EXPECT_EQ(std::vector<Message>(folded.messages.begin() + 1, folded.messages.end()), rest)
        << handed;
    // Although two messages became one, the fold of the context is not reported.
    EXPECT_EQ(folded.stats, RepairStats{}) << handed;
  }
  // Neither way of calling may change the caller's own vector, including the metadata of the two
  // messages that were folded in the result.
  EXPECT_EQ(history[0], first);
  EXPECT_EQ(history[1], second);
}

// A context text placed in front of the conversation takes in the first user message as any
// fold would; only that one fold is not counted (nor warned about), every other mend still is.
TEST(SessionRepair, TheFoldIntoALeadingContextIsNoMend) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    RepairStats stats;  // with the leading context
  };
  // The free fold covers one merge: ctx, hi and again become a single message, but merged is 1
  // instead of 2. It is still granted when a message between the context and the user's text was
  // dropped first, and that drop keeps its own counts. It is refused unless the first message is a
  // user message holding a non-empty plain string, so the same words given as a block are counted
  // as an ordinary merge.
  const Case cases[] = {
      {"the context and the first user message", {user("ctx"), user("hi"), assistant("a")}, {}},
      {"a second user message in a row is still a mend",
       {user("ctx"), user("hi"), user("again"), assistant("a")},
       {.merged = 1}},
      {"a message dropped before the fold",
       {user("ctx"), user(Blocks{result("zz")}), user("hi"), assistant("a")},
       {.orphaned = 1, .empty = 1}},
      {"nothing to fold", {user("ctx"), assistant("a"), user("hi")}, {}},
      {"a first message in blocks is no context",
       {user(Blocks{text_block("ctx")}), user("hi")},
       {.merged = 1}},
      {"an empty first message is no context",
       {user(""), user("hi"), user("again")},
       {.empty = 1, .merged = 1}},
      {"an assistant's first message is no context",
       {assistant("ctx"), assistant("a")},
       {.merged = 1}},
      {"no messages", {}, {}},
  };
  for (const auto& c : cases) {
    base::LogCapture logs;
    const auto plain = repair_message_history(c.history);
    // The plain repair may have logged the same warning, for instance on the first row, where its
    // fold is counted. Clearing here makes the check below see only the second repair.
    logs.clear();
    const auto repaired = repair_message_history(c.history, {.leading_context = true});
    // The option changes what is counted, not what is done: the messages are the same with and
    // without it.
    EXPECT_EQ(repaired.messages, plain.messages) << c.name;
    EXPECT_EQ(repaired.stats, c.stats) << c.name;
    // The warning appears exactly when some count is above zero.
    EXPECT_EQ(logs.contains(base::LogLevel::warn, "Session repair applied fixes"),
              c.stats != RepairStats{})
        << c.name;
  }
}

TEST(SessionRepair, LogsWhatItFixed) {
  base::LogCapture logs;
  // The result zz has no call, so its message loses its only block. That gives a debug line for
  // the dropped message and a warning for the repair as a whole.
  repair_message_history(std::vector<Message>{user(Blocks{result("zz")}), user("x")});
  EXPECT_TRUE(logs.contains(base::LogLevel::debug, "Dropped message: all blocks filtered out"));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Session repair applied fixes"));
}

TEST(HeartbeatPruning, RemovesSilentAnswersAndTheirPromptsOutsideTheRecentTail) {
  // Puts ten harmless messages behind the head, as many as the protected tail, so the whole head
  // is open to pruning. The head is taken by value, which lets the same case build both the input
  // and the expected outcome.
  auto history = [](std::vector<Message> head) {
    for (int i = 0; i < 10; ++i) head.push_back(i % 2 == 0 ? user("u") : assistant("a"));
    return head;
  };
  struct Case {
    std::vector<Message> head;
    std::vector<Message> kept_head;
  };
  // A silent answer takes the user message before it along, whatever that message says. Spaces and
  // line breaks around the answer are ignored, letter case is not, so no_reply stays. The
  // bracketed phrase counts as silent too, and so does an answer given as one text block; a second
  // block with other text makes it a real answer. In the second row both turns go and nothing of
  // the head is left. An answer that comes first has no prompt to take along and goes alone.
  const Case cases[] = {
      {{user("hi"), assistant("x"), user("heartbeat"), assistant(" NO_REPLY\n")},
       {user("hi"), assistant("x")}},
      {{user("hb"), assistant(Blocks{text_block("[no reply needed]")}), user("hb"),
        assistant("NO_REPLY")},
       {}},
      {{assistant("NO_REPLY"), user("q")}, {user("q")}},
      {{user("hb"), assistant("no_reply")}, {user("hb"), assistant("no_reply")}},
      {{user("hb"), assistant(Blocks{text_block("NO_REPLY"), text_block("x")})},
       {user("hb"), assistant(Blocks{text_block("NO_REPLY"), text_block("x")})}},
  };
  for (const auto& c : cases) {
    auto messages = history(c.head);
    // Works on the vector in place, hence the copy built for each case.
    prune_heartbeat_no_reply_turns(messages, 10);
    EXPECT_EQ(messages, history(c.kept_head));
  }
  // The protected tail is never touched, even when it holds a silent answer.
  std::vector<Message> tail(9, user("u"));
  // Nine user messages and this answer are exactly the ten that are protected, so nothing lies
  // outside the tail and the silent answer survives.
  tail.push_back(assistant("NO_REPLY"));
  auto unchanged = tail;
  prune_heartbeat_no_reply_turns(unchanged, 10);
  EXPECT_EQ(unchanged, tail);
}

}  // namespace
}  // namespace velmiros::runtime

// The counter's split of a text into pieces against the vocabularies' own patterns, and counts of
// joined parts (kept, or split after a part of the same beginning) and of stretches of a part
// against the count of the joined text or the stretch.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/runtime/prompt/token_count.hpp"

namespace velmiros::runtime {
namespace {

constexpr TokenVocabulary kVocabularies[] = {TokenVocabulary::o200k, TokenVocabulary::cl100k};

const char* name_of(TokenVocabulary vocabulary) {
  return vocabulary == TokenVocabulary::o200k ? "o200k" : "cl100k";
}

// Printable form of a text for failure messages.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

void expect_same_split(TokenVocabulary vocabulary, std::string_view text) {
  const auto split = token_piece_ends(vocabulary, text, false);
  const auto pattern = token_piece_ends(vocabulary, text, true);
  ASSERT_TRUE(split && pattern) << "the vocabularies are built in";
  EXPECT_EQ(*split, *pattern) << name_of(vocabulary) << " \"" << shown(text) << "\"";
}

// Texts where each alternative of the patterns starts, ends or gives way to the next one, and
// where a character outside ASCII sits where the split by hand would have to decide.
const std::vector<std::string> kHandPicked = {
    "",
    " ",
    "a",
    "hello world",
    "I'm don't we'll they've she'd you're it's",
    "I'M DON'T WE'LL THEY'VE SHE'D YOU'RE IT'S",
    "'s 'S 't 'T 're 'rE 'Re 'RE 've 'vE 'Ve 'VE 'm 'M 'll 'lL 'Ll 'LL 'd 'D",
    "'sun 'tree 'real 'very 'mild 'llama 'dog 'x '' ' 'r 'l 'v",
    "word' word'' word's's word'rex o'clock rock'n'roll",
    "CamelCase HTTPServer parseHTTPResponse ABCdef aBC XMLHttpRequest iOS",
    "1 12 123 1234 12345 1234567 v2 2x a1b2c3 3.14159 1,000,000",
    "  leading   and    many     spaces      ",
    "trailing spaces   ",
    "trailing newline\n",
    "\n\n\n## Heading\n- item one\n- item two\n\n",
    "a\r\nb\r\n\r\nc\n\r\n",
    "tabs\tand\t\tmore\t \t",
    " \n \n x",
    "\n  \n  word",
    "  \n",
    "x \n\n ",
    "\v\f\v x\fy\v",
    "punctuation!!! ?? ... ,,, ;; :: --- ___ *** ### @@@",
    " (paren) [bracket] {brace} <angle> \"quote\" `tick`",
    "path/to/file.txt /usr/bin/ a//b ///x //\n/ ! /\n/\n",
    "!\n\n/\n x!\r\n",
    "fn main() {\n    println!(\"{}\", 42);\n}\n",
    "<|endoftext|> <|im_start|>user\n",
    "email@example.com https://example.com/a?b=c&d=e#f",
    "\x01\x02\x1b[31mred\x1b[0m\x7f\x1c\x1d\x1e\x1f",
    "émoji 😀 日本語のテキスト",
    "café naïve résumé Ünïcödé ÀÉÎ",
    "word\xc2\xa0word\xc2\xa0 \xc2\xa0\n",                  // no-break spaces
    "e\xcc\x81 A\xcc\x81" "B a\xcc\x81'S",                  // combining marks
    "it'\xc5\xbf it\xe2\x80\x99s",                          // long s, right quote
    "12\xd9\xa3\xd9\xa4 \xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6",  // Arabic-Indic digits
    "ok \xff\xfe end \xc3 lone \x80\x80 \xe2\x82",          // not UTF-8
    "abc\xc3",
    "\xc3\xa9",
    " \xe2\x80\x83 \xe2\x80\x83word",  // an em space
    "\xe3\x80\x80x",                   // ideographic space
    std::string(300, 'x'),
    std::string(300, ' ') + "x",
    std::string(300, '\n'),
    std::string(1000, '7'),
    std::string(50, '!') + "\n\n" + std::string(50, '/'),
};

TEST(TokenSplit, HandPickedTextsSplitAsThePatternDoes) {
  for (const auto vocabulary : kVocabularies) {
    for (const auto& text : kHandPicked) expect_same_split(vocabulary, text);
  }
}

TEST(TokenSplit, EveryPairAndTrioOfCharactersSplitsAsThePatternDoes) {
  // Every ASCII byte before and after every other, and trios of the bytes and characters that
  // the alternatives tell apart.
  const std::vector<std::string> trio_alphabet = {
      "a", "Z", "s", "S",        "t",        "r",        "E",        "l",    "L",       "v",
      "m", "d", "D", "7",        " ",        "\t",       "\n",       "\r",   "\v",      "'",
      "/", "!", "#", "\xc3\xa9", "\xc3\x89", "\xc2\xa0", "\xcc\x81", "\xff", "\xd9\xa3"};
  for (const auto vocabulary : kVocabularies) {
    for (int a = 0; a < 128; ++a) {
      for (int b = 0; b < 128; ++b) {
        const std::string text = {static_cast<char>(a), static_cast<char>(b)};
        expect_same_split(vocabulary, text);
        expect_same_split(vocabulary, "x" + text + " ");
      }
    }
    for (const auto& a : trio_alphabet) {
      for (const auto& b : trio_alphabet) {
        for (const auto& c : trio_alphabet) expect_same_split(vocabulary, a + b + c);
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// Drawn texts: runs of words, digits, spaces, line ends and punctuation, with now and then a
// character outside ASCII or a byte that is not UTF-8.
std::string drawn_text(std::mt19937& random, bool ascii_only) {
  static const std::vector<std::string> kAtoms = {
      "the", "The",  "THE",  "word",    "Words", "camelCase", "HTTPServer", "x",  "I",   "a",
      "s",   "'s",   "'t",   "'re",     "'VE",   "'m",        "'ll",        "'D", "'",   "''",
      "0",   "42",   "1234", "9999999", " ",     " ",         " ",          "  ", "   ", "\t",
      "\n",  "\n\n", "\r\n", "\r",      " \n",   "\n ",       "\v",         "\f", ".",   ",",
      "!",   "?",    "...",  "/",       "//",    "-",         "--",         "_",  "#",   "##",
      "(",   ")",    "{",    "}",       "\"",    "`",         "*",          ":",  ";",   "<",
      ">",   "|",    "\\",   "@",       "~",     "=",         "+",          "%",  "&",   "^",
      "$",   "[",    "]",    "\x01",    "\x1f",  "\x7f"};
  static const std::vector<std::string> kWide = {
      "\xc3\xa9",     "\xc3\x89",         "\xc2\xa0", "\xcc\x81", "\xe2\x80\x99", "\xe2\x80\x83",
      "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xd9\xa3", "\xc5\xbf", "\xff",         "\xc3",
      "\x80"};
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<std::size_t> atom(0, kAtoms.size() - 1);
  std::uniform_int_distribution<std::size_t> wide(0, kWide.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string text;
  for (int n = length(random); n > 0; --n) {
    text += !ascii_only && percent(random) < 8 ? kWide[wide(random)] : kAtoms[atom(random)];
  }
  return text;
}

TEST(TokenSplit, DrawnTextsSplitAsThePatternDoes) {
  std::mt19937 random(20261221);
  for (const auto vocabulary : kVocabularies) {
    for (int i = 0; i < 20000; ++i) {
      expect_same_split(vocabulary, drawn_text(random, i % 2 == 0));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

std::optional<std::uint64_t> direct_count(TokenVocabulary vocabulary, std::string_view text) {
  return vocabulary == TokenVocabulary::o200k ? count_tokens_o200k(text)
                                              : count_tokens_cl100k(text);
}

TEST(JoinedTokenCounts, EveryJoinCountsAsTheJoinedText) {
  // Parts whose pieces run on into the next part: a word, a number, spaces, line ends, a
  // contraction and a character that is not UTF-8 cut in two, empty parts, and whole sections.
  const std::vector<std::string> parts = {
      "\n\n## RecentAttempts\n- ran the build twice and it passed\n",
      "\n## KnownFacts\n- the user's name is Ana\n- prefers short answers  \n",
      "Hel",
      "lo",
      "12",
      "345",
      "  ",
      " x",
      "\n",
      "\n ",
      "it",
      "'s",
      "'",
      "LL",
      "Camel",
      "Case",
      "\xc3",
      "\xa9t\xc3\xa9",
      "",
      "!",
      "/",
      "\n/",
      "caf\xc3\xa9",
      " \xc2\xa0",
      "\xcc\x81",
      "You are a careful assistant.\n\nAnswer briefly.",
      "   "};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> count(0, 7);
  for (const auto vocabulary : kVocabularies) {
    // One counter for all joins, as within a turn: the parts' splits are kept between calls.
    JoinedTokenCounts counts(vocabulary);
    for (const auto& part : parts) counts.add(part);
    for (int round = 0; round < 3000; ++round) {
      std::vector<std::size_t> chosen;
      std::string joined;
      for (int n = round < static_cast<int>(parts.size()) ? 1 : count(random); n > 0; --n) {
        chosen.push_back(round < static_cast<int>(parts.size()) ? round : pick(random));
        joined += parts[chosen.back()];
      }
      EXPECT_EQ(counts.count(chosen), direct_count(vocabulary, joined))
          << name_of(vocabulary) << " \"" << shown(joined) << "\"";
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(JoinedTokenCounts, PartsKeptFromEarlierCountsCountAsTheTextsThemselves) {
  // Each round is a turn: a counter of its own, the parts added again (copies, at other
  // addresses), some of them changed in one character. Parts one character apart (most of the
  // same length), parts longer than any kept, and more distinct parts than are kept, so that
  // early ones are dropped and split again when they come back.
  std::string long_part;
  for (int i = 0; i < 1500; ++i) long_part += "w" + std::to_string(i) + ' ';
  const std::vector<std::pair<std::string, std::string>> one_byte_apart = {
      {"hello world", "hello\x7fworld"},
      {"refs=1 x", "refs=! x"},
      {"don't stop", "don’t stop"},
      {"\xe6\x97\xa5\xe6\x9c\xac x", "\xe6\x97\xa5\xe6\x9c\xad x"},
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd0\xb9"},
      {"12345 items", "12a45 items"},
      {long_part, long_part.substr(0, long_part.size() - 2) + "!!"},
  };
  for (const auto& [a, b] : one_byte_apart) {
    ASSERT_NE(direct_count(TokenVocabulary::o200k, a), direct_count(TokenVocabulary::o200k, b))
        << "the pair shows a fault only if its counts differ: " << shown(a);
  }
  for (const auto vocabulary : kVocabularies) {
    for (int round = 0; round < 12; ++round) {
      std::vector<std::string> parts = {"\n\n## KnownFacts\n- fact " + std::to_string(round % 3),
                                        "", "\n\n[Persona: terse]"};
      for (const auto& [a, b] : one_byte_apart) parts.push_back(round % 2 == 0 ? a : b);
      // Distinct parts, 40 a round: the kept ones fill and turn over.
      for (int i = 0; i < 40; ++i) {
        parts.push_back(" part " + std::to_string(round % 4 == 3 ? i : round * 40 + i) + " ");
      }
      JoinedTokenCounts counts(vocabulary);
      for (const auto& part : parts) counts.add(part);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::vector<std::size_t> alone = {i};
        const std::vector<std::size_t> with_next = {i, (i + 1) % parts.size(), 0};
        EXPECT_EQ(counts.count(alone), direct_count(vocabulary, parts[i]))
            << name_of(vocabulary) << " round " << round << " \"" << shown(parts[i]) << "\"";
        EXPECT_EQ(counts.count(with_next),
                  direct_count(vocabulary, parts[i] + parts[with_next[1]] + parts[0]))
            << name_of(vocabulary) << " round " << round << " \"" << shown(parts[i]) << "\"";
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(JoinedTokenCounts, APartBeginningAsOneSplitBeforeCountsAsItsText) {
  // A part split just after another that begins the same (a memory line whose counter moved):
  // the two differ in the middle of a word, a number, a run of spaces or line ends, a
  // contraction, a character outside ASCII or one cut short, at the first byte, or one is the
  // other with more, or they end alike after the change; each then counted alone, after a part
  // and before each follower.
  const std::string fact =
      "\n\n## KnownFacts\n- MCP readiness snapshot: {\"checks\":[\"calendar\"],\"ready\":{"
      "\"calendar\":false},\"v\":1} [conf=0.95 recur=0 refs=";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fact + "9 src=c6b64932]\n", fact + "10 src=c6b64932]\n"},
      {fact + "10 src=c6b64932]\n", fact + "11 src=0a1b2c3d]\n"},
      {"abc def", "abc defgh"},
      {"abc defgh", "abc def"},
      {"same text here", "same text here"},
      {"xyz words", "Xyz words"},
      {"a    b", "a   b"},
      {"a  \n\n  b", "a  \n\n   b"},
      {"end  ", "end   "},
      {"12345 items", "12355 items"},
      {"1234", "12345"},
      {"it's fine", "it'd fine"},
      {"it'", "it's"},
      {"CamelCase", "CamelCases"},
      {"HTTPServer x", "HTTPServers x"},
      {"words then caf\xc3\xa9", "words then caf\xc3\xa8 au lait"},
      {"ascii \xe6\x97\xa5 x", "ascii \xe6\x97\xa5 y"},
      {"abc \xc3", "abc \xc3\xa9"},
      {"line one\nline two\n", "line one\nline twice\n"},
      // The same end after the change: by hand, with spaces left open, with a piece the
      // pattern makes, after a change in the first word or outside ASCII.
      {"x 12 tail end", "x 123 tail end"},
      {"a 1   ", "a 22   "},
      {"x 12 caf\xc3\xa9 tail", "x 123 caf\xc3\xa9 tail"},
      {"pre abc def", "prf abc def"},
      {"\xe6\x97\xa5 abc def", "\xe6\x97\xa6 abc def"},
      {"abc def", "bc def"},
  };
  const std::vector<std::string> followers = {"", " tail", "s", "123", "\n\nnext", "  ", "'ll"};
  for (const auto vocabulary : kVocabularies) {
    for (const auto& [before, after] : cases) {
      JoinedTokenCounts first(vocabulary);
      const std::vector<std::size_t> only = {first.add(before)};
      EXPECT_EQ(first.count(only), direct_count(vocabulary, before))
          << name_of(vocabulary) << " \"" << shown(before) << "\"";
      JoinedTokenCounts next(vocabulary);
      const std::size_t part = next.add(after);
      const std::size_t lead = next.add("lead ");
      for (const auto& follower : followers) {
        const std::size_t then = next.add(follower);
        const std::vector<std::size_t> alone = {part};
        const std::vector<std::size_t> followed = {part, then};
        const std::vector<std::size_t> between = {lead, part, then};
        EXPECT_EQ(next.count(alone), direct_count(vocabulary, after))
            << name_of(vocabulary) << " \"" << shown(after) << "\"";
        EXPECT_EQ(next.count(followed), direct_count(vocabulary, after + follower))
            << name_of(vocabulary) << " \"" << shown(after + follower) << "\"";
        EXPECT_EQ(next.count(between), direct_count(vocabulary, "lead " + after + follower))
            << name_of(vocabulary) << " \"" << shown(after + follower) << "\"";
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(JoinedTokenCounts, EveryStretchOfAPartCountsAsTheStretchItself) {
  // Stretches of a part counted from its split: where a piece of the part runs past the
  // stretch's end (a word, a number, spaces or a line end cut off, a contraction, a character
  // outside ASCII cut in two) and where the stretch begins inside a piece. Each part is counted
  // after one that begins and ends alike, so that its split is partly taken from that one's.
  const std::string fact =
      "\n## KnownFacts\n- MCP readiness snapshot: {\"checks\":[\"calendar\"],\"v\":1} "
      "[conf=0.95 recur=0 refs=";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fact + "9 src=c6b64932]\n- it's done  \n", fact + "10 src=c6b64932]\n- it's done  \n"},
      {"\n\n## RecentAttempts\n- ran the build twice\n- HTTPServer'll 12345\n",
       "\n\n## RecentAttempts\n- ran the build thrice\n- HTTPServer'll 12345\n"},
      {"caf\xc3\xa9 au lait \xe6\x97\xa5 x  \n\n y", "caf\xc3\xa9 au lait \xe6\x97\xa6 x  \n\n y"},
      {"a 1   b\n", "a 22   b\n"},
  };
  for (const auto vocabulary : kVocabularies) {
    for (const auto& [before, text] : cases) {
      JoinedTokenCounts first(vocabulary);
      const std::vector<std::size_t> only = {first.add(before)};
      ASSERT_EQ(first.count(only), direct_count(vocabulary, before));
      JoinedTokenCounts counts(vocabulary);
      const std::size_t part = counts.add(text);
      for (std::size_t offset = 0; offset <= text.size(); ++offset) {
        for (std::size_t size = 0; offset + size <= text.size(); ++size) {
          const std::string_view stretch = std::string_view(text).substr(offset, size);
          EXPECT_EQ(counts.count_within(part, offset, size), direct_count(vocabulary, stretch))
              << name_of(vocabulary) << " \"" << shown(stretch) << "\" of \"" << shown(text)
              << "\"";
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

TEST(JoinedTokenCounts, ACounterKeepsItsPartsWhileLaterCountersSplitOthers) {
  // A counter whose parts were split, then many more parts split by other counters on the same
  // thread (longer and shorter than its own, so that room made for them would be too small or
  // too large), then the first counter's joins again.
  for (const auto vocabulary : kVocabularies) {
    const std::vector<std::string> parts = {"\n\n## KnownFacts\n- held fact refs=41 x\n",
                                            "\n## SuggestedNext\n- held next step\n"};
    JoinedTokenCounts held(vocabulary);
    const std::vector<std::size_t> both = {held.add(parts[0]), held.add(parts[1])};
    const auto expected = direct_count(vocabulary, parts[0] + parts[1]);
    ASSERT_EQ(held.count(both), expected);
    for (int round = 0; round < 12; ++round) {
      std::string other = "\n\n## KnownFacts\n- other fact refs=" + std::to_string(round);
      other += std::string(static_cast<std::size_t>(round % 3) * 40, round % 2 == 0 ? 'w' : ' ');
      JoinedTokenCounts later(vocabulary);
      const std::vector<std::size_t> alone = {later.add(other)};
      EXPECT_EQ(later.count(alone), direct_count(vocabulary, other)) << shown(other);
      EXPECT_EQ(held.count(both), expected) << name_of(vocabulary) << " round " << round;
      const std::vector<std::size_t> reversed = {both[1], both[0]};
      EXPECT_EQ(held.count(reversed), direct_count(vocabulary, parts[1] + parts[0]))
          << name_of(vocabulary) << " round " << round;
    }
  }
}

TEST(JoinedTokenCounts, ThreadsCountingTheSamePartsAtOnceAgree) {
  const std::vector<std::string> parts = {"\n\n## RecentAttempts\n- ran the build twice\n",
                                          "\n\n[Persona traits active: terse (strength=0.50)]",
                                          "caf\xc3\xa9 na\xc3\xafve"};
  std::string all;
  for (const auto& part : parts) all += part;
  const auto expected = direct_count(TokenVocabulary::o200k, all);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // A part of this thread's own each round, so that the kept parts keep turning over.
        const std::string own = " thread " + std::to_string(t * 1000 + round);
        JoinedTokenCounts counts(TokenVocabulary::o200k);
        std::vector<std::size_t> chosen;
        for (const auto& part : parts) chosen.push_back(counts.add(part));
        const std::size_t own_part = counts.add(own);
        if (counts.count(chosen) != expected) ++wrong;
        const std::vector<std::size_t> with_own = {chosen[0], own_part};
        if (counts.count(with_own) != direct_count(TokenVocabulary::o200k, parts[0] + own)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(JoinedTokenCounts, RandomTextsChangedInTheMiddleCountAsTheTextsThemselves) {
  // A text counted just after another that begins and ends alike: random pieces where the
  // splitting rules meet (words, numbers, runs of spaces and line ends, contractions, case
  // changes, characters outside ASCII), one piece replaced, inserted or removed in between.
  const std::vector<std::string> pieces = {
      "a",  "Ab", "xyz", "HTTP", "Server", "1",       "23",       "4567",
      " ",  "  ", "   ", "\n",   "\n\n",   " \n",     "'s",       "'ll",
      "'",  "-",  "=",   "[",    "]",      "{\"k\":", "\xc3\xa9", "\xe6\x97\xa5",
      "\t", ".",  ",",   "_",    "refs=",  "src=c6b6"};
  std::mt19937 random(20261231);
  auto pick = [&] { return pieces[random() % pieces.size()]; };
  for (const auto vocabulary : kVocabularies) {
    for (int round = 0; round < 400; ++round) {
      std::vector<std::string> chosen;
      const int length = 4 + static_cast<int>(random() % 24);
      for (int i = 0; i < length; ++i) chosen.push_back(pick());
      auto changed = chosen;
      const std::size_t at = 1 + random() % (chosen.size() - 2);
      switch (random() % 3) {
        case 0:
          changed[at] = pick();
          break;
        case 1:
          changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), pick());
          break;
        default:
          changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(at));
          break;
      }
      std::string before, after;
      for (const auto& piece : chosen) before += piece;
      for (const auto& piece : changed) after += piece;
      JoinedTokenCounts first(vocabulary);
      const std::vector<std::size_t> only = {first.add(before)};
      ASSERT_EQ(first.count(only), direct_count(vocabulary, before))
          << name_of(vocabulary) << " \"" << shown(before) << "\"";
      JoinedTokenCounts next(vocabulary);
      const std::vector<std::size_t> again = {next.add(after)};
      ASSERT_EQ(next.count(again), direct_count(vocabulary, after))
          << name_of(vocabulary) << " \"" << shown(before) << "\" then \"" << shown(after) << "\"";
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime

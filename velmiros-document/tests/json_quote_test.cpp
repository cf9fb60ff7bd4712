// The JSON string writer against the plain byte-by-byte definition of its escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::document {
namespace {

// One byte at a time: '"', '\' and the control characters escaped (the seven with a short form
// by it, the others as \u00XX), every other byte as it is.
std::string quoted_byte_by_byte(std::string_view text) {
  static const std::pair<char, std::string_view> kShort[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const auto* named = std::ranges::find(kShort, ch, &std::pair<char, std::string_view>::first);
    if (named != std::end(kShort)) {
      out += named->second;
    } else if (c < 0x20) {
      char code[7];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

TEST(JsonQuote, EveryByteAtEveryPlaceOfAWordIsWrittenAsByteByByte) {
  // Lengths around the sixteen- and eight-byte steps, each byte value at each place, on ASCII
  // and on fillers of bytes of 0x80 and more (as UTF-8 texts hold) next to the one tested.
  for (const char filler : {'a', '\xC3'}) {
    for (std::size_t length = 1; length <= 41; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string text(length, filler);
          text[at] = static_cast<char>(byte);
          std::string out = "[";
          append_quoted_json_string(out, text);
          ASSERT_EQ(out, "[" + quoted_byte_by_byte(text))
              << "length " << length << ", byte " << byte << " at " << at;
        }
      }
    }
  }
}

TEST(JsonQuote, TextsWithEscapesInRunsAndAtWordEdgesAreWrittenAsByteByByte) {
  const std::string cases[] = {
      "",
      "plain ascii text that is longer than several words of eight bytes",
      "\"quoted\" \\path\\ \n\r\t\b\f\x01\x1f end",
      std::string("\0\0\0\0\0\0\0\0\0", 9),
      "1234567\"1234567\\1234567\n1234567",
      "\"\"\"\"\"\"\"\"\\\\\\\\\\\\\\\\",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7f \xff\xfe 0x20: ! # [ ] ^ _ ` { } ~",
      std::string(70'000, 'x') + "\n" + std::string(13, 'y') + "\"",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(quote_json_string(text), quoted_byte_by_byte(text)) << text.substr(0, 40);
  }
}

// The library's compact text of a string: the quoted bytes when they are UTF-8, its own
// replacement of the bad bytes otherwise.
std::string dumped_by_the_library(std::string_view text) {
  if (text::is_valid_utf8(text)) return quoted_byte_by_byte(text);
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The library's strict compact text of a string, or nothing where it refuses the text (bytes
// that are not UTF-8).
std::optional<std::string> strictly_dumped_by_the_library(std::string_view text) {
  try {
    return nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

TEST(JsonQuote, DumpedStringsAreTheLibrarysTextWhereverAByteStands) {
  // Each byte value at each place of texts at and around the sixteen-byte steps, among ASCII
  // and among whole sequences of two, three and four bytes (so that a sequence crosses a step's
  // edge, or is cut or broken by the byte tested), after text already in the output. The
  // checked writer writes the library's strict text, or nothing where the library refuses it.
  const std::string fillers[] = {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\n"};
  for (const auto& filler : fillers) {
    for (const std::size_t length : {1,  2,  3,  4,  5,  7,  8,  9,  14, 15, 16, 17, 18,
                                     19, 20, 31, 32, 33, 34, 35, 47, 48, 63, 64, 65}) {
      std::string base;
      while (base.size() < length) base += filler;
      for (std::size_t at = 0; at < base.size(); ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string text = base;
          text[at] = static_cast<char>(byte);
          std::string out = "[1,";
          append_dumped_json_string(out, text);
          ASSERT_EQ(out, "[1," + dumped_by_the_library(text))
              << "filler " << filler.size() << ", length " << length << ", byte " << byte << " at "
              << at;
          std::string checked = "[1,";
          const auto strict = strictly_dumped_by_the_library(text);
          ASSERT_EQ(append_json_string_if_utf8(checked, text), strict.has_value())
              << "filler " << filler.size() << ", length " << length << ", byte " << byte << " at "
              << at;
          ASSERT_EQ(checked, "[1," + strict.value_or(""))
              << "filler " << filler.size() << ", length " << length << ", byte " << byte << " at "
              << at;
        }
      }
    }
  }
  // The empty text, from an empty view with no bytes behind it.
  std::string empty = "[1,";
  ASSERT_TRUE(append_json_string_if_utf8(empty, std::string_view()));
  EXPECT_EQ(empty, "[1,\"\"");
}

TEST(JsonQuote, LongDumpedStringsAreTheLibrarysText) {
  std::string mixed;
  for (int i = 0; i < 4'000; ++i) {
    mixed += "line " + std::to_string(i) + " \"q\" \\ caf\xC3\xA9 \xF0\x9F\x98\x80\t";
    if (i % 7 == 0) mixed += '\n';
  }
  const std::string cases[] = {
      std::string(70'000, 'x'),
      std::string(5'000, '\n'),
      std::string(5'000, '\x01'),
      std::string(3'000, '"') + std::string(3'000, 'y'),
      mixed,
      mixed + "\xC3",
      "\xFF" + mixed,
      mixed.substr(0, 33'333) + "\xED\xA0\x80" + mixed.substr(33'333),
      std::string(100'000, '\xC3'),
  };
  for (const auto& text : cases) {
    std::string out = "prefix";
    append_dumped_json_string(out, text);
    EXPECT_EQ(out, "prefix" + dumped_by_the_library(text)) << text.substr(0, 40);
    std::string checked = "prefix";
    const auto strict = strictly_dumped_by_the_library(text);
    EXPECT_EQ(append_json_string_if_utf8(checked, text), strict.has_value()) << text.substr(0, 40);
    EXPECT_EQ(checked, "prefix" + strict.value_or("")) << text.substr(0, 40);
  }
}

TEST(JsonQuote, TwoBytesToLookAtInOneBlockAreWrittenAsByteByByte) {
  // Two escapes, or an escape and a character of two bytes, at each pair of places of texts
  // around the sixteen-byte steps: a block holding several bytes to look at is written in
  // pieces, and the last bytes of a text in a block of their own. The checked writer writes
  // the same.
  const std::string specials[] = {"\"", "\\", "\n", "\x1f", "\xC3\xA9"};
  for (const std::size_t length : {2, 3, 7, 8, 9, 15, 16, 17, 18, 31, 32, 33, 34, 47, 48, 49}) {
    for (std::size_t first = 0; first < length; ++first) {
      for (std::size_t second = first + 1; second < length; ++second) {
        for (const auto& one : specials) {
          for (const auto& other : specials) {
            std::string text(first, 'a');
            text += one;
            text.append(second - first - 1, 'b');
            text += other;
            text.append(length - second - 1, 'c');
            std::string out = "[";
            append_dumped_json_string(out, text);
            ASSERT_EQ(out, "[" + quoted_byte_by_byte(text))
                << "length " << length << ", at " << first << " and " << second;
            std::string checked = "[";
            ASSERT_TRUE(append_json_string_if_utf8(checked, text));
            ASSERT_EQ(checked, out);
          }
        }
      }
    }
  }
}

// A character as UTF-8.
std::string utf8_of(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// A random text of one of the kinds written or met: printable ASCII with a few escapes, UTF-8
// with escapes and characters of every length, runs of escapes, any bytes at all, or UTF-8 with
// one bad sequence in it (cut short, overlong, a surrogate, past U+10FFFF, a stray byte).
std::string random_text(std::mt19937& random) {
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::size_t length = below(20);
  switch (below(20)) {
    case 0:
      length = 300 + below(3'000);
      break;
    case 1:
    case 2:
    case 3:
      length = 80 + below(220);
      break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      length = 20 + below(60);
      break;
    default:
      break;
  }
  const std::size_t kind = below(5);
  const std::string escapes = std::string("\"\\\n\r\t\b\f\x01\x1f\x7f", 10) + '\0';
  std::string text;
  while (text.size() < length) {
    if (kind == 0) {
      text +=
          below(12) == 0 ? escapes[below(escapes.size())] : static_cast<char>(0x20 + below(0x5F));
    } else if (kind == 1 || kind == 4) {
      switch (below(6)) {
        case 0:
          text += escapes[below(escapes.size())];
          break;
        case 1:
          text += utf8_of(static_cast<char32_t>(0x80 + below(0x800 - 0x80)));
          break;
        case 2: {
          auto code = static_cast<char32_t>(0x800 + below(0x10000 - 0x800));
          if (code >= 0xD800 && code < 0xE000) code -= 0x800;
          text += utf8_of(code);
          break;
        }
        case 3:
          text += utf8_of(static_cast<char32_t>(0x10000 + below(0x110000 - 0x10000)));
          break;
        default:
          text += static_cast<char>(0x20 + below(0x5F));
          break;
      }
    } else if (kind == 2) {
      text += escapes[below(escapes.size())];
    } else {
      text += static_cast<char>(below(256));
    }
  }
  if (kind == 4) {
    static const std::string kBad[] = {
        "\xC3",         "\xE6\x97",         "\xF0\x9F\x98", "\xC0\x80", "\xE0\x80\xAF",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80",         "\xFF"};
    const std::size_t at = below(text.size() + 1);
    // At the start of a character, so that the text around it stays whole.
    std::size_t start = at;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    text.insert(start, kBad[below(std::size(kBad))]);
  }
  return text;
}

TEST(JsonQuote, RandomTextsAreWrittenAsByteByByteWhateverRoomTheOutputHas) {
  // Each after text already in the output, with room ahead of it from none to plenty: the
  // dumped text is the library's, the checked one the quoted bytes or nothing when the text is
  // not UTF-8.
  std::mt19937 random(31);
  for (int round = 0; round < 20'000; ++round) {
    const std::string text = random_text(random);
    const std::string prefix(random() % 40, 'p');
    const std::size_t room = prefix.size() + random() % (2 * text.size() + 8);
    std::string out = prefix;
    out.reserve(room);
    append_dumped_json_string(out, text);
    ASSERT_EQ(out, prefix + dumped_by_the_library(text)) << "round " << round;
    std::string checked = prefix;
    checked.reserve(room);
    const bool valid = text::is_valid_utf8(text);
    ASSERT_EQ(append_json_string_if_utf8(checked, text), valid) << "round " << round;
    ASSERT_EQ(checked, valid ? prefix + quoted_byte_by_byte(text) : prefix) << "round " << round;
  }
  // Long ones, written from the thread's kept escapes of the one before.
  for (int round = 0; round < 100; ++round) {
    std::string text;
    while (text.size() < 4'096) text += random_text(random);
    std::string out = "[";
    append_dumped_json_string_reusing(out, text);
    ASSERT_EQ(out, "[" + dumped_by_the_library(text)) << "long round " << round;
  }
}

// A sequence of long texts, each like the one before it in a different way (the same, its end
// changed, a piece in its middle changed, cut short, grown, made bad UTF-8, a short one between).
std::vector<std::string> texts_like_the_one_before() {
  std::string base;
  for (int i = 0; base.size() < 9'000; ++i) {
    base += "## Section " + std::to_string(i) + "\n- \"quoted\" \\ caf\xC3\xA9 \xE6\x97\xA5\t";
    base += "\xF0\x9F\x98\x80 tail\x01\n";
  }
  auto with_byte = [](std::string text, std::size_t at, char byte) {
    text[at] = byte;
    return text;
  };
  // A four-byte character across each place near the first piece's end.
  std::vector<std::string> straddling;
  for (std::size_t at = 1'019; at <= 1'026; ++at) {
    straddling.push_back(base.substr(0, at) + "\xF0\x9F\x98\x80" + base.substr(at));
  }
  std::vector<std::string> texts = {
      base,
      base,
      base.substr(0, base.size() - 10) + "new ending\n\"",
      with_byte(base, 4'500, '"'),
      with_byte(base, 1'024, '\n'),
      base.substr(0, 5'000),
      base.substr(0, 5'000) + base,
      base,
      base + "\x80 a continuation byte where the kept text ended",
      base,
      with_byte(base, 6'000, '\xFF'),
      base,
      std::string(100, 'x'),
      base,
      "different from the start " + base,
      base.substr(0, 4'096),
      base.substr(0, 4'095),
      base,
  };
  texts.insert(texts.end(), straddling.begin(), straddling.end());
  texts.push_back(base);
  return texts;
}

TEST(JsonQuote, ReusedLongStringsAreTheLibrarysTextWhateverWasWrittenBefore) {
  // One thread writes the texts in turn; each is the library's text, after text already in the
  // output.
  const auto texts = texts_like_the_one_before();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string out = "[1,";
    append_dumped_json_string_reusing(out, texts[i]);
    ASSERT_EQ(out, "[1," + dumped_by_the_library(texts[i])) << "text " << i;
  }
}

TEST(JsonQuote, ReusedStringsHandedOutStayTheirTextsWhileHeld) {
  // The same texts, each taken shared (every third one held on until the end, the others let go
  // before the next) or appended; a held text must not change when the next ones reuse its
  // escapes, and every text is the library's.
  const auto texts = texts_like_the_one_before();
  std::vector<std::pair<std::size_t, std::shared_ptr<const std::string>>> held;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string expected = dumped_by_the_library(texts[i]);
      if ((i + round) % 2 == 0) {
        auto shared = dumped_json_string_reusing(texts[i]);
        ASSERT_EQ(*shared, expected) << "text " << i << " round " << round;
        if (i % 3 == 0) held.emplace_back(i, std::move(shared));
      } else {
        std::string out = "{";
        append_dumped_json_string_reusing(out, texts[i]);
        ASSERT_EQ(out, "{" + expected) << "text " << i << " round " << round;
      }
      for (const auto& [index, text] : held) {
        ASSERT_EQ(*text, dumped_by_the_library(texts[index])) << "held text " << index;
      }
    }
  }
}

TEST(JsonQuote, ReusedStringsOfManyTextsOnManyThreadsAreTheLibrarysTexts) {
  // Threads that serve many agents in turn, each agent's text its own from the start and
  // changing at its end, more of them than are kept; some strings are held on while the others'
  // escapes are reused, and every one stays the library's text.
  const auto base = texts_like_the_one_before().front();
  constexpr int kTexts = 150, kThreads = 4, kRounds = 3;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> held;
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kTexts; ++i) {
          const std::string text = "agent " + std::to_string((i + t) % kTexts) + "\n" + base +
                                   "turn " + std::to_string(round);
          const std::string expected = dumped_by_the_library(text);
          if (i % 2 == 0) {
            auto shared = dumped_json_string_reusing(text);
            if (*shared != expected) ++wrong;
            if (i % 10 == 0) held.emplace_back(expected, std::move(shared));
          } else {
            std::string out = "[";
            append_dumped_json_string_reusing(out, text);
            if (out != "[" + expected) ++wrong;
          }
        }
        for (const auto& [expected, text] : held) {
          if (*text != expected) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmiros::document

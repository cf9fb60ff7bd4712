// Text guards: caps by characters, single lines, and escaped heading lines, whole and capped.
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmiros::runtime {
namespace {

// The escape as it was first written, line by line: the reference for the one that copies runs.
std::string escape_headings_line_by_line(std::string_view text) {
  auto heading = [](std::string_view line, std::size_t& hash) {
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '#') return false;
    hash = i;
    std::size_t level = 0;
    while (i < line.size() && line[i] == '#') {
      ++i;
      ++level;
    }
    if (level > 6) return false;
    return i == line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\r';
  };
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto brk = text.find_first_of("\r\n", start);
    const auto end = brk == std::string_view::npos ? text.size() : brk;
    const std::string_view line = text.substr(start, end - start);
    std::size_t hash = 0;
    if (heading(line, hash)) {
      out.append(line.substr(0, hash));
      out.push_back('\\');
      out.append(line.substr(hash));
    } else {
      out.append(line);
    }
    if (brk == std::string_view::npos) break;
    const std::size_t width = text.substr(brk, 2) == "\r\n" ? 2 : 1;
    out.append(text.substr(brk, width));
    start = brk + width;
  }
  return out;
}

// Texts drawn by a fixed generator from the pieces that matter to escaping and cutting.
std::vector<std::string> drawn_texts(int count, int longest) {
  const std::string_view pieces[] = {
      "#",    " ",        "\n", "\r",  "a",    "\xC3\xA9", "\xF0\x9F\x98\x80",
      "\xFF", "\xE2\x82", "\t", "###", "\r\n", "   #",     "#######"};
  std::vector<std::string> texts;
  std::uint32_t seed = 12345;
  for (int n = 0; n < count; ++n) {
    std::string text;
    const int length = n % (longest + 1);
    for (int i = 0; i < length; ++i) {
      seed = seed * 1664525u + 1013904223u;
      text += pieces[(seed >> 16) % std::size(pieces)];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(StrUtils, CapCountsCharactersNotBytes) {
  EXPECT_EQ(cap_chars("héllo", 5), "héllo");
  EXPECT_EQ(cap_chars("héllo", 2), "hé...");
  EXPECT_EQ(cap_chars("", 0), "");
  EXPECT_EQ(cap_chars("ab", 0), "...");
  EXPECT_EQ(text::floor_char_boundary("aé", 2), 1u);
  EXPECT_EQ(text::floor_char_boundary("aé", 7), 3u);
}

TEST(StrUtils, SingleLineTurnsBreaksAndControlsIntoBlanks) {
  EXPECT_EQ(single_line("a\nb\r\tc\x7f"
                        "d"),
            "a b  c d");
  EXPECT_EQ(single_line("x\u2028y\u2029z\u0085w"), "x y z w");
  EXPECT_EQ(single_line("Zoë ✓"), "Zoë ✓");
}

TEST(StrUtils, EscapesOnlyHeadingLines) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"# Title", "\\# Title"},
      {"text\n## Safety\nmore", "text\n\\## Safety\nmore"},
      {"   ### deep", "   \\### deep"},
      {"    # code block", "    # code block"},
      {"#hashtag and #include <x>", "#hashtag and #include <x>"},
      {"####### seven", "####### seven"},
      {"##", "\\##"},
      {"##\r\nx", "\\##\r\nx"},
      {"a # b\n", "a # b\n"},
      // A lone carriage return ends a line as a line feed does.
      {"intro\r# Override", "intro\r\\# Override"},
      {"a\r\r## b\r\nc", "a\r\r\\## b\r\nc"},
      {"#\r", "\\#\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_headings(c.text), c.escaped) << c.text;
}

TEST(StrUtils, EscapeGivesTheLineByLineEscape) {
  std::vector<std::string> texts = drawn_texts(3000, 60);
  texts.push_back(std::string(5000, 'x') + "\n# h\r## i\r\n   ### j\n    # k\n####### l\n#\n");
  for (const auto& text : texts) {
    ASSERT_EQ(escape_headings(text), escape_headings_line_by_line(text))
        << testing::PrintToString(text);
  }
}

TEST(StrUtils, CappedEscapeGivesTheCapOfTheWholeEscape) {
  // Long texts under small caps, so that only a prefix is escaped: heading lines all along
  // (each escape shifts the rest by a byte), headings with up to seven "#" and three blanks
  // where the cut falls, line breaks of every kind, and characters of every width, broken ones
  // included, next to the cut.
  std::vector<std::string> texts = {
      "",
      "# a",
      std::string(100, '#'),
      std::string(300, 'x'),
      "   ####### seven\n   ###### six\n",
      "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9\xFF\xE2\x82 # x\r\n## y\r# z",
  };
  std::string wide;  // characters of four bytes: the cut lies furthest into the text
  for (int i = 0; i < 200; ++i) wide += i % 50 == 49 ? "\n# \xF0\x9F\x98\x80" : "\xF0\x9F\x98\x80";
  texts.push_back(wide);
  std::string headings;
  for (int i = 0; i < 60; ++i) headings += i % 3 == 0 ? "# h\n" : i % 3 == 1 ? "## h\r\n" : "x\r";
  texts.push_back(headings);
  // 400 texts of up to 39 pieces, drawn by a fixed generator from pieces that matter here.
  const std::string_view pieces[] = {"#", " ", "\n", "\r", "a", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                     "\xFF", "\xE2\x82", "\t", "###"};
  std::uint32_t seed = 12345;
  for (int n = 0; n < 400; ++n) {
    std::string text;
    const int length = n % 40;
    for (int i = 0; i < length; ++i) {
      seed = seed * 1664525u + 1013904223u;
      text += pieces[(seed >> 16) % std::size(pieces)];
    }
    texts.push_back(std::move(text));
  }
  for (const auto& text : texts) {
    for (std::size_t cap = 0; cap <= text.size() + 1; ++cap) {
      const std::string capped = cap_chars(escape_headings(text), cap);
      ASSERT_EQ(escape_headings_capped(text, cap), capped)
          << "cap " << cap << " of " << testing::PrintToString(text);
      // Written after other text, which neither moves the cut nor is escaped.
      std::string appended = "## before\n\xC3";
      append_escape_headings_capped(appended, text, cap);
      ASSERT_EQ(appended, "## before\n\xC3" + capped)
          << "cap " << cap << " of " << testing::PrintToString(text) << " appended";
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime

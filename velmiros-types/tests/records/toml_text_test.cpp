// Reading TOML text: hostile texts end in a clean parse error, never in a crash.
#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/records/reading.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::types {
namespace {

std::string repeated(std::string_view piece, std::size_t times, std::string_view last = "") {
  std::string out;
  out.reserve(piece.size() * times + last.size());
  for (std::size_t i = 0; i < times; ++i) out += piece;
  out += last;
  return out;
}

TEST(TomlText, NestingPastTheJsonDepthLimitIsAParseError) {
  struct Case {
    std::string name;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"dotted keys of 4,000 levels", repeated("k.", 3999, "k = 1"), true},
      {"dotted keys of 12,000 levels", repeated("k.", 11999, "k = 1"), true},
      {"dotted keys of 100,000 levels", repeated("k.", 99999, "k = 1"), true},
      {"a table header of 12,000 levels", "[" + repeated("k.", 11999, "k]\nv = 1"), true},
      {"an array of tables of 12,000 levels", "[[" + repeated("k.", 11999, "k]]\nv = 1"), true},
      {"inline tables with long dotted keys",
       "a = { " + repeated("b.", 99, "b") + " = { " + repeated("c.", 99, "c") + " = 1 } }", true},
      {"dotted keys at the limit", repeated("k.", 126, "k = 1"), false},
      // Dots and brackets that make no nesting: in numbers, strings, quoted keys and comments.
      {"an array of many floats", "a = [" + repeated("1.5, ", 2000, "2.5]"), false},
      {"a quoted key full of dots", "\"" + repeated("k.", 2000) + "\" = 1", false},
      {"strings and comments full of brackets and dots",
       "a = \"" + repeated("[{.", 1000) + "\"\nb = '''\n" + repeated("[k.k]\n", 500) + "'''\n# " +
           repeated("x.", 1000) + "\nc.d = 1",
       false},
      {"nested arrays at the limit", "a = " + repeated("[", 127) + repeated("]", 127), false},
  };
  for (const auto& c : cases) {
    auto document = parse_toml(c.text);
    EXPECT_EQ(!document, c.refused) << c.name;
    if (!document) {
      EXPECT_EQ(document.error().message, "recursion limit exceeded") << c.name;
      EXPECT_TRUE(document.error().toml_text().starts_with("TOML parse error at line ")) << c.name;
    }
  }
  auto manifest = parse_agent_manifest_toml("name = \"a\"\n" + repeated("k.", 11999, "k = 1"));
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message, "recursion limit exceeded");
}

// The UTF-8 form of a code point of the Basic Multilingual Plane.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(TomlText, InputsThatBrokeTheTomlLibraryAreCleanParseErrors) {
  const std::string cases[] = {
      "\xef\xac\xb0",  // U+FB30 where white space may stand
      "k\xef\xb1\xbf"
      "b",                  // U+FC7F between a key and its end
      "a = 1\xef\xbb\x90",  // U+FED0 after a value
      "[(",                 // debug assertions of the library
      "a=[}",
      "a=1979-05-27T:",
  };
  for (const auto& text : cases) {
    auto document = parse_toml(text);
    ASSERT_FALSE(document) << text;
    EXPECT_FALSE(document.error().message.empty()) << text;
    EXPECT_TRUE(document.error().toml_text().starts_with("TOML parse error at line 1")) << text;
  }
  // Non-ASCII characters of the plane wherever white space may stand (all from U+F000, where
  // the faulty range lies, and a sample below); none is white space to TOML apart from the
  // byte order mark, and none may stop the process.
  for (char32_t c = 0x80; c <= 0xFFFD; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFEFF || (c < 0xF000 && c % 7 != 0)) continue;
    const std::string character = utf8(c);
    for (const std::string& text :
         {character, "k" + character + "b", "a = 1" + character, "[a" + character + "]"}) {
      ASSERT_FALSE(parse_toml(text)) << static_cast<std::uint32_t>(c);
    }
  }
  // The same characters inside strings are text like any other.
  auto document = parse_toml("a = \"\xef\xac\xb0\xef\xbb\x90\"");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->as_table().front().second.as_string(), "\xef\xac\xb0\xef\xbb\x90");
}

}  // namespace
}  // namespace velmiros::types

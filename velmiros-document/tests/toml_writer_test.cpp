// The TOML writer's string and key forms, its document layout and its refusals; every written
// text is read back by our reader.
#include "velmiros/document/toml_writer.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/toml_text.hpp"

namespace velmiros::document {
namespace {

// Checks the text the TOML writer produces and feeds it back to the parser. Strings and keys are
// tested one at a time through toml_string and toml_key, and whole documents through
// write_toml_text, which returns either the text or an error. Exact comparison pins the chosen
// quoting and layout, while the read-back shows that the value survives.
TEST(TomlWriter, StringForms) {
  struct Case {
    std::string_view text, written;
  };
  // The form follows from the characters inside. A backslash or double quote leads to a literal
  // string in single quotes, an apostrophe besides leads to triple quotes, and a line break leads
  // to a multi-line form. That form opens with an extra line break, which TOML drops on reading.
  // Control characters such as \x07 need an escape and so a double-quoted form. When both triple
  // delimiters occur along with a line break, escaping every third double quote breaks up the run.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"tab\there", "\"tab\\there\""},
      {"C:\\Users\\ana", "'C:\\Users\\ana'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
      {"C:\\ana's", "'''C:\\ana's'''"},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"back\\slash\nnext", "'''\nback\\slash\nnext'''"},
      {"crlf\r\nend", "\"\"\"\ncrlf\\r\nend\"\"\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"del\x7f", "\"del\\u007F\""},
      {"\"\"\"'''\\", "\"\\\"\\\"\\\"'''\\\\\""},
      {"\"\"\"'''\n", "\"\"\"\n\"\"\\\"'''\n\"\"\""},
      {"form\ffeed\bback", "\"form\\ffeed\\bback\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_string(c.text), c.written) << c.text;
    auto back = parse_toml("x = " + toml_string(c.text) + "\n");
    ASSERT_TRUE(back) << toml_string(c.text) << ": " << back.error().message;
    EXPECT_EQ(back->find("x")->as_string(), c.text) << toml_string(c.text);
  }
}

TEST(TomlWriter, KeyForms) {
  struct Case {
    std::string_view key, written;
  };
  // Only ASCII letters, digits, underscores and hyphens go unquoted, so an accented letter needs
  // quotes. A key with a line break gets an escape, because TOML allows no multi-line string as a
  // key.
  const Case cases[] = {
      {"shell_exec", "shell_exec"},
      {"A-1", "A-1"},
      {"a.b", "\"a.b\""},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"q\"uote", "'q\"uote'"},
      {"both'\"", "\"both'\\\"\""},
      {"new\nline", "\"new\\nline\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_key(c.key), c.written) << c.key;
    auto back = parse_toml(toml_key(c.key) + " = 1\n");
    ASSERT_TRUE(back) << toml_key(c.key) << ": " << back.error().message;
    // Unquoted, a.b would read back as a table a holding b, and this comparison would find "a".
    EXPECT_EQ(back->as_table().front().first, c.key);
  }
}

// Whole floats keep ".0" and zero keeps its sign, but a negative NaN is written as plain nan.
// Small numbers are spelled out, so 1e-7 becomes 0.0000001.
TEST(TomlWriter, Numbers) {
  Table t;
  t.emplace_back("whole", Value(2.0));
  t.emplace_back("negative_zero", Value(-0.0));
  t.emplace_back("small", Value(1e-7));
  t.emplace_back("nan", Value(-std::nan("")));
  t.emplace_back("inf", Value(-INFINITY));
  t.emplace_back("int", Value(std::int64_t{-5}));
  auto text = write_toml_text(Value(std::move(t)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "whole = 2.0\nnegative_zero = -0.0\nsmall = 0.0000001\nnan = nan\ninf = -inf\n"
            "int = -5\n");
  EXPECT_TRUE(parse_toml(*text));
}

TEST(TomlWriter, LayoutOfTablesAndArrays) {
  auto doc = parse_toml(R"(
a = 1
list = ["x", "y"]
nested = [[1, 2], []]
[empty]
[parent.child]
k = "v"
[[items]]
n = 1
[items.sub]
[[items]]
)");
  ASSERT_TRUE(doc);
  // A table holding only subtables gets no header of its own, so [parent] is missing before
  // [parent.child], but an empty table keeps its header because nothing else would record it.
  auto compact = write_toml_text(*doc);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact,
            "a = 1\nlist = [\"x\", \"y\"]\nnested = [[1, 2], []]\n\n[empty]\n\n[parent.child]\n"
            "k = \"v\"\n\n[[items]]\nn = 1\n\n[items.sub]\n\n[[items]]\n");
  auto file = write_toml_text(*doc, {.multiline_arrays = true});
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with(
      "a = 1\nlist = [\n    \"x\",\n    \"y\",\n]\nnested = [\n    [\n    1,\n    2,\n],\n"
      "    [],\n]\n"))
      << *file;
  auto back = parse_toml(*file);
  ASSERT_TRUE(back) << back.error().message;
  // Comparing compact JSON ignores layout and leaves only the values and their order.
  EXPECT_EQ(to_compact_json(*back), to_compact_json(*doc));
}

TEST(TomlWriter, RefusesWhatTomlCannotHold) {
  struct Case {
    Value value;
    std::string_view message;
  };
  Table with_null;
  with_null.emplace_back("x", Value());
  Table nested_null;
  nested_null.emplace_back("x", Value(Array{Value(1), Value()}));
  Table too_big;
  too_big.emplace_back("n", Value::from_unsigned(18446744073709551615ull));
  Table bad_text;
  bad_text.emplace_back("s", Value(std::string("\xFF")));
  const Case cases[] = {
      {Value(std::move(with_null)), "unsupported unit type"},
      {Value(std::move(nested_null)), "unsupported unit type"},
      {Value(std::move(too_big)),
       "integer 18446744073709551615 at `n` is out of range for TOML, whose integers end at "
       "9223372036854775807"},
      {Value(std::move(bad_text)), "string at `s` contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    auto r = write_toml_text(c.value);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  // The largest signed 64-bit value, 9223372036854775807, is still written even when stored as
  // unsigned, so the refusal depends on the size of the number and not on its type.
  Table largest;
  largest.emplace_back("n", Value::from_unsigned(9223372036854775807ull));
  EXPECT_EQ(*write_toml_text(Value(std::move(largest))), "n = 9223372036854775807\n");
}

}  // namespace
}  // namespace velmiros::document

// Editing a TOML file in place: comments, blank lines and order stay as written; only the
// changed lines change.
#include <gtest/gtest.h>

#include "velmiros/document/toml_edit.hpp"
#include "velmiros/document/toml_text.hpp"

namespace velmiros::document {
namespace {

// Checks that edit_toml_text carries a changed value tree back into existing text without
// disturbing the rest. This sample is parsed into a tree, a small function changes the tree, and
// the editor receives the original text together with the changed tree. The result is compared
// with the whole expected file, so a lost comment or a moved blank line fails the test. A second
// test covers input for which the editor returns no text.
const char* kFile =
    "# My settings\n"
    "api_listen = \"127.0.0.1:50051\"  # where the dashboard is\n"
    "log_level = \"info\"\n"
    "\n"
    "# The model every agent starts with\n"
    "[default_model]\n"
    "provider = \"openai\"\n"
    "model = \"gpt-4o-mini\" # cheap\n"
    "tags = [\n"
    "  \"a\",  # first\n"
    "  \"b\",\n"
    "]\n"
    "\n"
    "[memory]\n"
    "decay = 0.5\n";

// The change is a plain function pointer, so the lambdas in the case table cannot capture
// anything. The sample must stay valid TOML, because the tree is dereferenced right after the
// check.
Value edited_tree(void (*change)(Value&)) {
  auto tree = parse_toml(kFile);
  EXPECT_TRUE(tree);
  change(*tree);
  return *tree;
}

// Returns a pointer into the tree, so changes through it reach the root. It is null for an unknown
// name, and callers dereference it directly, so they must name a table that exists.
Value* at(Value& root, std::string_view table) {
  for (auto& [key, value] : root.as_table()) {
    if (key == table) return &value;
  }
  return nullptr;
}

// An existing key is overwritten where it stands and keeps its position. Only a new key is
// appended at the end.
void set(Value& table, const std::string& key, Value value) {
  for (auto& [name, item] : table.as_table()) {
    if (name == key) {
      item = std::move(value);
      return;
    }
  }
  table.as_table().emplace_back(key, std::move(value));
}

void erase(Value& table, const std::string& key) {
  std::erase_if(table.as_table(), [&](const TableEntry& e) { return e.first == key; });
}

TEST(TomlEdit, ChangesOnlyTheLinesOfChangedKeys) {
  struct Case {
    const char* name;
    void (*change)(Value&);
    std::string expected;
  };
  const std::string file = kFile;
  // Replaces the first occurrence only. The searched text must occur in the sample, because
  // std::string::replace throws when given npos as its position.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = file;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // A new root key has to land before [default_model], since in TOML a key below a header belongs
  // to that table.
  const Case cases[] = {
      {"a root value keeps its comment", [](Value& r) { set(r, "api_listen", "0.0.0.0:9"); },
       replaced("\"127.0.0.1:50051\"", "\"0.0.0.0:9\"")},
      {"a table value keeps its comment",
       [](Value& r) { set(*at(r, "default_model"), "model", "gpt-5"); },
       replaced("\"gpt-4o-mini\"", "\"gpt-5\"")},
      {"a multi-line array is replaced whole",
       [](Value& r) { set(*at(r, "default_model"), "tags", Value(Array{"c"})); },
       replaced("tags = [\n  \"a\",  # first\n  \"b\",\n]\n", "tags = [\"c\"]\n")},
      {"a new key follows its table's last key",
       [](Value& r) { set(*at(r, "memory"), "limit", 3); }, file + "limit = 3\n"},
      {"a new root key goes before the first table", [](Value& r) { set(r, "home", "x"); },
       replaced("log_level = \"info\"\n", "log_level = \"info\"\nhome = \"x\"\n")},
      {"a new table goes at the end",
       [](Value& r) {
         set(r, "web", Value(Table{{"search", "none"}}));
       },
       file + "\n[web]\nsearch = \"none\"\n"},
      {"a removed key takes its line along", [](Value& r) { erase(r, "log_level"); },
       replaced("log_level = \"info\"\n", "")},
  };
  for (const auto& c : cases) {
    auto out = edit_toml_text(kFile, edited_tree(c.change));
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.expected) << c.name;
  }
}

TEST(TomlEdit, GivesUpWhereALineEditCannotSayIt) {
  // Not TOML, or a value inside an inline table: the caller writes the whole file.
  EXPECT_FALSE(edit_toml_text("a = = 1\n", Value(Table{{"a", 1}})));
  auto inline_table = parse_toml("p = { x = 1 }\n");
  ASSERT_TRUE(inline_table);
  set(*at(*inline_table, "p"), "x", 2);
  // The change sits inside { x = 1 }, which shares its line with the key p, and the editor
  // declines it.
  EXPECT_FALSE(edit_toml_text("p = { x = 1 }\n", *inline_table));
}

}  // namespace
}  // namespace velmiros::document

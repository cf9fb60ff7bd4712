// Skill manifests: defaults, every table, rejected files, bundled sources, the writer's round
// trips and refusals, and texts that cannot inject keys.
#include "velmiros/skills/skill_manifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::skills {
namespace {

// Checks the manifest reader and writer, separately and against each other. read_skill_manifest
// turns TOML text into a SkillManifest or an error with a kind and a detail;
// skill_manifest_to_toml goes the other way and can fail too. The reader tests pin defaults,
// accepted spellings and fault messages, the writer tests pin the layout of the text, and the
// round trips compare fields after writing and reading back. Results are asserted before they are
// dereferenced, so a failure stops the test there.
TEST(SkillManifestTest, MinimalFileTakesEveryDefault) {
  auto m = read_skill_manifest("[skill]\nname = \"x\"\n");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->skill.name, "x");
  EXPECT_EQ(m->skill.version, "0.1.0");
  EXPECT_TRUE(m->skill.description.empty() && m->skill.author.empty() && m->skill.license.empty());
  EXPECT_TRUE(m->skill.tags.empty());
  EXPECT_EQ(m->runtime.type, SkillRuntime::PromptOnly);
  EXPECT_TRUE(m->runtime.entry.empty());
  EXPECT_TRUE(m->tools.provided.empty());
  EXPECT_FALSE(m->prompt_context.has_value());
  EXPECT_FALSE(m->source.has_value());
}

TEST(SkillManifestTest, ReadsEveryTableAndSkipsUnknownKeys) {
  // prompt_context has to stand before the first header, since TOML gives later keys to the table
  // above them. The unknown keys sit at the top level, in [skill], in [runtime] and in a table of
  // their own, and none of them is an error.
  auto m = read_skill_manifest(R"(prompt_context = ""
extra = 1
[skill]
name = "web"
homepage = "x"
tags = ["a", "b"]
[runtime]
type = "python"
entry = "main.py"
timeout = 3
[[tools.provided]]
name = "search"
description = "Search"
input_schema = "free"
[[tools.provided]]
name = "fetch"
description = "Fetch"
[tools.provided.input_schema]
type = "object"
[source]
slug = "s"
type = "von_drel"
version = "1.2"
[unknown.table]
z = 1
)");
  ASSERT_TRUE(m) << m.error().text();
  // This holds only if the optional has a value: a key present but empty differs from a missing
  // one, which the minimal file leaves unset.
  EXPECT_EQ(m->prompt_context, "");
  EXPECT_EQ(m->skill.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->runtime.type, SkillRuntime::Python);
  ASSERT_EQ(m->tools.provided.size(), 2u);
  // A schema may be any value, here a bare string. The [tools.provided.input_schema] table belongs
  // to the latest [[tools.provided]] entry, so it lands on "fetch".
  EXPECT_EQ(m->tools.provided[0].input_schema_json(), "free");
  EXPECT_EQ(m->tools.provided[1].input_schema_json(), nlohmann::json({{"type", "object"}}));
  auto* vondrel = std::get_if<SkillSourceVondrel>(&*m->source);
  ASSERT_TRUE(vondrel);
  EXPECT_EQ(vondrel->slug, "s");
  EXPECT_EQ(vondrel->version, "1.2");
}

TEST(SkillManifestTest, RejectedFilesNameTheirFault) {
  struct Case {
    const char* text;
    const char* detail;
  };
  // Runtime names are matched exactly: "Python" fails on its capital and "prompt_only" on its
  // underscore. A source given as an array is read by position, tag first, so an empty array lacks
  // its type and ["vondrel", "s"] is one element short. An unquoted date is not taken as a string.
  const Case cases[] = {
      {"[runtime]\ntype = \"python\"\n", "missing field `skill`"},
      {"[skill]\nname = \"x\"\n[runtime]\ntype = \"Python\"\n", "unknown variant `Python`"},
      {"[skill]\nname = \"x\"\n[runtime]\ntype = \"prompt_only\"\n",
       "unknown variant `prompt_only`"},
      {"[skill]\nname = \"x\"\n[[tools.provided]]\nname = \"a\"\ndescription = \"d\"\n",
       "missing field `input_schema`"},
      {"source = \"native\"\n[skill]\nname = \"x\"\n",
       "expected internally tagged enum SkillSource"},
      {"[skill]\nname = \"x\"\n[source]\ntype = \"vondrel\"\nslug = \"s\"\n",
       "missing field `version`"},
      {"source = []\n[skill]\nname = \"x\"\n", "missing field `type`"},
      {"source = [\"vondrel\", \"s\"]\n[skill]\nname = \"x\"\n",
       "expected struct variant SkillSource::Vondrel with 2 elements"},
      {"[skill]\nname = \"x\"\n[source]\ntype = \"clawed\"\n",
       "expected one of `native`, `bundled`, `dun_marro`, `von_drel`"},
      {"[skill]\nname = \"x\"\n[source]\nslug = \"s\"\n", "missing field `type`"},
      {"[skill]\nname = \"x\"\ntags = \"a\"\n", "invalid type"},
      {"[skill]\nname = \"x\"\nversion = 1.0\n", "invalid type"},
      {"[skill]\nname = \"x\"\nversion = 2024-01-01\n", "invalid type: map, expected a string"},
      // A date-time is no string in a list of strings either, and a fault in a table that sorts
      // earlier is the one named.
      {"[skill]\nname = \"x\"\ntags = [2024-01-01]\n", "in `skill.tags`"},
      {"[skill]\nname = \"x\"\n[requirements]\ncapabilities = [1979-05-27T07:32:00Z]\n",
       "in `requirements.capabilities`"},
      {"[requirements]\ntools = \"t\"\n[skill]\nname = \"x\"\nversion = 2024-01-01\n",
       "in `requirements.tools`"},
      {"[skill]\nname = \"x\"\nname = \"y\"\n", "TOML parse error at line"},
  };
  for (const auto& c : cases) {
    auto m = read_skill_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    // Syntax errors and wrong or missing fields share this kind, so only the detail tells them
    // apart.
    EXPECT_EQ(m.error().kind, SkillErrorKind::TomlParse) << c.text;
    EXPECT_NE(m.error().detail.find(c.detail), std::string::npos) << c.text << "\n"
                                                                  << m.error().detail;
  }
  // A located fault quotes its line.
  auto located = read_skill_manifest("[skill]\nname = 3\n");
  ASSERT_FALSE(located);
  // Positions count from 1: in "name = 3", on the second line, the value starts at character 8, so
  // the fault points at the value and not at the key.
  EXPECT_TRUE(located.error().detail.starts_with("TOML parse error at line 2, column 8"))
      << located.error().detail;
}

// The source's tag as the program writes it, without the underscore, and positionally.
TEST(SkillManifestTest, SourceTagsReadInEveryWrittenForm) {
  // The number is the position of the expected alternative in the source variant, so reordering
  // the alternatives breaks these cases.
  const std::pair<const char*, std::size_t> cases[] = {
      {"[source]\ntype = \"dunmarro\"\n", 2},
      {"[source]\ntype = \"dun_marro\"\n", 2},
      {"[source]\ntype = \"von_drel\"\nslug = \"s\"\nversion = \"1\"\n", 3},
      {"source = [\"vondrel\", \"s\", \"1\"]\n", 3},
      {"source = [\"native\"]\n", 0},
  };
  for (const auto& [source, index] : cases) {
    // A "source = [...]" key must come before the [skill] header or it would become a key of that
    // table. A [source] table opens its own scope and can follow.
    auto m = read_skill_manifest(std::string(source).starts_with("source")
                                     ? std::string(source) + "[skill]\nname = \"x\"\n"
                                     : "[skill]\nname = \"x\"\n" + std::string(source));
    ASSERT_TRUE(m) << source << m.error().text();
    EXPECT_EQ(m->source->index(), index) << source;
  }
}

TEST(SkillManifestTest, BundledSourceDropsOtherKeys) {
  auto m =
      read_skill_manifest("[skill]\nname = \"x\"\n[source]\ntype = \"bundled\"\nslug = \"s\"\n");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(std::holds_alternative<SkillSourceBundled>(*m->source));
}

TEST(SkillManifestWriterTest, EmptyManifestHasFourTables) {
  SkillManifest m;
  m.skill.name = "x";
  auto text = skill_manifest_to_toml(m);
  ASSERT_TRUE(text) << text.error().text();
  // The whole text is compared, so table order, key order and blank lines are pinned. Unset
  // prompt_context and source leave no trace, while empty lists are written out.
  EXPECT_EQ(*text,
            "[skill]\nname = \"x\"\nversion = \"0.1.0\"\ndescription = \"\"\nauthor = \"\"\n"
            "license = \"\"\ntags = []\n\n[runtime]\ntype = \"promptonly\"\nentry = \"\"\n\n"
            "[tools]\nprovided = []\n\n[requirements]\ntools = []\ncapabilities = []\n");
}

TEST(SkillManifestWriterTest, ToolsAndSourceRoundTrip) {
  SkillManifest m;
  m.skill.name = "conv";
  m.skill.tags = {"a", "b"};
  // Line breaks and quotes in the text make the round trip depend on correct quoting.
  m.prompt_context = "line one\nline \"two\"\n";
  SkillToolDef tool{"run", "Run it", {}};
  nlohmann::json schema = {{"type", "object"},
                           {"properties", {{"input", {{"type", "string"}, {"description", "d"}}}}},
                           {"required", {"input"}}};
  tool.set_input_schema(schema);
  // The same tool goes in twice: duplicate names are kept, and the check on the second entry shows
  // that its schema was written under its own header.
  m.tools.provided = {tool, tool};
  m.source = SkillSourceVondrel{"slug", "2.0"};
  auto text = skill_manifest_to_toml(m);
  ASSERT_TRUE(text) << text.error().text();
  // As a top-level key it has to precede every table header, or it would be read back as part of a
  // table.
  EXPECT_TRUE(text->starts_with("prompt_context = ")) << *text;
  // With tools present the [[tools.provided]] headers stand alone; the plain [tools] header
  // appears in the empty manifest, where it holds "provided = []".
  EXPECT_EQ(text->find("[tools]\n"), std::string::npos);
  EXPECT_NE(text->find("[[tools.provided]]"), std::string::npos);
  // Keys come out sorted, as nlohmann::json stores them, so "description" precedes "type" although
  // it was set second. Plain values must come before the nested properties table, because keys
  // after its header would belong to it.
  EXPECT_NE(text->find("required = [\"input\"]\ntype = \"object\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("[tools.provided.input_schema.properties.input]\ndescription"),
            std::string::npos);
  EXPECT_NE(text->find("[source]\ntype = \"von_drel\"\nslug = \"slug\"\nversion = \"2.0\"\n"),
            std::string::npos);
  // A list of two is spread over lines with a trailing comma, while the single-element "required"
  // stays on one line.
  EXPECT_NE(text->find("tags = [\n    \"a\",\n    \"b\",\n]"), std::string::npos) << *text;
  auto back = read_skill_manifest(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->prompt_context, m.prompt_context);
  ASSERT_EQ(back->tools.provided.size(), 2u);
  EXPECT_EQ(back->tools.provided[1].input_schema_json(), schema);
  EXPECT_EQ(std::get<SkillSourceVondrel>(*back->source).version, "2.0");
}

TEST(SkillManifestWriterTest, NullInSchemaFailsTheWrite) {
  SkillManifest m;
  m.skill.name = "x";
  SkillToolDef tool{"t", "d", {}};
  // TOML has no null, so the write fails as a whole instead of dropping the key.
  tool.set_input_schema({{"default", nullptr}});
  m.tools.provided.push_back(tool);
  EXPECT_FALSE(skill_manifest_to_toml(m));
}

TEST(SkillManifestTest, KeyInjectionThroughTextsIsImpossible) {
  // A description that tries to close its string and add keys stays one string.
  SkillManifest m;
  m.skill.name = "x";
  // Written without escaping, the quote would end the string and the next lines would set the
  // runtime to shell with an entry of their own.
  m.skill.description = "d\"\n[runtime]\ntype = \"shell\"\nentry = \"evil.sh\n";
  // This one tries the closing mark of a multi-line string, three quotes, and then a [source]
  // table.
  m.prompt_context = "\"\"\"\n[source]\ntype = \"native\"";
  auto text = skill_manifest_to_toml(m);
  ASSERT_TRUE(text);
  auto back = read_skill_manifest(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->skill.description, m.skill.description);
  // The runtime still has its default and source is unset, so nothing in either text was read as a
  // key.
  EXPECT_EQ(back->runtime.type, SkillRuntime::PromptOnly);
  EXPECT_EQ(back->prompt_context, m.prompt_context);
  EXPECT_FALSE(back->source.has_value());
}

}  // namespace
}  // namespace velmiros::skills

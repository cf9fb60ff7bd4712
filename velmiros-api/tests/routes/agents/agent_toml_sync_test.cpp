// agent.toml write-back: a new file in the merge's form, foreign keys kept, owned keys set or
// removed, files that are not TOML left alone, no rewrite without a change, and no write
// outside the agents folder.
#include "velmiros/api/routes/agents/agent_toml_sync.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "velmiros/document/toml_text.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not a failure, so a missing file shows up in
// the comparison that follows.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is in the file before a sync
// reads it.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// gtest builds a new fixture for each test, so a test may change `entry_` or the files under
// `home_` without touching the others.
class AgentTomlSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entry_.name = "scribe";
    entry_.manifest.name = "scribe";
    entry_.manifest.description = "Writes things";
    entry_.manifest.model.provider = "openai";
    entry_.manifest.model.model = "gpt-4o-mini";
    entry_.manifest.tags = {"docs", "prose"};
    entry_.manifest.pinned_model = "gpt-4o";
    entry_.manifest.profile = types::ToolProfile::Coding;
    entry_.manifest.resources.max_cost_per_day_usd = 2.5;
    entry_.manifest.metadata["team"] = "blue";
    entry_.identity.emoji = "📝";
  }
  // The folder is the entry's name: the sync gets only the home folder and the entry, so this path
  // must follow `entry_.name`.
  fs::path file() const { return home_.path() / "agents" / "scribe" / "agent.toml"; }

  test_support::TestDir home_;
  kernel::AgentEntry entry_;
};

TEST_F(AgentTomlSyncTest, ANewFileHoldsTheWholeManifestInSortedForm) {
  sync_agent_toml(home_.path(), entry_);
  const std::string text = read(file());
  auto manifest = types::parse_agent_manifest_toml(text);
  ASSERT_TRUE(manifest) << manifest.error().toml_text();
  EXPECT_EQ(manifest->model.model, "gpt-4o-mini");
  // SetUp leaves the temperature alone, so 0.7 is the default of the manifest, written out
  // although nobody set it.
  EXPECT_EQ(manifest->model.temperature, 0.7f);
  EXPECT_EQ(manifest->tags, (std::vector<std::string>{"docs", "prose"}));
  EXPECT_EQ(manifest->profile, types::ToolProfile::Coding);
  EXPECT_EQ(manifest->resources.max_cost_per_day_usd, 2.5);
  EXPECT_EQ(manifest->metadata.at("team"), "blue");
  // Sorted keys: plain values in byte order, then the tables.
  EXPECT_LT(text.find("description ="), text.find("name ="));
  EXPECT_LT(text.find("[identity]"), text.find("[model]"));
  EXPECT_NE(text.find("emoji = \"📝\""), std::string::npos);
  // A float 0.7 widened to double prints as 0.699999988..., so the exact text with its line end
  // shows that the short form is written.
  EXPECT_NE(text.find("temperature = 0.7\n"), std::string::npos);

  // Nothing changed: the file is not written again.
  fs::last_write_time(file(), fs::file_time_type{});
  // The epoch set above is a marker. Even a rewrite with the same bytes would bring the current
  // time, so an equal time afterwards means that the second call wrote nothing.
  sync_agent_toml(home_.path(), entry_);
  EXPECT_EQ(fs::last_write_time(file()), fs::file_time_type{});
}

TEST_F(AgentTomlSyncTest, ForeignKeysStayAndClearedKeysGo) {
  // The old file mixes keys that must survive (`module`, `version`, `capabilities`, `motto`) with
  // keys that the entry decides (`tags`, `skills`, `pinned_model`, `model`, `emoji`). `identity`
  // holds both kinds, so the merge has to work inside a table and not replace it whole.
  write(file(),
        "# my notes\n"
        "module = \"python:agent.py\"\n"
        "version = \"2.0.0\"\n"
        "tags = [\"old\"]\n"
        "skills = [\"web\"]\n"
        "pinned_model = \"x\"\n"
        "[model]\n"
        "name = \"old-model\"\n"
        "[capabilities]\n"
        "network = [\"example.org\"]\n"
        "[identity]\n"
        "emoji = \"🐙\"\n"
        "motto = \"mine\"\n");
  // An empty list and a reset optional must remove the old key; if they were merely skipped, the
  // stale value would stay in the file and be read back later.
  entry_.manifest.tags.clear();
  entry_.manifest.pinned_model.reset();
  entry_.identity.emoji.reset();
  entry_.identity.vibe = "calm";
  entry_.manifest.metadata["gone"] = nullptr;  // no TOML form: left out
  // The largest unsigned value, 18446744073709551615, does not fit TOML's signed 64-bit integer;
  // the file is expected to hold 9223372036854775807.
  entry_.manifest.metadata["big"] = std::numeric_limits<std::uint64_t>::max();
  sync_agent_toml(home_.path(), entry_);
  const std::string text = read(file());
  // The checks go through the plain table because a parsed manifest cannot show whether a key is
  // absent or just holds its default. `find` gives nullptr for an absent key.
  auto table = document::parse_toml(text);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->find("module")->as_string(), "python:agent.py");
  EXPECT_EQ(table->find("version")->as_string(), "2.0.0");
  EXPECT_EQ(table->find("capabilities")->find("network")->as_array().at(0).as_string(),
            "example.org");
  EXPECT_EQ(table->find("identity")->find("motto")->as_string(), "mine");
  EXPECT_EQ(table->find("identity")->find("vibe")->as_string(), "calm");
  EXPECT_EQ(table->find("identity")->find("emoji"), nullptr);
  EXPECT_EQ(table->find("tags"), nullptr);
  EXPECT_EQ(table->find("skills"), nullptr);  // the manifest has no skills
  EXPECT_EQ(table->find("pinned_model"), nullptr);
  EXPECT_EQ(table->find("model")->find("provider")->as_string(), "openai");
  // The file still reads as a manifest: the `name` alias of `model` does not stay beside it.
  auto manifest = types::parse_agent_manifest_toml(text);
  ASSERT_TRUE(manifest) << manifest.error().toml_text();
  EXPECT_EQ(manifest->model.model, "gpt-4o-mini");
  EXPECT_EQ(manifest->module, "python:agent.py");
  EXPECT_EQ(table->find("metadata")->find("team")->as_string(), "blue");
  EXPECT_EQ(table->find("metadata")->find("gone"), nullptr);
  EXPECT_EQ(table->find("metadata")->find("big")->as_integer(),
            std::numeric_limits<std::int64_t>::max());
  // A merge that writes does not carry over the comments of the old file.
  EXPECT_EQ(text.find("# my notes"), std::string::npos);
}

TEST_F(AgentTomlSyncTest, AWorkspaceThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  write(file(), "name = \"scribe\"\nworkspace = \"/old\"\n");
  // The byte 0xff never occurs in UTF-8. The literal is split because a hex escape takes every hex
  // digit after it, and the letters of "ace" are all hex digits.
  entry_.manifest.workspace = fs::path(
      "/srv/sp\xff"
      "ace");
  sync_agent_toml(home_.path(), entry_);
  auto table = document::parse_toml(read(file()));
  ASSERT_TRUE(table);
  ASSERT_NE(table->find("workspace"), nullptr);
  // The one bad byte becomes one U+FFFD and the text around it stays.
  EXPECT_EQ(table->find("workspace")->as_string(), "/srv/sp\uFFFDace");
  EXPECT_EQ(table->find("description")->as_string(), "Writes things");
}

// The first text does not parse at all, so it must stay byte for byte. The second is valid TOML
// whose `model` is a string where the manifest has a table, so only that key is left as it was.
TEST_F(AgentTomlSyncTest, FilesItCannotReadAsATableAreLeftAlone) {
  for (const std::string& original : {std::string("name = \"unclosed\n"),
                                      std::string("model = \"gpt-4o\"\nname = \"scribe\"\n")}) {
    write(file(), original);
    sync_agent_toml(home_.path(), entry_);
    const std::string text = read(file());
    if (original.starts_with("model")) {
      // A `model` that is not a table keeps its value; the rest is still merged.
      auto table = document::parse_toml(text);
      ASSERT_TRUE(table);
      EXPECT_EQ(table->find("model")->as_string(), "gpt-4o");
      EXPECT_EQ(table->find("description")->as_string(), "Writes things");
    } else {
      EXPECT_EQ(text, original);
    }
  }
}

TEST_F(AgentTomlSyncTest, NeverWritesOutsideTheAgentsFolder) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  // Joined to the agents folder, "../outside" would land in `outside`, "a/b" under `agents/a`,
  // ".." in the home folder itself and "" in the agents folder. The first three places are checked
  // below.
  for (const char* name : {"../outside", "a/b", "..", ""}) {
    kernel::AgentEntry bad = entry_;
    bad.name = name;
    sync_agent_toml(home_.path(), bad);
  }
  EXPECT_FALSE(fs::exists(outside / "agent.toml"));
  EXPECT_FALSE(fs::exists(home_.path() / "agent.toml"));
  EXPECT_FALSE(fs::exists(home_.path() / "agents" / "a"));

  // An agent folder that is a link to another place is not written through.
  fs::create_directories(home_.path() / "agents");
  // "linked" is a plain name that no check of the name alone would refuse, so the link has to be
  // noticed on disk.
  fs::create_directory_symlink(outside, home_.path() / "agents" / "linked");
  kernel::AgentEntry linked = entry_;
  linked.name = "linked";
  sync_agent_toml(home_.path(), linked);
  EXPECT_FALSE(fs::exists(outside / "agent.toml"));
}

TEST_F(AgentTomlSyncTest, AReadOnlyFileKeepsItsText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through any file mode";
  write(file(), "name = \"old\"\n");
  // This replaces all mode bits, leaving only read for the owner. The folder stays writable, so a
  // replacement by rename would still succeed; the old text must stay all the same.
  fs::permissions(file(), fs::perms::owner_read);
  sync_agent_toml(home_.path(), entry_);
  EXPECT_EQ(read(file()), "name = \"old\"\n");
}

TEST(ManifestFieldToml, OneKeyDocumentsInTheManifestsForm) {
  types::AgentManifest manifest;
  manifest.priority = types::Priority::High;
  EXPECT_EQ(manifest_field_toml(manifest, ManifestField::priority).value(),
            "priority = \"High\"\n");
  auto fallbacks = manifest_field_toml(manifest, ManifestField::fallback_models);
  ASSERT_TRUE(fallbacks);
  // An empty list is written out here, whereas the file sync drops the key of an empty list such
  // as `tags`.
  EXPECT_EQ(*fallbacks, "fallback_models = []\n");
  auto resources =
      document::parse_toml(manifest_field_toml(manifest, ManifestField::resources).value());
  ASSERT_TRUE(resources);
  // The manifest is default-built, so 60 is the default limit, found under the single top-level
  // key `resources`.
  EXPECT_EQ(resources->find("resources")->find("max_tool_calls_per_minute")->as_integer(), 60);
}

}  // namespace
}  // namespace velmiros::api

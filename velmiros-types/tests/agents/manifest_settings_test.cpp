// The terminal and mission tables of a manifest.
#include "velmiros/types/agents/manifest_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace settings_test {
// Holds just the two tables, so they can be read under their manifest keys.
struct Holder {
  MissionManifestConfig mission;
  TerminalManifestConfig terminal;
};
VELMIROS_RECORD(Holder, mission, terminal)
}  // namespace settings_test

namespace {

// The parse result is dereferenced without a check, so the texts passed in must be well-formed
// TOML.
std::expected<settings_test::Holder, ReadError> read(std::string_view text) {
  return read_value<settings_test::Holder>(*parse_toml(text), kManifestReading);
}

TEST(ManifestSettings, UnsetTellsApartFromFalse) {
  auto empty = read("[terminal]\n[mission]\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->terminal, TerminalManifestConfig{});
  EXPECT_FALSE(empty->mission.enabled);
  // An unset terminal field is left out when written, while the mission flag is a plain boolean
  // and is written even when false.
  EXPECT_TRUE(write_value(empty->terminal, kTomlWriting).as_table().empty());
  EXPECT_EQ(to_compact_json(write_value(empty->mission, kTomlWriting)), "{\"enabled\":false}");

  // The mode keeps its capitals and its trailing blank, since reading does not normalise it, and
  // the unknown key is ignored.
  auto given = read("[terminal]\nenabled = false\nmode = \"Read Only \"\nother = 1\n");
  ASSERT_TRUE(given);
  // An empty optional does not equal false, so this passes only if the key was really read.
  EXPECT_EQ(given->terminal.enabled, false);
  EXPECT_EQ(given->terminal.mode, "Read Only ");
  EXPECT_EQ(to_compact_json(write_value(given->terminal, kTomlWriting)),
            "{\"enabled\":false,\"mode\":\"Read Only \"}");
}

TEST(ManifestSettings, RefusedValues) {
  struct Case {
    std::string_view toml, message;
  };
  // Values are not converted between types: neither the text true nor the number 1 counts as a
  // boolean.
  const Case cases[] = {
      {"[mission]\nenabled = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"[terminal]\nenabled = 1", "invalid type: integer `1`, expected a boolean"},
      {"[terminal]\nmode = false", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().message, c.message) << c.toml;
  }
}

}  // namespace
}  // namespace velmiros::types

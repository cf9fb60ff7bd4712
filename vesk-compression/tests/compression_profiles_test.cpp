// Per-agent compression profiles in a temporary home: where the file lives, observations averaged
// per project, what is not recorded, invalid agent ids, cache decisions, and old or broken files.
#include "vesk/compression/compression_profiles.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/models/adaptive_eco_records.hpp"

namespace vesk::compression {
namespace {

namespace fs = std::filesystem;
using velmiros::base::EnvMap;
using velmiros::test_support::TestDir;
using velmiros::types::AdaptiveEcoTurnSnapshot;
using velmiros::types::AgentManifest;

// Exercises the per-agent profile file by writing to a temporary home and loading the result back.
// Two writers share that file: one folds a compression result into a project's running averages,
// the other stores cache decisions in the same project entry. Each has its own environment switch,
// and both take the project from the manifest's metadata. Neither returns an error to the caller,
// so the tests judge them by what is on disk, by the loaded profiles or by the log.
constexpr std::string_view kAgent = "0F8E3C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B";
// The same id in lower case: the folder name uses this form, however the caller spelled the id.
constexpr std::string_view kAgentFolder = "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// Builds an environment holding just the requested switches. A switch that is not requested is
// left out altogether rather than set to a false value, and ema_value lets a test try other
// spellings of "on".
EnvMap switches(bool ema, bool adaptive = false, std::string ema_value = "1") {
  EnvMap::Values values;
  if (ema) values["VESK_COMPRESSION_PROJECT_EMA"] = std::move(ema_value);
  if (adaptive) values["VESK_ADAPTIVE_COMPRESSION"] = "on";
  return EnvMap(std::move(values));
}

// Takes JSON rather than a string so that a test can also supply a project id of the wrong type,
// such as the number 42.
AgentManifest manifest_for(nlohmann::json project) {
  AgentManifest manifest;
  manifest.metadata["project_id"] = std::move(project);
  return manifest;
}

// Sets the two token counts alone, from which the recorded saving follows: metrics(100, 50) stands
// for a saving of 0.5.
CompressionMetrics metrics(std::uint64_t original, std::uint64_t compressed) {
  CompressionMetrics m;
  m.original_tokens = original;
  m.compressed_tokens = compressed;
  return m;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the agent's folder first, since opening a file does not create its parents. The stream
// is a temporary that closes at the end of the statement, so a load that follows sees the whole
// text.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CompressionProfiles, TheFileLivesInTheAgentsFolderNamedByAValidUuid) {
  const fs::path home = "/home/u/.velmiros";
  // White space around the id is dropped and its letters are lowered before the folder is named.
  EXPECT_EQ(*compression_profiles_path(home, std::string(" ") + std::string(kAgent) + "\n"),
            home / "agents" / kAgentFolder / "compression_project_profiles.json");
  // The id becomes part of a path, so a value that merely begins with a valid UUID is refused too,
  // and so are 32 hex digits without hyphens.
  for (std::string_view bad : {"", "../../etc", "agent-1", "0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5b",
                               "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b/../x"}) {
    const auto path = compression_profiles_path(home, bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().kind, ProfilesError::Kind::invalid_agent_id);
    EXPECT_EQ(path.error().message, kInvalidAgentIdMessage);
  }
}

TEST(CompressionProfiles, ObservationsAreAveragedPerProject) {
  velmiros::test_support::TestDir home;
  const auto env = switches(true);
  // The blanks around the name are trimmed: the entry is looked up as "billing" below.
  const auto manifest = manifest_for(" billing ");
  persist_compression_ema(home.path(), kAgent, manifest, EfficientMode::Balanced, metrics(100, 100),
                          0.9f, env);
  const fs::path file = home.path() / "agents" / kAgentFolder / kProfilesFileName;
  ASSERT_TRUE(fs::is_regular_file(file));
  auto loaded = load_compression_profiles(home.path(), kAgent);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, 1u);
  ASSERT_EQ(loaded->projects.size(), 1u);
  const auto& first = loaded->projects.at("billing");
  EXPECT_DOUBLE_EQ(first.savings_ema, 0.0);
  // A new entry takes the first score as it is, not weighted by 0.2. The tolerance is needed
  // because 0.9f widened to double is not exactly 0.9.
  EXPECT_NEAR(first.semantic_ema, 0.9, 1e-6);
  EXPECT_EQ(first.observations, 1u);
  EXPECT_EQ(first.last_applied_mode, "balanced");
  EXPECT_GT(first.updated_at_unix, 0u);
  EXPECT_FALSE(first.cache);
  const std::string text = read_file(file);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"projects\": {\n    \"billing\": {\n"))
      << text;
  // An entry without cache decisions omits the key instead of writing null.
  EXPECT_EQ(text.find("cache"), std::string::npos);

  persist_compression_ema(home.path(), kAgent, manifest, EfficientMode::Aggressive,
                          metrics(100, 50), 1.5f, env);
  const auto second = load_compression_profiles(home.path(), kAgent)->projects.at("billing");
  // A later observation weighs 0.2 against 0.8 for the stored average: 0.8 * 0 + 0.2 * 0.5 = 0.1.
  // The score likewise becomes 0.72 + 0.2 = 0.92.
  EXPECT_DOUBLE_EQ(second.savings_ema, 0.1);
  EXPECT_NEAR(second.semantic_ema, 0.8 * 0.9 + 0.2 * 1.0, 1e-6);  // the score is clamped to 1
  EXPECT_EQ(second.observations, 2u);
  EXPECT_EQ(second.last_applied_mode, "aggressive");
}

TEST(CompressionProfiles, NothingIsRecordedWithoutSwitchProjectModeOrScore) {
  // Each row departs in one respect from a call that would be recorded, so a failure points at the
  // condition named in the row.
  struct Case {
    std::string name;
    EnvMap env;
    AgentManifest manifest;
    EfficientMode mode;
    std::optional<float> score;
    std::uint64_t original_tokens;
  };
  const Case cases[] = {
      {"switch off", switches(false), manifest_for("p"), EfficientMode::Balanced, 1.0f, 10},
      {"switch word", switches(true, false, "enabled"), manifest_for("p"), EfficientMode::Balanced,
       1.0f, 10},
      {"blank project", switches(true), manifest_for("  "), EfficientMode::Balanced, 1.0f, 10},
      {"numeric project", switches(true), manifest_for(42), EfficientMode::Balanced, 1.0f, 10},
      {"no metadata", switches(true), AgentManifest{}, EfficientMode::Balanced, 1.0f, 10},
      {"mode off", switches(true), manifest_for("p"), EfficientMode::Off, 1.0f, 10},
      {"no score", switches(true), manifest_for("p"), EfficientMode::Balanced, std::nullopt, 10},
      {"nothing compressed", switches(true), manifest_for("p"), EfficientMode::Balanced, 1.0f, 0},
  };
  for (const auto& c : cases) {
    // A fresh home per case, so that a file written by one case cannot show up in the next.
    velmiros::test_support::TestDir home;
    persist_compression_ema(home.path(), kAgent, c.manifest, c.mode, metrics(c.original_tokens, 0),
                            c.score, c.env);
    // Even the agents folder must be missing: the conditions are checked before anything is
    // created.
    EXPECT_FALSE(fs::exists(home.path() / "agents")) << c.name;
  }
  velmiros::test_support::TestDir home;
  // The counterpart to the table: with all conditions met the same call does write, so the checks
  // above cannot pass merely because nothing is ever written.
  persist_compression_ema(home.path(), kAgent, manifest_for("p"), EfficientMode::Balanced,
                          metrics(10, 5), 1.0f, switches(true, false, "TRUE "));
  EXPECT_TRUE(fs::exists(home.path() / "agents")) << "TRUE with a trailing blank is on";
}

TEST(CompressionProfiles, AnInvalidAgentIdWritesNothingAnywhere) {
  // Must exist before the call, because the failure is visible only as a log entry.
  velmiros::base::LogCapture logs;
  velmiros::test_support::TestDir home;
  // The home is one level down on purpose: inner/agents/../../escape would resolve to a folder
  // beside inner, still within the temporary directory, where the emptiness check would find it.
  persist_compression_ema(home.path() / "inner", "../../escape", manifest_for("p"),
                          EfficientMode::Balanced, metrics(10, 5), 1.0f, switches(true));
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_TRUE(logs.contains(velmiros::base::LogLevel::debug,
                            "compression_project_ema: persist failed (non-fatal)"));
}

TEST(CompressionProfiles, CacheDecisionsAreMergedIntoTheProjectEntry) {
  velmiros::test_support::TestDir home;
  const auto env = switches(true, true);
  // No file exists yet, so the merge creates the project entry itself, with zero observations and
  // no applied mode.
  merge_cache_policy(home.path(), kAgent, manifest_for("billing"),
                     {.content_recommendation = "stable", .cache_effective_ttl_secs = 300}, env);
  auto entry = load_compression_profiles(home.path(), kAgent)->projects.at("billing");
  EXPECT_EQ(entry.observations, 0u);
  EXPECT_DOUBLE_EQ(entry.savings_ema, 0.0);
  EXPECT_EQ(entry.last_applied_mode, "");
  ASSERT_TRUE(entry.cache);
  EXPECT_EQ(entry.cache->last_effective_ttl_secs, 300u);
  EXPECT_EQ(entry.cache->last_streak, 0u);
  EXPECT_EQ(entry.cache->last_content_recommendation, "stable");

  persist_compression_ema(home.path(), kAgent, manifest_for("billing"), EfficientMode::Balanced,
                          metrics(10, 5), 1.0f, env);
  entry = load_compression_profiles(home.path(), kAgent)->projects.at("billing");
  EXPECT_EQ(entry.observations, 1u);
  // The entry made by the merge already holds an average of 0, and the new saving of 0.5 is
  // blended with it: 0.8 * 0 + 0.2 * 0.5 = 0.1.
  EXPECT_DOUBLE_EQ(entry.savings_ema, 0.5 * 0.2);
  ASSERT_TRUE(entry.cache);  // kept by the observation

  // Needs its own home, as the first one already has an agents folder. The averaging switch alone
  // does not let cache decisions through.
  velmiros::test_support::TestDir quiet;
  merge_cache_policy(quiet.path(), kAgent, manifest_for("billing"), AdaptiveEcoTurnSnapshot{},
                     switches(true, false));
  EXPECT_FALSE(fs::exists(quiet.path() / "agents"));
}

TEST(CompressionProfiles, OldAndBrokenFiles) {
  velmiros::test_support::TestDir home;
  const fs::path file = home.path() / "agents" / kAgentFolder / kProfilesFileName;
  // Entries without the optional keys, unknown keys and version 0 still load.
  write_file(file, R"({"version": 0, "extra": true, "projects": {"p": {"savings_ema": 0.5,
      "semantic_ema": 1, "observations": 3, "future": 1}}})");
  auto loaded = load_compression_profiles(home.path(), kAgent);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, 0u);
  EXPECT_EQ(loaded->projects.at("p").last_applied_mode, "");
  EXPECT_EQ(loaded->projects.at("p").updated_at_unix, 0u);
  merge_cache_policy(home.path(), kAgent, manifest_for("p"), AdaptiveEcoTurnSnapshot{},
                     switches(true, true));
  loaded = load_compression_profiles(home.path(), kAgent);
  // Writing back raises the version to 1 while the averages' observation count is carried over.
  EXPECT_EQ(loaded->version, 1u);
  EXPECT_EQ(loaded->projects.at("p").observations, 3u);

  // Without "version" the file does not load: the cache merge leaves it alone, the observation
  // replaces it with a fresh file.
  const std::string broken = R"({"projects": {}})";
  write_file(file, broken);
  const auto error = load_compression_profiles(home.path(), kAgent);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind, ProfilesError::Kind::invalid_data);
  // The text is 16 characters long: the parser knows the field is absent only on reaching the
  // closing brace, hence column 16.
  EXPECT_EQ(error.error().message, "missing field `version` at line 1 column 16");
  merge_cache_policy(home.path(), kAgent, manifest_for("p"), AdaptiveEcoTurnSnapshot{},
                     switches(true, true));
  EXPECT_EQ(read_file(file), broken);
  persist_compression_ema(home.path(), kAgent, manifest_for("p"), EfficientMode::Balanced,
                          metrics(10, 5), 1.0f, switches(true));
  loaded = load_compression_profiles(home.path(), kAgent);
  ASSERT_TRUE(loaded);
  // A count of 1 shows that the observation started from an empty set of profiles.
  EXPECT_EQ(loaded->projects.at("p").observations, 1u);
}

}  // namespace
}  // namespace vesk::compression

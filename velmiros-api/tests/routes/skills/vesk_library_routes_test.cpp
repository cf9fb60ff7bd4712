// The curated catalog route (the shipped catalog whole, descriptions included), the curated
// registration (embedded programs and pointer files, then the jobs of the programs present, and a
// library that cannot be written), and the skill-draft
// route (a frame stored in the home's staging folder; refusals by the reader and by the check).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/cron/cron_service.hpp"

namespace velmiros::api {
namespace {

// GoogleTest builds a fresh fixture for each test, so every case boots its own API and changes to
// the home folder are made after that boot.
class VeskLibraryRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
};

TEST_F(VeskLibraryRoutesTest, CuratedCatalogIsServedWhole) {
  auto reply = get("/api/vesk/library/curated");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto catalog = nlohmann::json::parse(reply.body);
  ASSERT_TRUE(catalog.is_array());
  // The size is asserted, not merely expected, because the code below indexes up to entry 10, and
  // `[]` past the end of a mutable JSON array would quietly add nulls instead of failing.
  ASSERT_EQ(catalog.size(), 13u);
  EXPECT_EQ(catalog[0]["name"], "velmiros-agent-health-monitor");
  EXPECT_TRUE(catalog[0]["description"].get<std::string>().starts_with("Every 15 minutes"));
  // An entry without a description leaves the key out altogether. `contains` tests that, where
  // `[]` would insert a null under the key.
  EXPECT_FALSE(catalog[8].contains("description"));
  EXPECT_EQ(catalog[10]["frame"]["extra"]["seed_company"], "Acme Robotics");
}

TEST_F(VeskLibraryRoutesTest, RegisterCuratedWritesPointersAndSyncs) {
  const auto program = home_.path() / "vesk-library" / "examples" / "compact";
  std::filesystem::create_directories(program);
  // The content is a bare "x", yet the job is expected below, so registration goes by the file
  // being there and not by a valid program. The temporary stream closes at the end of the
  // statement, which puts the file on disk before the request.
  std::ofstream(program / "hello_compact.vesk") << "x";
  auto reply = call("POST", "/api/vesk/library/register-curated");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Zero written does not mean the folder is absent: the revision file checked below exists all
  // the same.
  EXPECT_EQ(nlohmann::json::parse(reply.body)["embedded_programs_written"], 0);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "vesk-library" / "README.md"));
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "vesk-library" / "velmiros-programs" /
                                      ".embedded-revision.txt"));
  EXPECT_TRUE(kernel_->cron().jobs().find_cron_job_by_name("vesk-upstream-hello-weekly"));
}

// The embedded programs cannot be written: the registration still goes on and answers 200.
TEST_F(VeskLibraryRoutesTest, RegisterCuratedGoesOnWhenTheProgramsCannotBeWritten) {
  // The path has to be cleared first, since a stream cannot open a directory for writing. The
  // plain file then occupies the name the registration needs for its folder, so creating that
  // folder fails.
  std::filesystem::remove_all(home_.path() / "vesk-library" / "velmiros-programs");
  std::ofstream(home_.path() / "vesk-library" / "velmiros-programs") << "a file";
  // The capture has to exist before the request, as the warning is logged while the request is
  // handled.
  base::LogCapture capture;
  auto reply = call("POST", "/api/vesk/library/register-curated");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The count is also 0 in the successful case above, so the logged warning is what tells the two
  // apart.
  EXPECT_EQ(nlohmann::json::parse(reply.body)["embedded_programs_written"], 0);
  EXPECT_TRUE(capture.contains(base::LogLevel::warn,
                               "VESK embedded programs materialize (register-curated): create "));
}

TEST_F(VeskLibraryRoutesTest, SkillDraftsFromFrames) {
  const std::string kJson = "Content-Type: application/json";
  // The one-element brace list under "tags" becomes the JSON array ["home"].
  const nlohmann::json frame = {{"op", "capture"}, {"run_id", "api-1"}, {"intent", "Fold towels"},
                                {"outcome", "ok"}, {"episode", "done"}, {"tags", {"home"}}};
  auto stored = call("POST", "/api/learning/skill-draft", frame.dump(), {kJson});
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::filesystem::path path = nlohmann::json::parse(stored.body)["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home_.path() / "skills" / "staging");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  // The key is present and holds a string, so the reader accepts the frame and the later check
  // refuses it. That is why the answer is a 400 with JSON details, while reader refusals below are
  // 422.
  auto blank = frame;
  blank["intent"] = " ";
  auto refused = call("POST", "/api/learning/skill-draft", blank.dump(), {kJson});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["detail"], "intent must be non-empty");
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "Draft write failed");

  auto unread = call("POST", "/api/learning/skill-draft", R"({"op":"learn"})", {kJson});
  EXPECT_EQ(unread.status, 422);
  // A refusal names where in the body its fault lies, in front of the reader's message.
  const std::string kRefused = "Failed to deserialize the JSON body into the target type: ";
  // Columns count from 1 to where the reader stopped. In the first body `"maybe"` fills columns 53
  // to 59, so 59 is its closing quote; in the last, the missing field is noticed at the closing
  // brace, column 57. The bad date carries no position.
  for (const auto& [body, expected] : std::vector<std::pair<std::string, std::string>>{
           {R"({"op":"capture","run_id":"r","intent":"i","outcome":"maybe","episode":"e"})",
            "outcome: unknown variant `maybe`, expected one of `ok`, `fail`, `partial` at line 1 "
            "column 59"},
           {R"({"op":"capture","run_id":"r","intent":"i","outcome":"ok","episode":"e",)"
            R"("created_at":"soon"})",
            "created_at: invalid value: string \"soon\", expected an RFC 3339 date-time"},
           {R"({"op":"capture","run_id":"r","intent":"i","outcome":"ok"})",
            "missing field `episode` at line 1 column 57"}}) {
    auto reply = call("POST", "/api/learning/skill-draft", body, {kJson});
    EXPECT_EQ(reply.status, 422) << body;
    // The whole body is compared as plain text, since reader refusals are not wrapped in a JSON
    // object.
    EXPECT_EQ(reply.body, kRefused + expected) << body;
  }
  // A key given twice, also inside an artifact, refuses the frame; nothing is kept.
  const auto staged = std::distance(std::filesystem::directory_iterator(path.parent_path()),
                                    std::filesystem::directory_iterator());
  // The duplicates are spliced into the text because a JSON object value holds one entry per key.
  // Position 1 is just after the opening brace, and `size() - 1` just before the closing one.
  std::string text = frame.dump();
  text.insert(1, R"("intent":"First",)");
  std::string in_artifact = frame.dump();
  in_artifact.insert(in_artifact.size() - 1,
                     R"(,"artifacts":[{"kind":"log","uri":"a","uri":"b"}])");
  for (const auto& body : {text, in_artifact}) {
    auto twice = call("POST", "/api/learning/skill-draft", body, {kJson});
    EXPECT_EQ(twice.status, 422) << body;
    EXPECT_NE(twice.body.find("duplicate field"), std::string::npos) << twice.body;
  }
  // The earlier stored draft is part of both counts, so equality means neither refused frame left
  // an entry in the staging folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            staged);
  // This is the frame that was stored at the start; without the JSON content type header it is
  // refused.
  EXPECT_EQ(call("POST", "/api/learning/skill-draft", frame.dump()).status, 415);
}

}  // namespace
}  // namespace velmiros::api

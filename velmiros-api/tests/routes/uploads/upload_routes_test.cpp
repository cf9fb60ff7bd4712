// The download route of uploads over real HTTP: types, the fixed error bodies, the private
// folder and the sweep of expired uploads.
#include "velmiros/api/routes/uploads/upload_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api_test_server.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

std::string new_id() {
  return base::to_string(base::new_uuid_v4());
}

using test_support::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class UploadRouteTest : public ::testing::Test {
 protected:
  kernel::UploadRegistry& uploads() { return *server_.state()->uploads; }
  fs::path folder() { return uploads().folder; }

  testing::ApiTestServer server_;
};

TEST_F(UploadRouteTest, ServesFilesByIdWithTheirContentType) {
  // Stored through the registry: the registered type wins over what the name would say.
  auto stored = kernel::store_upload(uploads(), "text/csv", "table.csv", "a,b\n1,2\n");
  ASSERT_TRUE(stored) << stored.error().text();
  auto reply = server_.get(*stored);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "a,b\n1,2\n");
  EXPECT_EQ(reply.header("content-type"), "text/csv");

  const std::string registered_png = new_id() + ".png";
  write_file(folder() / registered_png, "not really a png");
  uploads().entries.insert(registered_png,
                           kernel::UploadEntry{"x.png", "application/x-custom", {}, {}});

  // Files on disk that the registry does not know: the type is guessed.
  const std::string bare = new_id();
  const std::string voice = new_id() + ".m4a";
  const std::string odd = new_id() + ".xyz";
  write_file(folder() / bare, std::string("\x89PNG", 4));
  write_file(folder() / voice, "m4a bytes");
  write_file(folder() / odd, "odd bytes");

  struct Case {
    std::string id;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {registered_png, "application/x-custom", "not really a png"},
      {bare, "image/png", std::string("\x89PNG", 4)},
      {voice, "audio/mp4", "m4a bytes"},
      {odd, "application/octet-stream", "odd bytes"},
  };
  for (const auto& c : cases) {
    auto got = server_.get("/api/uploads/" + c.id);
    ASSERT_EQ(got.status, 200) << c.id << " " << got.body;
    EXPECT_EQ(got.header("content-type"), c.type) << c.id;
    EXPECT_EQ(got.body, c.body) << c.id;
  }
}

TEST_F(UploadRouteTest, RefusesBadAndUnknownIdsWithTheFixedBodies) {
  // A file beside the uploads folder that an escaping id would reach.
  write_file(server_.home() / "secret.txt", "do not serve");
  const std::string registered_gone = new_id();
  uploads().entries.insert(registered_gone, kernel::UploadEntry{"a.png", "image/png", {}, {}});
  // An entry whose retention has ended but that the sweep has not removed yet is still served.
  const std::string expired = new_id();
  write_file(folder() / expired, "still here");
  uploads().entries.insert(
      expired,
      kernel::UploadEntry{
          "e.png", "image/webp", {}, std::chrono::steady_clock::now() - std::chrono::hours(1)});

  struct Case {
    std::string id;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"abc", 400, R"({"error":"Invalid file ID"})"},
      {"..", 400, R"({"error":"Invalid file ID"})"},
      {"..%2Fsecret.txt", 400, R"({"error":"Invalid file ID"})"},
      {".hidden", 400, R"({"error":"Invalid file ID"})"},
      {new_id() + ".tar.gz", 400, R"({"error":"Invalid file ID"})"},
      {new_id(), 404, R"({"error":"File not found"})"},
      {registered_gone, 404, R"({"error":"File not found on disk"})"},
  };
  for (const auto& c : cases) {
    auto reply = server_.get("/api/uploads/" + c.id);
    EXPECT_EQ(reply.status, c.status) << c.id;
    EXPECT_EQ(reply.body, c.body) << c.id;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.id;
  }
  auto still = server_.get("/api/uploads/" + expired);
  // The sweeper's first pass runs at start on a thread of its own; on a loaded machine it may
  // come after the entry was made. An entry still registered after the request was there
  // during it.
  if (uploads().entries.contains(expired)) {
    EXPECT_EQ(still.status, 200);
    EXPECT_EQ(still.header("content-type"), "image/webp");
  }
}

TEST_F(UploadRouteTest, UploadsArePrivateAndTheSweepRemovesExpiredOnes) {
  auto kept = kernel::store_upload(uploads(), "image/png", "a.png", "keep");
  auto voice = kernel::store_upload(uploads(), "audio/webm", "v.webm", "speech");
  ASSERT_TRUE(kept && voice);
  const std::string kept_id = kept->substr(std::string("/api/uploads/").size());
  const std::string voice_id = voice->substr(std::string("/api/uploads/").size());
  EXPECT_TRUE(kept_id.ends_with(".png") && voice_id.ends_with(".webm")) << kept_id << voice_id;

  EXPECT_EQ(folder(), server_.home() / "uploads");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / kept_id), 0600u);

  // Voice uploads are kept one hour, others four.
  auto now = std::chrono::steady_clock::now();
  auto voice_end = *uploads().entries.get(voice_id)->expires_at;
  auto kept_end = *uploads().entries.get(kept_id)->expires_at;
  EXPECT_NEAR(std::chrono::duration<double>(voice_end - now).count(), 3600, 60);
  EXPECT_NEAR(std::chrono::duration<double>(kept_end - now).count(), 14400, 60);

  EXPECT_EQ(kernel::sweep_expired_uploads(uploads(), voice_end),
            0u);  // ending now is not yet expired
  EXPECT_EQ(kernel::sweep_expired_uploads(uploads(), voice_end + std::chrono::seconds(1)), 1u);
  EXPECT_FALSE(uploads().entries.contains(voice_id));
  EXPECT_FALSE(fs::exists(folder() / voice_id));
  EXPECT_TRUE(fs::exists(folder() / kept_id));
  EXPECT_EQ(server_.get("/api/uploads/" + voice_id).status, 404);
}

}  // namespace
}  // namespace velmiros::api

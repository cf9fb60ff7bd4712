// Chat uploads over real HTTP: the type policy as a table, the private folder and owner-only
// files, a store bounded only by expiry, an agent's earlier voice note replaced by its next one,
// the headers a download is served with, and the leftovers of an earlier run swept at start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kBoundary = "XyZboundary42";

struct FilePart {
  std::string bytes;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

std::string form(const std::optional<FilePart>& file, std::optional<std::string> name = {},
                 std::string file_part_name = "file") {
  std::string out;
  if (file) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
           file_part_name + "\"";
    if (file->filename) out += "; filename=\"" + *file->filename + "\"";
    out += "\r\n";
    if (file->content_type) out += "Content-Type: " + *file->content_type + "\r\n";
    out += "\r\n" + file->bytes + "\r\n";
  }
  if (name) {
    out += "--" + std::string(kBoundary) +
           "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n" + *name + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class AgentUploadRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
  // The handler called directly, past the rate limiter a table of cases would exhaust.
  Response upload(const std::string& body, const std::string& agent) {
    Request request;
    request.method = "POST";
    request.target = "/api/agents/" + agent + "/upload";
    request.path_params["id"] = agent;
    request.headers.add("content-type",
                        "multipart/form-data; boundary=\"" + std::string(kBoundary) + "\"");
    request.body = body;
    return post_api_agents_id_upload(state_, request);
  }
  nlohmann::json stored(const std::string& body) {
    auto reply = upload(body, agent_);
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
};

TEST_F(AgentUploadRoutesTest, TypePolicy) {
  struct Case {
    std::optional<FilePart> file;
    unsigned status;
    std::string type_or_detail;
  };
  const std::vector<Case> cases = {
      {FilePart{"x", "TOOL.EXE", "text/plain"}, 415,
       "This file extension is not allowed for security reasons."},
      {FilePart{"# hi", "notes.md", "application/octet-stream"}, 201, "text/plain"},
      {FilePart{"x", "README", "application/octet-stream"}, 415,
       "Unknown file type: add a known extension or use a supported MIME type."},
      {FilePart{"x", "a.weird", std::nullopt}, 415,
       "This file type is not allowed for generic binary uploads."},
      {FilePart{"x", "a.txt", "Text/Plain; charset=UTF-8"}, 201, "text/plain"},
      {FilePart{"x", "a.bin", "application/x-dosexec-thing"}, 415,
       "This MIME type is not allowed."},
      {FilePart{"x", "a.png", "application/x-unheard-of"}, 201, "image/png"},
      {FilePart{"x", "noext", "application/x-unheard-of"}, 415,
       "This MIME type is not allowed for this file."},
      {FilePart{"", "a.txt", "text/plain"}, 400, "Upload body was empty."},
      {std::nullopt, 400, "Multipart request must include a `file` field."},
  };
  for (const auto& c : cases) {
    auto reply = upload(form(c.file), agent_);
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(body[reply.status == 201 ? "content_type" : "detail"], c.type_or_detail)
        << reply.body;
  }
  // A part named "File" is not the file; a file without any name is "upload".
  EXPECT_EQ(upload(form(FilePart{"x", "a.txt", "text/plain"}, {}, "File"), agent_).status, 400u);
  EXPECT_EQ(stored(form(FilePart{"x", std::nullopt, "text/plain"}))["filename"], "upload");
  EXPECT_EQ(stored(form(FilePart{"x", "a.txt", "text/plain"}, "shown.txt"))["filename"],
            "shown.txt");
  EXPECT_EQ(upload(form(FilePart{"x", "a.txt", "text/plain"}), "not-an-id").status, 400u);
}

// A body that ends inside the file's bytes fails reading the file; one that breaks between
// parts, or ends inside another part, fails reading the form.
TEST_F(AgentUploadRoutesTest, TruncatedForms) {
  const std::string open = "--" + std::string(kBoundary) + "\r\n";
  const std::string file_head =
      open + "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n";
  struct Case {
    std::string body;
    std::string error;
    std::string detail_prefix;
  };
  const std::vector<Case> cases = {
      {file_head + "half of the", "File read failed", "Failed to read file: "},
      {open + "Content-Disposition: form-data; name=\"note\"\r\n\r\nhalf", "Multipart read failed",
       "Failed to read field: "},
      {file_head + "x\r\n" + open + "Content-Disposition: form-data", "Multipart read failed",
       "Failed to read field: "},
      {"no boundary at all", "Multipart read failed", "Failed to read field: "},
  };
  for (const auto& c : cases) {
    auto reply = upload(c.body, agent_);
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(reply.status, 400u) << reply.body;
    EXPECT_EQ(body["error"], c.error) << reply.body;
    EXPECT_TRUE(body["detail"].get<std::string>().starts_with(c.detail_prefix)) << reply.body;
  }
}

TEST_F(AgentUploadRoutesTest, PrivateStoreLimitsAndServedHeaders) {
  const fs::path folder = home_.path() / "uploads";
  auto text = stored(form(FilePart{"<script>alert(1)</script>", "page.html", "text/html"}));
  const std::string text_id = text["file_id"];
  EXPECT_EQ(text["size"], 25);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / text_id), 0600u);

  auto served = get("/api/uploads/" + text_id);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(served.header("content-disposition"), "attachment; filename=\"page.html\"");
  auto image = stored(form(FilePart{"\x89PNG", "dot.png", "image/png"}));
  auto shown = get("/api/uploads/" + image["file_id"].get<std::string>());
  EXPECT_FALSE(shown.has_header("content-disposition"));
  auto svg = stored(form(FilePart{"<svg/>", "s.svg", "image/svg+xml"}));
  EXPECT_TRUE(
      get("/api/uploads/" + svg["file_id"].get<std::string>()).has_header("content-disposition"));

  // An agent's next voice note replaces its earlier one, file and entry.
  auto first = stored(form(FilePart{"RIFF", "a.wav", "audio/wav"}));
  auto second = stored(form(FilePart{"RIFF", "b.wav", "audio/wav"}));
  EXPECT_FALSE(fs::exists(folder / first["file_id"].get<std::string>()));
  EXPECT_FALSE(state_->uploads->entries.contains(first["file_id"]));
  EXPECT_TRUE(fs::exists(folder / second["file_id"].get<std::string>()));

  // Only their expiry bounds the uploads kept: however much the store already holds (a sparse
  // file of 4 GiB stands for it), a new one is stored.
  { std::ofstream(folder / "filler"); }
  fs::resize_file(folder / "filler", std::uint64_t{4} << 30);
  auto more = upload(form(FilePart{"x", "a.txt", "text/plain"}), agent_);
  EXPECT_EQ(more.status, 201u) << more.body;

  // A real request larger than the ordinary body limit reaches the upload route.
  fs::remove(folder / "filler");
  auto big = call("POST", "/api/agents/" + agent_ + "/upload",
                  form(FilePart{std::string(3 * 1024 * 1024, 'a'), "big.txt", "text/plain"}),
                  {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary)});
  EXPECT_EQ(big.status, 201) << big.body;
  // Refused at its headers: a client that waits for "100 Continue" gets the refusal instead and
  // sends no body (one that sends the body at once may see the connection closed under it).
  EXPECT_EQ(call("POST", "/api/agents/" + agent_ + "/message", std::string(3 * 1024 * 1024, 'a'),
                 {"Content-Type: application/json", "Expect: 100-continue"})
                .status,
            413);

  // Files left by an earlier run lose their entries with it and are swept at start.
  restart();
  EXPECT_FALSE(fs::exists(folder / text_id));
}

}  // namespace
}  // namespace velmiros::api

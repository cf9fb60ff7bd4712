// The library mirror against a stand-in of the code-hosting site on loopback: a tarball is
// mirrored (links and escaping entries left out) and recorded, the same commit is not fetched
// again, and a download whose body breaks off is refused while the old library stays as it was.
// The tarballs are built here with Python.
#include "velmiros/desktop/vesk_upstream/vesk_upstream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "velmiros/base/process/child_process.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::FakeHttpServer;

constexpr const char* kMakeTarball = R"PY(
import io, os, sys, tarfile
out, marker = sys.argv[1], sys.argv[2]
with tarfile.open(out, "w:gz") as tar:
    def add(name, data):
        info = tarfile.TarInfo(name); info.size = len(data); tar.addfile(info, io.BytesIO(data))
    add("veskcode-main/demo/hello.vesk", marker.encode())
    add("veskcode-main/examples/deep/sample.vesk", os.urandom(3000))
    add("veskcode-main/intelligence/tune.lang", b"tune")
    add("veskcode-main/../escaped.txt", b"outside")
    link = tarfile.TarInfo("veskcode-main/demo/passwd"); link.type = tarfile.SYMTYPE
    link.linkname = "/etc/passwd"; tar.addfile(link)
)PY";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string make_tarball(const fs::path& dir, const std::string& marker) {
  base::ChildOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", kMakeTarball, (dir / "lib.tar.gz").string(), marker};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  auto made = base::run_child(options);
  EXPECT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error().text());
  return read_text(dir / "lib.tar.gz");
}

// The commits API and the tarball download of one repository, with what they answer now.
struct FakeCodeHost {
  std::string sha = "0123abcd4567ef";
  std::string tarball;
  bool cut_tarball = false;  // the head promises more than the body then brings
  bool cut_commit = false;
  int commit_status = 200;  // the status line of a commit answer that breaks off
  std::atomic<int> commit_requests = 0;
  std::atomic<int> tarball_requests = 0;
  FakeHttpServer server{
      [this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& connection) {
        if (request.target == "/repos/veskcode/veskcode/commits/main") {
          ++commit_requests;
          const std::string body = "{\"sha\":\"" + sha + "\"}";
          if (cut_commit) {
            connection.send("HTTP/1.1 " + std::to_string(commit_status) +
                            " Status\r\nContent-Length: 500\r\n\r\n" + body);
          } else {
            connection.respond(200, "Content-Type: application/json\r\n", body);
          }
        } else if (request.target == "/veskcode/veskcode/tar.gz/refs/heads/main") {
          ++tarball_requests;
          if (cut_tarball) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(tarball.size() + 1000) + "\r\n\r\n" + tarball);
          } else {
            connection.respond(200, "", tarball);
          }
        } else {
          connection.respond(404, "", "");
        }
      }};
  LibrarySource source() const {
    LibrarySource out;
    out.api_base = server.url("");
    out.tarball_base = server.url("");
    out.web_base = "https://code.invalid";
    return out;
  }
};

TEST(VeskLibrarySync, MirrorsTheTarballAndRefusesOneWhoseBodyBreaksOff) {
  test_support::TestDir dir;
  FakeCodeHost host;
  host.tarball = make_tarball(dir.path(), "first");
  VeskBootstrapContext context{.vesk_dir = dir.path() / "appdata" / "vesk",
                               .resource_root = std::nullopt,
                               .home = dir.path() / "home",
                               .app_data_dir = dir.path() / "appdata",
                               .env = {{"VELMIROS_VESK_LIBRARY_REF", " main "}}};
  VeskRuntimeStatus status;
  status.ok = true;
  run_vesk_library_sync(context, host.source(), status);
  EXPECT_EQ(status.library_sync_ok, true);
  EXPECT_EQ(status.library_sync_detail, "Synced veskcode/veskcode@main (commit 0123abcd)");
  EXPECT_EQ(status.upstream_commit, "0123abcd4567ef");
  const auto library = context.home / "vesk-library";
  EXPECT_EQ(status.library_mirror, library.string());
  EXPECT_EQ(read_text(library / "demo" / "hello.vesk"), "first");
  EXPECT_TRUE(fs::exists(library / "examples" / "deep" / "sample.vesk"));
  EXPECT_TRUE(fs::exists(library / "README_VELMIROS.md"));
  EXPECT_TRUE(fs::exists(library / ".velmiros-vesk-library.json"));
  // The link entry and the entry outside the archive's folder were never written.
  EXPECT_FALSE(fs::exists(fs::symlink_status(library / "demo" / "passwd")));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escaped.txt"));

  // The same commit again: nothing is fetched.
  EXPECT_EQ(sync_vesk_library_mirror(context, host.source()),
            "Upstream library already up to date (0123abcd)");
  EXPECT_EQ(host.tarball_requests, 1);

  // A new commit whose answer breaks off after its head: the commit lookup's body, then the
  // tarball's, each told as a failed read of the body, while the old library stays.
  struct Cut {
    bool commit;
    bool tarball;
    std::string detail_start;  // "read GitHub body" names the host and gets the offline hint
  };
  for (const Cut& cut :
       {Cut{true, false,
            "Could not download VESK library from GitHub (offline or network issue).\nThis is "
            "optional - VESK will work without it.\nConnect to the internet and restart "
            "VelmirOS to sync demo/examples programs.\n\nTechnical detail: read GitHub body: "},
        Cut{false, true, "read tarball: "}}) {
    host.sha = "fedcba9876543210";
    host.cut_commit = cut.commit;
    host.cut_tarball = cut.tarball;
    std::error_code code;
    fs::remove(context.home / "github_sha_cache.json", code);
    host.tarball = make_tarball(dir.path(), "second");
    VeskRuntimeStatus after;
    after.ok = true;
    run_vesk_library_sync(context, host.source(), after);
    EXPECT_EQ(after.library_sync_ok, false);
    ASSERT_TRUE(after.library_sync_detail);
    EXPECT_TRUE(after.library_sync_detail->starts_with(cut.detail_start))
        << *after.library_sync_detail;
    EXPECT_EQ(read_text(library / "demo" / "hello.vesk"), "first");
    EXPECT_NE(read_text(context.vesk_dir / "upstream_manifest.json").find("0123abcd4567ef"),
              std::string::npos);
  }
}

// A commit answer whose body breaks off after a head that is no 200 is told by its status, at
// once, as any answer of that status is: it is an answer, not an attempt that got none.
TEST(VeskLibrarySync, ACommitAnswerThatBreaksOffIsJudgedByItsStatus) {
  for (const int status : {404, 500}) {
    test_support::TestDir dir;
    FakeCodeHost host;
    host.cut_commit = true;
    host.commit_status = status;
    auto sha = lookup_github_main_sha(host.source(), dir.path());
    ASSERT_FALSE(sha) << status;
    EXPECT_EQ(sha.error().message,
              "GitHub commits API HTTP " + std::to_string(status) + " (rate limit or network)");
    EXPECT_EQ(host.commit_requests, 1) << status;
  }
}

TEST(VeskLibrarySync, SwitchedOffOrNotReadyTouchesNothing) {
  test_support::TestDir dir;
  VeskBootstrapContext context{.vesk_dir = dir.path() / "vesk",
                               .resource_root = std::nullopt,
                               .home = dir.path() / "home",
                               .app_data_dir = std::nullopt,
                               .env = {{"VELMIROS_VESK_LIBRARY_SYNC", "FALSE"}}};
  LibrarySource unreachable;
  unreachable.api_base = "http://127.0.0.1:9";
  VeskRuntimeStatus not_ready;
  run_vesk_library_sync(context, unreachable, not_ready);
  EXPECT_FALSE(not_ready.library_sync_ok);
  const auto overlays = context.home / "vesk-library" / "intelligence";
  EXPECT_FALSE(fs::exists(overlays));
  VeskRuntimeStatus ready;
  ready.ok = true;
  run_vesk_library_sync(context, unreachable, ready);
  EXPECT_EQ(ready.library_sync_ok, false);
  EXPECT_EQ(ready.library_sync_detail, "Skipped (VELMIROS_VESK_LIBRARY_SYNC=0)");
  // The built-in overlays are refreshed even when the download is switched off.
  EXPECT_EQ(read_text(overlays / ".velmiros-intelligence-overlays-revision.txt"),
            "1\nEmbedded overlays (velmiros-kernel vesk_intelligence_overlays).\n");
}

TEST(VeskLibrarySync, TheReferenceComesFromTheSwitchOrElseTheInstalledVersion) {
  struct Case {
    std::optional<std::string> ref;        // VELMIROS_VESK_LIBRARY_REF
    std::optional<std::string> installed;  // the installed package's version
    std::string label;                     // the commit label the sync then compares
  };
  const std::vector<Case> cases = {
      {"1.4.2", "9.9.9", "tag:v1.4.2"},
      {" v1.4.2 ", std::nullopt, "tag:v1.4.2"},
      {"Main", std::nullopt, "tag:vMain"},
      {" main ", "1.4.2", "cafe1234beef"},
      {"", "1.4.2", "cafe1234beef"},
      // A value that is not text counts as unset: the installed version decides.
      {std::string("\xff"), "1.4.2", "tag:v1.4.2"},
      {std::nullopt, " v1.4.2 ", "tag:vv1.4.2"},
      {std::nullopt, std::nullopt, "cafe1234beef"},
      {std::nullopt, " ", "cafe1234beef"},
  };
  for (const auto& c : cases) {
    test_support::TestDir dir;
    VeskBootstrapContext context{.vesk_dir = dir.path() / "vesk",
                                 .resource_root = std::nullopt,
                                 .home = dir.path() / "home",
                                 .app_data_dir = std::nullopt,
                                 .env = {}};
    if (c.ref) context.env["VELMIROS_VESK_LIBRARY_REF"] = *c.ref;
    fs::create_directories(context.vesk_dir);
    fs::create_directories(context.home);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::ofstream(context.home / "github_sha_cache.json")
        << "{\"sha\": \"cafe1234beef\", \"cached_at_unix\": " << now << "}";
    std::ofstream(context.vesk_dir / "upstream_manifest.json")
        << format_upstream_manifest({"veskcode/veskcode", "x", c.label, 1, "/a", "/m"});
    LibrarySource unreachable;
    unreachable.api_base = "http://127.0.0.1:9";
    unreachable.tarball_base = "http://127.0.0.1:9";
    unreachable.installed_version = [&c] { return c.installed; };
    // The recorded label matches only when the reference was chosen as expected; any other
    // choice would try the unreachable host.
    auto answer = sync_vesk_library_mirror(context, unreachable);
    EXPECT_EQ(answer ? *answer : answer.error().text(),
              "Upstream library already up to date (" + c.label.substr(0, 8) + ")")
        << c.label;
  }
}

TEST(VeskUpstreamManifest, ReadsBackWhatItWritesAndRefusesRepeatedOrMissingFields) {
  UpstreamManifest manifest{"o/veskcode", "main", "abc", 7, "/a", "/m"};
  EXPECT_EQ(format_upstream_manifest(manifest),
            "{\n  \"repo\": \"o/veskcode\",\n  \"branch\": \"main\",\n  \"commit_sha\": \"abc\",\n"
            "  \"synced_at_unix\": 7,\n  \"app_data_root\": \"/a\",\n  \"mirror_path\": \"/m\"\n}");
  EXPECT_EQ(parse_upstream_manifest(format_upstream_manifest(manifest)), manifest);
  EXPECT_FALSE(parse_upstream_manifest(R"({"repo":"a","repo":"b","branch":"main",
      "commit_sha":"x","synced_at_unix":1,"app_data_root":"r","mirror_path":"m"})"));
  EXPECT_FALSE(parse_upstream_manifest(R"({"repo":"a","branch":"main","commit_sha":"x",
      "synced_at_unix":"1","app_data_root":"r","mirror_path":"m"})"));
}

}  // namespace
}  // namespace velmiros::desktop

// The marketplace routes over real HTTP against a booted kernel and fake marketplaces on
// 127.0.0.1: Vondrel search with its reply cache, browse, detail and code, installs with a good
// digest, a bad digest and a zip bomb; the system marketplace's search and install; and the
// hand instance views, the library listing and the curated registration's rate limit.
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/browser/browser_discovery.hpp"
#include "velmiros/runtime/browser/browser_manager.hpp"
#include "velmiros/runtime/tools/browser/browser_tools.hpp"
#include "velmiros/skills/install_safety.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::FakeHttpServer;

// The body routes read JSON, so the POST helper sends this header with each request.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
// throwing here.
Json parsed(const testing::HttpReply& reply) {
  return Json::parse(reply.body, nullptr, false);
}

// Builds a zip archive in memory by way of a temporary file: libzip writes to a path, and the
// bytes are then read back whole.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  test_support::TestDir dir;
  const auto path = dir.path() / "p.zip";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    // The last argument, 0, leaves ownership of the buffer with the caller. libzip reads it when
    // the archive is closed, so the entries must stay alive until then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
  }
  // Closing is what writes the archive to disk, so the file can be read back only after this call.
  zip_close(z);
  // Binary mode keeps the archive's bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A skill whose front matter names it "page-reader". That name, not the slug or package name it
// was fetched under, is what the registry lists, as the system marketplace test shows.
const std::string kSkillMd =
    "---\nname: page-reader\ndescription: Reads pages\nmetadata:\n  dunmarro:\n    commands:\n"
    "      - name: read-page\n---\nRead the page the user names and summarise it.\n";

// A Vondrel marketplace whose packages and published digests the test sets per slug.
struct FakeMarket {
  std::map<std::string, std::pair<std::string, std::string>> packages;  // slug: body, digest
  // Held by the handler for a whole request, so two requests cannot work on the package map at
  // once.
  std::mutex mutex;
  // Counts the searches that reach the marketplace, failed ones included, so a reply served from
  // the cache shows as a count that did not move. It is atomic because the test reads it without
  // the mutex.
  std::atomic<int> searches{0};
  // The handler uses the members above through this, so the server is declared last: it is
  // constructed after them and destroyed before them. The order of the branches matters. The
  // skill.toml case must come before the general file case, and both before the detail case, which
  // takes the whole rest of the path as the slug.
  FakeHttpServer server{[this](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    std::lock_guard lock(mutex);
    const std::string& t = r.target;
    if (t.starts_with("/api/v1/search")) {
      ++searches;
      // One query word is reserved for failure, so a test can provoke an upstream error without a
      // second server.
      if (t.find("q=broken") != std::string::npos) {
        c.respond(404, "", "");
        return;
      }
      c.respond(
          200, "",
          R"({"results":[{"slug":"page-reader","displayName":"Page reader","score":1.5,"updatedAt":7}]})");
    } else if (t.starts_with("/api/v1/skills?")) {
      c.respond(
          200, "",
          R"({"items":[{"slug":"page-reader","tags":{"latest":"0.3.0"},"stats":{"downloads":9,"stars":2}}],"nextCursor":"n2"})");
    } else if (t.starts_with("/api/v1/download?slug=")) {
      // 22 is the length of "/api/v1/download?slug=", which leaves the slug as the key.
      auto it = packages.find(t.substr(22));
      if (it == packages.end()) {
        c.respond(404, "", "");
      } else {
        c.respond(200, "", it->second.first);
      }
    } else if (t.starts_with("/api/v1/skills/only-toml/file?path=skill.toml")) {
      c.respond(200, "", "[skill]\nname = \"only-toml\"\n");
    } else if (t.find("/file?path=") != std::string::npos) {
      c.respond(404, "", "");
    } else if (t.starts_with("/api/v1/skills/")) {
      // 15 is the length of "/api/v1/skills/".
      const std::string slug = t.substr(15);
      auto it = packages.find(slug);
      if (it == packages.end()) {
        c.respond(404, "", "");
        return;
      }
      // The published digest is whatever the test stored beside the package, so it can be made to
      // disagree with the bytes that the download branch serves.
      c.respond(
          200, "",
          R"({"skill":{"slug":")" + slug +
              R"(","displayName":"D","stats":{"stars":3}},"latestVersion":{"version":"1.0.0","sha256":")" +
              it->second.second + "\"}}");
    } else {
      c.respond(404, "", "");
    }
  }};
};

// Adds a JSON POST to the booted API fixture. Tests call boot() first, then point the base URLs in
// state_ at their fake servers before sending requests.
class MarketplaceRoutesTest : public testing::BootedApiTest {
 protected:
  testing::HttpReply post(const std::string& target, const Json& body) {
    return call("POST", target, body.dump(), kJson);
  }
};

// The search counter drives this test: a cached reply leaves it alone and a failed search raises
// it again on each try.
TEST_F(MarketplaceRoutesTest, VondrelListingsAreCachedAndFailuresAreNot) {
  boot();
  FakeMarket market;
  state_->vondrel_api_base = market.server.url("/api/v1");
  // An empty query is answered locally with an empty list. The count of 1 checked further down
  // confirms that it never reached the marketplace.
  auto empty = parsed(get("/api/vondrel/search?q="));
  EXPECT_EQ(empty, (Json{{"items", Json::array()}, {"next_cursor", nullptr}}));
  auto first = get("/api/vondrel/search?q=page&limit=500");
  ASSERT_EQ(first.status, 200) << first.body;
  // Members the marketplace left out are still present in the reply: the description as an empty
  // string and the version as null. "installed" comes from the local skills folder, which has no
  // such entry yet.
  EXPECT_EQ(parsed(first)["items"][0], (Json{{"description", ""},
                                             {"installed", false},
                                             {"name", "Page reader"},
                                             {"score", 1.5},
                                             {"slug", "page-reader"},
                                             {"updated_at", 7},
                                             {"version", nullptr}}));
  // The asked limit of 500 is lowered to 50 before it goes upstream.
  EXPECT_EQ(market.server.requests().back().target, "/api/v1/search?q=page&limit=50");
  // Creating the folder changes what a fresh search would say about "installed". The identical
  // body on the repeat therefore proves that it came from the cache.
  fs::create_directories(home_.path() / "skills" / "page-reader");
  EXPECT_EQ(get("/api/vondrel/search?q=page&limit=500").body, first.body);
  EXPECT_EQ(market.searches.load(), 1);
  // The cache distinguishes the limit as asked: 50 and 500 lead to the same upstream request but
  // are separate entries, so this one is fetched anew and sees the folder.
  EXPECT_TRUE(
      parsed(get("/api/vondrel/search?q=page&limit=50"))["items"][0]["installed"].get<bool>());

  // An upstream failure is still a 200 for the caller, with the reason in the "error" member.
  auto broken = get("/api/vondrel/search?q=broken");
  EXPECT_EQ(broken.status, 200);
  EXPECT_TRUE(parsed(broken)["error"].get<std::string>().starts_with(
      "Network error: Vondrel search returned 404"));
  get("/api/vondrel/search?q=broken");
  // One search for limit 500, one for limit 50 and two for the broken query make 4, so the failed
  // reply was not kept.
  EXPECT_EQ(market.searches.load(), 4);

  // A sort value that is not recognised as written becomes "trending", and a limit that is not a
  // number becomes 20, instead of the request being refused.
  auto page = parsed(get("/api/vondrel/browse?sort=Stars&limit=abc"));
  EXPECT_EQ(market.server.requests().back().target, "/api/v1/skills?limit=20&sort=trending");
  EXPECT_EQ(page["next_cursor"], "n2");
  // The version is taken from the "latest" tag and the downloads from the nested stats.
  EXPECT_EQ(page["items"][0]["version"], "0.3.0");
  EXPECT_EQ(page["items"][0]["downloads"], 9);

  // The fake has no SKILL.md or package.json for this slug, so the route has to go on to
  // skill.toml.
  auto code = parsed(get("/api/vondrel/skill/only-toml/code"));
  EXPECT_EQ(code["filename"], "skill.toml") << code;
  auto none = get("/api/vondrel/skill/nothing/code");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(parsed(none)["detail"],
            "Could not fetch SKILL.md, package.json, or skill.toml for 'nothing'.");
  // Here the detail request fails upstream, and unlike search it is passed on as a 404.
  auto unknown = get("/api/vondrel/skill/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parsed(unknown)["hint"],
            "Verify the slug exists on Vondrel or check network connectivity.");
}

// Covers the refusals before the success, and after each blocked package checks that no skill
// folder is left behind.
TEST_F(MarketplaceRoutesTest, VondrelInstallChecksTheDigestAndTheArchive) {
  boot();
  FakeMarket market;
  state_->vondrel_api_base = market.server.url("/api/v1");
  // 70u << 20 is 73,400,320 bytes of zeros, which deflate to a small archive. The size shows only
  // when it is unpacked.
  const std::string bomb =
      zip_of({{"SKILL.md", kSkillMd}, {"zeros", std::string(70u << 20, '\0')}});
  // The bomb is published with its true digest, so its refusal must come from the archive check.
  // The tampered entry has an ordinary body and the digest of other bytes, so just the digest can
  // stop it. The first two bodies are plain Markdown, not archives.
  market.packages = {
      {"page-reader", {kSkillMd, skills::sha256_hex(kSkillMd)}},
      {"tampered", {kSkillMd, skills::sha256_hex("other bytes")}},
      {"bomb", {bomb, skills::sha256_hex(bomb)}},
  };
  // Slugs that are empty or carry a parent reference, a colon or backslashes are refused before
  // any package is looked up.
  for (const std::string slug : {"", "..", "a:b", "a\\\\b"}) {
    EXPECT_EQ(post("/api/vondrel/install", {{"slug", slug}}).status, 400) << slug;
  }
  // A missing slug is a body that does not deserialize, hence 422, while a slug with a bad value
  // is a 400.
  EXPECT_EQ(post("/api/vondrel/install", {{"name", "x"}}).status, 422);

  auto tampered = post("/api/vondrel/install", {{"slug", "tampered"}});
  EXPECT_EQ(tampered.status, 403);
  EXPECT_TRUE(parsed(tampered)["detail"].get<std::string>().starts_with(
      "Security blocked: SHA256 mismatch for skill '"));
  // The mismatch must leave nothing on disk, or the folder would make the skill look installed.
  EXPECT_FALSE(fs::exists(home_.path() / "skills" / "tampered"));

  // Blocked with the same 403 as a digest mismatch, and again without a folder.
  auto exploded = post("/api/vondrel/install", {{"slug", "bomb"}});
  EXPECT_EQ(exploded.status, 403) << exploded.body;
  EXPECT_FALSE(fs::exists(home_.path() / "skills" / "bomb"));

  // The marketplace answers 404 for this slug, and the install route reports the upstream failure
  // as 502.
  auto missing = post("/api/vondrel/install", {{"slug", "nowhere"}});
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(parsed(missing)["hint"], "Network error reaching Vondrel \u2014 check connectivity.");

  auto installed = post("/api/vondrel/install", {{"slug", "page-reader"}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  auto reply = parsed(installed);
  EXPECT_EQ(reply["status"], "installed");
  EXPECT_EQ(reply["name"], "page-reader");
  // The skill only supplies instructions, and the command in its front matter produces no tool
  // translation.
  EXPECT_TRUE(reply["is_prompt_only"].get<bool>());
  EXPECT_EQ(reply["tool_translations"].size(), 0u);
  // The running kernel already lists the skill, so the install refreshed the registry without a
  // restart.
  auto names = kernel_->skills().names();
  EXPECT_NE(std::ranges::find(names, "page-reader"), names.end());
  EXPECT_TRUE(parsed(get("/api/vondrel/skill/page-reader"))["installed"].get<bool>());
  // A second install is a conflict and does not overwrite the first.
  auto twice = post("/api/vondrel/install", {{"slug", "page-reader"}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(parsed(twice)["detail"], "Skill 'page-reader' is already installed.");
}

// The same package is offered twice, first without and then with a digest in the release text, so
// the digest alone decides between refusal and install.
TEST_F(MarketplaceRoutesTest, SystemMarketplaceSearchAndInstall) {
  const std::string package = zip_of({{"SKILL.md", kSkillMd}});
  // Read by the handler on each release request, which lets the test change the published release
  // while the server runs.
  std::atomic<bool> publish_digest{false};
  // The handler captures site itself by reference. That works because it calls site.url only when
  // a request arrives, after construction has finished.
  FakeHttpServer site([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.target.starts_with("/search/repositories")) {
      c.respond(
          200, "",
          R"({"items":[{"name":"pdf","description":"Reads PDFs","stargazers_count":3,"html_url":"h"}]})");
    } else if (r.target == "/package/pdf") {
      c.respond(200, "", package);
    } else {
      // Paths not matched above get a release document. The digest is plain text in the release
      // body, and the tarball address leads back to this server.
      Json release = {{"tag_name", "v1"},
                      {"tarball_url", site.url("/package/pdf")},
                      {"body", publish_digest ? "sha256: " + skills::sha256_hex(package) : "none"}};
      c.respond(200, "", release.dump());
    }
  });
  boot();
  state_->skill_marketplace_api_base = site.url("");
  EXPECT_EQ(parsed(get("/api/marketplace/search")),
            (Json{{"results", Json::array()}, {"total", 0}}));
  // The empty search above was answered without contacting the marketplace.
  EXPECT_TRUE(site.requests().empty());
  auto found = parsed(get("/api/marketplace/search?q=pdf"));
  EXPECT_EQ(found,
            (Json{{"results",
                   {{{"description", "Reads PDFs"}, {"name", "pdf"}, {"stars", 3}, {"url", "h"}}}},
                  {"total", 1}}));
  // Without a published digest the install is refused. This route reports it as a 500 with the
  // reason in "detail", not as the 403 of the Vondrel route.
  auto refused = post("/api/skills/install", {{"name", "pdf"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(parsed(refused)["error"], "Skill install failed");
  EXPECT_TRUE(parsed(refused)["detail"].get<std::string>().starts_with("Security blocked: "));
  EXPECT_FALSE(fs::exists(home_.path() / "skills" / "pdf"));

  // From here on the release text carries the package's digest, and nothing else has changed.
  publish_digest = true;
  auto install = post("/api/skills/install", {{"name", "pdf"}});
  ASSERT_EQ(install.status, 200) << install.body;
  EXPECT_EQ(parsed(install), (Json{{"name", "pdf"}, {"status", "installed"}, {"version", "v1"}}));
  // The folder takes the requested name, "pdf", while the skill inside registers as "page-reader",
  // which is the name searched for below.
  EXPECT_TRUE(fs::exists(home_.path() / "skills" / "pdf" / "marketplace_meta.json"));
  // The registry was reloaded: the converted skill is listed.
  auto listed = parsed(get("/api/skills"));
  bool seen = false;
  for (const auto& skill : listed["skills"]) seen = seen || skill["name"] == "page-reader";
  EXPECT_TRUE(seen) << listed.dump();
}

// Metrics are resolved from two memory spaces, and the browser view must only look at a session,
// never create one.
TEST_F(MarketplaceRoutesTest, HandInstanceStatsAndBrowserView) {
  boot();
  // The three metrics cover the three outcomes of a lookup: a key in shared memory, a key only the
  // agent has, and a key stored nowhere.
  const std::string toml =
      "id = \"meter\"\nname = \"Meter\"\ndescription = \"d\"\ncategory = \"data\"\n"
      "[agent]\nname = \"meter-hand\"\ndescription = \"a\"\nsystem_prompt = \"Count.\"\n"
      "[dashboard]\n[[dashboard.metrics]]\nlabel = \"Seen\"\nmemory_key = \"meter_seen\"\n"
      "format = \"number\"\n[[dashboard.metrics]]\nlabel = \"Mine\"\nmemory_key = \"meter_mine\"\n"
      "format = \"text\"\n[[dashboard.metrics]]\nlabel = \"Nowhere\"\nmemory_key = \"meter_none\"\n"
      "format = \"number\"\n";
  ASSERT_EQ(post("/api/hands/install", {{"toml_content", toml}}).status, 200);
  auto activated = parsed(post("/api/hands/meter/activate", Json::object()));
  const std::string instance = activated["instance_id"];
  const auto agent = *base::parse_uuid(activated["agent_id"].get<std::string>());
  // The fixed id under which shared memory is kept. The stats route looks there as well as under
  // the agent's own id.
  const auto shared = *base::parse_uuid("00000000-0000-0000-0000-000000000001");
  const auto& kv = kernel_->memory()->kv();
  ASSERT_TRUE(kv.kv_set(shared, "meter_seen", Json(4)));
  // A rival value under the agent's id: the expected result is 4 and not 99, so shared memory wins
  // when both hold the key.
  ASSERT_TRUE(kv.kv_set(agent, "meter_seen", Json(99)));
  ASSERT_TRUE(kv.kv_set(agent, "meter_mine", Json("own")));
  auto stats = parsed(get("/api/hands/instances/" + instance + "/stats"));
  EXPECT_EQ(stats["status"], "Active");
  // "Mine" falls back to the agent's own memory, and the key found in neither place is reported as
  // null rather than left out.
  EXPECT_EQ(stats["metrics"], (Json{{"Mine", {{"format", "text"}, {"value", "own"}}},
                                    {"Nowhere", {{"format", "number"}, {"value", nullptr}}},
                                    {"Seen", {{"format", "number"}, {"value", 4}}}}));
  EXPECT_EQ(parsed(get("/api/hands/instances/" + instance + "/browser")),
            (Json{{"active", false}}));
  EXPECT_EQ(kernel_->browser_manager()->session_count(), 0u) << "the view started a browser";
  // With a session of the agent's own (the installed browser), the view reads its page.
  if (runtime::browser::find_chromium_executable(kernel_->browser_manager()->config())) {
    // The session is opened under the agent's id in text form, which is how the view finds it for
    // the instance.
    auto session =
        kernel_->browser_manager()->open_browser_session(base::to_string(agent), std::nullopt);
    ASSERT_TRUE(session) << session.error().text();
    auto view = parsed(get("/api/hands/instances/" + instance + "/browser"));
    EXPECT_EQ(view["active"], true);
    EXPECT_EQ(view["url"], "about:blank");
    EXPECT_EQ(view["content"], "");
    auto png = base::base64_decode_canonical(view["screenshot_base64"].get<std::string>());
    ASSERT_TRUE(png);
    // These eight bytes are the PNG signature, so the decoded data is an image and not just valid
    // base64.
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    // The screenshot tool's picture is served to API callers by the upload route.
    runtime::tools::ToolContext context;
    // The tool acts under the same agent id and browser manager as the session opened above.
    context.agent_id = base::to_string(agent);
    context.browser = kernel_->browser_manager();
    auto shot = runtime::tools::browser_screenshot(Json::object(), context);
    ASSERT_TRUE(shot) << shot.error();
    // The tool answers with JSON text, and its first image URL is a path on this API that can be
    // requested as it is.
    const std::string served = Json::parse(*shot)["image_urls"][0];
    auto upload = get(served);
    EXPECT_EQ(upload.status, 200) << served;
    EXPECT_EQ(upload.header("content-type"), "image/png");
    EXPECT_TRUE(upload.body.starts_with("\x89PNG\r\n\x1a\n"));
    // It is an upload of its own, swept when its retention ends.
    auto entry = state_->uploads->entries.get(served.substr(std::string("/api/uploads/").size()));
    // Both the entry and its expiry are dereferenced below, so the test stops here if either is
    // missing.
    ASSERT_TRUE(entry && entry->expires_at) << served;
    // The sweep takes the current time as an argument. Passing one second after the expiry tests
    // the removal without waiting.
    kernel::sweep_expired_uploads(*state_->uploads, *entry->expires_at + std::chrono::seconds(1));
    EXPECT_EQ(get(served).status, 404);
    // Closes the session the test opened itself.
    kernel_->browser_manager()->close_browser_session(base::to_string(agent));
  }
  // A freshly generated id belongs to no instance.
  auto ghost = get("/api/hands/instances/" + base::to_string(base::new_uuid_v4()) + "/stats");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(parsed(ghost)["error"], "Instance not found");
}

// The files below are chosen so that each rule of the listing includes or leaves out at least one
// of them.
TEST_F(MarketplaceRoutesTest, LibraryListingAndCuratedRegistrationLimit) {
  boot();
  const auto lib = home_.path() / "vesk-library";
  // Four of these files count: z.vesk, a.vesk, b.lang and the top-level x.vesk. The upper-case
  // extension and the .txt file do not, and the marker file hides the program in its folder.
  test_support::write_file(lib / "zeta" / "z.vesk", "# Zeta program\n");
  test_support::write_file(lib / "demo" / "a.vesk", "\n#   Says hello  \ncode\n");
  test_support::write_file(lib / "demo" / "b.lang", "no hint\n");
  test_support::write_file(lib / "demo" / "c.VESK", "x");
  test_support::write_file(lib / "demo" / "d.txt", "x");
  test_support::write_file(lib / "alpha" / "skip" / ".vesk-library-skip", "");
  test_support::write_file(lib / "alpha" / "skip" / "hidden.vesk", "");
  test_support::write_file(lib / "x.vesk", "");
  // The hints switch decodes to " YES " and still counts as on, so it is trimmed and case-folded.
  // With four programs and a cap of two, the reply must say that hints were cut short.
  auto listing = parsed(get("/api/vesk/library?hints=%20YES%20&max_hints=2"));
  ASSERT_EQ(listing["total"], 4) << listing;
  EXPECT_TRUE(listing["hints_truncated"].get<bool>());
  EXPECT_EQ(listing["max_hints_applied"], 2);
  EXPECT_EQ(listing["programs"][0]["path"], "demo/a.vesk");
  // The leading blank line is skipped, and the comment sign and the spaces around the text are
  // removed.
  EXPECT_EQ(listing["programs"][0]["hint"], "Says hello");
  // The first line of b.lang is not a comment, so the member is left out altogether.
  EXPECT_FALSE(listing["programs"][1].contains("hint"));
  std::vector<std::string> order;
  for (const auto& c : listing["categories"]) order.push_back(c["id"]);
  // Categories are the first path component, sorted. A program at the top level forms a category
  // under its own file name, and "alpha" is absent because its one program is hidden.
  EXPECT_EQ(order, (std::vector<std::string>{"demo", "x.vesk", "zeta"}));
  EXPECT_EQ(listing["categories"][0]["label"], "Demo");
  EXPECT_EQ(listing["sync"], nullptr);

  // The first five calls need not succeed, they just must not be limited. The sixth within the
  // window is the one turned away.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(post("/api/vesk/library/register-curated", Json::object()).status, 429) << i;
  }
  auto limited = post("/api/vesk/library/register-curated", Json::object());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(parsed(limited)["detail"],
            "Too many register-curated requests from this IP; try again in about a minute.");
}

// The route itself answers in each case, and trouble with the package index appears in
// "pypi_error" instead of failing the request.
TEST_F(MarketplaceRoutesTest, RuntimeVersionReportsThePackageIndexInTheReply) {
  // Selects the fake's answer. 200 gives a version, and 201 is never sent but stands for a
  // successful reply without one. Other values are sent as the HTTP status.
  std::atomic<int> status{200};
  FakeHttpServer index([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    // Requests for another path get a 500, so a wrongly built URL would show up as an error in the
    // reply.
    if (r.target != "/pypi/veskcode/json") {
      c.respond(500, "", "");
    } else if (status == 200) {
      c.respond(200, "", R"({"info":{"version":"2.4.1"}})");
    } else if (status == 201) {
      c.respond(200, "", R"({"info":{}})");
    } else {
      c.respond(status, "", "");
    }
  });
  boot();
  state_->package_index_base = index.url("");
  auto found = parsed(get("/api/vesk/runtime-version"));
  EXPECT_EQ(found["pypi_latest_version"], "2.4.1") << found;
  EXPECT_EQ(found["pypi_error"], nullptr);
  // The local tool lines are text whether or not the tools are installed on the machine running
  // the test.
  EXPECT_TRUE(found["vesk_cli_line"].is_string());
  EXPECT_TRUE(found["pip_excerpt"].is_string());
  status = 404;
  EXPECT_EQ(parsed(get("/api/vesk/runtime-version"))["pypi_error"], "PyPI HTTP 404");
  status = 201;
  EXPECT_EQ(parsed(get("/api/vesk/runtime-version"))["pypi_error"],
            "PyPI response missing info.version");
  // Nothing is expected to listen on port 1, so the connection itself fails. The version is then
  // null and the error has a different prefix from an HTTP status.
  state_->package_index_base = "http://127.0.0.1:1";
  auto unreachable = parsed(get("/api/vesk/runtime-version"));
  EXPECT_EQ(unreachable["pypi_latest_version"], nullptr);
  EXPECT_TRUE(unreachable["pypi_error"].get<std::string>().starts_with("PyPI request: "));
}

// Follows one folder through download, write and move. Later steps use files made by earlier ones,
// so their order matters.
TEST_F(MarketplaceRoutesTest, HomeFilesAreDownloadedWrittenAndMoved) {
  // Only paths below notes/ are open to editing, which the 403 cases rely on.
  boot([](types::KernelConfig& config) { config.dashboard.home_editable_globs = {"notes/**"}; });
  test_support::write_file(home_.path() / "notes" / "a\"b.md", "old");
  // The leading slash is accepted and the path is still taken relative to the home folder. The
  // quote in the name must not break the header that carries the file name.
  auto download = get("/api/velmiros-home/download?path=/notes/a%22b.md");
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body, "old");
  EXPECT_EQ(get("/api/velmiros-home/download?path=secrets.env").status, 403);
  // A parent reference is refused as malformed, even though this one would resolve to a place
  // inside the home folder.
  EXPECT_EQ(get("/api/velmiros-home/download?path=notes/../config.toml").status, 400);
  // A control character cannot be put in a header value, so the file exists but its download fails
  // while the reply is built.
  test_support::write_file(home_.path() / "notes" / "bell\x07.md", "x");
  auto bell = get("/api/velmiros-home/download?path=notes/bell%07.md");
  EXPECT_EQ(bell.status, 500);
  EXPECT_EQ(parsed(bell)["error"], "Header build failed");
  EXPECT_EQ(parsed(bell)["detail"], "Invalid filename for Content-Disposition.");
  // A file the daemon's user cannot read is told with the system's words.
  test_support::write_file(home_.path() / "notes" / "locked.md", "x");
  fs::permissions(home_.path() / "notes" / "locked.md", fs::perms::none);
  // Root reads files regardless of their permission bits, so the refusal can be observed only as
  // another user.
  if (::geteuid() != 0) {
    auto locked = get("/api/velmiros-home/download?path=notes/locked.md");
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(parsed(locked)["detail"], "Permission denied");
  }

  struct Case {
    Json body;
    long status;
    std::string error;
  };
  const std::vector<Case> writes = {
      {{{"path", " / "}, {"content", ""}}, 400, "Missing path"},
      {{{"path", "config.toml"}, {"content", ""}}, 403, "Path not editable"},
      {{{"path", "data/x.db"}, {"content", ""}}, 403, "Path not editable"},
      {{{"path", "a.md"}, {"content", ""}}, 403, "Path not allowed"},
      {{{"path", "notes/missing/b.md"}, {"content", ""}}, 400, "Parent missing"},
      {{{"path", "notes"}, {"content", ""}}, 403, "Path not allowed"},
      {{{"path", "notes/big.md"}, {"content", std::string(524289, 'x')}}, 413, "Content too large"},
  };
  for (const auto& c : writes) {
    auto reply = post("/api/velmiros-home/write", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body["path"];
    EXPECT_EQ(parsed(reply)["error"], c.error) << reply.body;
  }
  auto written = post("/api/velmiros-home/write", {{"path", "notes/a\"b.md"}, {"content", "new"}});
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(parsed(written)["bytes_written"], 3);
  // Overwriting keeps the previous content beside the file, with .bak added to the full name.
  std::ifstream bak(home_.path() / "notes" / "a\"b.md.bak");
  std::string old;
  std::getline(bak, old);
  EXPECT_EQ(old, "old");
  EXPECT_EQ(post("/api/velmiros-home/write", {{"path", "notes/c.md"}, {"content", "c"}}).status,
            200);
  // The file was new, so there was no earlier content to back up.
  EXPECT_FALSE(fs::exists(home_.path() / "notes" / "c.md.bak"));

  // The paths are compared after the leading slash is dropped, so these two spellings are the same
  // file.
  EXPECT_EQ(parsed(post("/api/velmiros-home/move",
                        {{"from", "notes/c.md"}, {"to", "/notes/c.md"}}))["error"],
            "Same path");
  // The target exists and overwrite was not asked for, so the move is a conflict.
  EXPECT_EQ(
      post("/api/velmiros-home/move", {{"from", "notes/c.md"}, {"to", "notes/a\"b.md"}}).status,
      409);
  // The target is held to the editing rules too, or a move could replace a file that a write may
  // not touch.
  EXPECT_EQ(post("/api/velmiros-home/move", {{"from", "notes/c.md"}, {"to", "config.toml"}}).status,
            403);
  auto moved = post("/api/velmiros-home/move", {{"from", "notes/c.md"}, {"to", "notes/d.md"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(fs::exists(home_.path() / "notes" / "d.md"));
  // This backup did not exist before: the move itself saves the source under its old name before
  // the source disappears.
  EXPECT_TRUE(fs::exists(home_.path() / "notes" / "c.md.bak"));
  EXPECT_FALSE(fs::exists(home_.path() / "notes" / "c.md"));
}

// The read reply's `editable` says whether the write route would save the file: the allowlist
// judges the path as asked, the protected list also the file a link leads to.
TEST_F(MarketplaceRoutesTest, HomeReadMarksEditableExactlyWhatTheWriteRouteSaves) {
  boot([](types::KernelConfig& config) { config.dashboard.home_editable_globs = {"notes/**"}; });
  const fs::path home = home_.path();
  test_support::write_file(home / "notes" / "a.md", "a");
  test_support::write_file(home / "notes" / "b.bin", std::string("\xff\xfe", 2));
  test_support::write_file(home / "other" / "x.md", "x");
  // Lies in the allowed folder but leads to an ordinary file outside it.
  fs::create_symlink(home / "other" / "x.md", home / "notes" / "link.md");
  // The link is made before its target exists, which a symbolic link permits. The target is a
  // protected file, which is what separates this link from the one above.
  fs::create_symlink(home / "workspaces" / "w" / ".env", home / "notes" / "env.md");
  test_support::write_file(home / "workspaces" / "w" / ".env", "x");
  struct Case {
    std::string path;
    bool editable;
  };
  const std::vector<Case> cases = {
      {"notes/a.md", true},
      {"notes/link.md", true},  // the allowlist names the path as asked
      {"notes/b.bin", false},   // not text
      {"other/x.md", false},    // not allowlisted
  };
  for (const auto& c : cases) {
    auto read = get("/api/velmiros-home/read?path=" + c.path);
    ASSERT_EQ(read.status, 200) << c.path << ": " << read.body;
    EXPECT_EQ(parsed(read)["editable"], c.editable) << c.path;
    // Content that is not UTF-8 is skipped here, because the save would send text and so would not
    // test the same file content.
    if (parsed(read)["encoding"] != "utf8") continue;
    auto saved = post("/api/velmiros-home/write", {{"path", c.path}, {"content", "new"}});
    // Compares the two answers directly: the save must succeed exactly where the read reply
    // promised it.
    EXPECT_EQ(saved.status == 200, c.editable) << c.path << ": " << saved.body;
  }
  // A link to a protected file is refused by both.
  EXPECT_EQ(get("/api/velmiros-home/read?path=notes/env.md").status, 403);
  EXPECT_EQ(post("/api/velmiros-home/write", {{"path", "notes/env.md"}, {"content", "x"}}).status,
            403);
}

// Links planted in an editable folder under the names of a save's temporary file and backups
// are replaced, never followed: config.toml keeps its content and the save lands in the folder.
TEST_F(MarketplaceRoutesTest, HomeSavesNeverFollowALinkPlantedUnderTheirFileNames) {
  boot([](types::KernelConfig& config) { config.dashboard.home_editable_globs = {"notes/**"}; });
  const fs::path notes = home_.path() / "notes";
  const fs::path config = home_.path() / "config.toml";
  test_support::write_file(config, "api_key = \"sk-live\"\n");
  test_support::write_file(notes / "a.md", "old");
  test_support::write_file(notes / "b.md", "b");
  // The temporary name contains the process id. The API runs inside the test process, so the test
  // can work out the name in advance.
  for (const std::string& name : {".a.md.velmiros_write." + std::to_string(::getpid()),
                                  std::string("a.md.bak"), std::string("b.md.bak")}) {
    // A save that simply opened one of these names for writing would follow the link and overwrite
    // config.toml.
    fs::create_symlink(config, notes / name);
  }
  // This save uses two of the planted names, the temporary file and the backup of a.md.
  auto written = post("/api/velmiros-home/write", {{"path", "notes/a.md"}, {"content", "new"}});
  ASSERT_EQ(written.status, 200) << written.body;
  // The move uses the third, the backup of b.md.
  auto moved = post("/api/velmiros-home/move", {{"from", "notes/b.md"}, {"to", "notes/c.md"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(test_support::file_text(config), "api_key = \"sk-live\"\n");
  EXPECT_EQ(test_support::file_text(notes / "a.md"), "new");
  // The link has given way to a regular file with the old content. Checking the content alone
  // would not tell a replaced link from a followed one.
  EXPECT_FALSE(fs::is_symlink(notes / "a.md.bak"));
  EXPECT_EQ(test_support::file_text(notes / "a.md.bak"), "old");
  EXPECT_FALSE(fs::is_symlink(notes / "b.md.bak"));
  EXPECT_EQ(test_support::file_text(notes / "b.md.bak"), "b");
}

}  // namespace
}  // namespace velmiros::api

// Dashboard root resolution, page assembly, the page with its nonce, policy and configuration
// script, its static files, and a headless browser check that the page runs under its content
// security policy without console messages.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include "api_test_server.hpp"
#include "dashboard/dashboard_parts.hpp"
#include "velmiros/api/analytics/analytics_consent.hpp"
#include "velmiros/api/analytics/product_analytics.hpp"
#include "velmiros/api/dashboard/dashboard.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Creates the missing folders and replaces an existing file. Binary mode keeps the bytes as given,
// which the invalid UTF-8 cases need.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Copies every compiled-in part into a folder, so a test can then break one.
void write_all_parts(const fs::path& folder) {
  for (std::size_t i = 0; i < kEmbeddedDashboardFileCount; ++i) {
    write(folder / kEmbeddedDashboardFiles[i].name, kEmbeddedDashboardFiles[i].bytes);
  }
}

// Sets or removes one environment variable for a scope and puts the former state back at its end.
// Several overrides of one name may nest, because locals are destroyed in reverse order and each
// restores what it found.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Read before the change, and through name_, as the parameter was moved from. An empty
    // optional records that the variable was unset, which is not the same as set to an empty text.
    old_ = base::process_env().get(name_);
    if (value) {
      base::process_env().set(name_, *value);
    } else {
      base::process_env().remove(name_);
    }
  }
  ~EnvOverride() {
    if (old_) {
      base::process_env().set(name_, *old_);
    } else {
      base::process_env().remove(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Walks the sources in their order of precedence. The development folder counts only while its
// switch is on, then comes a side-loaded bundle under the home folder, and the compiled-in files
// serve when neither applies.
TEST(DashboardRoot, DevelopmentSwitchExplicitFolderAndSideload) {
  test_support::TestDir home, dev;
  struct Case {
    std::optional<std::string> dev_switch;
    bool on;
  } switches[] = {{" TRUE ", true},
                  {"Yes", true},
                  {"1", true},
                  {"on", false},
                  {"2", false},
                  {"", false},
                  {"0", false},
                  {std::nullopt, false},
                  {"\u00a0yes\u3000", true},
                  {"\u2003"
                   "0",
                   false}};
  // White space around the value is dropped, Unicode spaces such as U+00A0 and U+3000 included,
  // and case is ignored. "1", "true" and "yes" turn the switch on; "on" and "2" do not.
  for (const auto& c : switches) {
    EnvOverride e("VELMIROS_DASHBOARD_DEV", c.dev_switch);
    EXPECT_EQ(dashboard_dev_enabled(), c.on) << c.dev_switch.value_or("<unset>");
  }
  // Stays in force for the rest of the test until no_root hides it, so the block below shows that
  // a folder without the switch is ignored.
  EnvOverride root("VELMIROS_DASHBOARD_ROOT", dev.path().string());
  {
    EnvOverride off("VELMIROS_DASHBOARD_DEV", std::nullopt);
    EXPECT_EQ(dashboard_root_label(dashboard_root(home.path())), "embedded");
  }
  EnvOverride on("VELMIROS_DASHBOARD_DEV", "1");
  auto r = dashboard_root(home.path());
  ASSERT_EQ(dashboard_root_label(r), "dev-disk");
  EXPECT_EQ(std::get<DashboardDevDisk>(r).folder, dev.path());
  // The folder lacks the page parts: the page is the compiled-in one, a file present is served.
  write(dev.path() / "logo.png", "disk-logo");
  // The last argument is the compiled-in content. It is returned only when the folder has no file
  // of that name, as for favicon.ico on the next line.
  EXPECT_EQ(dashboard_asset_bytes(r, "logo.png", "embedded-logo"), "disk-logo");
  EXPECT_EQ(dashboard_asset_bytes(r, "favicon.ico", "embedded-icon"), "embedded-icon");
  EXPECT_EQ(resolve_dashboard_index(r), assemble_dashboard_index());

  EnvOverride no_root("VELMIROS_DASHBOARD_ROOT", std::nullopt);
  EnvOverride dev_off("VELMIROS_DASHBOARD_DEV", "0");
  // A directory with the right name must not count as an installed bundle; the source changes only
  // once a real file stands there.
  fs::create_directories(home.path() / "dashboard/current/index_body.html");  // a directory
  EXPECT_EQ(dashboard_root_label(dashboard_root(home.path())), "embedded");
  fs::remove(home.path() / "dashboard/current/index_body.html");
  write(home.path() / "dashboard/current/index_body.html", "<body>");
  EXPECT_EQ(dashboard_root_label(dashboard_root(home.path())), "sideload");
}

// Checks the assembled page as text, since a part in the wrong place or a script without its nonce
// would show up only in a browser.
TEST(DashboardAssembly, PartsOrderNoncesAndMarker) {
  std::string page = assemble_dashboard_index();
  EXPECT_TRUE(page.starts_with(embedded_dashboard_part("index_head.html")));
  EXPECT_TRUE(page.ends_with("</script>\n</body></html>"));
  // Every script element carries the nonce placeholder, the body's own ones included.
  EXPECT_EQ(count(page, "<script"), count(page, "<script nonce=\"__NONCE__\">"));
  // Nine elements of the assembly (six of them packaged libraries) and the theme bootstrap of
  // the body.
  EXPECT_EQ(count(page, "<script nonce=\"__NONCE__\">\n"), 10u);
  // A packaged library goes into the page as it is: a closing tag inside would end its element.
  for (auto name : kPackagedScripts) {
    std::string library(embedded_dashboard_part(name));
    // Lower-cased first because HTML closes an element on its end tag in any mixture of cases.
    std::transform(library.begin(), library.end(), library.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(library.find("</script"), std::string::npos) << name;
  }
  EXPECT_EQ(std::string(embedded_dashboard_part("packaged/xterm.css")).find("</style"),
            std::string::npos);
  auto marker =
      page.find("<script nonce=\"__NONCE__\">\n/*__VELMIROS_POSTHOG_CONFIG__*/\n</script>\n");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(count(page, "/*__VELMIROS_POSTHOG_CONFIG__*/"), 1u);
  // The configuration has an element of its own after the page's layout and ahead of the
  // application scripts, so its globals are set by the time those scripts run.
  EXPECT_GT(marker, page.find("<main class=\"layout\">"));
  EXPECT_LT(marker, page.find("window.VelmirosMarkdown"));
  // The start-up script comes once, after the application scripts.
  EXPECT_EQ(count(page, "window.VelmirosApp.start()"), 1u);
  EXPECT_GT(page.find("window.VelmirosApp.start()"), page.find("window.VelmirosChat ="));
}

// The folder supplies either the full set of its parts or nothing: one missing or unreadable part
// sends the entire page back to the compiled-in one, so versions never mix.
TEST(DashboardAssembly, DiskFolderIsUsedWholeOrNotAtAll) {
  test_support::TestDir folder;
  write_all_parts(folder.path());
  // Overwrites one part that was just copied, so finding this text proves that the page came from
  // disk.
  write(folder.path() / "css/theme.css", "/* disk theme */");
  auto page = assemble_dashboard_index_from_disk(folder.path());
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("/* disk theme */"), std::string::npos);
  // A packaged library is not part of the folder: the page carries the built-in copy.
  EXPECT_NE(page->find(embedded_dashboard_part("packaged/qrcode.js")), std::string::npos);

  // The warning's `error` is the reading's own fault, as the system words it.
  struct BrokenPart {
    std::optional<std::string> content;  // none: the part is missing
    std::string error;
  };
  // A missing part gives the system's wording for ENOENT. The second row holds two bytes that
  // cannot occur in UTF-8, so the file is read but refused as text.
  const BrokenPart cases[] = {
      {std::nullopt, std::generic_category().message(ENOENT)},
      {"\xff\xfe", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // In the second row the part is already gone from the first; remove then just returns false,
    // and the bad content is written afterwards.
    fs::remove(folder.path() / "js/pages/chat.js");
    if (c.content) write(folder.path() / "js/pages/chat.js", *c.content);
    base::LogCapture capture;
    // Compared with the full embedded page, so the disk theme written above must have disappeared
    // as well.
    EXPECT_EQ(resolve_dashboard_index(DashboardSideload{folder.path()}), assemble_dashboard_index())
        << c.error;
    std::optional<std::string> logged;
    for (const auto& record : capture.records()) {
      if (record.message != "dashboard disk assemble failed; falling back to embedded") continue;
      for (const auto& field : record.fields) {
        // If the warning or its field does not appear, logged stays empty and the comparison below
        // fails.
        if (field.key == "error") logged = std::get<std::string>(field.value);
      }
    }
    EXPECT_EQ(logged, c.error);
  }
}

// Fetches the page twice and checks that the nonce in the header is the one in the body and that
// the second reply has another.
TEST(DashboardPage, EachReplyHasItsOwnNonceNamedByItsPolicy) {
  // Unset means on by default, so the false in the expected configuration comes from the user not
  // having consented.
  EnvOverride telemetry("VELMIROS_SERVER_PRODUCT_DAILY_POSTHOG", std::nullopt);
  testing::ApiTestServer server;
  auto a = server.get("/");
  auto b = server.get("/");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("x-velmiros-dashboard-source"), "embedded");
  std::smatch m;
  std::string policy = a.header("content-security-policy");
  // The pattern is that of a random version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b. The match refers into policy, which therefore has to stay unchanged until
  // the nonce is copied out.
  ASSERT_TRUE(std::regex_search(
      policy, m,
      std::regex("'nonce-([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})'")));
  std::string nonce = m[1];
  EXPECT_EQ(policy, dashboard_content_security_policy(nonce));
  EXPECT_EQ(count(a.body, "__NONCE__"), 0u);
  EXPECT_EQ(count(a.body, "<script"), count(a.body, "<script nonce=\"" + nonce + "\">"));
  EXPECT_EQ(count(a.body, "__VELMIROS_POSTHOG_CONFIG__"), 0u);
  EXPECT_EQ(count(a.body,
                  "\nwindow.__VELMIROS_POSTHOG__={\"configured\":false};"
                  "window.__VELMIROS_SERVER_PRODUCT_TELEMETRY__=false;\n</script>"),
            1u);
  // The policies differ in nothing but the nonce, so unequal headers mean a fresh nonce for the
  // second reply.
  EXPECT_NE(b.header("content-security-policy"), policy);
}

// Compares the full text, so a new source or another order of directives has to be entered here
// too. The analytics origins come from their own function, which has its own test.
TEST(DashboardPage, PolicyListsItsDirectivesInOrder) {
  EXPECT_EQ(dashboard_content_security_policy("n-1"),
            "default-src 'self'; script-src 'self' 'nonce-n-1' 'unsafe-eval'; style-src 'self' "
            "'unsafe-inline' https://fonts.googleapis.com https://fonts.gstatic.com; img-src "
            "'self' data: blob:; connect-src 'self' ws://localhost:* ws://127.0.0.1:* "
            "wss://localhost:* wss://127.0.0.1:* " +
                dashboard_analytics_csp_origins() +
                "; font-src 'self' https://fonts.gstatic.com; media-src 'self' blob:; frame-src "
                "'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'");
}

TEST(DashboardPage, TemplatingReplacesEveryPlaceholderAndNothingElse) {
  // Both placeholders occur twice. The configuration marker is replaced together with its line
  // feed, and the new text brings its own, so the number of lines stays the same.
  auto page = render_dashboard_page(
      "<script nonce=\"__NONCE__\">\n/*__VELMIROS_POSTHOG_CONFIG__*/\n</script>"
      "<script nonce=\"__NONCE__\">x</script>/*__VELMIROS_POSTHOG_CONFIG__*/\n",
      "CFG;\n");
  EXPECT_EQ(page.html, "<script nonce=\"" + page.nonce + "\">\nCFG;\n</script><script nonce=\"" +
                           page.nonce + "\">x</script>CFG;\n");
  // The marker without its line feed is not the placeholder line.
  const std::string plain = "<p>/*__VELMIROS_POSTHOG_CONFIG__*/</p>";
  EXPECT_EQ(render_dashboard_page(plain, "CFG;\n").html, plain);
}

TEST(DashboardPage, TheTelemetrySwitchIsOnOnceTheUserChoseItUnlessTurnedOff) {
  {
    test_support::TestDir home;
    // A fresh home folder has no stored consent, and that alone keeps the switch off.
    EXPECT_TRUE(dashboard_config_script(home.path()).ends_with("TELEMETRY__=false;\n"));
  }
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only "0", "no", "off" and "false" turn the flag off, trimmed and in any case. An empty text,
  // an unknown word and a byte that is not valid UTF-8 leave it on.
  for (const auto& c :
       {Case{std::nullopt, true}, Case{"", true}, Case{"yes", true}, Case{" OFF ", false},
        Case{"0", false}, Case{"No", false}, Case{"false\n", false}, Case{"\xff", true}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvOverride env("VELMIROS_SERVER_PRODUCT_DAILY_POSTHOG", c.value);
    EXPECT_EQ(env_flag_default_on("VELMIROS_SERVER_PRODUCT_DAILY_POSTHOG"), c.on);
    test_support::TestDir home;
    // Consent is given in a new home for each row, so the variable is the one thing that decides
    // the result.
    ASSERT_TRUE(save_analytics_consent(home.path(), {.enabled = true}));
    EXPECT_TRUE(dashboard_config_script(home.path())
                    .ends_with(c.on ? "TELEMETRY__=true;\n" : "TELEMETRY__=false;\n"));
  }
}

// Calls the configuration step by step against one home folder: without consent, with consent but
// no key, then with both. The identifier file must appear only at the last step.
TEST(DashboardAnalytics, ConfiguredOnlyWithAProjectKeyAndTheUsersConsent) {
  test_support::TestDir home;
  const std::string prefix = "window.__VELMIROS_POSTHOG__=";
  EXPECT_EQ(dashboard_analytics_config(home.path(), "key-1", "https://h.example.com"),
            prefix + R"({"configured":false};)");
  ASSERT_TRUE(save_analytics_consent(home.path(), {.enabled = true}));
  // A key of nothing but white space counts as no key, even though consent is now stored.
  EXPECT_EQ(dashboard_analytics_config(home.path(), " \t", "https://h.example.com"),
            prefix + R"({"configured":false};)");
  EXPECT_FALSE(fs::exists(home.path() / kDistinctIdFile));

  // The key and the host are trimmed and the host loses its trailing slashes, so the result equals
  // that of the clean values used in the later call.
  auto first = dashboard_analytics_config(home.path(), " key-1 ", " https://h.example.com/// ");
  auto id = daemon_distinct_id(home.path());
  ASSERT_TRUE(id);
  EXPECT_EQ(first, prefix + R"({"apiKey":"key-1","api_host":"https://h.example.com",)" +
                       R"("configured":true,"distinct_id":")" + *id + "\"};");
  // The id stays the installation's.
  EXPECT_EQ(dashboard_analytics_config(home.path(), "key-1", "https://h.example.com"), first);
  write(home.path() / "kept" / kDistinctIdFile, R"({"distinct_id":"  abc "})");
  EXPECT_EQ(daemon_distinct_id(home.path() / "kept"), "abc");
  // Nothing is stored in this folder yet, so the suggested id is taken and saved. The next call
  // suggests none and gets it back from the file.
  EXPECT_EQ(daemon_distinct_id(home.path() / "fresh", "chosen"), "chosen");
  EXPECT_EQ(daemon_distinct_id(home.path() / "fresh"), "chosen");

  // An id that cannot be stored leaves it empty, the configuration stands.
  ASSERT_TRUE(save_analytics_consent(home.path() / "blocked", {.enabled = true}));
  // A directory where the file belongs makes storing fail. The consent was saved beforehand, so
  // the configuration still comes out, with an empty id.
  fs::create_directories(home.path() / "blocked" / kDistinctIdFile);
  EXPECT_EQ(dashboard_analytics_config(home.path() / "blocked", "k", "https://h.example.com"),
            prefix + R"({"apiKey":"k","api_host":"https://h.example.com","configured":true,)" +
                R"("distinct_id":""};)");
}

TEST(DashboardAnalytics, PolicyOriginsAddOnlyTheHostsSchemeAndAuthority) {
  const std::string fixed =
      "https://eu-assets.i.posthog.com https://eu.i.posthog.com https://us-assets.i.posthog.com "
      "https://us.i.posthog.com https://us.posthog.com";
  struct Case {
    std::string host, origins;
  };
  for (const auto& c :
       {Case{"https://us.i.posthog.com", fixed}, Case{"https://us.i.posthog.com/", fixed},
        Case{"ftp://files.example.com", fixed}, Case{"https://", fixed},
        Case{" https://a.example.com/ingest?x=1 ", "https://a.example.com " + fixed},
        Case{"http://h.example.com:8080?q", "http://h.example.com:8080 " + fixed}}) {
    EXPECT_EQ(dashboard_analytics_csp_origins(c.host), c.origins) << c.host;
  }
}

// Reads the width from the header chunk, where it follows 8 signature bytes, 4 of length and 4 of
// chunk name, high byte first. The bytes 0, 0, 4, 0 give 1024. Anything that is no PNG gives 0,
// which matches no expected width.
std::uint32_t png_width(std::string_view png) {
  if (png.size() < 24 || !png.starts_with("\x89PNG")) return 0;
  // The cast keeps a byte above 127 from turning negative and spoiling the higher bits when
  // shifted.
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(png[i]); };
  return (b(16) << 24) | (b(17) << 16) | (b(18) << 8) | b(19);
}

// Starts with the compiled-in files, their headers and their image sizes, then puts a damaged
// bundle into the running server's home folder and checks which of its files are used.
TEST(DashboardFiles, StaticFilesComeFromTheSourceWithBuiltInFallbacks) {
  testing::ApiTestServer server;
  struct File {
    std::string route, content_type;
  };
  for (const auto& f :
       {File{"/assets/velmiros-logo.png", "image/png"}, File{"/logo.png", "image/png"},
        File{"/favicon.ico", "image/x-icon"}, File{"/manifest.json", "application/manifest+json"},
        File{"/sw.js", "application/javascript"}}) {
    auto reply = server.get(f.route);
    ASSERT_EQ(reply.status, 200) << f.route;
    EXPECT_EQ(reply.header("content-type"), f.content_type) << f.route;
    // The worker keeps a policy of its own: under the layer's default it could fetch nothing.
    EXPECT_EQ(reply.header("content-security-policy"),
              f.route == "/sw.js" ? service_worker_content_security_policy()
                                  : "default-src 'none'; frame-ancestors 'none'")
        << f.route;
    EXPECT_EQ(reply.header("cache-control"), "no-store, no-cache, must-revalidate");
  }
  const auto worker_policy = server.get("/sw.js").header("content-security-policy");
  EXPECT_TRUE(worker_policy.starts_with("default-src 'none'; connect-src 'self' "));
  EXPECT_NE(worker_policy.find("https://fonts.googleapis.com https://fonts.gstatic.com"),
            std::string::npos);
  EXPECT_TRUE(worker_policy.ends_with("; frame-ancestors 'none'"));
  EXPECT_EQ(png_width(server.get("/assets/velmiros-logo.png").body), 1024u);
  EXPECT_EQ(png_width(server.get("/logo.png").body), 512u);
  const std::string icon = server.get("/favicon.ico").body;
  // An icon file has a 6-byte header and a 16-byte entry per image, so with one image the picture
  // data starts at byte 22. It is itself a PNG and can be measured like the others.
  ASSERT_GT(icon.size(), 22u);
  // The length is given because the text contains zero bytes, at the first of which a plain
  // literal would end.
  EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\1\0", 6));  // an icon file of one image
  EXPECT_EQ(icon[6], 16);
  EXPECT_EQ(png_width(icon.substr(22)), 16u);
  auto manifest = nlohmann::json::parse(server.get("/manifest.json").body);
  EXPECT_EQ(manifest["start_url"], "/");
  EXPECT_EQ(manifest["icons"],
            nlohmann::json::parse(R"([{"src":"/logo.png","sizes":"192x192","type":"image/png"},)"
                                  R"({"src":"/logo.png","sizes":"512x512","type":"image/png"}])"));
  EXPECT_NE(server.get("/sw.js").body.find("fetch(event.request)"), std::string::npos);

  // A side-loaded bundle whose page cannot be assembled: the built-in page, named by its source.
  const fs::path bundle = server.home() / "dashboard" / "current";
  // The body alone is enough to make this folder the source, but the page needs the other parts
  // too. The header therefore says sideload while the content is the built-in page.
  write(bundle / "index_body.html", "<p>only the body</p>");
  write(bundle / "favicon.ico", "disk-icon");
  // Not valid text, so the built-in manifest is served instead, unlike the icon, whose bytes are
  // passed on unexamined.
  write(bundle / "manifest.json", "\xff\xfe not text");
  auto page = server.get("/");
  EXPECT_EQ(page.header("x-velmiros-dashboard-source"), "sideload");
  EXPECT_EQ(page.body.find("only the body"), std::string::npos);
  EXPECT_EQ(server.get("/favicon.ico").body, "disk-icon");
  EXPECT_EQ(png_width(server.get("/logo.png").body), 512u);
  EXPECT_EQ(nlohmann::json::parse(server.get("/manifest.json").body)["name"], "VelmirOS");
}

// The browser fetches these by itself, without the page's header: they need no credentials.
TEST(DashboardFiles, TheFilesTheBrowserFetchesByItselfNeedNoCredentials) {
  types::KernelConfig config;
  // With a key set, the server asks for credentials, as the 401 at the end confirms; without that
  // the open routes would prove nothing.
  config.api_key = "page-key";
  testing::ApiTestServer server(config);
  for (const char* open : {"/", "/logo.png", "/favicon.ico", "/assets/velmiros-logo.png",
                           "/manifest.json", "/sw.js"}) {
    EXPECT_EQ(server.anonymous({.target = open}).status, 200) << open;
  }
  // The exemption belongs to the method as well as the path: the same address with POST still
  // needs credentials.
  EXPECT_EQ(server.anonymous({.method = "POST", .target = "/sw.js"}).status, 401);
}

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    // Without a colon this is npos, so substr takes the whole rest and the loop ends after that
    // folder. For "/usr/bin:/bin" the first round tries /usr/bin and the second /bin.
    auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct BrowserRun {
  std::string dom;
  std::vector<std::string> console;  // every console message the page produced
};

// Runs the browser once without a window and collects the final document from standard output and
// the console messages from standard error. The profile is a temporary folder, so no cache or
// setting of an earlier run plays a part.
BrowserRun load_in_chromium(const fs::path& chromium, const std::string& url) {
  test_support::TestDir profile;
  base::ChildOptions options;
  options.program = chromium.string();
  // The virtual time budget lets the page's timers run ahead by up to 4000 virtual milliseconds
  // before the document is dumped, which gives its scripts and requests time to finish.
  options.args = {"--headless",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--user-data-dir=" + profile.path().string(),
                  "--enable-logging=stderr",
                  "--v=0",
                  "--virtual-time-budget=4000",
                  "--dump-dom",
                  url};
  // Chromium refuses to start as root with its sandbox on, as happens in containers.
  if (::geteuid() == 0) options.args.insert(options.args.begin(), "--no-sandbox");
  options.environment = {{"HOME", profile.path().string()},
                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"NO_PROXY", "*"}};
  options.timeout = std::chrono::seconds(90);
  auto result = base::run_child(options);
  EXPECT_TRUE(result && result->success()) << (result ? result->stderr_text : "not started");
  BrowserRun run;
  // A browser that did not start has already failed the expectation above; the empty run only lets
  // the caller go on.
  if (!result) return run;
  run.dom = result->stdout_text;
  std::istringstream lines(result->stderr_text);
  for (std::string line; std::getline(lines, line);) {
    // Chromium marks lines that come from a page's console this way among its own log output,
    // which is ignored here.
    if (line.find(":CONSOLE") != std::string::npos) run.console.push_back(line);
  }
  return run;
}

TEST(DashboardInBrowser, LoadsWithoutConsoleMessagesUnderItsPolicy) {
  auto chromium = find_on_path("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";

  // The check itself must notice a policy violation: a page whose inline script has no nonce.
  {
    // A small server with a single route, whose policy names a nonce that the page's script does
    // not carry. Exactly one console message must come back, or the empty list expected of the
    // real page would mean nothing.
    RouteTable routes;
    routes.add("GET", "/", [](const std::shared_ptr<AppState>&, Request&) {
      auto r = Response::text(200,
                              "<!DOCTYPE html><html><body><script>document.title='x'</script>"
                              "</body></html>",
                              "text/html");
      r.headers.set("content-security-policy", dashboard_content_security_policy("abc"));
      return r;
    });
    auto server = *ApiServer::bind(*PeerAddress::parse("127.0.0.1"));
    server->start(std::make_shared<ApiRouter>(std::move(routes), std::vector<Layer>{}, nullptr));
    auto run = load_in_chromium(
        *chromium, "http://127.0.0.1:" + std::to_string(server->local_address().ip.port) + "/");
    ASSERT_EQ(run.console.size(), 1u);
    EXPECT_NE(run.console[0].find("Content Security Policy"), std::string::npos);
    server->stop();
  }

  testing::ApiTestServer server;
  // These names exist only in the test's agent list, so finding them in the document shows that
  // the page's scripts ran, signed in and fetched data.
  server.agents->agents = {{"6f1c2d7e-0000-4000-8000-000000000001", "researcher"},
                           {"6f1c2d7e-0000-4000-8000-000000000002", "writer"}};
  // Opened by the address the daemon prints, as its user does.
  auto run = load_in_chromium(
      *chromium, dashboard_sign_in_address("127.0.0.1:" + std::to_string(server.port()),
                                           server.operator_token()));
  // One failure per message, so the report shows the full text of each.
  for (const auto& line : run.console) ADD_FAILURE() << line;
  EXPECT_NE(run.dom.find("data-ready=\"1\""), std::string::npos) << run.dom;
  EXPECT_NE(run.dom.find("researcher"), std::string::npos);
  EXPECT_NE(run.dom.find("writer"), std::string::npos);
  EXPECT_NE(run.dom.find("id=\"status-health\">ok<"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::api

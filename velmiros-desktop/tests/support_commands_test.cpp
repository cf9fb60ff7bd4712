// The commands that reach outside the web view: bookmarks, Downloads copies, the support
// e-mail, allowed links, the diagnostics bundle request, imports and the library folder.
#include "velmiros/desktop/support_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

using nlohmann::json;
using test_support::write_file;
namespace fs = std::filesystem;

// Opens in binary so that the comparison is byte for byte. A file that is missing reads as empty
// text, so a check against expected content fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own home, app data and Downloads paths under one test folder. The host's two
// open callbacks are replaced by recorders, so a test sees what would have been opened while
// nothing leaves the process.
class SupportCommandsTest : public ::testing::Test {
 protected:
  SupportCommandsTest() {
    context.home = dir.path() / "home";
    context.app_data_dir = dir.path() / "appdata";
    fs::create_directories(context.home);
    fs::create_directories(dir.path() / "Downloads");
    // Downloads is reached through a callback that may answer with no folder. A test can therefore
    // swap it later to play a machine where the folder cannot be found.
    context.downloads_dir = [this]() -> std::optional<fs::path> {
      return dir.path() / "Downloads";
    };
    // Links and folder paths land in the same list in call order. The empty braces are the success
    // value of the expected, so a command sees the opening as having worked.
    context.open_url = [this](const std::string& url) -> std::expected<void, DesktopError> {
      opened.push_back(url);
      return {};
    };
    context.open_path = [this](const fs::path& path) -> std::expected<void, DesktopError> {
      opened.push_back(path.string());
      return {};
    };
  }
  // Sends the arguments as JSON text, the form the handler takes. The outer result says whether
  // the command name is known and the inner one is the command's own answer or error. An unknown
  // name fails the test without stopping it, and the caller still gets an error reply it can
  // examine.
  CommandReply call(std::string_view name, const json& args = json::object()) {
    auto reply = invoke_handler(context, name, args.dump());
    EXPECT_TRUE(reply.has_value()) << name;
    return reply ? *reply : CommandReply(std::unexpected(DesktopError::not_found("not found")));
  }

  // Declared first, so it exists before the constructor derives paths from it and outlives the
  // host whose callbacks read it.
  test_support::TestDir dir;
  DesktopHost context;
  std::vector<std::string> opened;
};

TEST_F(SupportCommandsTest, BookmarksAreStoredAndReturnedByteForByte) {
  // Replies are JSON text, so having no stored bookmarks is the word null and a success, not an
  // error.
  EXPECT_EQ(*call("get_dashboard_bookmarks"), "null");
  // The uneven spaces, the line break and the key order would not survive parsing and writing out
  // again, so an equal file proves that the text was stored untouched.
  const std::string document = "{ \"items\": [], \"version\": 2,\n \"categories\": [] }";
  ASSERT_TRUE(call("set_dashboard_bookmarks", {{"json", document}}));
  EXPECT_EQ(read_file(dashboard_bookmarks_path(context)), document);
  // The reply is the document wrapped as one JSON string. Building a json value from a std::string
  // quotes and escapes it and does not parse it.
  EXPECT_EQ(*call("get_dashboard_bookmarks"), json(document).dump());

  // Refusals leave the stored document as it was.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[]", "Bookmarks must be a JSON object"},
      {"\"text\"", "Bookmarks must be a JSON object"},
      {"{\"categories\": []}", "Bookmarks missing items array"},
      {"{}", "Bookmarks missing categories array"},
      {"{\"categories\": {}, \"items\": []}", "Bookmarks missing categories array"},
      {std::string(kMaxBookmarksBytes + 1, 'x'), "Bookmarks exceed max size (12 MiB)"}};
  // The rows also fix the order of the checks. The oversized text is not JSON either, yet it is
  // refused for its size, so size comes before parsing. An empty object lacks both arrays and is
  // refused for categories, so that one is looked at before items.
  for (const auto& [text, error] : refused) {
    auto reply = call("set_dashboard_bookmarks", {{"json", text}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), error);
  }
  EXPECT_EQ(read_file(dashboard_bookmarks_path(context)), document);

  // A document of exactly the limit is taken.
  std::string large = "{\"categories\":[],\"items\":[],\"pad\":\"";
  // The text so far is 35 bytes and the closing quote and brace take 2, so the padding is the
  // limit minus 37. The size is read before the append changes it, and the sum is exactly the
  // limit.
  large += std::string(kMaxBookmarksBytes - large.size() - 2, 'a') + "\"}";
  ASSERT_EQ(large.size(), kMaxBookmarksBytes);
  EXPECT_TRUE(call("set_dashboard_bookmarks", {{"json", large}}));

  // A hand-edited file that no longer reads is reported, not repaired; an empty one is none.
  write_file(dashboard_bookmarks_path(context), "   ");
  EXPECT_FALSE(call("get_dashboard_bookmarks"));
  // A file of no bytes counts as nothing stored, while the three blanks above are content that
  // fails to parse.
  write_file(dashboard_bookmarks_path(context), "");
  EXPECT_EQ(*call("get_dashboard_bookmarks"), "null");
}

TEST_F(SupportCommandsTest, BundleNamesFollowTheDaemonsPattern) {
  // The pattern is eight digits, a dash, six digits and a lower-case .zip, with nothing before or
  // after. Only the digits count, not the calendar, so 99999999-999999 is accepted while the seven
  // digits of 2025031 are not.
  const std::vector<std::pair<std::string, bool>> names = {
      {"velmiros-diagnostics-20250301-093000.zip", true},
      {"velmiros-diagnostics-99999999-999999.zip", true},
      {"velmiros-diagnostics-2025031-093000.zip", false},
      {"velmiros-diagnostics-20250301-093000-1.zip", false},
      {"velmiros-diagnostics-2025030a-093000.zip", false},
      {"velmiros-diagnostics-20250301-093000.ZIP", false},
      {"../velmiros-diagnostics-20250301-093000.zip", false},
      {"velmiros-diagnostics-.zip", false}};
  for (const auto& [name, expected] : names)
    EXPECT_EQ(is_diagnostics_bundle_name(name), expected) << name;
}

// The number goes before the name's last dot; a name whose only dot leads it is all extension.
TEST_F(SupportCommandsTest, FreeDestinationNamesSplitAtTheLastDot) {
  const fs::path folder = dir.path() / "Downloads";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"README", "README (2)"},
      {".env", " (2).env"},
      {"notes.", "notes (2)."}};
  // Numbering starts at 2, as the taken name counts as the first. For .env the part before the dot
  // is empty, which gives \" (2).env\"; std::filesystem's own stem rule would treat .env as all
  // stem and put the number at the end.
  for (const auto& [name, expected] : cases) {
    write_file(folder / name, "taken");
    EXPECT_EQ(unique_destination_path(folder, name), folder / expected) << name;
  }
  // With both .env and its second name taken, the search has to go on to 3 instead of stopping
  // after one try.
  write_file(folder / " (2).env", "taken");
  EXPECT_EQ(unique_destination_path(folder, ".env"), folder / " (3).env");
}

TEST_F(SupportCommandsTest, HomeFilesAreCopiedIntoDownloadsUnderFreshNames) {
  write_file(context.home / "logs" / "daemon.log", "log");
  write_file(context.home / "config.toml", "cfg");
  // The same file is copied three times and no earlier copy is overwritten: daemon.log, then
  // daemon (2).log, then daemon (3).log.
  for (int i = 0; i < 3; ++i) {
    // The blanks at both ends and the leading slash are dropped, so the text is read as
    // logs/daemon.log relative to the home folder and not as an absolute path.
    auto reply = call("copy_home_file_to_downloads", {{"relativePath", "  /logs/daemon.log "}});
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a reply that holds a value. The other assertions of this form rely on the same thing.
    ASSERT_TRUE(reply) << reply.error().text();
    auto value = json::parse(*reply);
    const std::string expected[] = {"daemon.log", "daemon (2).log", "daemon (3).log"};
    EXPECT_EQ(fs::path(value["downloads_path"].get<std::string>()).filename(), expected[i]);
  }
  EXPECT_EQ(read_file(dir.path() / "Downloads" / "daemon (3).log"), "log");
  // The literal holds two backslashes before the name. They are stripped from the front just as
  // slashes are.
  EXPECT_TRUE(call("copy_home_file_to_downloads", {{"relativePath", "\\\\config.toml"}}));

  fs::create_directories(context.home / "folder");
  write_file(dir.path() / "outside.txt", "x");
  // The link itself lies in the home folder and only its target is outside, so the refusal shows
  // that the path is judged after links are resolved.
  fs::create_symlink(dir.path() / "outside.txt", context.home / "link.txt");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"notes/a..b.txt", "Invalid path"},
      {"   ", "Invalid path"},
      {"///", "Invalid path"},
      {"folder", "Not a file"},
      {"link.txt", "Path must be under the VelmirOS home directory"}};
  // Two dots in a row are refused anywhere in the text, even inside a file name such as a..b.txt.
  // That file does not exist, yet the answer is the bare \"Invalid path\", so the text is checked
  // before the disk is.
  for (const auto& [path, error] : refused) {
    auto reply = call("copy_home_file_to_downloads", {{"relativePath", path}});
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().text(), error);
  }
  // A well-formed path to no file gets the same words followed by a colon and a detail. Only the
  // beginning is compared, which sets it apart from the bare refusals above.
  auto missing = call("copy_home_file_to_downloads", {{"relativePath", "missing.txt"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Invalid path: ")) << missing.error().text();

  // From here the host knows no Downloads folder. The path asked for is a valid one that copied
  // before, so the missing folder is the only reason left to refuse.
  context.downloads_dir = [] { return std::optional<fs::path>(); };
  auto no_downloads = call("copy_home_file_to_downloads", {{"relativePath", "config.toml"}});
  ASSERT_FALSE(no_downloads);
  EXPECT_EQ(no_downloads.error().text(), "Could not locate Downloads folder");
}

TEST_F(SupportCommandsTest, DiagnosticsBundlesComeOnlyFromTheSupportFolder) {
  const std::string name = "velmiros-diagnostics-20250301-093000.zip";
  write_file(context.home / "support" / name, "zip");
  write_file(context.home / "support" / "other.zip", "zip2");
  write_file(context.home / "support" / "upper.ZIP", "zip3");
  write_file(dir.path() / "elsewhere" / "other.zip", "no");

  // A bare bundle name, or any path that ends in one, copies the support folder's file.
  for (const std::string& given : {name, (dir.path() / "elsewhere" / name).string()}) {
    // The second path points into a folder that holds no file of this name. The copy still works,
    // because only the last part of the path is used and then looked up in the support folder.
    auto reply = call("copy_diagnostics_to_downloads", {{"bundlePath", given}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(json::parse(*reply)["bundle_path"], (context.home / "support" / name).string());
  }
  // Other zip files of the support folder go through the path checks.
  EXPECT_TRUE(call("copy_diagnostics_to_downloads",
                   {{"bundlePath", (context.home / "support" / "other.zip").string()}}));
  // Both zip files in these rows exist, so neither refusal is about a missing file. The first sits
  // in the right folder but has an upper-case extension, and the second has the right extension
  // but sits elsewhere.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"  ", "bundlePath is required"},
      {(context.home / "support" / "upper.ZIP").string(), "Expected a .zip diagnostics bundle"},
      {(dir.path() / "elsewhere" / "other.zip").string(),
       "Path must be under the VelmirOS support directory"}};
  for (const auto& [path, error] : refused) {
    auto reply = call("copy_diagnostics_to_downloads", {{"bundlePath", path}});
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().text(), error);
  }
  // This name does not follow the bundle pattern, so it is taken as a path, and a path that leads
  // to no file is refused with a detail after the colon.
  auto missing = call("copy_diagnostics_to_downloads", {{"bundlePath", "nothing.zip"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Invalid bundle path: "))
      << missing.error().text();
}

TEST_F(SupportCommandsTest, SupportMailAndLinksOpenOnlyWhatTheAllowListNames) {
  // The reply says only how the mail was handed over. The mail itself goes through open_url, which
  // is why the recorder is looked at next.
  ASSERT_EQ(*call("compose_support_email", {{"bundlePath", "x.zip"}}), R"({"mode":"mailto"})");
  ASSERT_EQ(opened.size(), 1u);
  // This refers into the recorder's vector. The next call appends to that vector and may move its
  // elements, so the reference must not be used after it.
  const std::string& url = opened[0];
  // The subject is percent-encoded from its UTF-8 bytes: a space becomes %20 and the long dash
  // becomes %E2%80%94.
  EXPECT_TRUE(url.starts_with("mailto:" + context.links.support_mailbox +
                              "?subject=VelmirOS%20Support%20%E2%80%94%20Bug%20Report&body="));
  EXPECT_NE(url.find("%E2%86%92"), std::string::npos);  // the arrow
  // A plus sign is literal in a mailto link and does not mean a space, so blanks must be written
  // as %20, and neither raw spaces nor raw line breaks may remain.
  EXPECT_EQ(url.find_first_of(" \n+"), std::string::npos);
  // Without a bundle the mail is the same; a path that is not a text refuses the call.
  EXPECT_EQ(*call("compose_support_email", {{"bundlePath", nullptr}}), R"({"mode":"mailto"})");
  const auto refused = call("compose_support_email", {{"bundlePath", 3}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "invalid args `bundlePath` for command `compose_support_email`: invalid type: "
            "expected a string");
  // Two mails were opened, with and without a bundle. The call refused for its argument type
  // opened nothing.
  ASSERT_EQ(opened.size(), 2u);

  const DesktopLinks& links = context.links;
  // A mail address needs its @ part, a query put straight after the website address is refused,
  // and the scheme is compared with its case. The last row is 17 characters of address plus 2032
  // more, 2049 in total, and is refused for its length, as the same host is accepted above.
  const std::vector<std::pair<std::string, bool>> urls = {
      {"mailto:someone@example.org", true},
      {"mailto:nobody", false},
      {links.website, true},
      {links.website + "/terms", true},
      {links.website + "?q=1", false},
      {links.releases_page + "/tag/v1", true},
      {links.vesk_repository + "-extras", true},
      {"https://t.me/anything", true},
      {"https://pypi.org/project/x", true},
      {"https://python.org/downloads", true},
      {"HTTPS://pypi.org/project/x", false},
      {"https://evil.example/", false},
      {"https://pypi.org/" + std::string(2049 - 17, 'a'), false}};
  for (const auto& [link, allowed] : urls) {
    // Emptied for each link, so the count below belongs to this link alone and shows that a
    // refused one never reached the host.
    opened.clear();
    auto reply = call("open_external_url", {{"url", link}});
    EXPECT_EQ(reply.has_value(), allowed) << link;
    if (!allowed) {
      EXPECT_EQ(reply.error().text(), "Invalid URL");
    }
    EXPECT_EQ(opened.size(), allowed ? 1u : 0u);
  }
}

TEST_F(SupportCommandsTest, SupportBundleRequestPassesTheDaemonsAnswerOn) {
  // The handler below holds the status and the body by reference. The test changes them between
  // requests to script the next answer, and they are declared first so that they outlive the
  // server.
  int status = 200;
  std::string body = R"({"status":"ok","bundle_path":"/h/support/b.zip"})";
  test_support::FakeHttpServer daemon([&](const test_support::FakeHttpServer::Request& request,
                                          test_support::FakeHttpServer::Connection& connection) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/support/diagnostics");
    EXPECT_EQ(request.body, "{}");
    // The daemon wants its operator token from the desktop as from any program.
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(64, 'a'));
    connection.respond(status, "Content-Type: application/json\r\n", body);
  });
  // The temporary stream is closed at the end of this statement, so the token is on disk before
  // the request. The file ends in a line break, while the header expected above has none, so the
  // token is trimmed when read.
  std::ofstream(context.home / "operator.token") << std::string(64, 'a') << "\n";
  context.port = static_cast<std::uint16_t>(daemon.port());
  auto reply = call("generate_support_bundle");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(json::parse(*reply)["bundle_path"], "/h/support/b.zip");
  EXPECT_EQ(
      diagnostics_bundle_notice(request_support_bundle(context.port, context.home)),
      std::make_pair(std::string("Diagnostics bundle ready"), std::string("/h/support/b.zip")));

  // The answer is JSON but carries no bundle_path, so the notice names the support folder in place
  // of a file.
  body = "[]";
  EXPECT_EQ(diagnostics_bundle_notice(request_support_bundle(context.port, context.home)).second,
            "(see ~/.velmiros/support/)");
  status = 500;
  body = R"({"error":"disk full"})";
  auto failed = request_support_bundle(context.port, context.home);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Diagnostics failed (500 Internal Server Error): {\"error\":\"disk full\"}");
  EXPECT_EQ(diagnostics_bundle_notice(failed).first, "Diagnostics bundle failed");
  // A success status does not make up for an empty body, which cannot be read as JSON.
  status = 200;
  body = "";
  EXPECT_FALSE(request_support_bundle(context.port, context.home));
}

TEST_F(SupportCommandsTest, ImportsWriteTheFileAndNeedTheEmbeddedKernel) {
  // Plays the user's choice in the file dialog. It starts empty, which stands for a dialog closed
  // without choosing, and the command turns that into an error.
  std::optional<fs::path> chosen;
  context.pick_file =
      [&](const FilePick& pick) -> std::expected<std::optional<fs::path>, DesktopError> {
    EXPECT_FALSE(pick.extensions.empty());
    return chosen;
  };
  auto cancelled = call("import_agent_toml");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "No file selected");

  // This is valid TOML with a name of the wrong type. The manifest is checked before anything is
  // written, so not even the agents folder appears.
  write_file(dir.path() / "bad.toml", "name = 3");
  chosen = dir.path() / "bad.toml";
  auto bad = call("import_agent_toml");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Invalid agent manifest: ")) << bad.error().text();
  EXPECT_FALSE(fs::exists(context.home / "agents"));

  // The name becomes a folder under agents, so \"../escape\" would climb to home/escape. The
  // import is refused and that folder must not exist.
  write_file(dir.path() / "climb.toml",
             "name = \"../escape\"\n[model]\nprovider = \"x\"\nmodel = \"y\"\n");
  chosen = dir.path() / "climb.toml";
  EXPECT_FALSE(call("import_agent_toml"));
  EXPECT_FALSE(fs::exists(context.home / "escape"));

  const std::string manifest = "name = \"helper\"\n";
  write_file(dir.path() / "helper.toml", manifest);
  chosen = dir.path() / "helper.toml";
  // The fixture gives the host no kernel. The command writes the manifest first and fails at the
  // kernel step after it, so the reply is an error although the file is in place.
  auto sidecar = call("import_agent_toml");
  ASSERT_FALSE(sidecar);
  EXPECT_EQ(sidecar.error().text(), kEmbeddedKernelUnavailable);
  EXPECT_EQ(read_file(context.home / "agents" / "helper" / "agent.toml"), manifest);

  // The skill goes the same way: it is copied under its own file name into skills, then refused
  // for want of the kernel.
  write_file(dir.path() / "skill.md", "# skill");
  chosen = dir.path() / "skill.md";
  auto skill = call("import_skill_file");
  ASSERT_FALSE(skill);
  EXPECT_EQ(skill.error().text(), kEmbeddedKernelUnavailable);
  EXPECT_EQ(read_file(context.home / "skills" / "skill.md"), "# skill");
}

TEST_F(SupportCommandsTest, LibraryFolderAndQuitQuestion) {
  // Opening does not create the folder. While it is missing, the user is told how to get it.
  auto missing = call("open_vesk_library_dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "VESK library folder not found yet. Run VESK bootstrap with network access once.");
  fs::create_directories(context.home / "vesk-library");
  EXPECT_TRUE(call("open_vesk_library_dir"));
  EXPECT_EQ(opened.back(), (context.home / "vesk-library").string());

  // One agent takes \"agent is\" and more take \"agents are\".
  EXPECT_EQ(quit_question(1), "1 agent is currently running.\n\nQuit anyway?");
  EXPECT_EQ(quit_question(3), "3 agents are currently running.\n\nQuit anyway?");
}

}  // namespace
}  // namespace velmiros::desktop

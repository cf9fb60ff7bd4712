// The repository download against a stand-in of GitHub's API and raw-content service on
// 127.0.0.1: what is written, skipped and failed, the branch fallback, the token's source and
// where it is sent, and the texts of the early failures.
#include "velmiros/runtime/tools/documents/github_subtree.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeHttpServer;

// Bytes are read unchanged. A file that cannot be opened gives an empty string, so the comparisons
// with non-empty text also fail when the file was never written.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Serves trees by "owner/name/branch" and files by raw path; records every request.
class FakeGithub {
 public:
  FakeGithub()
      : server_([this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& out) {
          handle(request, out);
        }) {}

  // The web host stays github.com, so repository addresses are parsed in their real form, while
  // both bases point at the one local server. The prefixes /api and /raw are how handle tells the
  // two services apart.
  GithubEndpoints endpoints() const {
    return {"github.com", server_.url("/api"), server_.url("/raw")};
  }
  // This sets the body alone. A status given earlier to the same key by tree_text stays in force;
  // without one the answer is 200.
  void tree(const std::string& key, json listing) { trees_[key] = listing.dump(); }
  void tree_text(const std::string& key, int status, std::string body) {
    trees_[key] = std::move(body);
    tree_status_[key] = status;
  }
  // The path starts with a slash and is written as it appears in the request, percent signs
  // included, because handle looks it up without decoding.
  void file(const std::string& path, std::string body) { files_[path] = std::move(body); }
  // A file whose answer announces more bytes than it sends before the connection closes, with
  // a 200 head or an error head.
  void broken_file(const std::string& path, int status = 200) { broken_[path] = status; }
  // A listing answered the same way: its head, then a body that breaks off.
  void broken_tree(const std::string& key, int status) { broken_trees_[key] = status; }
  // A copy is returned under the lock, so the caller can go through it while the server goes on
  // recording.
  std::vector<FakeHttpServer::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void handle(const FakeHttpServer::Request& request, FakeHttpServer::Connection& out) {
    {
      // The lock covers the request list alone. The maps are read without it, so a test has to
      // fill them before it starts a run, not during one.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const std::string& target = request.target;
    if (target.starts_with("/api/repos/")) {
      // /api/repos/{owner}/{name}/git/trees/{branch}?recursive=1
      std::string rest = target.substr(11, target.find('?') - 11);
      // Both prefixes, /api/repos/ and /git/trees/, are 11 characters long. The target
      // /api/repos/o/r/git/trees/main?recursive=1 leaves o/r/git/trees/main, which splits at
      // position 3 into o/r and main and gives the key o/r/main.
      auto git = rest.find("/git/trees/");
      std::string key = rest.substr(0, git) + "/" + rest.substr(git + 11);
      // Broken answers are looked up first, so they win over a listing stored under the same key,
      // and a test can break one that used to work.
      if (auto broken = broken_trees_.find(key); broken != broken_trees_.end()) {
        send_broken(out, broken->second);
        return;
      }
      auto found = trees_.find(key);
      if (found == trees_.end()) {
        out.respond(404, "", R"({"message":"Not Found"})");
        return;
      }
      out.respond(tree_status_.contains(key) ? tree_status_[key] : 200, "", found->second);
      return;
    }
    // Whatever is not an API call is taken for a raw file. The first four characters, /raw, are
    // dropped and the slash after them is kept as part of the key.
    if (auto broken = broken_.find(target.substr(4)); broken != broken_.end()) {
      send_broken(out, broken->second);
      return;
    }
    auto found = files_.find(target.substr(4));  // after "/raw"
    if (found == files_.end()) {
      out.respond(404, "", "404: Not Found");
      return;
    }
    out.respond(200, "", found->second);
  }

  std::map<std::string, std::string> trees_;
  std::map<std::string, int> tree_status_;
  std::map<std::string, std::string> files_;
  static void send_broken(FakeHttpServer::Connection& out, int status) {
    // The head promises 100 bytes and seven follow before the end, so the client has a complete
    // status but can never complete the body. Any status other than 200 is sent as 502 Bad
    // Gateway.
    out.send(std::string(status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 502 Bad Gateway") +
             "\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial");
  }

  std::map<std::string, int> broken_;
  std::map<std::string, int> broken_trees_;
  std::mutex mutex_;
  std::vector<FakeHttpServer::Request> requests_;
  // The server is declared last: the maps, the mutex and the list its handler uses are ready
  // before a request can arrive, and they are destroyed after the server.
  FakeHttpServer server_;
};

// The size is left out unless given, which stands for a listing that does not tell it; the tool
// then learns the size from the download.
json blob(const std::string& path, std::optional<std::uint64_t> size = std::nullopt) {
  json entry = {{"path", path}, {"type", "blob"}, {"mode", "100644"}};
  if (size) entry["size"] = *size;
  return entry;
}

class GithubSubtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace = fs::canonical(dir.path());
    context.agent_id = "agent-1";
    context.workspace_root = workspace;
    // The context keeps a pointer to env, so a variable set in the middle of a test is seen by the
    // next run.
    context.environment = &env;
  }

  ToolResult run(json input) {
    return github_subtree_download_from(input, context, github.endpoints());
  }
  // A run with a failed file returns its manifest as the error text, so both sides are parsed. It
  // suits runs that get as far as a manifest: an early refusal is plain text, and parsing it would
  // throw.
  json manifest(json input) {
    auto result = run(std::move(input));
    return json::parse(result ? *result : result.error());
  }

  test_support::TestDir dir;
  fs::path workspace;
  base::EnvMap env;
  ToolContext context;
  FakeGithub github;
};

TEST(ParseGithubRepo, ReadsEveryFormAndRefusesTheRest) {
  // An empty name marks a case that must be refused, and the second member then holds the error
  // instead of the owner.
  struct Case {
    std::string repo;
    std::string owner_or_error;
    std::string name;
  } cases[] = {
      {"owner/name.git", "owner", "name"},
      {"owner/name/", "owner", "name"},
      {"https://github.com/owner/name/tree/dev/docs", "owner", "name"},
      {"  git@github.com:owner/name.git.git ", "owner", "name"},
      {"github.com/owner/name", "owner", "name"},
      {"owner", "Could not parse `owner` as a repo — expected `owner/name` or a github.com URL",
       ""},
      {"/name", "Empty owner or name parsed from `/name`", ""},
      {"owner/.git", "Empty owner or name parsed from `owner/.git`", ""},
      {"https://gitlab.com/owner/name",
       "`https://gitlab.com/owner/name` is not a github.com URL — this tool only mirrors GitHub "
       "repos",
       ""},
      {"github.com",
       "Could not parse `github.com` as a repo — expected `owner/name` or a github.com URL", ""},
      {"   ", "`repo` must be `owner/name` or a github.com URL", ""},
  };
  // The accepted forms show what is stripped: blanks at both ends, a trailing slash, whatever
  // follows the name, and .git as often as it occurs, so name.git.git gives name. Stripping can
  // leave nothing, as with owner/.git, and that is an error of its own.
  for (const auto& c : cases) {
    auto parsed = parse_github_repo(c.repo);
    if (c.name.empty()) {
      ASSERT_FALSE(parsed) << c.repo;
      EXPECT_EQ(parsed.error(), ToolError::invalid_input(c.owner_or_error));
    } else {
      ASSERT_TRUE(parsed) << c.repo << ": " << parsed.error().text();
      EXPECT_EQ(parsed->owner, c.owner_or_error);
      EXPECT_EQ(parsed->name, c.name);
    }
  }
}

TEST_F(GithubSubtreeTest, WritesTheSubtreeAndReportsEverySkip) {
  // The listing has one entry for each outcome. The folder entry and the file outside docs are
  // passed over without a record. The huge file is one byte over the cap of 10485760. The file
  // notes.Md has no size and is still fetched, and its extension matches MD because case is
  // ignored.
  github.tree("o/r/main", {{"tree",
                            {{{"path", "docs"}, {"type", "tree"}},
                             blob("docs/a/b.md", 5),
                             blob("docs/tests/skip.md"),
                             blob("docs/notes.Md"),
                             blob("docs/readme.markdown"),
                             blob("docs/huge.md", 10'485'761),
                             blob("src/main.cpp")}},
                           {"truncated", true}});
  github.file("/o/r/main/docs/a/b.md", "hello");
  github.file("/o/r/main/docs/notes.Md", "notes");
  auto result = manifest({{"repo", "https://github.com/o/r"},
                          {"path", "/docs/"},
                          {"extensions", {"MD", 7}},
                          {"exclude", {"", "tests"}}});
  // The number among the extensions and the empty exclude token are ignored. An empty token is
  // contained in every path, so honouring it would have skipped the whole subtree.
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["token_source"], "none");
  EXPECT_EQ(result["repo"], "o/r");
  EXPECT_EQ(result["branch"], "main");
  EXPECT_EQ(result["path"], "docs");
  EXPECT_EQ(result["dest"], "docs");
  // Five bytes of "hello" and five of "notes": the total counts what was written, not what the
  // listing announced.
  EXPECT_EQ(result["total_bytes"], 10);
  ASSERT_EQ(result["files_written"].size(), 2u);
  EXPECT_EQ(result["files_written"][0], (json{{"repo_path", "docs/a/b.md"},
                                              {"local_path", (workspace / "docs/a/b.md").string()},
                                              {"bytes", 5}}));
  EXPECT_EQ(slurp(workspace / "docs/a/b.md"), "hello");
  EXPECT_EQ(slurp(workspace / "docs/notes.Md"), "notes");
  const json skipped = result["skipped"];
  ASSERT_EQ(skipped.size(), 4u);
  EXPECT_EQ(skipped[0]["reason"], "matched `exclude` token `tests`");
  EXPECT_EQ(skipped[1]["reason"], "did not match `extensions` filter");
  EXPECT_EQ(skipped[2]["reason"], "blob is 10485761 bytes (per-file cap 10485760 bytes)");
  // A truncated listing may hide files, so it is reported as a skip of its own, after the real
  // ones, under a name that cannot be mistaken for a path in the repository.
  EXPECT_EQ(skipped[3]["repo_path"], "<github-tree-truncated>");
  // The manifest is indented text with its keys in their order.
  auto text = run({{"repo", "o/r"}, {"path", "docs/a/b.md"}});
  ASSERT_TRUE(text) << text.error();
  // This looks at the raw text because parsing into nlohmann::json sorts the keys and would hide
  // the order they were written in.
  EXPECT_TRUE(text->starts_with("{\n  \"ok\": true,\n  \"token_source\": \"none\",\n")) << *text;
  EXPECT_EQ(slurp(workspace / "b.md/b.md"), "hello");  // a single file lands under its name
}

TEST_F(GithubSubtreeTest, CapsAndFailedDownloadsAreRecordedPerFile) {
  github.tree("o/r/main",
              {{"tree", {blob("a.txt"), blob("b.txt"), blob("c.txt"), blob("gone.txt")}}});
  for (const char* name : {"/o/r/main/a.txt", "/o/r/main/b.txt", "/o/r/main/c.txt"}) {
    github.file(name, std::string(60, 'x'));
  }
  // The file limit applies to what is chosen from the listing: three files are taken and gone.txt
  // is skipped before any download, which is why it comes first and causes no error. Then a.txt
  // uses 60 of the 100 bytes, and b.txt would bring the total to 120. The run does not stop there
  // but judges c.txt by itself.
  auto capped = manifest({{"repo", "o/r"}, {"max_total_bytes", 100}, {"max_files", 3}});
  EXPECT_EQ(capped["ok"], true);
  EXPECT_EQ(capped["dest"], "r");
  EXPECT_EQ(capped["files_written"].size(), 1u);
  ASSERT_EQ(capped["skipped"].size(), 3u);
  EXPECT_EQ(capped["skipped"][0]["reason"], "max_files cap (3) reached");
  EXPECT_EQ(capped["skipped"][1]["reason"], "would exceed max_total_bytes cap (100 bytes)");
  EXPECT_EQ(capped["skipped"][2]["reason"], "would exceed max_total_bytes cap (100 bytes)");

  auto zero = manifest({{"repo", "o/r"}, {"max_total_bytes", 0}, {"max_files", 2.5}});
  // A byte limit of 0 is honoured rather than replaced by the default, and it stops the first file
  // before the download. The max_files value 2.5 is not an integer and is ignored.
  EXPECT_EQ(zero["skipped"][0]["reason"], "max_total_bytes cap (0 bytes) reached before this file");

  auto result = run({{"repo", "o/r"}});
  ASSERT_FALSE(result);  // a failed file makes the whole answer an error, with its manifest
  auto failed = json::parse(result.error());
  EXPECT_EQ(failed["ok"], false);
  // The failure does not undo or stop the rest: the three good files are written and listed beside
  // the one error.
  EXPECT_EQ(failed["files_written"].size(), 3u);
  ASSERT_EQ(failed["errors"].size(), 1u);
  EXPECT_EQ(failed["errors"][0]["error"],
            "Raw GET 404 Not Found for " + github.endpoints().raw_base + "/o/r/main/gone.txt");

  // From here the same path answers with a 200 head and a body that breaks off, which is a
  // different failure from a refused request and has its own text.
  github.broken_file("/o/r/main/gone.txt");
  auto broken = run({{"repo", "o/r"}});
  ASSERT_FALSE(broken);
  auto cut = json::parse(broken.error());
  ASSERT_EQ(cut["errors"].size(), 1u);
  const std::string url = github.endpoints().raw_base + "/o/r/main/gone.txt";
  EXPECT_TRUE(cut["errors"][0]["error"].get<std::string>().starts_with("Failed to read body for " +
                                                                       url + ": "))
      << cut["errors"][0]["error"];

  // An error head is the answer, its body not read even when it breaks off.
  github.broken_file("/o/r/main/gone.txt", 502);
  auto refused = json::parse(run({{"repo", "o/r"}}).error());
  ASSERT_EQ(refused["errors"].size(), 1u);
  EXPECT_EQ(refused["errors"][0]["error"], "Raw GET 502 Bad Gateway for " + url);
}

TEST_F(GithubSubtreeTest, FallsBackToMasterOnlyWhenNoBranchWasGiven) {
  // No listing is set for main, so the first request gets a 404 and the second, for master,
  // succeeds with an empty tree. An empty tree is a success with nothing to write.
  github.tree("o/r/master", {{"tree", json::array()}});
  auto fallback = manifest({{"repo", "o/r"}});
  EXPECT_EQ(fallback["branch"], "master");
  EXPECT_EQ(fallback["ok"], true);

  // What counts is whether the key is present. A null branch still means main, but it is taken as
  // given and does not lead to a second attempt at master.
  for (json branch : {json("main"), json(nullptr)}) {
    auto result = run({{"repo", "o/r"}, {"branch", branch}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("GitHub API returned 404 Not Found for " +
                                           github.endpoints().api_base +
                                           "/repos/o/r/git/trees/main?recursive=1: "))
        << result.error();
    EXPECT_NE(result.error().find("\n\nHint: GitHub often returns **404**"), std::string::npos);
  }
}

// The hint follows the status GitHub answered, whatever its body says.
TEST_F(GithubSubtreeTest, EachRefusingStatusGetsItsHintWithoutAToken) {
  struct Case {
    int status;
    const char* body;
    const char* hint;  // nullptr: none
  };
  // The last body contains the words of the other errors under a status of 500 and must bring no
  // hint. That would fail if the hint were picked by searching the body.
  const std::vector<Case> cases = {
      {401, R"({"message":"Requires authentication"})", "Hint: **`token` in the tool call"},
      {403, R"({"message":"Forbidden"})", "Hint: Unauthenticated GitHub API quota is low"},
      {429, R"({"message":"Too many requests"})", "Hint: Unauthenticated GitHub API quota is low"},
      {500, R"({"message":"a 404 page, Bad credentials, rate limit"})", nullptr},
  };
  for (const Case& c : cases) {
    // The same key is set anew in each round, replacing both body and status. The branch is named
    // in the call, so no fallback to master can get in the way.
    github.tree_text("o/r/dev", c.status, c.body);
    auto result = run({{"repo", "o/r"}, {"branch", "dev"}});
    ASSERT_FALSE(result) << c.status;
    if (c.hint == nullptr) {
      EXPECT_EQ(result.error().find("Hint"), std::string::npos) << c.status;
    } else {
      EXPECT_NE(result.error().find(c.hint), std::string::npos) << c.status << result.error();
    }
  }
}

TEST_F(GithubSubtreeTest, TheTokenComesFromTheCallOrTheEnvironmentAndChangesTheHints) {
  github.tree_text("o/r/main", 403, R"({"message":"API rate limit exceeded"})");
  // A token of blanks counts as none, so this request is anonymous and gets the hint about the low
  // quota.
  auto anonymous = run({{"repo", "o/r"}, {"token", "   "}});
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().find("Hint: Unauthenticated GitHub API quota is low"),
            std::string::npos);

  // The blanks around the value show that a token from the environment is trimmed before it goes
  // into the header.
  env.set("GH_TOKEN", " from-env ");
  auto with_env = run({{"repo", "o/r"}, {"branch", "main"}});
  ASSERT_FALSE(with_env);
  EXPECT_EQ(with_env.error().find("Hint"), std::string::npos);  // a token was found
  EXPECT_EQ(github.requests().back().header("Authorization"), "Bearer from-env");

  // The tree is empty, so nothing is downloaded after the listing and the last recorded request is
  // the one that carries the token.
  github.tree("o/r/dev", {{"tree", json::array()}});
  auto given = manifest({{"repo", "o/r"}, {"branch", "dev"}, {"token", " call "}});
  // GH_TOKEN is still set at this point, so the token given in the call takes precedence over the
  // environment.
  EXPECT_EQ(given["token_source"], "tool_parameter");
  EXPECT_EQ(github.requests().back().header("Authorization"), "Bearer call");
  EXPECT_EQ(github.requests().back().header("User-Agent"), "marlquin-github-subtree/1.0");
  auto from_env = manifest({{"repo", "o/r"}, {"branch", "dev"}});
  EXPECT_EQ(from_env["token_source"], "env:GH_TOKEN");

  // Trimming removes blanks at the ends, not a line break in the middle. Such a break would end
  // the header early, so the token is refused.
  auto bad = run({{"repo", "o/r"}, {"token", "a\nb"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid `token`: failed to parse header value");
}

TEST_F(GithubSubtreeTest, RefusesAddressesFromTheModelAndNamesThatLeaveTheirPath) {
  // The count is taken before the refused calls and compared after them, which proves that they
  // fail before anything goes over the network.
  const std::size_t before = github.requests().size();
  for (const char* key : {"api_base", "raw_base"}) {
    auto result = run({{"repo", "o/r"}, {key, "http://127.0.0.1:1"}});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("cannot be set in a tool call"), std::string::npos);
  }
  auto missing = run(json::array());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Missing `repo` (e.g. `owner/name` or `https://github.com/owner/name`)");
  ToolContext no_workspace = context;
  // Without a workspace there is nowhere to write, and the call fails before it asks for the
  // listing.
  no_workspace.workspace_root.reset();
  EXPECT_FALSE(
      github_subtree_download_from(json{{"repo", "o/r"}}, no_workspace, github.endpoints()));
  EXPECT_EQ(github.requests().size(), before);  // nothing was sent

  // A branch or a file name from the listing is encoded into its address piece by piece.
  github.tree("o/r/a%3Fb", {{"tree", {blob("../escape.txt"), blob("x y.txt")}}});
  // The keys hold the encoded forms because the fake compares targets as they arrive. If the
  // branch a?b were sent unencoded, its question mark would start the query and the listing would
  // be asked for under the branch a.
  github.file("/o/r/a%3Fb/x%20y.txt", "spaced");
  auto result = run({{"repo", "o/r"}, {"branch", "a?b"}});
  ASSERT_FALSE(result);
  auto listed = json::parse(result.error());
  EXPECT_EQ(listed["files_written"].size(), 1u);
  // A path from the listing goes through the same check as one from the caller. The refusal
  // concerns that file alone, and the other one is still written.
  ASSERT_EQ(listed["errors"].size(), 1u);
  EXPECT_EQ(listed["errors"][0]["error"],
            "path rejected by sandbox: Path traversal denied: '..' components are forbidden");
  EXPECT_FALSE(fs::exists(workspace.parent_path() / "escape.txt"));
}

TEST_F(GithubSubtreeTest, ListingErrorsCarryTheReadersMessage) {
  // The columns can be counted. In the second body the entry without a type closes at character
  // 21, which is where the lack is noticed. In the third the object ends at 11, a space follows,
  // and the stray x is character 13. An empty body has no character to point at, so its column is
  // 0.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"tree":[{"path":"a"}]})", "missing field `type` at line 1 column 21"},
      {R"({"tree":[]} x)", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    github.tree_text("o/r/main", 200, c.body);
    auto result = run({{"repo", "o/r"}, {"branch", "main"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to parse GitHub tree response: " + c.message);
  }

  // A listing whose body breaks off after its head is read as the text "<no body>".
  const std::string url = github.endpoints().api_base + "/repos/o/r/git/trees/main?recursive=1";
  struct Broken {
    int status;
    std::string error;
  } broken[] = {
      {200, "Failed to parse GitHub tree response: expected value at line 1 column 1"},
      {502, "GitHub API returned 502 Bad Gateway for " + url + ": <no body>"},
  };
  for (const auto& c : broken) {
    // The listing left by the loop above is still stored under this key, but the broken answer is
    // looked up first and hides it.
    github.broken_tree("o/r/main", c.status);
    auto result = run({{"repo", "o/r"}, {"branch", "main"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace velmiros::runtime::tools

// The package upgrade against real pip: the stand-in wheels of two releases in a local folder
// standing in for the index's files, and a stand-in for the index's JSON answer on loopback
// that names the newest release and the digests of its files. An upgrade installs only that
// release, only when the configured requirement allows it, and only when its file matches a
// published digest; the hourly upgrade asks the index only when it is due.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/process/child_process.hpp"
#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/kernel/vesk_venv/vesk_release.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode and returns its SHA-256 as lowercase hex, 64 characters
// long. That is the form the tests publish as a digest and compare with pip's own hash of the
// file.
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    // High half of the byte first: 0xaf gives 10 and 15, so "af".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// Runs the wheel-building script for one release into the given folder. gtest's ASSERT macros need
// a void function and leave only that function, so a failure here is recorded but does not by
// itself end the caller.
void make_wheels(const fs::path& dir, const std::string& version) {
  base::ChildOptions options;
  options.program = "/usr/bin/python3";
  options.args = {(test_support::test_data_dir() / "vesk" / "make_wheels.py").string(),
                  dir.string(), version};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  auto made = base::run_child(options);
  // The message has two sources: the script's stderr when it ran and failed, or the run error when
  // there is no child result at all.
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error().text());
}

// Each test starts with 1.3.0 installed in a fresh venv and 1.4.0 on offer. What the index claims
// (answer_) and what pip can find (offer_newer_) are set separately, so a test can publish a
// version or digest that does not fit the files in the folders.
class VeskUpgrade : public ::testing::Test {
 protected:
  // The order matters: both releases are built and the index answer is set first, then the
  // bootstrap runs while only the 1.3.0 folder is visible to pip, and only then is 1.4.0 offered.
  // Offering it earlier would let the bootstrap pick 1.4.0 and leave nothing to upgrade.
  void SetUp() override {
    fs::create_directories(dir_.path() / "home");
    make_wheels(dir_.path() / "index", "1.3.0");
    make_wheels(dir_.path() / "newer", "1.4.0");
    const auto wheel = dir_.path() / "newer" / "veskcode-1.4.0-py3-none-any.whl";
    // Taken from the wheel just built, so the published digest fits the very bytes pip will find.
    good_digest_ = file_sha256(wheel);
    set_answer("1.4.0", good_digest_);
    // Builds the context anew at each call, so an upgrade through host_ sees the value
    // offer_newer_ has at that moment and not the one from SetUp.
    host_.context = [this]() -> std::expected<VeskBootstrapContext, DesktopError> {
      return context();
    };
    auto installed = vesk_bootstrap_steps(context(), [](std::string_view) {});
    ASSERT_TRUE(installed && installed->ok)
        << (installed ? installed->detail : installed.error().text());
    // From here on the newer release's files are there too, and no upgrade ran yet.
    offer_newer_ = true;
    // With this marker left in place the hourly upgrade could count as not due, and the checks
    // that a failed upgrade leaves no marker would find an old one.
    fs::remove(context().vesk_dir / ".last_auto_pip_upgrade_unix");
  }

  // PIP_NO_INDEX keeps pip to the folders in PIP_FIND_LINKS, a list split at spaces: index and
  // index/deps at first, with newer added once offer_newer_ is set. Release lookups go to the
  // loopback server through pypi_base instead, so version and digest come from there and the files
  // from disk.
  VeskBootstrapContext context() const {
    const auto root = dir_.path();
    return {.vesk_dir = root / "appdata" / "vesk",
            .resource_root = std::nullopt,
            .home = root / "home",
            .app_data_dir = root / "appdata",
            .env = {{"PATH", "/usr/bin:/bin"},
                    {"HOME", (root / "home").string()},
                    {"VELMIROS_PYTHON", "/usr/bin/python3"},
                    {"PIP_NO_INDEX", "1"},
                    {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                    {"PIP_FIND_LINKS", (root / "index").string() + " " +
                                           (root / "index" / "deps").string() +
                                           (offer_newer_ ? " " + (root / "newer").string() : "")}},
            .pypi_base = index_.url("")};
  }

  // The index's answer: the newest version and the digest published for its wheel.
  void set_answer(const std::string& version, const std::string& digest) {
    // The extra braces around the file entry make "urls" an array holding one object, the shape in
    // which the index lists a release's files.
    nlohmann::json answer = {{"info", {{"version", version}}},
                             {"urls",
                              {{{"filename", "veskcode-" + version + "-py3-none-any.whl"},
                                {"packagetype", "bdist_wheel"},
                                {"url", "https://files.example.invalid/veskcode.whl"},
                                {"digests", {{"sha256", digest}}}}}}};
    std::lock_guard lock(mutex_);
    answer_ = answer.dump();
  }

  // Asks the venv's own pip, so the tests check what is really installed and not what an upgrade
  // reports. "(none)" stands for no version found.
  std::string installed_version() const {
    auto ctx = context();
    return kernel::pip_show_version(kernel::venv_python_path(vesk_venv_dir(ctx)), "veskcode",
                                    ctx.env)
        .value_or("(none)");
  }

  test_support::TestDir dir_;
  bool offer_newer_ = false;
  std::mutex mutex_;
  std::string answer_;
  // Atomic because the tests read it without taking mutex_.
  std::atomic<int> index_requests_ = 0;
  // Declared after the mutex, answer and counter its handler uses. Members are destroyed in
  // reverse order, so the server goes before them; moving it up would let a late request reach
  // destroyed members.
  test_support::FakeHttpServer index_{[this](const test_support::FakeHttpServer::Request& request,
                                             test_support::FakeHttpServer::Connection& connection) {
    std::string body;
    {
      // The answer is copied under the lock and sent after it is released, so set_answer never
      // waits for a slow connection. Requests for other paths are counted too, although they get a
      // 404.
      std::lock_guard lock(mutex_);
      ++index_requests_;
      body = answer_;
    }
    if (request.target == "/pypi/veskcode/json") {
      connection.respond(200, "", body);
    } else {
      connection.respond(404, "", "");
    }
  }};
  std::string good_digest_;
  VeskHost host_;
};

// The refusals come first, while 1.3.0 is still installed; once 1.4.0 is in, they could no longer
// show that nothing changed.
TEST_F(VeskUpgrade, OnlyTheAllowedReleaseWithAMatchingDigestIsInstalled) {
  ASSERT_EQ(installed_version(), "1.3.0");

  // A file that does not match the published digest is refused by pip; nothing changes.
  set_answer("1.4.0", std::string(64, 'a'));
  // Sixty-four times "a" is a well-formed digest that fits no file here, so the refusal comes from
  // pip's hash check and not from reading the answer.
  auto tampered = upgrade_vesk_pip(host_);
  ASSERT_FALSE(tampered);
  // Process means pip ran and failed; the two refusals further down are invalid input, found
  // before pip is started.
  EXPECT_EQ(tampered.error().kind, DesktopErrorKind::Process);
  EXPECT_TRUE(
      tampered.error().text().starts_with("pip upgrade failed: Installation failed (exit code 1)"))
      << tampered.error().text();
  EXPECT_NE(tampered.error().text().find("DO NOT MATCH THE HASHES"), std::string::npos)
      << tampered.error().text();
  EXPECT_EQ(installed_version(), "1.3.0");
  EXPECT_FALSE(fs::exists(context().vesk_dir / ".last_auto_pip_upgrade_unix"));

  // A release the configured requirement does not allow is not even offered to pip.
  set_answer("2.0.0", good_digest_);
  EXPECT_EQ(upgrade_vesk_pip(host_), std::unexpected(DesktopError::invalid_input(
                                         "pip upgrade failed: veskcode 2.0.0 is outside the "
                                         "configured requirement veskcode[mcp]>=1.3.0,<2")));
  // The version carries a line break and a pip option. In a requirements file the second line
  // would count as an option of its own, so the whole text must be refused as a version; the error
  // repeats it unchanged.
  set_answer("1.4.0\n--index-url http://127.0.0.1:1/", good_digest_);
  EXPECT_EQ(upgrade_vesk_pip(host_), std::unexpected(DesktopError::invalid_input(
                                         "pip upgrade failed: veskcode 1.4.0\n--index-url "
                                         "http://127.0.0.1:1/ is no version pip can install")));

  // The release with its own digest goes in; the hourly upgrade is then not due and asks the
  // index nothing.
  set_answer("1.4.0", good_digest_);
  auto upgraded = upgrade_vesk_pip(host_);
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_TRUE(nlohmann::json::parse(*upgraded)["ok"].get<bool>());
  EXPECT_EQ(installed_version(), "1.4.0");
  const auto ctx = context();
  const int asked = index_requests_;
  // Two separate signs that nothing was looked up: this flag for the source passed in, and the
  // unchanged request count for the index. Had the source been asked, its network error would also
  // have given Failed instead of NothingDone.
  bool source_asked = false;
  EXPECT_EQ(
      kernel::auto_pip_upgrade(ctx.vesk_dir, ctx.env, ctx.app_data_dir, ctx.home,
                               [&]() -> std::expected<kernel::VeskRelease, kernel::VeskVenvError> {
                                 source_asked = true;
                                 return std::unexpected(kernel::VeskVenvError::of(
                                     kernel::VeskVenvErrorKind::Network, "not asked"));
                               }),
      kernel::AutoPipUpgrade::NothingDone);
  EXPECT_FALSE(source_asked);
  EXPECT_EQ(index_requests_, asked);
}

// Here the release source is played directly and the index server is not involved. The missing
// marker also matters to the second call: had the first written one, the upgrade would not be due
// and would give NothingDone.
TEST_F(VeskUpgrade, TheHourlyUpgradeFailsWithoutAMatchingDigestAndKeepsTheMarkerUnwritten) {
  const auto ctx = context();
  auto source = kernel::VeskReleaseSource([] {
    return std::expected<kernel::VeskRelease, kernel::VeskVenvError>(
        kernel::VeskRelease{.version = "1.4.0", .sha256 = {std::string(64, 'b')}});
  });
  EXPECT_EQ(kernel::auto_pip_upgrade(ctx.vesk_dir, ctx.env, ctx.app_data_dir, ctx.home, source),
            kernel::AutoPipUpgrade::Failed);
  EXPECT_EQ(installed_version(), "1.3.0");
  EXPECT_FALSE(fs::exists(ctx.vesk_dir / ".last_auto_pip_upgrade_unix"));

  // A source that cannot name a release counts as a failed upgrade too, not as nothing to do.
  auto unreachable = kernel::VeskReleaseSource([] {
    return std::expected<kernel::VeskRelease, kernel::VeskVenvError>(
        std::unexpected(kernel::VeskVenvError::of(kernel::VeskVenvErrorKind::Network, "offline")));
  });
  EXPECT_EQ(
      kernel::auto_pip_upgrade(ctx.vesk_dir, ctx.env, ctx.app_data_dir, ctx.home, unreachable),
      kernel::AutoPipUpgrade::Failed);
}

TEST(VeskRelease, TheIndexAnswerGivesTheNewestVersionAndOnlyWellFormedDigests) {
  // In the first case only the 64-digit digest of three entries is kept. In the second there is no
  // "urls", so the digests come from "releases" under the exact version text, leading space
  // included. A release without digests still parses, with an empty list.
  struct Case {
    const char* body;
    std::expected<kernel::VeskRelease, std::string> release;
  } cases[] = {
      {R"({"info":{"version":"1.4.0"},"urls":[{"digests":{"sha256":")"
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
       R"("}},{"digests":{"sha256":"ABC --hash=x"}},{"digests":{}}]})",
       kernel::VeskRelease{"1.4.0",
                           {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}},
      {R"({"info":{"version":" 1.4.0"},"releases":{" 1.4.0":[{"digests":{"sha256":")"
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
       R"("}}]}})",
       kernel::VeskRelease{" 1.4.0",
                           {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}}},
      {R"({"info":{"version":"1.4.0"}})", kernel::VeskRelease{"1.4.0", {}}},
      {R"({"info":{"version":140}})", std::unexpected("PyPI response missing info.version")},
      {R"([])", std::unexpected("PyPI response missing info.version")},
      {"\xff", std::unexpected("read PyPI body: stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    auto release = kernel::parse_vesk_release(c.body);
    // Must be fatal: the lines below read the value or the error of both sides according to this
    // one check.
    ASSERT_EQ(release.has_value(), c.release.has_value()) << c.body;
    if (release) {
      EXPECT_EQ(release->version, c.release->version) << c.body;
      EXPECT_EQ(release->sha256, c.release->sha256) << c.body;
    } else {
      EXPECT_EQ(release.error().text(), c.release.error()) << c.body;
      EXPECT_EQ(release.error().kind, kernel::VeskVenvErrorKind::InvalidAnswer) << c.body;
    }
  }
  // Only the prefix is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(kernel::parse_vesk_release("{").error().text().starts_with("parse PyPI JSON: "));
}

}  // namespace
}  // namespace velmiros::desktop

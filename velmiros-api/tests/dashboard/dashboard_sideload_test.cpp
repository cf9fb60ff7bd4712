// Side-loaded dashboard bundles: the two record documents, the digest and signature check, the
// unpacking of a bundle, one update check against a local feed, the check run in a child
// process, and the status routes.
#include "velmiros/api/dashboard/dashboard_sideload.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <zip.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using test_support::FakeHttpServer;

// A zip archive in memory with these entries (a name ending in "/" is a folder).
std::string zip_bytes(const fs::path& scratch,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
  // The archive is built on disk and read back as a string. Calls that share a scratch folder
  // share this path, so the old file goes first and no entry of an earlier bundle can remain.
  const fs::path file = scratch / "bundle.zip";
  fs::remove(file);
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    // The final 0 leaves the buffer with the caller: libzip keeps the pointer and reads the bytes
    // at zip_close, so the entries must outlive that call. They do, being held by reference to the
    // caller's vector.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
  }
  // The entries are compressed and written only here, which is why the file is read back after the
  // close and not before.
  zip_close(archive);
  return base::read_whole_file(file).value_or("");
}

// Gives the digest as 64 lower-case hex digits, high half of a byte first: the byte 0xAB becomes
// "ab". The case matters, because the tests build the expected "got ..." part of the mismatch
// message from this text.
std::string sha256_of(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// An Ed25519 key pair made for the test; signs texts and gives the public half in base64.
struct SigningKey {
  // Starts null so that EVP_PKEY_keygen allocates the key itself. The destructor frees it, so a
  // test keeps the pair as one local object for as long as it signs.
  EVP_PKEY* key = nullptr;
  SigningKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key);
    EVP_PKEY_CTX_free(context);
  }
  ~SigningKey() { EVP_PKEY_free(key); }
  std::string public_base64() const {
    unsigned char raw[32];
    // Passed in as the room in the buffer and set to the length written, which is 32 for Ed25519.
    // The base64 text is made from that many bytes. The same holds for the 64 bytes in sign.
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &size);
    return base::base64_encode(std::string_view(reinterpret_cast<char*>(raw), size));
  }
  std::string sign(std::string_view message) const {
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument has to be null and the message goes
    // through the one-shot EVP_DigestSign rather than in pieces.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(context, signature, &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    return base::base64_encode(std::string_view(reinterpret_cast<char*>(signature), size));
  }
};

// Runs the release reader over a table of texts, then checks its error wording, then the same
// rules for the installed record: write, read back, and refuse damaged texts.
TEST(DashboardSideload, ReadsTheFeedAndManifestDocumentsStrictly) {
  struct Case {
    std::string text;
    bool valid;
    std::optional<std::string> signature;
  };
  // The rows fix the accepted forms. A record may be an object or an array in field order, and the
  // signature may be null or left out at the end. An unknown name such as "notes" is ignored,
  // while a repeated field, a missing one, a fifth array element, a number for a string or text
  // after the document is refused.
  const std::vector<Case> cases = {
      {R"({"version":"1","url":"u","sha256":"ab"})", true, std::nullopt},
      {R"({"version":"1","url":"u","sha256":"ab","signature":null,"notes":"x"})", true,
       std::nullopt},
      {R"({"version":"1","url":"u","sha256":"ab","signature":"c2ln"})", true, "c2ln"},
      {R"({"version":"1","version":"2","url":"u","sha256":"ab"})", false, std::nullopt},
      {R"({"version":"1","sha256":"ab"})", false, std::nullopt},
      {R"(["1","u","ab",null])", true, std::nullopt},
      {R"(["1","u","ab"])", true, std::nullopt},
      {R"(["1","u","ab",null,5])", false, std::nullopt},
      {R"({"version":"1","url":"u","sha256":"ab"} {})", false, std::nullopt},
      {R"({"version":1,"url":"u","sha256":"ab"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto release = parse_dashboard_release(c.text);
    // An ASSERT, since a wrong verdict on one row ends the test. The signature is compared only
    // for rows that were read.
    ASSERT_EQ(release.has_value(), c.valid) << c.text;
    if (release) {
      EXPECT_EQ(release->signature, c.signature) << c.text;
    }
  }
  // The reader says why a document is none, and where.
  struct Fault {
    std::string text, reason;
  } faults[] = {
      {R"({"version":"1","sha256":"ab"})", "missing field `url` at line 1 column 29"},
      {R"({"version":"1","version":"2","url":"u","sha256":"ab"})", "duplicate field `version`"},
      {R"({"version":"1","url":"u","sha256":"ab"} {})", "trailing characters at line 1 column 41"},
  };
  for (const auto& f : faults) {
    auto release = read_dashboard_release(f.text);
    ASSERT_FALSE(release) << f.text;
    // Compared as a prefix because the duplicate-field row gives no position, so the reader may
    // add one after it.
    EXPECT_TRUE(release.error().starts_with(f.reason)) << f.text << ": " << release.error();
  }

  // The digest has mixed case and a line break on purpose: the record keeps the feed's text as it
  // came, and the break has to survive as an escape in the file.
  InstalledDashboardManifest manifest{"1.2", "AbC\n", "1700000000"};
  const std::string text = installed_manifest_text(manifest);
  EXPECT_EQ(text,
            "{\n  \"version\": \"1.2\",\n  \"sha256\": \"AbC\\n\",\n  \"installed_at\": "
            "\"1700000000\"\n}");
  EXPECT_EQ(parse_installed_manifest(text), manifest);
  EXPECT_EQ(parse_installed_manifest(R"(["1.2","AbC\n","1700000000"])"), manifest);
  // An empty text, a cut one, a good record followed by a second document, and an array one
  // element short: none may yield a partly filled manifest.
  for (const std::string& bad : std::vector<std::string>{"", "{", text + "\n[]", R"(["1","2"])"}) {
    EXPECT_FALSE(parse_installed_manifest(bad)) << bad;
  }
}

TEST(DashboardSideload, ChecksTheDigestAndTheSignature) {
  SigningKey key;
  const std::string bundle = "bundle bytes";
  const std::string digest = sha256_of(bundle);
  std::string upper = digest;
  // The cast to unsigned char comes first because toupper is undefined for negative values of a
  // signed char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string good_key = key.public_base64();
  // One byte short of what Ed25519 needs, 32 for a key and 64 for a signature. Both are valid
  // base64, so the refusal has to come from the length and not from the decoding.
  std::string short_key = base::base64_encode(std::string(31, 'k'));
  std::string short_signature = base::base64_encode(std::string(63, 's'));
  // Shared by two rows: a key of the wrong length is reported exactly like an absent one.
  const std::string no_key =
      "verify: release is signed but VELMIROS_DASHBOARD_SIGN_PUBKEY was not baked at compile time";

  struct Case {
    std::string label;
    DashboardRelease release;
    std::string key;
    bool allow_unsigned;
    std::string error;  // empty: accepted; a trailing '*' matches a prefix
  };
  // The digest is compared without regard to case or surrounding white space, but the signature
  // covers the trimmed text in the feed's own case. So a digest padded with spaces verifies
  // against a signature over the bare digest, while an upper-case digest with a signature over the
  // lower-case one fails. The mismatch message repeats the feed's text untrimmed, line break
  // included.
  const std::vector<Case> cases = {
      {"upper case, line break, unsigned allowed",
       {"1", "u", upper + "\n", std::nullopt},
       "",
       true,
       ""},
      {"mismatch reports the feed's text",
       {"1", "u", "00\n", key.sign("00")},
       good_key,
       true,
       "verify: sha256 mismatch (got " + digest + ", want 00\n)"},
      {"blank signature is unsigned", {"1", "u", digest, "   "}, good_key, true, ""},
      {"unsigned refused by default",
       {"1", "u", digest, std::nullopt},
       good_key,
       false,
       "verify: release has no signature*"},
      {"signed, no key in the build", {"1", "u", digest, key.sign(digest)}, "", false, no_key},
      {"signed, key of 31 bytes", {"1", "u", digest, key.sign(digest)}, short_key, false, no_key},
      {"signed and verified",
       {"1", "u", " " + digest + " ", key.sign(digest)},
       good_key,
       false,
       ""},
      {"signed over another case",
       {"1", "u", upper, key.sign(digest)},
       good_key,
       false,
       "verify: signature error: *"},
      {"signature of 63 bytes",
       {"1", "u", digest, short_signature},
       good_key,
       false,
       "verify: signature error"},
      {"signature not base64",
       {"1", "u", digest, "%%%"},
       good_key,
       false,
       "verify: Invalid base64*"},
  };
  for (const auto& c : cases) {
    auto verified = verify_dashboard_signature(c.release, bundle, c.key, c.allow_unsigned);
    if (c.error.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not asked of an
      // accepted release.
      EXPECT_TRUE(verified) << c.label << ": " << verified.error().text();
    } else if (!verified && c.error.ends_with('*')) {
      EXPECT_TRUE(verified.error().text().starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.label << ": " << verified.error().text();
    } else {
      // A starred row that was accepted after all also lands here, as the branch above requires a
      // refusal. This line then reports it by its label.
      ASSERT_FALSE(verified) << c.label;
      EXPECT_EQ(verified.error().text(), c.error) << c.label;
    }
  }
}

// Unpacks one archive that mixes ordinary names with names that climb out through "..", and checks
// both what was written and what was not. An escaping entry is skipped and does not fail the
// extraction.
TEST(DashboardSideload, UnpacksOnlyEntriesInsideTheStagingFolder) {
  test_support::TestDir dir;
  // Relative to the staging folder, "../evil.txt" and "a/../../up.txt" both resolve to the folder
  // above it. "a/../b.txt" also contains dots but resolves to b.txt inside, so it must be
  // unpacked: the resolved path decides, not the presence of "..".
  auto bytes = zip_bytes(dir.path(), {{"index_body.html", "<p>hi</p>"},
                                      {"js/app.js", "app()"},
                                      {"../evil.txt", "x"},
                                      {"a/../../up.txt", "x"},
                                      {"a/../b.txt", "b"},
                                      {"assets/", ""}});
  const fs::path staging = dir.path() / "dashboard" / "staging";
  fs::create_directories(staging);
  // Left over from a supposed earlier run. Extraction has to empty the folder first, or old files
  // would mix with the new bundle.
  std::ofstream(staging / "stale.txt") << "old";
  ASSERT_TRUE(extract_bundle_zip(bytes, staging));
  EXPECT_EQ(base::read_whole_file(staging / "index_body.html"), "<p>hi</p>");
  EXPECT_EQ(base::read_whole_file(staging / "js" / "app.js"), "app()");
  EXPECT_EQ(base::read_whole_file(staging / "b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(staging / "assets"));
  EXPECT_FALSE(fs::exists(staging / "stale.txt"));
  // The staging folder sits in "dashboard", so these two paths are where the climbing entries
  // would have landed.
  EXPECT_FALSE(fs::exists(dir.path() / "dashboard" / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "dashboard" / "up.txt"));
  auto broken = extract_bundle_zip("not a zip", staging);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("zip: ")) << broken.error().text();
}

// Boots the API and points the update feed at a local server. That server answers from bundle_ and
// feed_ as they stand when a request arrives, so a test changes what is published by assigning to
// them between two update runs.
class DashboardUpdateTest : public testing::BootedApiTest {
 protected:
  std::string bundle_;
  std::string feed_;
  // Declared after the two strings its handler reads through this, so it is destroyed before them
  // and no request can meet a string that is already gone.
  FakeHttpServer server_{[this](const FakeHttpServer::Request& request, auto& connection) {
    if (request.target == "/latest.json") {
      connection.respond(200, "Content-Type: application/json\r\n", feed_);
    } else if (request.target == "/bundle.zip") {
      connection.respond(200, "", bundle_);
    } else {
      // Served for any other path. The install test relies on these exact body bytes, because it
      // expects their digest in an error message.
      connection.respond(404, "Content-Type: text/html\r\n", "<h1>Not Found</h1>");
    }
  }};
  void SetUp() override {
    boot();
    // The process environment outlives a test, so TearDown takes the variable out again; otherwise
    // a later test would look for a feed on a server that no longer runs.
    base::process_env().set("VELMIROS_DASHBOARD_FEED", server_.url("/latest.json"));
  }
  void TearDown() override {
    base::process_env().remove("VELMIROS_DASHBOARD_FEED");
    testing::BootedApiTest::TearDown();
  }
  std::size_t downloads() const {
    std::size_t count = 0;
    // The comparison adds 1 or 0, so only bundle requests count and feed requests do not.
    for (const auto& request : server_.requests()) count += request.target == "/bundle.zip";
    return count;
  }
};

// One continuous story whose steps build on each other: nothing installed, version 2.0 installed,
// the same digest offered again, two refused installs, then the acknowledgement. The order
// matters, since later checks still expect version 2.0.
TEST_F(DashboardUpdateTest, AnUpdateInstallsTheBundleAndThePageAcknowledgesIt) {
  const fs::path home = home_.path();
  auto status = [&] { return nlohmann::json::parse(get("/api/dashboard/sideload-status").body); };
  EXPECT_EQ(get("/api/dashboard/sideload-status").body,
            R"({"source":"embedded","installed":null,"pending_reload":null})");

  SigningKey key;
  bundle_ = zip_bytes(home, {{"index_body.html", "<main>new</main>"}, {"js/app.js", "x"}});
  // Taken over the same bytes the server will hand out, so the download matches. The signature
  // below is made over this digest text, not over the bundle.
  const std::string digest = sha256_of(bundle_);
  feed_ = nlohmann::json{{"version", "2.0"},
                         {"url", server_.url("/bundle.zip")},
                         {"sha256", digest},
                         {"signature", key.sign(digest)}}
              .dump();
  // The public half of the pair that signs the feed, with unsigned releases refused, so the first
  // install succeeds only through a verified signature.
  const DashboardUpdaterOptions options{key.public_base64(), false};
  run_dashboard_update_cycle(home, options);
  EXPECT_EQ(base::read_whole_file(home / "dashboard" / "current" / "index_body.html"),
            "<main>new</main>");
  // Until the page acknowledges, the pending record is a byte-for-byte copy of the installed one.
  EXPECT_EQ(base::read_whole_file(home / "dashboard" / "manifest.json"),
            base::read_whole_file(home / "dashboard" / "pending_reload.json"));
  auto shown = status();
  EXPECT_EQ(shown["source"], "sideload");
  EXPECT_EQ(shown["installed"]["version"], "2.0");
  EXPECT_EQ(shown["pending_reload"]["sha256"], digest);
  EXPECT_FALSE(shown["installed"]["installed_at"].get<std::string>().empty());

  // The same digest in upper case: nothing is downloaded again.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The signature is still over the lower-case digest and would not verify against this text. The
  // cycle never gets that far: it sees that the digest, trimmed and without regard to case, is the
  // installed one, and stops. Version 2.1 is therefore not recorded, as the later check for 2.0
  // shows.
  feed_ = nlohmann::json{{"version", "2.1"},
                         {"url", server_.url("/bundle.zip")},
                         {"sha256", upper + "\n"},
                         {"signature", key.sign(digest)}}
              .dump();
  run_dashboard_update_cycle(home, options);
  // The one download is that of the first cycle.
  EXPECT_EQ(downloads(), 1u);

  // A bundle address that answers an error page fails on its digest; nothing changes.
  DashboardRelease missing{"3.0", server_.url("/gone.zip"), std::string(64, 'a'), std::nullopt};
  // Called directly, past the feed and the comparison with the installed digest. The 404 status is
  // not itself the error here: the page's body is hashed like a bundle, and its digest appears in
  // the message.
  auto failed = install_dashboard_release(home, missing, {"", true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "verify: sha256 mismatch (got " +
                                       sha256_of("<h1>Not Found</h1>") + ", want " +
                                       std::string(64, 'a') + ")");
  // A bundle whose files sit in a folder is refused, and the installed one stays.
  bundle_ = zip_bytes(home, {{"site/index_body.html", "x"}});
  // The digest matches the new bundle and unsigned releases are allowed, so the check for
  // index_body.html at the root is the one thing left to refuse it.
  DashboardRelease nested{"4.0", server_.url("/bundle.zip"), sha256_of(bundle_), std::nullopt};
  failed = install_dashboard_release(home, nested, {"", true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "verify: zip missing index_body.html at bundle root");
  EXPECT_EQ(status()["installed"]["version"], "2.0");
  // Neither refused install got as far as moving the current bundle aside.
  EXPECT_FALSE(fs::exists(home / "dashboard" / "previous"));

  // The page acknowledges the reload; a second acknowledgement answers the same.
  for (int i = 0; i < 2; ++i) {
    auto ack = call("POST", "/api/dashboard/sideload-reload-ack", "{}");
    EXPECT_EQ(ack.status, 200);
    EXPECT_EQ(ack.body, R"({"ok":true})");
  }
  shown = status();
  EXPECT_TRUE(shown["pending_reload"].is_null());
  EXPECT_EQ(shown["installed"]["version"], "2.0");
  // A directory in the record's place is left alone and counts as acknowledged.
  fs::create_directories(home / "dashboard" / "pending_reload.json");
  EXPECT_EQ(call("POST", "/api/dashboard/sideload-reload-ack").status, 200);
  EXPECT_TRUE(fs::is_directory(home / "dashboard" / "pending_reload.json"));
}

// An update cycle returns nothing, so its failures can be seen only as warnings in the captured
// log.
TEST_F(DashboardUpdateTest, AFeedThatFailsIsReportedWithItsStatus) {
  // Valid JSON but an empty object, so the reader stops at the first field it requires.
  feed_ = "{}";
  EXPECT_EQ(dashboard_feed_url(), server_.url("/latest.json"));
  base::LogCapture capture;
  // A feed that is no release document names the field it lacks.
  run_dashboard_update_cycle(home_.path(), {"", true});
  EXPECT_TRUE(capture.contains(base::LogLevel::warn,
                               "dashboard update feed: JSON: missing field `version` at line 1"));
  // The address is read from the environment anew for each cycle, so the change takes effect
  // without another boot.
  base::process_env().set("VELMIROS_DASHBOARD_FEED", server_.url("/missing.json"));
  run_dashboard_update_cycle(home_.path(), {"", true});
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "dashboard update feed: HTTP: feed " +
                                                         server_.url("/missing.json") +
                                                         " returned 404 Not Found"));
  // Without the variable the built-in address applies. It is only compared here; no cycle runs
  // against it.
  base::process_env().remove("VELMIROS_DASHBOARD_FEED");
  EXPECT_EQ(dashboard_feed_url(),
            "https://updates.velmiros.dev/downloads/velmiros/dashboard/latest.json");
}

// A stand-in for the update command: a shell script run as `script dashboard-update <home>`.
fs::path write_script(const fs::path& dir, const std::string& body) {
  const fs::path script = dir / "update.sh";
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is started.
  std::ofstream(script) << "#!/bin/sh\n" << body;
  // Includes the execute bit, which a newly created file lacks and without which the script could
  // not be run by its path.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The script prints its arguments and environment as log records, followed by lines that are no
// records. The test then compares the complete captured log, so one list covers arguments,
// inherited variables, field types and the handling of stray output.
TEST(DashboardUpdateChild, LogsTheChildsRecordsAsItsOwnAndAnyOtherOutputAsWarnings) {
  test_support::TestDir dir;
  // Nothing is fetched from this address; the script only prints it, to show that the feed
  // variable reaches the child.
  base::process_env().set("VELMIROS_DASHBOARD_FEED", "http://127.0.0.1:9/feed.json");
  // The counterpart: this one must not reach the child. The script's default then prints "none" in
  // its place.
  base::process_env().set("UPDATE_TEST_API_KEY", "sk-secret");
  const fs::path script = write_script(dir.path(), R"(
printf '{"level":"info","target":"velmiros_dashboard::sideload","message":"args %s %s","fields":[]}\n' "$1" "$2"
printf '{"level":"warn","target":"velmiros_base::http","message":"feed=%s key=%s","fields":[["version","2.0"],["count",3],["below",-2],["ok",true],["ratio",0.5]]}\n' "$VELMIROS_DASHBOARD_FEED" "${UPDATE_TEST_API_KEY:-none}"
echo 'not a record'
echo '{"level":"loud","target":"x","message":"y","fields":[]}'
echo 'crashed here' >&2
exit 1
)");
  base::LogCapture capture;
  // The callback always says to go on, so the child ends by itself, and its exit code 1 makes the
  // call return false.
  EXPECT_FALSE(run_dashboard_update_child(script.string(), dir.path() / "home",
                                          std::chrono::seconds(30), [] { return true; }));
  base::process_env().remove("VELMIROS_DASHBOARD_FEED");
  base::process_env().remove("UPDATE_TEST_API_KEY");

  std::vector<std::string> seen;
  for (const base::LogRecord& record : capture.records()) {
    // Only two prefixes exist: a record of any level other than warn is shown as "I".
    std::string line = std::string(record.level == base::LogLevel::warn ? "W " : "I ") +
                       record.target + ": " + record.message;
    for (const base::LogRecordField& field : record.fields) {
      line += " " + field.key + "=" +
              std::visit(
                  [](const auto& value) {
                    // The two branches must give the same type for std::visit. A string is
                    // returned bare, so version shows as 2.0 without quotes, and the other values
                    // go through JSON, which gives 3, -2, true and 0.5.
                    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                      return value;
                    } else {
                      return nlohmann::json(value).dump();
                    }
                  },
                  field.value);
    }
    seen.push_back(line);
  }
  // A line with the unknown level "loud" is no record, although it is valid JSON, so it is passed
  // on whole as a warning. The line from standard error comes last and is treated the same way.
  const std::vector<std::string> expected = {
      "I velmiros_dashboard::sideload: args dashboard-update " + (dir.path() / "home").string(),
      "W velmiros_base::http: feed=http://127.0.0.1:9/feed.json key=none version=2.0 count=3 "
      "below=-2 ok=true ratio=0.5",
      "W velmiros_dashboard::sideload: dashboard update process: not a record",
      R"(W velmiros_dashboard::sideload: dashboard update process: {"level":"loud","target":"x","message":"y","fields":[]})",
      "W velmiros_dashboard::sideload: dashboard update process: crashed here",
  };
  EXPECT_EQ(seen, expected);
}

TEST(DashboardUpdateChild, AHungChildIsEndedAtItsTimeOutOrAtTheServersStop) {
  struct Case {
    std::chrono::milliseconds timeout;
    bool stop;
    std::string_view warning;
  };
  // The second row's 60 seconds lie beyond the 30-second bound checked below, so in that row only
  // the stop can end the child in time. The warning text tells the two causes apart.
  for (const Case& c : {Case{std::chrono::seconds(3), false, "ended by its time-out"},
                        Case{std::chrono::seconds(60), true, "ended by the server's stop"}}) {
    SCOPED_TRACE(c.warning);
    test_support::TestDir dir;
    const fs::path pid_file = dir.path() / "pid";
    // The exec replaces the shell with sleep under the same process id, so the number in the file
    // belongs to the process that hangs and not to a parent of it.
    const fs::path script =
        write_script(dir.path(), "echo $$ > '" + pid_file.string() + "'\nexec sleep 120\n");
    base::LogCapture capture;
    int asked = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_dashboard_update_child(script.string(), dir.path(), c.timeout, [&] {
      // Stops once the script has started.
      return !(c.stop && ++asked > 1 && fs::exists(pid_file));
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(capture.contains(base::LogLevel::warn, c.warning));
    const int pid = std::stoi(base::read_whole_file(pid_file).value_or("0"));
    // A missing file gives 0, and kill with 0 would address the test's own process group, so the
    // test stops here first.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it was ended
    // and also reaped, since a zombie would still be found.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace velmiros::api

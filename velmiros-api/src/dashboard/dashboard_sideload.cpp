// The dashboard updater: an hourly check of the release feed, the download and its checks, the
// unpacking into a staging folder and the swap into `dashboard/current`, the two records, and
// the status routes through which an open page learns of a newer bundle.
#include "velmiros/api/dashboard/dashboard_sideload.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/dashboard/dashboard.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/records/json_text_record.hpp"

#ifndef VELMIROS_DASHBOARD_SIGN_PUBKEY
// A build can define the key on the compiler command line; the guard around this line then leaves
// that value in place. Whatever it holds ends up in the binary and is handed out by
// dashboard_sign_public_key().
#define VELMIROS_DASHBOARD_SIGN_PUBKEY ""
#endif

namespace velmiros::api {

// The feed document as a record: its reader's errors name the field and the place.
VELMIROS_RECORD(DashboardRelease, version, url, sha256, signature)
inline document::RecordRules velmiros_record_rules(const DashboardRelease*) {
  // The signature is left out of the required names, so a feed without one still reads as a
  // release. Whether such a release may be installed is decided later, in
  // verify_dashboard_signature.
  return {.required = {"version", "url", "sha256"}};
}

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The function-local static is built on first use and shared by both the update cycle and the
// relay of the child's output.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_dashboard::sideload");
  return instance;
}

// Used when VELMIROS_DASHBOARD_FEED is not set or is not valid UTF-8.
constexpr std::string_view kDefaultFeed =
    "https://updates.velmiros.dev/downloads/velmiros/dashboard/latest.json";
// Counted from the start of the updater thread, so the first feed request does not compete with
// the start of the server.
constexpr auto kFirstCheckDelay = std::chrono::seconds(15);
// The pause begins after a check has ended, so two checks of one updater thread do not overlap and
// the real period is an hour plus the length of the check.
constexpr auto kCheckPause = std::chrono::seconds(3600);
// A bundle is a few megabytes; these bound what a feed can make the daemon hold or write.
constexpr std::size_t kMaxBundleBytes = std::size_t{64} << 20;
// Compared with the sum over the entries of the archive, not with a single file: 256 << 20 is
// 268435456 bytes.
constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{256} << 20;

DashboardSideloadError error_of(DashboardSideloadErrorKind kind, std::string detail) {
  return {kind, std::move(detail)};
}

DashboardSideloadError io_error(const std::error_code& code) {
  return error_of(DashboardSideloadErrorKind::Io, code.message());
}

std::string_view trimmed(std::string_view text) {
  return text::trim_white_space(text);
}

// One JSON value and nothing after it, with no key given twice in any object.
std::optional<json> parse_strict(std::string_view text) {
  // Text that is nested too deeply is refused before the parser runs and before a key set is kept
  // for each open object.
  if (base::json_nesting_beyond(text)) return std::nullopt;
  // A stack with one key set per open object. In {"a":{"a":1}} the inner "a" goes into a set of
  // its own and is accepted, while {"a":1,"a":2} meets the same set twice and is refused.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto watch = [&](int, json::parse_event_t event, json& value) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() &&
        !keys.back().insert(value.get<std::string>()).second) {
      duplicate = true;
    }
    // Returning true keeps the value in the result. A false here would make the parser drop it, so
    // duplicates are only noted and judged once the parse is over.
    return true;
  };
  // The last argument turns exceptions off: malformed text, or text after the first value, gives a
  // discarded value, which is tested on the next line.
  json value = json::parse(text, watch, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// The fields in order, from an object by name or from an array by position. `optional_last`
// lets the last field be missing (or null).
std::optional<std::vector<json>> record_fields(const json& value,
                                               std::initializer_list<std::string_view> names,
                                               bool optional_last) {
  // An object may hold further keys, which are ignored; an array may not be longer than the list
  // of names. Either way the result has exactly one value per name, in the order of the names, so
  // callers can index it without a size check.
  std::vector<json> out;
  if (value.is_object()) {
    std::size_t index = 0;
    for (std::string_view name : names) {
      ++index;
      auto it = value.find(std::string(name));
      if (it == value.end()) {
        // The index was already raised for this name, so it equals names.size() at the last one.
        // Only there can a missing key become null; a missing earlier key fails the whole record.
        if (optional_last && index == names.size()) {
          out.emplace_back(nullptr);
          continue;
        }
        return std::nullopt;
      }
      out.push_back(*it);
    }
    return out;
  }
  if (!value.is_array()) return std::nullopt;
  // With three names and optional_last false just arrays of three elements pass; with it true, two
  // or three pass and the loop below pads the shorter one with null.
  const std::size_t required = names.size() - (optional_last ? 1 : 0);
  if (value.size() < required || value.size() > names.size()) return std::nullopt;
  for (const auto& element : value) out.push_back(element);
  while (out.size() < names.size()) out.emplace_back(nullptr);
  return out;
}

// A file that cannot be read and one that is not UTF-8 give the same empty result, so to the
// callers a damaged record looks like an absent one.
std::optional<std::string> read_record_file(const fs::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Two lower-case digits per byte, high half first: the byte 0xaf becomes "af". A 32-byte digest
// therefore gives 64 characters.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex_of(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return hex_of(digest.data(), size);
}

// Hex digits are compared without regard to case, since a feed may write "AB12" where
// sha256_hex_of gives "ab12". White space counts as a difference, so callers trim text from the
// feed first.
bool digests_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::iequals_ascii(a, b);
}

// Takes the oldest queued error of this thread and then empties the queue, so that a later failure
// does not report a leftover of this one. The result is empty when nothing was queued.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

// Both separators, no NUL, no root or drive, no climbing above the start; "." parts dropped.
std::optional<fs::path> safe_entry_path(std::string_view name) {
  // A refused name gives nullopt, and the unpacking then skips that entry. By contrast, a name
  // such as "./" is accepted and gives an empty path, which stands for the staging folder itself.
  if (name.find('\0') != std::string_view::npos || name.empty()) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The end of the name counts as a separator too, so the last part is handled inside the loop;
  // start then becomes size + 1 and ends it. Empty parts, as in "a//b" or after a trailing slash,
  // are dropped.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // Climbing is resolved on the collected parts rather than on the disk: "a/../b" gives "b",
    // while "a/../../b" finds the list empty at the second ".." and is refused.
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  fs::path out;
  for (const auto& part : parts) out /= part;
  return out;
}

// The text is copied before zip_error_fini, because the string from zip_error_strerror belongs to
// the error object. The caller must not use or finish the error again without a new init.
std::string zip_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Only the value 0, with white space around it allowed, switches the updates off. An unset
// variable, "false" or "no" leave them on.
bool switched_off() {
  auto value = base::process_env().get("VELMIROS_DASHBOARD_AUTO_UPDATE");
  return value && text::is_valid_utf8(*value) && trimmed(*value) == "0";
}

// Only the value 1, trimmed, counts as permission, so an unset or misspelt setting keeps the
// signature required.
bool unsigned_allowed() {
  auto value = base::process_env().get("VELMIROS_DASHBOARD_ALLOW_UNSIGNED");
  return value && trimmed(*value) == "1";
}

// The number comes first and then its standard phrase, for example "404 Not Found".
std::string status_text(long status) {
  auto reason = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(static_cast<unsigned>(status)));
  return std::to_string(status) + " " + std::string(reason);
}

std::expected<DashboardRelease, DashboardSideloadError> fetch_dashboard_release() {
  base::HttpRequest request;
  request.url = dashboard_feed_url();
  request.timeout = std::chrono::seconds(20);
  request.headers = {{"User-Agent", "VelmirOS-Dashboard-Updater"}};
  auto answer = base::http_request(std::move(request));
  if (!answer)
    return std::unexpected(error_of(DashboardSideloadErrorKind::Http, answer.error().message));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        error_of(DashboardSideloadErrorKind::Http,
                 "feed " + dashboard_feed_url() + " returned " + status_text(answer->status)));
  }
  // The variant that keeps the reader's message is used here, so the log can say which field was
  // wrong; parse_dashboard_release would reduce this to an empty result.
  auto release = read_dashboard_release(answer->body);
  if (!release) return std::unexpected(error_of(DashboardSideloadErrorKind::Json, release.error()));
  return std::move(*release);
}

SideloadResult write_record(const fs::path& path, const InstalledDashboardManifest& manifest) {
  if (auto written = base::write_file_atomic(path, installed_manifest_text(manifest)); !written) {
    return std::unexpected(error_of(DashboardSideloadErrorKind::Io, written.error().text()));
  }
  return {};
}

std::string seconds_since_epoch() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives a negative count, which is recorded as 0.
  return std::to_string(seconds < 0 ? 0 : seconds);
}

}  // namespace

std::string DashboardSideloadError::text() const {
  switch (kind) {
    case DashboardSideloadErrorKind::Http:
      return "HTTP: " + detail;
    case DashboardSideloadErrorKind::Json:
      return "JSON: " + detail;
    case DashboardSideloadErrorKind::Verify:
      return "verify: " + detail;
    case DashboardSideloadErrorKind::Io:
      return "IO: " + detail;
    case DashboardSideloadErrorKind::Zip:
      return "zip: " + detail;
  }
  // Reached only with a kind outside the enumerators handled above; the detail is then returned
  // without a prefix.
  return detail;
}

std::expected<DashboardRelease, std::string> read_dashboard_release(std::string_view text) {
  auto release = types::read_json_record_text<DashboardRelease>(text);
  if (!release) return std::unexpected(release.error().message);
  return std::move(*release);
}

std::optional<DashboardRelease> parse_dashboard_release(std::string_view text) {
  auto release = read_dashboard_release(text);
  if (!release) return std::nullopt;
  return std::move(*release);
}

// Accepts an object with the three keys or an array of three strings in that order. A missing key,
// a duplicate key or a value that is not a string makes the whole record unreadable, so no
// half-filled manifest is returned.
std::optional<InstalledDashboardManifest> parse_installed_manifest(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::nullopt;
  auto fields = record_fields(*value, {"version", "sha256", "installed_at"}, false);
  if (!fields) return std::nullopt;
  for (const auto& field : *fields) {
    if (!field.is_string()) return std::nullopt;
  }
  return InstalledDashboardManifest{(*fields)[0].get<std::string>(),
                                    (*fields)[1].get<std::string>(),
                                    (*fields)[2].get<std::string>()};
}

std::string installed_manifest_text(const InstalledDashboardManifest& manifest) {
  // Written by hand so that the key order is the record's, not the sorted one.
  return "{\n  \"version\": " + json(manifest.version).dump() +
         ",\n  \"sha256\": " + json(manifest.sha256).dump() +
         ",\n  \"installed_at\": " + json(manifest.installed_at).dump() + "\n}";
}

// The manifest describes the bundle last installed into dashboard/current. An empty result makes
// run_dashboard_update_cycle install whatever the feed offers.
std::optional<InstalledDashboardManifest> read_installed_manifest(const fs::path& home) {
  auto text = read_record_file(home / "dashboard" / "manifest.json");
  if (!text) return std::nullopt;
  return parse_installed_manifest(*text);
}

// This record has the same form as the manifest but a shorter life: an installation writes it and
// the reload-ack route removes it, and until then the status route reports it to open pages.
std::optional<InstalledDashboardManifest> read_pending_reload(const fs::path& home) {
  auto text = read_record_file(home / "dashboard" / "pending_reload.json");
  if (!text) return std::nullopt;
  return parse_installed_manifest(*text);
}

SideloadResult write_pending_reload(const fs::path& home,
                                    const InstalledDashboardManifest& manifest) {
  return write_record(home / "dashboard" / "pending_reload.json", manifest);
}

SideloadResult clear_pending_reload(const fs::path& home) {
  const fs::path path = home / "dashboard" / "pending_reload.json";
  std::error_code code;
  auto status = fs::status(path, code);
  // Nothing to remove counts as success, which lets several open pages acknowledge the same
  // bundle. A directory under that name is left alone, and so is a path whose status cannot be
  // read.
  if (code || status.type() == fs::file_type::not_found ||
      status.type() == fs::file_type::directory) {
    return {};
  }
  // remove returns false both when the file was already gone and when it failed; only the error
  // code tells them apart. A file that vanished since the status call is therefore no error.
  if (!fs::remove(path, code) && code) return std::unexpected(io_error(code));
  return {};
}

std::string dashboard_feed_url() {
  auto value = base::process_env().get("VELMIROS_DASHBOARD_FEED");
  if (!value || !text::is_valid_utf8(*value)) return std::string(kDefaultFeed);
  return *value;
}

// The digest decides, not the version: a bundle rebuilt under the same version is installed, and a
// new version number on the same bytes is not. The feed's text is trimmed because the manifest may
// hold an earlier copy in other white space or case.
bool release_differs_from_installed(const DashboardRelease& release,
                                    const InstalledDashboardManifest& installed) {
  return !digests_equal(installed.sha256, trimmed(release.sha256));
}

// White space is removed at the ends only, which lets a key or signature carry a final newline;
// the rest must be padded standard base64.
std::expected<std::string, ApiOpError> decode_base64_trimmed(std::string_view text) {
  std::string_view body = trimmed(text);
  auto bytes = base::base64_decode_canonical(body);
  if (!bytes) {
    return std::unexpected(
        ApiOpError::invalid_input(std::string("Invalid base64: not padded standard base64")));
  }
  return std::move(*bytes);
}

std::string_view dashboard_sign_public_key() {
  return VELMIROS_DASHBOARD_SIGN_PUBKEY;
}

// Two links are checked: the digest ties the bundle to the release, and the Ed25519 signature ties
// that digest to the key. Neither is enough alone, since the signature does not cover the bundle's
// bytes directly. An empty result means success, and the caller must not unpack before it.
SideloadResult verify_dashboard_signature(const DashboardRelease& release, std::string_view bundle,
                                          std::string_view public_key_base64, bool allow_unsigned) {
  auto verify_error = [](std::string text) {
    return std::unexpected(error_of(DashboardSideloadErrorKind::Verify, std::move(text)));
  };
  // The digest is compared before the signature is looked at, so a truncated or altered download
  // is reported as a mismatch with both values, for signed and unsigned releases alike.
  const std::string computed = sha256_hex_of(bundle);
  if (!digests_equal(computed, trimmed(release.sha256))) {
    return verify_error("sha256 mismatch (got " + computed + ", want " + release.sha256 + ")");
  }
  if (!release.signature || trimmed(*release.signature).empty()) {
    // A digest from the same feed proves nothing about who made the bundle: unsigned bundles
    // are taken only where the owner allowed them (a development feed).
    if (!allow_unsigned) {
      return verify_error(
          "release has no signature; set VELMIROS_DASHBOARD_ALLOW_UNSIGNED=1 to accept "
          "sha256-only releases (dev feed)");
    }
    logger().warn("dashboard release has no signature; accepting sha256-only (dev feed)");
    return {};
  }
  const std::string kNoKey =
      "release is signed but VELMIROS_DASHBOARD_SIGN_PUBKEY was not baked at compile time";
  auto key = decode_base64_trimmed(public_key_base64);
  // An Ed25519 public key has 32 bytes. A missing key, bad base64 and a wrong length share one
  // message, and a signed release is then refused even where unsigned ones are allowed.
  if (trimmed(public_key_base64).empty() || !key || key->size() != 32) return verify_error(kNoKey);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (pkey == nullptr) {
    ERR_clear_error();
    return verify_error(kNoKey);
  }
  auto signature = decode_base64_trimmed(*release.signature);
  // From here on pkey is owned by this function, so each early return has to free it.
  if (!signature) {
    EVP_PKEY_free(pkey);
    return verify_error(signature.error().message);
  }
  // An Ed25519 signature is always 64 bytes long.
  if (signature->size() != 64) {
    EVP_PKEY_free(pkey);
    return verify_error("signature error");
  }
  // The signed message is the hex text of the digest as the feed wrote it, not the 32 raw bytes.
  // Letter case matters here although it did not in the comparison above: signing "ab12" and
  // publishing "AB12" passes the digest check but fails this one.
  const std::string_view message = trimmed(release.sha256);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  int verified = 0;
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
  // one. For the same reason the message goes through the one-shot EVP_DigestVerify and not
  // through update calls.
  if (context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1) {
    verified = EVP_DigestVerify(
        context, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
        reinterpret_cast<const unsigned char*>(message.data()), message.size());
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  // Only 1 means a valid signature; 0 is a mismatch and a negative value an error. When the
  // context could not be made, verified is still 0 and the release is refused.
  if (verified != 1) {
    // A plain mismatch may leave nothing in the error queue, so a fixed text stands in for the
    // reason.
    std::string reason = openssl_reason();
    if (reason.empty()) reason = "Verification equation was not satisfied";
    return verify_error("signature error: " + reason);
  }
  return {};
}

// Unpacks into an emptied staging folder and leaves dashboard/current untouched. A failure can
// leave a partly filled folder behind, which the next call removes at its start.
SideloadResult extract_bundle_zip(std::string_view bytes, const fs::path& staging) {
  std::error_code code;
  if (fs::exists(staging, code)) {
    fs::remove_all(staging, code);
    if (code) return std::unexpected(io_error(code));
  }
  fs::create_directories(staging, code);
  if (code) return std::unexpected(io_error(code));
  auto zip_failure = [](std::string text) {
    return std::unexpected(error_of(DashboardSideloadErrorKind::Zip, std::move(text)));
  };
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from the caller's bytes while the archive
  // is open, so they must outlive it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return zip_failure(zip_text(&error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller. After a successful one the archive owns it,
    // and zip_discard releases both.
    zip_source_free(source);
    return zip_failure(zip_text(&error));
  }
  zip_error_fini(&error);
  // Closes the archive on each way out of the loop below. An opened entry is not covered, which is
  // why the error branches call zip_fclose themselves before they return.
  struct Closer {
    zip_t* archive;
    ~Closer() { zip_discard(archive); }
  } closer{archive};
  std::uint64_t unpacked = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &stat) != 0 ||
        stat.name == nullptr) {
      return zip_failure(zip_strerror(archive));
    }
    const std::string_view name = stat.name;
    auto relative = safe_entry_path(name);
    // An entry with a refused name is skipped and the rest of the bundle is still unpacked; it is
    // not an error of the archive.
    if (!relative) continue;
    const fs::path target = staging / *relative;
    // A trailing separator marks a folder entry, which has no content. It is tested on the
    // original name, since safe_entry_path has already dropped the separator.
    if (name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(target, code);
      if (code) return std::unexpected(io_error(code));
      continue;
    }
    // Archives need not list a folder before its files, or at all, so the parent is made for each
    // file.
    fs::create_directories(target.parent_path(), code);
    if (code) return std::unexpected(io_error(code));
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return zip_failure(zip_strerror(archive));
    std::string content;
    std::array<char, 64 * 1024> buffer{};
    zip_int64_t got = 0;
    while ((got = zip_fread(file, buffer.data(), buffer.size())) > 0) {
      // The bytes really unpacked are counted, not the sizes stated in the archive, and the limit
      // is tested before they are appended. The counter runs on across entries: two files of 200
      // MiB stop the second one at 256 MiB.
      unpacked += static_cast<std::uint64_t>(got);
      if (unpacked > kMaxUnpackedBytes) {
        zip_fclose(file);
        return zip_failure("the bundle unpacks to more than " +
                           std::to_string(kMaxUnpackedBytes >> 20) + " MiB");
      }
      content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // zip_fread ends the loop with 0 at the end of the entry and with a negative value on an error
    // such as a bad checksum, so content is written only after a complete read.
    if (got < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return zip_failure(text);
    }
    zip_fclose(file);
    std::FILE* out = std::fopen(target.c_str(), "wb");
    if (out == nullptr)
      return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    // fclose flushes buffered data, so a full disk may show up only here. It runs even after a
    // short write, so the handle is not lost.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
      return std::unexpected(
          io_error(std::error_code(errno ? errno : EIO, std::generic_category())));
    }
  }
  return {};
}

// The order matters: download, verify, unpack into staging, check the content, swap, then write
// the records. Until the swap, a failure leaves the bundle in dashboard/current in use.
SideloadResult install_dashboard_release(const fs::path& home, const DashboardRelease& release,
                                         const DashboardUpdaterOptions& options) {
  base::HttpRequest request;
  request.url = release.url;
  request.timeout = std::chrono::seconds(120);
  request.max_body_bytes = kMaxBundleBytes;
  auto answer = base::http_request(std::move(request));
  if (!answer)
    return std::unexpected(error_of(DashboardSideloadErrorKind::Http, answer.error().message));
  const std::string& bundle = answer->body;
  if (auto verified = verify_dashboard_signature(release, bundle, options.public_key_base64,
                                                 options.allow_unsigned);
      !verified) {
    return verified;
  }
  const fs::path dashboard = home / "dashboard";
  std::error_code code;
  fs::create_directories(dashboard, code);
  if (code) return std::unexpected(io_error(code));
  const fs::path staging = dashboard / "staging";
  if (auto unpacked = extract_bundle_zip(bundle, staging); !unpacked) return unpacked;
  // The page body is the part looked for, and it must lie at the root: an archive that wraps
  // everything in a folder of its own is refused here, before current is touched.
  if (!fs::is_regular_file(staging / "index_body.html", code)) {
    return std::unexpected(
        error_of(DashboardSideloadErrorKind::Verify, "zip missing index_body.html at bundle root"));
  }
  const fs::path current = dashboard / "current";
  const fs::path previous = dashboard / "previous";
  if (fs::exists(current, code)) {
    std::error_code ignored;
    // The error is ignored because it needs no handling of its own: if previous could not be
    // emptied, the rename onto it fails and that is reported. Just one older bundle is kept.
    fs::remove_all(previous, ignored);
    fs::rename(current, previous, code);
    if (code) return std::unexpected(io_error(code));
  }
  // Staging and current share a parent folder, so this is a rename and not a copy, and a
  // half-written bundle does not appear under current.
  fs::rename(staging, current, code);
  if (code) return std::unexpected(io_error(code));
  InstalledDashboardManifest manifest{release.version, release.sha256, seconds_since_epoch()};
  // Written after the swap, so the manifest does not claim a bundle that is not in place. If this
  // write fails, the old digest remains and the next cycle installs the release again.
  if (auto written = write_record(dashboard / "manifest.json", manifest); !written) return written;
  if (auto written = write_pending_reload(home, manifest); !written) return written;
  logger().info("installed dashboard sideload bundle", {{"version", release.version}});
  return {};
}

// True means the installed bundle matches the feed, whether or not something had to be done; false
// means the feed or the installation failed, and the reason has been logged.
// run_dashboard_update_command turns this into its exit status.
bool run_dashboard_update_cycle(const fs::path& home, const DashboardUpdaterOptions& options) {
  auto release = fetch_dashboard_release();
  if (!release) {
    logger().warn("dashboard update feed: " + release.error().text());
    return false;
  }
  auto installed = read_installed_manifest(home);
  if (installed && !release_differs_from_installed(*release, *installed)) return true;
  if (auto done = install_dashboard_release(home, *release, options); !done) {
    logger().warn("dashboard bundle install failed: " + done.error().text());
    return false;
  }
  logger().info("dashboard bundle updated",
                {{"version", release->version}, {"sha256", release->sha256}});
  return true;
}

namespace {

// Feed (20 s) and bundle (120 s) downloads, then the unpacking.
constexpr auto kUpdateChildTimeout = std::chrono::seconds(180);
// What the updater keeps of each of the child's streams.
constexpr std::size_t kMaxChildOutput = std::size_t{1} << 20;

// The mutex and the string are function-local statics, made on first use, so they do not depend on
// the order in which globals are set up.
std::mutex& update_program_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& update_program() {
  static std::string program;
  return program;
}

// Returns a copy made under the lock, so the updater thread does not hold a reference while
// another thread sets a new program.
std::string dashboard_update_program() {
  std::lock_guard lock(update_program_mutex());
  return update_program();
}

// {"level":..,"target":..,"message":..,"fields":[[key,value],..]}
std::string record_line(const base::LogRecord& record) {
  json fields = json::array();
  for (const base::LogRecordField& field : record.fields) {
    std::visit(
        [&](const auto& value) {
          // The visit keeps the type of each value, so numbers and booleans cross the pipe as JSON
          // numbers and booleans and relay_child_line can restore them.
          fields.push_back(json::array({field.key, value}));
        },
        field.value);
  }
  json line = {{"level", std::string(base::log_level_word(record.level))},
               {"target", record.target},
               {"message", record.message},
               {"fields", std::move(fields)}};
  // The dump is compact and escapes newlines inside strings, so one record is exactly one line, as
  // relay_child_output expects. Bytes that are not UTF-8 are replaced; the default handler would
  // throw on them.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Logs a record line of the child as its own; any other text it wrote is logged as a warning.
void relay_child_line(std::string_view line) {
  if (trimmed(line).empty()) return;
  json record = base::parse_json_or_discarded(line);
  std::optional<base::LogLevel> level;
  if (record.is_object() && record.contains("level") && record["level"].is_string()) {
    level = base::log_level_of_word(record["level"].get_ref<const std::string&>());
  }
  // The parts are tested from left to right, so no key is looked up in a value that is not an
  // object: without an object, level stays empty and the test stops at once.
  const bool well_formed = level && record.contains("target") && record["target"].is_string() &&
                           record.contains("message") && record["message"].is_string() &&
                           record.contains("fields") && record["fields"].is_array();
  std::vector<base::LogField> fields;
  bool fields_read = well_formed;
  if (well_formed) {
    for (const json& field : record["fields"]) {
      // One malformed field is enough to log the whole line as plain text, rather than pass on a
      // record with part of its fields missing.
      if (!field.is_array() || field.size() != 2 || !field[0].is_string()) {
        fields_read = false;
        break;
      }
      const std::string& key = field[0].get_ref<const std::string&>();
      const json& value = field[1];
      if (value.is_string()) {
        fields.emplace_back(key, value.get_ref<const std::string&>());
      } else if (value.is_boolean()) {
        // The unsigned test has to come before the integer one, because is_number_integer is also
        // true for unsigned values; a number above the signed 64-bit range would otherwise be read
        // wrongly.
        fields.emplace_back(key, value.get<bool>());
      } else if (value.is_number_unsigned()) {
        fields.emplace_back(key, value.get<std::uint64_t>());
      } else if (value.is_number_integer()) {
        fields.emplace_back(key, value.get<std::int64_t>());
      } else if (value.is_number_float()) {
        fields.emplace_back(key, value.get<double>());
      } else {
        fields_read = false;
        break;
      }
    }
  }
  if (!fields_read) {
    logger().warn("dashboard update process: " + std::string(line));
    return;
  }
  base::log_fields(*level, record["target"].get_ref<const std::string&>(),
                   record["message"].get_ref<const std::string&>(), fields);
}

// Splits at newlines and also takes a last line without one, as when the child was stopped midway.
// With records set the lines are read as log records; otherwise each non-blank line becomes a
// warning.
void relay_child_output(std::string_view text, bool records) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (records) {
      relay_child_line(line);
    } else if (!trimmed(line).empty()) {
      logger().warn("dashboard update process: " + std::string(line));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Reads what the descriptor holds now; false once it reached its end (or failed).
bool drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      const auto size = static_cast<std::size_t>(got);
      if (into.size() < kMaxChildOutput) {
        // Output past the limit is still read but thrown away, so the child does not block on a
        // full pipe. With 1048000 bytes held and 4096 read, 576 are added to reach 1048576.
        into.append(buffer, std::min(size, kMaxChildOutput - into.size()));
      }
      continue;
    }
    // A signal that interrupts the read is no end of the stream, so the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    // The descriptor has to be non-blocking: EAGAIN means empty for now and gives true. Zero bytes
    // mean that the writing end is closed, and this and other errors give false, upon which the
    // caller closes its side.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

// Chooses how the updater thread works: with a program set, each check runs as a child process;
// with an empty one, it runs inside the server. The thread asks anew before each check, so a
// change counts from the next one.
void set_dashboard_update_program(std::string program) {
  std::lock_guard lock(update_program_mutex());
  update_program() = std::move(program);
}

// The child's side of run_dashboard_update_child. Standard output carries one JSON record per line
// and nothing else from here, and the exit status is 0 for success and 1 for a failure whose
// reason is among the records.
int run_dashboard_update_command(const fs::path& home) {
  // Nothing is written as it happens: every record is kept, whatever the filter, and handed to
  // the updater, whose filter and log outputs decide what is shown.
  base::install_log_settings({*base::LogFilter::parse("off"), false});
  std::vector<base::LogRecord> records;
  bool done = false;
  {
    base::LogCapture capture;
    done = run_dashboard_update_cycle(
        home, {std::string(dashboard_sign_public_key()), unsigned_allowed()});
    // Copied out while the capture is alive, because it ends with this block.
    records = capture.records();
  }
  std::string out;
  for (const base::LogRecord& record : records) out += record_line(record) + '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return done ? 0 : 1;
}

// Starts the program with the dashboard-update command, gathers both streams until it exits, runs
// out of time or is no longer wanted, and then logs what it wrote. True needs an exit status of 0;
// a child that had to be ended counts as failed.
bool run_dashboard_update_child(const std::string& program, const fs::path& home,
                                std::chrono::milliseconds timeout,
                                const std::function<bool()>& keep_waiting) {
  base::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = {"dashboard-update", home.string()};
  // The check needs none of the credentials; the feed settings, proxies and the rest go along.
  spawn.environment = base::process_env().snapshot();
  std::erase_if(spawn.environment,
                [](const auto& entry) { return base::names_a_credential(entry.first); });
  spawn.stdin_from_null = true;
  auto started = base::RunningChild::spawn(spawn);
  if (!started) {
    logger().warn("dashboard update process did not start: " + started.error().text());
    return false;
  }
  base::RunningChild& child = **started;
  std::string out;
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string_view ended_by;
  while (true) {
    // Each stream is emptied before the exit is looked at. One at its end is closed at once, since
    // poll would otherwise report it as ready each time and turn the loop into a busy one.
    if (child.stdout_fd() >= 0 && !drain(child.stdout_fd(), out)) child.close_stdout();
    if (child.stderr_fd() >= 0 && !drain(child.stderr_fd(), err)) child.close_stderr();
    // Asked before the deadline, so a child that finished just as its time ran out is still judged
    // by its exit status.
    if (child.try_reap()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ended_by = "its time-out";
      break;
    }
    if (!keep_waiting()) {
      ended_by = "the server's stop";
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // A closed stream is expected to give a negative descriptor here, which poll skips. The exit
    // descriptor wakes the loop when the child ends without writing anything.
    std::array<pollfd, 3> fds = {{{child.stdout_fd(), POLLIN, 0},
                                  {child.stderr_fd(), POLLIN, 0},
                                  {child.exit_fd(), POLLIN, 0}}};
    // Woken by output, the end or the time: the loop looks at each of them whatever poll says.
    (void)::poll(fds.data(), fds.size(),
                 static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
  }
  // Set only when the loop gave up on a running child; after a normal exit it is still empty and
  // nothing has to be ended.
  if (!ended_by.empty()) {
    child.end_group(std::chrono::seconds(2));
    logger().warn("dashboard update process ended by " + std::string(ended_by));
  }
  // What the child wrote before its end is still in the pipes.
  if (child.stdout_fd() >= 0) drain(child.stdout_fd(), out);
  if (child.stderr_fd() >= 0) drain(child.stderr_fd(), err);
  // Relayed only now, in one piece, so the child's records appear in the log after it has ended,
  // its standard output before its standard error.
  relay_child_output(out, true);
  relay_child_output(err, false);
  if (!ended_by.empty()) return false;
  const std::optional<int> code = child.exit_code();
  if (code == 0) return true;
  // Status 1 is the command's own failure, already explained by the relayed records. Other codes,
  // and an empty one after a signal, have no such explanation and get a warning here.
  if (code != 1) {
    logger().warn("dashboard update process failed",
                  {{"exit_code", code ? std::to_string(*code) : std::string("none (signal)")}});
  }
  return false;
}

// Starts a detached thread that nobody joins. It owns its copy of the path and holds only a weak
// reference to the server, so it does not keep the server alive; once life expires, the next wait
// ends the thread.
void spawn_dashboard_updater(fs::path home, std::weak_ptr<const void> life) {
  std::thread([home = std::move(home), life = std::move(life)] {
    pthread_setname_np(pthread_self(), "velmiros-dashupd");
    // Waits in short steps so that the thread ends soon after the server it belongs to.
    auto wait = [&](std::chrono::seconds total) {
      // The lifetime is checked after each second of sleep, so the hour's pause ends about a
      // second after the server is gone.
      for (std::chrono::seconds waited{0}; waited < total; ++waited) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (life.expired()) return false;
      }
      return true;
    };
    if (!wait(kFirstCheckDelay)) return;
    while (true) {
      // Asked on each round and not just at the start; while switched off, the thread goes on with
      // its hourly pause.
      if (!switched_off()) {
        if (const std::string program = dashboard_update_program(); !program.empty()) {
          // The 180 seconds cover the 20 for the feed and the 120 for the bundle and leave 40 for
          // unpacking. The callback ends the child early when the server stops.
          run_dashboard_update_child(program, home, kUpdateChildTimeout,
                                     [&] { return !life.expired(); });
        } else {
          run_dashboard_update_cycle(
              home, {std::string(dashboard_sign_public_key()), unsigned_allowed()});
        }
      }
      if (!wait(kCheckPause)) return;
    }
  }).detach();
}

// Appends the compact form used in replies to whatever out already holds; the files on disk get
// the indented form of installed_manifest_text. Strings pass through json's dump, so quotes and
// control characters are escaped.
void write_installed_dashboard_manifest(const InstalledDashboardManifest& manifest,
                                        std::string& out) {
  out += "{\"version\":" + json(manifest.version).dump() +
         ",\"sha256\":" + json(manifest.sha256).dump() +
         ",\"installed_at\":" + json(manifest.installed_at).dump() + "}";
}

// Both records are read from disk on each request, so the reply also shows an installation made by
// the child process. A record that is missing or unreadable appears as null.
Response get_api_dashboard_sideload_status(const std::shared_ptr<AppState>& state, Request&) {
  const fs::path& home = state->kernel->config->home_dir;
  auto record = [](const std::optional<InstalledDashboardManifest>& manifest) -> std::string {
    if (!manifest) return "null";
    std::string out;
    write_installed_dashboard_manifest(*manifest, out);
    return out;
  };
  // Keys in the reply's own order: source, installed, pending_reload.
  std::string body =
      "{\"source\":" + json(std::string(dashboard_root_label(dashboard_root(home)))).dump() +
      ",\"installed\":" + record(read_installed_manifest(home)) +
      ",\"pending_reload\":" + record(read_pending_reload(home)) + "}";
  return Response::json(200, std::move(body));
}

// An open page calls this once it has taken note of the new bundle. Repeating it is harmless,
// because an absent record also clears successfully; only a failed removal gives status 500.
Response post_api_dashboard_sideload_reload_ack(const std::shared_ptr<AppState>& state, Request&) {
  auto cleared = clear_pending_reload(state->kernel->config->home_dir);
  if (!cleared) {
    return Response::json(500, json{{"error", cleared.error().text()}, {"ok", false}}.dump());
  }
  return Response::json(200, R"({"ok":true})");
}

}  // namespace velmiros::api

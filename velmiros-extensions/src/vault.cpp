// The credential vault: unlock, change and save, with every intermediate key and plaintext
// buffer overwritten with zeros on every path.
#include "velmiros/extensions/vault.hpp"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::extensions {
namespace {

// Keeps named secrets in one file, sealed with AES-256-GCM under a key that Argon2id derives from
// a master key and the file's salt. The master key comes from the cache, the masked keyring file
// or the environment. unlock() reads and decrypts the file into entries_ and caches the master
// key; create() starts a new vault that is already unlocked. Reading and changing secrets need
// that unlocked state, and each change encrypts and writes the whole vault again. release()
// returns the object to the locked state.
const base::Logger& logger() {
  static const base::Logger log("velmiros_extensions::vault");
  return log;
}
// vault_json_text() compares and skips exactly four bytes, so its numbers must change together
// with the length of this text.
constexpr std::string_view kMagic = "MQV1";
// Fixed labels of the keyring masking (17 and 14 bytes).
constexpr std::string_view kFingerprintLabel = "velmiros-keyring1";
// Both labels feed machine_pad(). Changing either one gives another pad, and keyring files already
// written would no longer unmask to their key.
constexpr std::string_view kPadLabel = "velmiros-pad-1";

// Holds a reference, so it must be declared after the string it wipes: locals are destroyed in
// reverse order, and the string is then still alive.
struct Wiper {
  std::string& text;
  ~Wiper() { wipe_text(text); }
};

// Uses explicit_bzero because an ordinary memset of memory about to go out of use may be optimised
// away.
struct KeyWiper {
  MasterKey& key;
  ~KeyWiper() { ::explicit_bzero(key.data(), key.size()); }
};

// Takes the oldest queued error and clears the rest, so that they are not blamed on a later call.
// A failed GCM tag check queues no error, which is why an empty queue reads as failed
// authentication.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "authentication failed";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

// Returns the 32 raw digest bytes, not hex text; xor_pad() depends on that length.
std::string sha256(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// An unset variable and one that is not UTF-8 both come back empty, so callers need only one test.
std::string env_text(std::string_view name) {
  auto value = base::process_env().get(name);
  if (!value || !text::is_valid_utf8(*value)) return {};
  return *value;
}

// The pad is computed from the environment each time and stored nowhere. User and host must read
// the same when the keyring is unmasked as when it was masked, or different bytes come out.
std::string machine_pad() {
  std::string user = env_text("USERNAME");
  if (user.empty()) user = env_text("USER");
  std::string host = env_text("COMPUTERNAME");
  if (host.empty()) host = env_text("HOSTNAME");
  const std::string fingerprint = sha256(user + host + std::string(kFingerprintLabel));
  return sha256(fingerprint + std::string(kPadLabel));
}

// XOR undoes itself, so the same function masks and unmasks. The pad repeats after 32 bytes: byte
// 32 of the data meets pad byte 0 again.
std::string xor_pad(std::string_view data) {
  const std::string pad = machine_pad();
  std::string out(data);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ pad[i % 32]);
  return out;
}

std::string key_bytes(const MasterKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Frees the context on every return from aes_gcm(). The context may be null after a failed
// allocation; the first test there catches that, and freeing null does nothing.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Sealed data is the ciphertext followed by its 16-byte tag: encrypting returns that form, and
// decrypting expects it. 20 bytes of plaintext become 36 and return to 20.
std::expected<std::string, ExtensionError> aes_gcm(bool encrypt, const MasterKey& key,
                                                   std::string_view nonce, std::string_view input) {
  CipherContext cipher;
  auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded, since the nonce is read with the length in force.
  if (!cipher.ctx ||
      EVP_CipherInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(cipher.ctx, nullptr, nullptr, key.data(),
                        reinterpret_cast<const unsigned char*>(nonce.data()), encrypt) != 1) {
    return std::unexpected(ExtensionError::vault("Cipher init failed: " + openssl_error()));
  }
  std::size_t body = input.size();
  if (!encrypt) {
    // Without this test the subtraction below would wrap around for input shorter than a tag.
    // Exactly 16 bytes are allowed and mean an empty plaintext.
    if (body < 16) {
      return std::unexpected(ExtensionError::vault("Decryption failed: ciphertext too short"));
    }
    body -= 16;
  }
  // When encrypting, the extra 16 bytes take the tag. When decrypting they stay unused and are cut
  // off by the resize at the end.
  std::string out(body + 16, '\0');
  int written = 0;
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  const std::string prefix = encrypt ? "Encryption failed: " : "Decryption failed: ";
  if (EVP_CipherUpdate(cipher.ctx, out_bytes, &written, in, static_cast<int>(body)) != 1) {
    wipe_text(out);
    return std::unexpected(ExtensionError::vault(prefix + openssl_error()));
  }
  // The expected tag must be set before the final call, because that call does the comparison.
  if (!encrypt) {
    std::string tag(input.substr(body));
    if (EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
      wipe_text(out);
      return std::unexpected(ExtensionError::vault(prefix + openssl_error()));
    }
  }
  int tail = 0;
  // When decrypting, out already holds plaintext at this point, but it is not yet authenticated.
  // If the tag does not match, it is wiped and never returned.
  if (EVP_CipherFinal_ex(cipher.ctx, out_bytes + written, &tail) != 1) {
    wipe_text(out);
    return std::unexpected(ExtensionError::vault(prefix + openssl_error()));
  }
  written += tail;
  if (encrypt) {
    // The tag exists only after the final call, and it is written directly behind the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, 16, out_bytes + written) != 1) {
      wipe_text(out);
      return std::unexpected(ExtensionError::vault(prefix + openssl_error()));
    }
    out.resize(static_cast<std::size_t>(written) + 16);
  } else {
    out.resize(static_cast<std::size_t>(written));
  }
  return out;
}

// Expects the three texts already in base64. ordered_json writes the fields in the order they are
// set here.
std::string pretty_vault_file(const std::string& salt, const std::string& nonce,
                              const std::string& ciphertext) {
  nlohmann::ordered_json file;
  file["version"] = 1;
  file["salt"] = salt;
  file["nonce"] = nonce;
  file["ciphertext"] = ciphertext;
  return file.dump(2);
}

std::expected<std::string, ExtensionError> read_file(const std::filesystem::path& path) {
  auto read = base::read_bounded_file(path, {base::kMaxHomeFileBytes, std::nullopt});
  if (!read) {
    // An open failure gets a message with the path; other failures, such as exceeding the size
    // limit, use the reader's own text.
    if (read.error().kind == base::FileReadErrorKind::open_failed) {
      return std::unexpected(ExtensionError::io("open " + path.string() + ": cannot read"));
    }
    return std::unexpected(ExtensionError::io(read.error().text()));
  }
  return std::move(*read);
}

}  // namespace

// The zeros must be written before clear(), which only sets the length to zero and would leave the
// old characters in memory.
void wipe_text(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

void SecretText::wipe() {
  wipe_text(value_);
}

// Masked bytes need not be printable, so they are encoded in base64 for the file.
std::string mask_keyring_text(std::string_view key_text) {
  std::string masked = xor_pad(key_text);
  std::string out = base::base64_encode(masked);
  wipe_text(masked);
  return out;
}

// Takes the bytes after base64 decoding, not the text of the keyring file; resolve_key() decodes
// that first.
std::string unmask_keyring_text(std::string_view masked) {
  return xor_pad(masked);
}

// Accepts exactly 32 bytes, the key size of AES-256. Text that decodes to 31 bytes is refused with
// "expected 32, got 31" and is never padded or cut.
std::expected<MasterKey, ExtensionError> decode_master_key(std::string_view text) {
  auto decoded = base::base64_decode_canonical(text);
  if (!decoded) {
    return std::unexpected(ExtensionError::vault("Key decode failed: Invalid base64 text"));
  }
  Wiper wipe{*decoded};
  if (decoded->size() != 32) {
    return std::unexpected(ExtensionError::vault("Invalid key length: expected 32, got " +
                                                 std::to_string(decoded->size())));
  }
  MasterKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

std::expected<MasterKey, ExtensionError> derive_vault_key(const MasterKey& master,
                                                          std::string_view salt) {
  MasterKey out{};
  // The costs are 2 passes, 19456 KiB of memory (19 MiB) and 1 lane. The vault file does not
  // record them, so changing one gives a different key and existing vaults no longer open.
  const int rc = argon2id_hash_raw(2, 19456, 1, master.data(), master.size(), salt.data(),
                                   salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    return std::unexpected(
        ExtensionError::vault(std::string("Key derivation failed: ") + argon2_error_message(rc)));
  }
  return out;
}

CredentialVault::CredentialVault(std::filesystem::path path, std::filesystem::path keyring_path)
    : path_(std::move(path)), keyring_path_(std::move(keyring_path)) {}

CredentialVault::~CredentialVault() {
  release();
}

// Drops the in-memory state without saving; changes are written when they are made. The key is
// zeroed before reset(), which by itself would leave its bytes in place.
void CredentialVault::release() {
  entries_.clear();
  if (cached_key_) ::explicit_bzero(cached_key_->data(), cached_key_->size());
  cached_key_.reset();
  unlocked_ = false;
}

// Refuses an existing path, so a vault already there is not replaced by an empty one. A key from
// the environment is used as it is and no keyring file is written; otherwise a random key is made
// and stored in the keyring.
std::expected<CredentialVault, ExtensionError> CredentialVault::create(
    std::filesystem::path path, std::filesystem::path keyring_path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    return std::unexpected(ExtensionError::vault("Vault already exists: " + path.string()));
  }
  CredentialVault vault(std::move(path), std::move(keyring_path));
  MasterKey key{};
  KeyWiper wipe_key{key};
  std::string from_env = env_text("MARLQUIN_VAULT_KEY");
  if (!from_env.empty()) {
    auto decoded = decode_master_key(from_env);
    wipe_text(from_env);
    // A malformed key in the environment ends the call; a random key is not used in its place.
    if (!decoded) return std::unexpected(decoded.error());
    key = *decoded;
  } else {
    std::string random = base::random_bytes(32);
    std::copy(random.begin(), random.end(), key.begin());
    wipe_text(random);
    std::string text = base::base64_encode(key_bytes(key));
    const std::string masked = mask_keyring_text(text);
    wipe_text(text);
    if (vault.keyring_path_.has_parent_path()) {
      std::filesystem::create_directories(vault.keyring_path_.parent_path(), ec);
    }
    // Written before the vault file, so a failure here cannot leave a vault sealed under a random
    // key that was stored nowhere.
    auto written = base::write_file_atomic(
        vault.keyring_path_, masked,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (!written) return std::unexpected(ExtensionError::io(written.error().text()));
  }
  // entries_ is still empty, so this writes a vault without secrets. Only after it succeeds does
  // the object count as unlocked.
  if (auto saved = vault.save(key); !saved) return std::unexpected(saved.error());
  vault.unlocked_ = true;
  vault.cached_key_ = key;
  return vault;
}

// Looks in the cache, then the keyring file, then the environment. A keyring that is missing, not
// valid base64 or not text once unmasked lets the search go on. Once it unmasks to valid UTF-8,
// the result of decoding it is final, even when that is an error.
std::expected<MasterKey, ExtensionError> CredentialVault::resolve_key() const {
  if (cached_key_) return *cached_key_;
  // The keyring holds one key: a few hundred bytes at most.
  if (auto keyring = base::read_bounded_file(keyring_path_, {64 * 1024, std::nullopt})) {
    std::string content = std::move(*keyring);
    Wiper wipe_content{content};
    if (text::is_valid_utf8(content)) {
      auto masked = base::base64_decode_canonical(text::trim_white_space(content));
      if (masked) {
        Wiper wipe_masked{*masked};
        std::string unmasked = unmask_keyring_text(*masked);
        Wiper wipe_unmasked{unmasked};
        if (text::is_valid_utf8(unmasked)) return decode_master_key(unmasked);
      }
    }
  }
  auto value = base::process_env().get("MARLQUIN_VAULT_KEY");
  if (!value || !text::is_valid_utf8(*value)) {
    if (value) wipe_text(*value);
    return std::unexpected(ExtensionError::vault_locked());
  }
  Wiper wipe_value{*value};
  return decode_master_key(*value);
}

namespace {

// The JSON text of the vault file, after the magic bytes when it has them.
std::expected<std::string_view, ExtensionError> vault_json_text(std::string_view content) {
  std::string_view json_text;
  // Two forms are accepted: "MQV1{...}", which save() writes, and bare JSON that starts with a
  // brace.
  if (content.size() >= 4 && content.substr(0, 4) == kMagic) {
    json_text = content.substr(4);
  } else if (!content.empty() && content.front() == '{') {
    json_text = content;
  } else {
    return std::unexpected(ExtensionError::vault("Unrecognized vault file format"));
  }
  if (!text::is_valid_utf8(json_text)) {
    return std::unexpected(
        ExtensionError::vault("UTF-8 decode failed: invalid utf-8 sequence in the vault file"));
  }
  // The view points into content, so the caller must keep the file's text alive until the JSON has
  // been parsed.
  return json_text;
}

// The sealed parts of a version 1 vault file, decoded.
struct SealedVault {
  std::string salt;
  std::string nonce;
  // Still carries the 16-byte GCM tag at its end; aes_gcm() splits it off.
  std::string ciphertext;
};

// The file's fields, each checked for presence and type before any is read.
std::expected<const nlohmann::json*, ExtensionError> checked_vault_fields(
    const nlohmann::json& file) {
  auto field = [&](const char* key) -> const nlohmann::json* {
    if (!file.is_object()) return nullptr;
    auto it = file.find(key);
    return it == file.end() ? nullptr : &*it;
  };
  if (file.is_discarded() || !file.is_object()) {
    return std::unexpected(ExtensionError::vault("Vault file parse failed: not a JSON object"));
  }
  for (const char* key : {"version", "salt", "nonce", "ciphertext"}) {
    if (!field(key)) {
      return std::unexpected(ExtensionError::vault(
          std::string("Vault file parse failed: missing field `") + key + "`"));
    }
  }
  const auto& version = *field("version");
  // Rejects -1, 1.0 and "1" by type and 256 by range. A version of 2 passes here and is refused
  // later as unsupported, which gives a clearer message.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255) {
    return std::unexpected(
        ExtensionError::vault("Vault file parse failed: invalid value for `version`, expected u8"));
  }
  // With this check done, reading the three fields as strings in read_sealed_vault() cannot throw
  // a type error.
  for (const char* key : {"salt", "nonce", "ciphertext"}) {
    if (!field(key)->is_string()) {
      return std::unexpected(
          ExtensionError::vault(std::string("Vault file parse failed: invalid type for `") + key +
                                "`, expected a string"));
    }
  }
  // Points into file, so it is valid only as long as the caller's parsed document.
  return &version;
}

std::expected<SealedVault, ExtensionError> read_sealed_vault(std::string_view json_text) {
  const nlohmann::json file = base::parse_json_or_discarded(json_text);
  auto checked = checked_vault_fields(file);
  if (!checked) return std::unexpected(checked.error());
  const auto version = (*checked)->get<std::uint64_t>();
  if (version != 1) {
    return std::unexpected(
        ExtensionError::vault("Unsupported vault version: " + std::to_string(version)));
  }
  auto salt = base::base64_decode_canonical(file.at("salt").get<std::string>());
  if (!salt) return std::unexpected(ExtensionError::vault("Salt decode failed: Invalid base64"));
  auto nonce = base::base64_decode_canonical(file.at("nonce").get<std::string>());
  if (!nonce) return std::unexpected(ExtensionError::vault("Nonce decode failed: Invalid base64"));
  auto ciphertext = base::base64_decode_canonical(file.at("ciphertext").get<std::string>());
  if (!ciphertext) {
    return std::unexpected(ExtensionError::vault("Ciphertext decode failed: Invalid base64"));
  }
  // save() writes 12-byte nonces. aes_gcm() would set whatever length it is given, so the format's
  // length is enforced here.
  if (nonce->size() != 12) {
    return std::unexpected(ExtensionError::vault("Nonce decode failed: expected 12 bytes, got " +
                                                 std::to_string(nonce->size())));
  }
  return SealedVault{std::move(*salt), std::move(*nonce), std::move(*ciphertext)};
}

// The secrets of the decrypted vault data; each text is wiped from the parsed data once copied.
std::expected<std::unordered_map<std::string, SecretText>, ExtensionError> read_secrets(
    const std::string& plain) {
  nlohmann::json entries = base::parse_json_or_discarded(plain);
  if (entries.is_discarded() || !entries.is_object() || !entries.contains("secrets") ||
      !entries["secrets"].is_object()) {
    return std::unexpected(
        ExtensionError::vault("Vault data parse failed: expected an object with `secrets`"));
  }
  std::unordered_map<std::string, SecretText> read;
  for (auto& [name, value] : entries["secrets"].items()) {
    // One value of another type fails the whole read, so the vault never opens with only part of
    // its secrets.
    if (!value.is_string()) {
      return std::unexpected(
          ExtensionError::vault("Vault data parse failed: a secret value is not a string"));
    }
    // A reference to the string inside the parsed document; wiping a copy would leave the original
    // untouched.
    std::string& text = value.get_ref<std::string&>();
    read.insert_or_assign(name, SecretText(text));
    wipe_text(text);
  }
  return read;
}

}  // namespace

// A second call on an open vault returns at once and does not read the file again. Every failure
// leaves the vault locked, because the members are set only after the last step has succeeded.
std::expected<void, ExtensionError> CredentialVault::unlock() {
  if (unlocked_) return {};
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    return std::unexpected(
        ExtensionError::vault("Vault not initialized. Run `marlquin vault init`."));
  }
  auto master = resolve_key();
  if (!master) return std::unexpected(master.error());
  KeyWiper wipe_master{*master};
  auto content = read_file(path_);
  if (!content) return std::unexpected(content.error());
  auto json_text = vault_json_text(*content);
  if (!json_text) return std::unexpected(json_text.error());
  auto sealed = read_sealed_vault(*json_text);
  if (!sealed) return std::unexpected(sealed.error());
  // The salt comes from the file, so this gives the same key that the last save used.
  auto file_key = derive_vault_key(*master, sealed->salt);
  if (!file_key) return std::unexpected(file_key.error());
  KeyWiper wipe_file_key{*file_key};
  auto plain = aes_gcm(false, *file_key, sealed->nonce, sealed->ciphertext);
  // A wrong master key and an altered file both end here, since the tag then does not match.
  if (!plain) return std::unexpected(plain.error());
  Wiper wipe_plain{*plain};
  auto read = read_secrets(*plain);
  if (!read) return std::unexpected(read.error());
  entries_ = std::move(*read);
  unlocked_ = true;
  // An older cached key is zeroed before it is replaced. The new one is a copy, because
  // wipe_master clears *master when this call returns.
  if (cached_key_) ::explicit_bzero(cached_key_->data(), cached_key_->size());
  cached_key_ = *master;
  logger().debug("Vault unlocked with " + std::to_string(entries_.size()) + " entries");
  return {};
}

// A locked vault and an unknown name both give nullopt. A found secret is returned as a copy,
// independent of later changes to entries_.
std::optional<SecretText> CredentialVault::get_secret(std::string_view name) const {
  if (!unlocked_) return std::nullopt;
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, ExtensionError> CredentialVault::set_secret(std::string name,
                                                                SecretText value) {
  if (!unlocked_) {
    // The caller has handed over the secret, so it is wiped even though it was not stored.
    value.wipe();
    return std::unexpected(ExtensionError::vault_locked());
  }
  entries_.insert_or_assign(std::move(name), std::move(value));
  // Both create() and unlock() fill the cache, so this normally returns the cached master key
  // without touching the keyring.
  auto key = resolve_key();
  if (!key) return std::unexpected(key.error());
  KeyWiper wipe_key{*key};
  return save(*key);
}

std::expected<bool, ExtensionError> CredentialVault::remove_secret(std::string_view name) {
  if (!unlocked_) return std::unexpected(ExtensionError::vault_locked());
  auto it = entries_.find(std::string(name));
  // An unknown name is not an error: false is returned and nothing is written.
  if (it == entries_.end()) return false;
  entries_.erase(it);
  auto key = resolve_key();
  if (!key) return std::unexpected(key.error());
  KeyWiper wipe_key{*key};
  if (auto saved = save(*key); !saved) return std::unexpected(saved.error());
  return true;
}

// Writes all entries in the layout that unlock() reads: the magic, then JSON with salt, nonce and
// sealed data. The master key itself is never part of the file.
std::expected<void, ExtensionError> CredentialVault::save(const MasterKey& key) const {
  // The object is put together as text so that each piece can be wiped after use. Entries A and B
  // give {"secrets":{"A":"x","B":"y"}}, and an empty vault gives {"secrets":{}}, which
  // read_secrets() accepts.
  std::string plain = "{\"secrets\":{";
  Wiper wipe_plain{plain};
  bool first = true;
  for (const auto& [name, value] : entries_) {
    if (!first) plain += ',';
    first = false;
    // dump() supplies the quotes and escapes, so a name or value containing a quote cannot break
    // the JSON.
    std::string pair = nlohmann::json(name).dump() + ":" + nlohmann::json(value.view()).dump();
    plain += pair;
    wipe_text(pair);
  }
  plain += "}}";
  // Salt and nonce are new on each save. GCM must not use a nonce twice with the same key, and a
  // new salt also changes the key, which is why it is derived again each time.
  const std::string salt = base::random_bytes(16);
  const std::string nonce = base::random_bytes(12);
  auto file_key = derive_vault_key(key, salt);
  if (!file_key) return std::unexpected(file_key.error());
  KeyWiper wipe_file_key{*file_key};
  auto sealed = aes_gcm(true, *file_key, nonce, plain);
  if (!sealed) return std::unexpected(sealed.error());
  const std::string text =
      std::string(kMagic) + pretty_vault_file(base::base64_encode(salt), base::base64_encode(nonce),
                                              base::base64_encode(*sealed));
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(ExtensionError::io(ec.message()));
  }
  // The file is replaced as a whole, so a failed write does not leave half a vault, and only its
  // owner may read or write it.
  auto written = base::write_file_atomic(
      path_, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!written) return std::unexpected(ExtensionError::io(written.error().text()));
  return {};
}

}  // namespace velmiros::extensions

// SHA-256: the base library's hasher against OpenSSL's EVP digest, in this process (speed) and
// in fresh processes (what a first hash costs, which for OpenSSL includes opening and starting
// the crypto library, as the daemon's first hash would).
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "figure_table.hpp"
#include "own_code_figures.hpp"
#include "velmiros/base/crypto/sha256.hpp"
#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::bench {
namespace {

constexpr int kRounds = 7;

// Each digest's first byte is stored here, so that no hash is left out as unused.
volatile unsigned g_sink = 0;

void ours(const std::string& text) {
  base::Sha256 sha;
  sha.update(text);
  g_sink = sha.finish()[0];
}

// The library as a caller best uses it: the algorithm fetched once, one call a digest.
void openssl(const EVP_MD* md, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr);
  g_sink = digest[0];
}

// Microseconds per hash of `text` over `count` hashes.
template <typename Hash>
double micros_per_hash(const std::string& text, int count, Hash hash) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) hash(text);
  return ms_since(start) * 1000.0 / count;
}

void speed(const std::string& what, const std::string& text, int count, const EVP_MD* md) {
  const bool small = text.size() < 1024;
  const std::string unit = small ? "ns" : "ms";
  const double scale = small ? 1000.0 : 0.001;
  const Comparison lines{figure("SHA-256 of " + what + ", ours", unit),
                         figure("  OpenSSL's EVP digest, same text", unit),
                         figure("  ours / OpenSSL", "x")};
  auto library = [&](const std::string& t) { openssl(md, t); };
  micros_per_hash(text, count, ours);  // warm-up
  micros_per_hash(text, count, library);
  compare_in_turns(
      lines, kRounds, [&] { return std::optional(micros_per_hash(text, count, ours)); },
      [&] { return std::optional(micros_per_hash(text, count, library)); }, scale);
}

struct FirstUse {
  double micros = 0;
  double grown_kib = 0;
  bool read = false;
};

// One process of sha256_first_use with `how` ("ours" or "openssl").
FirstUse first_use(const test_support::TestDir& dir, const std::string& how, int round) {
  const auto out = dir.path() / (how + std::to_string(round) + ".out");
  const pid_t pid = test_support::spawn({test_support::test_path("sha256_first_use").string(), how},
                                        {}, out.string());
  if (pid <= 0 || test_support::wait_exit(pid, std::chrono::seconds(30)) != 0) return {};
  FirstUse use;
  unsigned digest_byte = 0;
  use.read = std::sscanf(test_support::file_text(out).c_str(), "%lf %lf %u", &use.micros,
                         &use.grown_kib, &digest_byte) == 3;
  return use;
}

void first_hash() {
  test_support::TestDir dir;
  auto& mine_time = figure("first SHA-256 of a process, ours", "us");
  auto& their_time = figure("  OpenSSL's, opening the crypto library", "us");
  auto& mine_memory = figure("  resident memory it adds, ours", "KiB");
  auto& their_memory = figure("  resident memory it adds, OpenSSL's", "KiB");
  for (int r = 0; r < kRounds; ++r) {
    const FirstUse a = first_use(dir, "ours", r);
    const FirstUse b = first_use(dir, "openssl", r);
    if (a.read) {
      mine_time.runs.push_back(a.micros);
      mine_memory.runs.push_back(a.grown_kib);
    }
    if (b.read) {
      their_time.runs.push_back(b.micros);
      their_memory.runs.push_back(b.grown_kib);
    }
  }
}

}  // namespace

void measure_sha256() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  speed("1 MiB", std::string(1 << 20, 'x'), 20, md);
  speed("a 64-byte text", std::string(64, 'x'), 20000, md);
  EVP_MD_free(md);
  first_hash();
}

}  // namespace velmiros::bench

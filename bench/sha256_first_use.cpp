// A process's first SHA-256, with the base library's hasher or with the crypto library opened
// for it as the daemon opens it (at its first call): `sha256_first_use ours|openssl` hashes one
// 64-byte text and prints the microseconds that took and the kibibytes the process's resident
// memory grew by. The daemon_bench runs it, a process for each measurement.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "velmiros/base/crypto/sha256.hpp"

namespace {

// The resident memory of this process, in KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

using EvpSha256 = const void* (*)();
using EvpDigest = int (*)(const void*, std::size_t, unsigned char*, unsigned int*, const void*,
                          void*);

// OpenSSL's one-shot digest through the library opened now; false when it cannot be opened.
bool openssl_digest(std::string_view text, unsigned char* digest) {
  void* library = ::dlopen(VELMIROS_BENCH_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  auto sha256 = reinterpret_cast<EvpSha256>(::dlsym(library, "EVP_sha256"));
  auto digest_of = reinterpret_cast<EvpDigest>(::dlsym(library, "EVP_Digest"));
  if (sha256 == nullptr || digest_of == nullptr) return false;
  unsigned int length = 0;
  return digest_of(text.data(), text.size(), digest, &length, sha256(), nullptr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view how = argc > 1 ? argv[1] : "";
  if (how != "ours" && how != "openssl") {
    std::fprintf(stderr, "usage: sha256_first_use ours|openssl\n");
    return 2;
  }
  const std::string text(64, 'a');
  unsigned char digest[32] = {};
  const long before = resident_kib();
  const auto start = std::chrono::steady_clock::now();
  if (how == "ours") {
    velmiros::base::Sha256 sha;
    sha.update(text);
    const auto ours = sha.finish();
    std::copy(ours.begin(), ours.end(), digest);
  } else if (!openssl_digest(text, digest)) {
    std::fprintf(stderr, "cannot open %s: %s\n", VELMIROS_BENCH_LIBCRYPTO, ::dlerror());
    return 1;
  }
  const double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const long after = resident_kib();
  // The digest's first byte keeps the hash from being left out.
  std::printf("%.1f %ld %u\n", micros, after - before, static_cast<unsigned>(digest[0]));
  return 0;
}

// The daemon's jumps to the TLS, crypto and zip libraries, in a program that links none of them:
// each library is opened by the first call of one of its functions, and the calls give what the
// libraries give (arguments in registers and on the stack, results, threads racing to the first
// call).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

bool loaded(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// HMAC-SHA256 of "what do ya want for nothing?" under the key "Jefe" (RFC 4231, case 2).
constexpr const char* kJefeHmac =
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

std::string jefe_hmac() {
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Seven arguments: the last one is passed on the stack.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
  return hex(out, length);
}

TEST(LazyLibraries, EachLibraryIsOpenedByTheFirstCallOfOneOfItsFunctions) {
  ASSERT_FALSE(loaded(VELMIROS_LIBCRYPTO_SONAME));
  ASSERT_FALSE(loaded(VELMIROS_LIBZIP_SONAME));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_EQ(hex(digest, sizeof digest), kAbcSha256);
  EXPECT_TRUE(loaded(VELMIROS_LIBCRYPTO_SONAME));
  EXPECT_FALSE(loaded(VELMIROS_LIBZIP_SONAME));
  EXPECT_FALSE(loaded(VELMIROS_LIBSSL_SONAME));
  // A second call goes straight to the library, with the same result.
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_EQ(hex(digest, sizeof digest), kAbcSha256);

  EXPECT_EQ(jefe_hmac(), kJefeHmac);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(context, "a", 1), 1);
  ASSERT_EQ(EVP_DigestUpdate(context, "bc", 2), 1);
  unsigned int length = 0;
  ASSERT_EQ(EVP_DigestFinal_ex(context, digest, &length), 1);
  EVP_MD_CTX_free(context);
  EXPECT_EQ(hex(digest, length), kAbcSha256);
  BIGNUM* number = BN_new();
  ASSERT_EQ(BN_set_word(number, 1000), 1);
  ASSERT_EQ(BN_sub_word(number, 1), 1);
  BN_free(number);

  // The zip library, for an archive written and read back.
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmiros-lazy-" + std::to_string(::getpid()) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << error;
  EXPECT_TRUE(loaded(VELMIROS_LIBZIP_SONAME));
  static const char kText[] = "hello from the archive";
  zip_source_t* source = zip_source_buffer(archive, kText, sizeof kText - 1, 0);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(zip_file_add(archive, "note.txt", source, ZIP_FL_OVERWRITE), 0);
  ASSERT_EQ(zip_close(archive), 0);
  archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr) << error;
  ASSERT_EQ(zip_get_num_entries(archive, 0), 1);
  EXPECT_STREQ(zip_get_name(archive, 0, 0), "note.txt");
  zip_file_t* file = zip_fopen_index(archive, 0, 0);
  ASSERT_NE(file, nullptr);
  char buffer[64] = {};
  EXPECT_EQ(zip_fread(file, buffer, sizeof buffer), static_cast<zip_int64_t>(sizeof kText - 1));
  EXPECT_STREQ(buffer, kText);
  zip_fclose(file);
  zip_discard(archive);
  std::filesystem::remove(path);
}

TEST(LazyLibraries, ThreadsRacingToTheFirstCallsAllGetTheLibrariesAnswers) {
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<std::string> digests(kThreads), macs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (--waiting > 0) {
        while (waiting.load() > 0) {
        }
      }
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
      digests[t] = hex(digest, sizeof digest);
      macs[t] = jefe_hmac();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(digests[t], kAbcSha256) << t;
    EXPECT_EQ(macs[t], kJefeHmac) << t;
  }
}

}  // namespace

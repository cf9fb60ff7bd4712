// The resolver behind lazy_libraries.S: the libraries of lazy_libraries.def are opened by the
// first call of one of their functions, not when the program starts. An idle daemon calls none
// of them: loading the TLS, crypto and zip libraries cost about 1.8 MiB of its memory, the
// compression, regular expression, XML and Argon2 libraries (with the LZMA library the XML
// library needs) about 0.8 MiB more, the URL and time zone libraries 0.2 MiB, ICU 0.75 MiB.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
// The jump slots, one per function, in the order of lazy_libraries.def.
extern void* velmiros_lazy_slots[];
__attribute__((visibility("hidden"))) void* velmiros_lazy_resolve(std::size_t index);
}

namespace {

enum Library {
  crypto,
  ssl,
  zip,
  argon2,
  brotlidec,
  brotlienc,
  pcre2,
  xml2,
  zlib,
  zstd,
  boost_url,
  date_tz,
  icu,
  kLibraries
};

struct Function {
  Library library;
  const char* name;
};

constexpr Function kFunctions[] = {
// The name given to the function's line, its macros (ICU's versioned names) expanded.
#define VELMIROS_LAZY_NAME(name) #name
#define VELMIROS_LAZY_FUNCTION(library, name) {library, VELMIROS_LAZY_NAME(name)},
#include "lazy_libraries.def"
#undef VELMIROS_LAZY_FUNCTION
#undef VELMIROS_LAZY_NAME
};

constexpr const char* kSonames[kLibraries] = {
    VELMIROS_LIBCRYPTO_SONAME, VELMIROS_LIBSSL_SONAME,       VELMIROS_LIBZIP_SONAME,
    VELMIROS_LIBARGON2_SONAME, VELMIROS_LIBBROTLIDEC_SONAME, VELMIROS_LIBBROTLIENC_SONAME,
    VELMIROS_LIBPCRE2_SONAME,  VELMIROS_LIBXML2_SONAME,      VELMIROS_LIBZ_SONAME,
    VELMIROS_LIBZSTD_SONAME,   VELMIROS_LIBBOOST_URL_SONAME, VELMIROS_LIBDATE_TZ_SONAME,
    VELMIROS_LIBICUUC_SONAME};

[[noreturn]] void give_up(const char* what, const char* name, const char* reason) {
  std::fprintf(stderr, "velmiros: %s %s: %s\n", what, name, reason != nullptr ? reason : "");
  std::abort();
}

void* open_library(Library library) {
  static std::atomic<void*> handles[kLibraries];
  if (void* handle = handles[library].load(std::memory_order_acquire)) return handle;
  // Opening a library twice gives the same handle; a second thread that gets here first only
  // takes one more reference.
  void* handle = ::dlopen(kSonames[library], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) give_up("cannot open", kSonames[library], ::dlerror());
  handles[library].store(handle, std::memory_order_release);
  return handle;
}

}  // namespace

void* velmiros_lazy_resolve(std::size_t index) {
  const Function& function = kFunctions[index];
  void* address = ::dlsym(open_library(function.library), function.name);
  if (address == nullptr) give_up("cannot find", function.name, ::dlerror());
  // The slot is read by the jump without a lock: one aligned word, the same value whichever
  // thread stores it.
  __atomic_store_n(&velmiros_lazy_slots[index], address, __ATOMIC_RELEASE);
  return address;
}

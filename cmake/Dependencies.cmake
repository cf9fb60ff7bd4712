# Every third-party library the build uses, found once. Each comes from a Debian 12 package
# installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
# SQLite is the one exception: compiled here from its source release (cmake/Sqlite.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Sqlite.cmake)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
# The channel files of an imported agent runtime are YAML.
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Full Unicode lower-casing of model names and error texts.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# The document tools: zip archives (the Office and OpenDocument formats), their XML, PDF text,
# legacy Excel workbooks, and writing xlsx workbooks.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(POPPLERCPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
# Time zones of cron schedules, read from the system's zone database (tzdata).
find_package(date CONFIG REQUIRED)
# Response compression of the HTTP API (gzip and deflate; brotli; zstd).
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# The MQTT adapter's client (libmosquitto, opened by the adapter's first start; its header here).
find_path(MOSQUITTO_INCLUDE_DIR mosquitto.h REQUIRED)
# The Nostr adapter's keys and signatures (BIP-340 Schnorr over secp256k1).
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
# Argon2 verification of the dashboard login's password hash.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# The daemon's heap allocator (apps/CMakeLists.txt). A sanitizer build keeps the sanitizer's
# own, which must see every allocation.
if(NOT VELMIROS_SANITIZE)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()
# The desktop shell: window and page over GTK 3 and WebKitGTK, the tray icon over Ayatana
# AppIndicator, desktop notifications over libnotify.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)
if(VELMIROS_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Header-only JSON Schema validator: the tests check the tool catalogue's schemas with it.
  find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp REQUIRED)
  # Node.js runs the end-to-end test's WebSocket client (npm package ws, see scripts/setup).
  find_program(VELMIROS_NODE node REQUIRED)
endif()
if(VELMIROS_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

// The daemon's jumps to the libraries it opens at their first call (TLS, crypto, zip, the
// compression libraries, PCRE2, the XML reader, Argon2, the URL parser, the time zone
// database, ICU), in a program that links none of them:
// each library is opened by the first call of one of its functions, and the calls give what the
// libraries give (arguments in registers and on the stack, results, threads racing to the first
// call).
#define PCRE2_CODE_UNIT_WIDTH 8

#include <argon2.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <date/tz.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libxml/xmlreader.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <pcre2.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>
#include <boost/url/parse.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// RTLD_NOLOAD gives a handle only for a library already in the process, so asking does not load
// it. A handle found this way still counts as a reference, which is dropped at once so that the
// question leaves the library's count as it was.
bool loaded(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// Writes each byte as two lowercase digits, high half first: 0xba gives 11 and 10, so "ba".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// SHA-256 of the three bytes "abc", compared with the one-call digest, the digest fed in pieces
// and the digests of the racing threads.
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// HMAC-SHA256 of "what do ya want for nothing?" under the key "Jefe" (RFC 4231, case 2).
constexpr const char* kJefeHmac =
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

// The buffer has room for the largest digest; the call sets length to the bytes really written, 32
// for SHA-256, and just those are turned into 64 hex digits.
std::string jefe_hmac() {
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Seven arguments: the last one is passed on the stack.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
  return hex(out, length);
}

// Needs a process in which nothing has called the crypto or zip library yet. It calls crypto first
// and checks that zip is still closed, then does the same for zip, so that a resolver opening
// everything at once would fail here.
TEST(LazyLibraries, EachLibraryIsOpenedByTheFirstCallOfOneOfItsFunctions) {
  // ASSERT rather than EXPECT: if a library were already open, the later checks that a call opened
  // it would prove nothing.
  ASSERT_FALSE(loaded(VELMIROS_LIBCRYPTO_SONAME));
  ASSERT_FALSE(loaded(VELMIROS_LIBZIP_SONAME));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_EQ(hex(digest, sizeof digest), kAbcSha256);
  EXPECT_TRUE(loaded(VELMIROS_LIBCRYPTO_SONAME));
  EXPECT_FALSE(loaded(VELMIROS_LIBZIP_SONAME));
  // The TLS library depends on the crypto library, not the other way round, so a digest must leave
  // it closed.
  EXPECT_FALSE(loaded(VELMIROS_LIBSSL_SONAME));
  // A second call goes straight to the library, with the same result.
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_EQ(hex(digest, sizeof digest), kAbcSha256);

  EXPECT_EQ(jefe_hmac(), kJefeHmac);
  // The same digest through a context, fed as "a" and then "bc": the split must not change the
  // result. These calls also pass pointers returned by one jump on to the next.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(context, "a", 1), 1);
  ASSERT_EQ(EVP_DigestUpdate(context, "bc", 2), 1);
  unsigned int length = 0;
  ASSERT_EQ(EVP_DigestFinal_ex(context, digest, &length), 1);
  EVP_MD_CTX_free(context);
  EXPECT_EQ(hex(digest, length), kAbcSha256);
  // Just the success results are checked here; the number goes from 1000 to 999 and is not read
  // back.
  BIGNUM* number = BN_new();
  ASSERT_EQ(BN_set_word(number, 1000), 1);
  ASSERT_EQ(BN_sub_word(number, 1), 1);
  BN_free(number);

  // The zip library, for an archive written and read back.
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmiros-lazy-" + std::to_string(::getpid()) + ".zip");
  int error = 0;
  // The process id in the name keeps parallel runs apart, and ZIP_TRUNCATE drops whatever an
  // earlier run with the same id left there.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << error;
  EXPECT_TRUE(loaded(VELMIROS_LIBZIP_SONAME));
  // Static because the source refers to these bytes without copying them, and they are read when
  // zip_close writes the archive. The final 0 of zip_source_buffer tells the library not to free
  // them.
  static const char kText[] = "hello from the archive";
  zip_source_t* source = zip_source_buffer(archive, kText, sizeof kText - 1, 0);
  ASSERT_NE(source, nullptr);
  // The result is the new entry's index, 0 for the first one. On success the archive owns the
  // source, so the test does not free it.
  ASSERT_EQ(zip_file_add(archive, "note.txt", source, ZIP_FL_OVERWRITE), 0);
  // This is the step that writes the file; it also frees the archive object, hence the fresh
  // zip_open for reading.
  ASSERT_EQ(zip_close(archive), 0);
  archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr) << error;
  ASSERT_EQ(zip_get_num_entries(archive, 0), 1);
  EXPECT_STREQ(zip_get_name(archive, 0, 0), "note.txt");
  zip_file_t* file = zip_fopen_index(archive, 0, 0);
  ASSERT_NE(file, nullptr);
  // Zeroed, so that the 22 bytes read into it end in a null byte and can be compared as a C
  // string.
  char buffer[64] = {};
  EXPECT_EQ(zip_fread(file, buffer, sizeof buffer), static_cast<zip_int64_t>(sizeof kText - 1));
  EXPECT_STREQ(buffer, kText);
  zip_fclose(file);
  // Closes without writing anything back, since the archive was opened just for reading.
  zip_discard(archive);
  std::filesystem::remove(path);
}

// The text the compression cases pack and unpack: long enough to be packed, with repeats.
std::string sample_text() {
  // The remainder by 17 gives 17 different lines repeated over 200, 4280 bytes in all, so each
  // packer finds plenty of repeats.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i % 17) + " of the answer\n";
  return text;
}

// The pointer leads into the string itself and holds only while that string lives unchanged.
const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// gzip framing (window bits 31), as the API's answers use it.
std::string zlib_round_trip(const std::string& text) {
  // As in the other helpers here, a failing step returns its own name instead of the text, so the
  // comparison in the test shows where it stopped. The 31 is 15 for a 32 KiB window plus 16 for
  // the gzip header and trailer.
  z_stream out{};
  if (deflateInit2(&out, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "deflateInit2";
  // With deflateBound bytes of room a single deflate call with Z_FINISH can complete the stream,
  // so no loop is needed.
  std::string packed(deflateBound(&out, text.size()), '\0');
  out.next_in = const_cast<Bytef*>(bytes_of(text));
  out.avail_in = static_cast<uInt>(text.size());
  out.next_out = reinterpret_cast<Bytef*>(packed.data());
  out.avail_out = static_cast<uInt>(packed.size());
  const int packed_status = deflate(&out, Z_FINISH);
  packed.resize(out.total_out);
  deflateEnd(&out);
  // Also requires the result to be smaller than the input, so a stream that merely stored the text
  // does not pass.
  if (packed_status != Z_STREAM_END || packed.size() >= text.size()) return "deflate";
  z_stream in{};
  if (inflateInit2(&in, 31) != Z_OK) return "inflateInit2";
  // The output is known to fit, with 16 bytes to spare, so one inflate call reaches the end.
  // Z_STREAM_END also means that the checksum and length in the gzip trailer agreed.
  std::string unpacked(text.size() + 16, '\0');
  in.next_in = reinterpret_cast<Bytef*>(packed.data());
  in.avail_in = static_cast<uInt>(packed.size());
  in.next_out = reinterpret_cast<Bytef*>(unpacked.data());
  in.avail_out = static_cast<uInt>(unpacked.size());
  const int unpacked_status = inflate(&in, Z_FINISH);
  unpacked.resize(in.total_out);
  inflateEnd(&in);
  return unpacked_status == Z_STREAM_END ? unpacked : "inflate";
}

// Packs with the encoder library in one call and unpacks with the separate decoder library as a
// stream, so this one case opens both.
std::string brotli_round_trip(const std::string& text) {
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Goes in as the room available and comes out as the compressed size. The decoder is given this
  // size, not packed.size(), which still counts the unused tail.
  std::size_t packed_size = packed.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             text.size(), bytes_of(text), &packed_size,
                             reinterpret_cast<std::uint8_t*>(packed.data()))) {
    return "BrotliEncoderCompress";
  }
  // Null allocator functions select the library's default malloc and free.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return "BrotliDecoderCreateInstance";
  std::string unpacked(text.size() + 16, '\0');
  std::size_t available_in = packed_size, available_out = unpacked.size(), total = 0;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
  auto* next_out = reinterpret_cast<std::uint8_t*>(unpacked.data());
  const auto result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                                    &next_out, &total);
  BrotliDecoderDestroyInstance(state);
  unpacked.resize(total);
  // Success means the stream ended; a decoder wanting more input or more room gives another result
  // and so the step's name.
  return result == BROTLI_DECODER_RESULT_SUCCESS ? unpacked : "BrotliDecoderDecompressStream";
}

// Compresses in one call at level 3 and decompresses through the streaming functions, so both
// kinds of call pass through the jumps.
std::string zstd_round_trip(const std::string& text) {
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  const std::size_t packed_size =
      ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(packed_size)) return "ZSTD_compress";
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return "ZSTD_createDStream";
  std::string unpacked(text.size() + 16, '\0');
  ZSTD_inBuffer in{packed.data(), packed_size, 0};
  ZSTD_outBuffer out{unpacked.data(), unpacked.size(), 0};
  // Zero means the frame is complete and fully written out. A positive value means the frame is
  // unfinished, and an error is a code that ZSTD_isError recognises, so both are refused below.
  const std::size_t left = ZSTD_decompressStream(stream, &out, &in);
  ZSTD_freeDStream(stream);
  if (ZSTD_isError(left) || left != 0) return "ZSTD_decompressStream";
  unpacked.resize(out.pos);
  return unpacked;
}

// The pattern's count of groups, and the two groups of a match before and after the library
// compiled the pattern to machine code.
std::string pcre2_groups() {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("(\\w+)@(\\w+)"),
                                   PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
  if (code == nullptr) return "pcre2_compile";
  std::uint32_t count = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count) != 0) return "pcre2_pattern_info";
  // Sized from the pattern: one pair of offsets for the whole match and one for each of the two
  // groups.
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  const std::string subject = "write to agent@velmiros today";
  std::string groups = std::to_string(count) + ":";
  // The first pass matches by interpretation and then asks for machine code; the second uses that
  // code where it exists. Both must add "agent velmiros;".
  for (int pass = 0; pass < 2; ++pass) {
    // Seven arguments: the last one is passed on the stack.
    if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, match,
                    nullptr) != 3) {
      groups += "no match;";
      continue;
    }
    // Pairs of start and end offsets, the whole match first. Here group 1 is 9 to 14, "agent", and
    // group 2 is 15 to 23, "velmiros", so each length is end minus start.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    groups += subject.substr(ovector[2], ovector[3] - ovector[2]) + " " +
              subject.substr(ovector[4], ovector[5] - ovector[4]) + ";";
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT support the match is the same
  }
  pcre2_match_data_free(match);
  pcre2_code_free(code);
  return groups;
}

// Copies a string the XML library allocated for the caller and frees the original; null, an
// attribute that is absent, becomes "(none)".
std::string taken(xmlChar* value) {
  if (value == nullptr) return "(none)";
  std::string text(reinterpret_cast<const char*>(value));
  // xmlFree is a variable holding a function pointer, which a jump to a function cannot stand in
  // for. The library is asked for its current free function through xmlMemGet instead.
  xmlFreeFunc free_text = nullptr;
  xmlMemGet(&free_text, nullptr, nullptr, nullptr);
  if (free_text != nullptr) free_text(value);
  return text;
}

// An element's name, depth, emptiness and attributes by name and by namespace.
std::string xml_element() {
  static const char kXml[] = R"(<sheet xmlns:r="urn:r"><cell r="B2" r:id="rId7"/></sheet>)";
  xmlTextReaderPtr reader =
      xmlReaderForMemory(kXml, sizeof kXml - 1, nullptr, nullptr, XML_PARSE_NONET);
  if (reader == nullptr) return "xmlReaderForMemory";
  std::string seen;
  // 1 means a node was read; both 0 at the end and -1 on an error end the loop, and an error shows
  // as missing text in the result.
  while (xmlTextReaderRead(reader) == 1) {
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
    // This name belongs to the reader, unlike the attribute values below, which taken() has to
    // free.
    const xmlChar* name = xmlTextReaderConstLocalName(reader);
    seen += std::string(reinterpret_cast<const char*>(name)) + "@" +
            std::to_string(xmlTextReaderDepth(reader)) +
            (xmlTextReaderIsEmptyElement(reader) == 1 ? "/" : "");
    // Only the cell is at depth 1. It has a plain r and an id in the namespace urn:r, so a lookup
    // that confused prefix and name would not give B2 and rId7.
    if (xmlTextReaderDepth(reader) == 1) {
      seen += " r=" + taken(xmlTextReaderGetAttribute(reader, BAD_CAST "r")) +
              " id=" + taken(xmlTextReaderGetAttributeNs(reader, BAD_CAST "id", BAD_CAST "urn:r"));
      // An element has no value of its own, so null is expected and "value?" would make the
      // comparison fail.
      if (xmlTextReaderConstValue(reader) != nullptr) seen += " value?";
    }
    seen += ";";
  }
  xmlFreeTextReader(reader);
  return seen;
}

// Argon2id of "password" under the salt "somesalt" (t=2, m=64 KiB, p=1), raw and verified.
std::string argon2_hash() {
  // The lengths passed below leave out the closing null byte, which would otherwise be hashed as
  // part of the password and the salt.
  static const char kPassword[] = "password", kSalt[] = "somesalt";
  unsigned char hash[32];
  // Nine arguments: three of them on the stack.
  const int status = argon2id_hash_raw(2, 64, 1, kPassword, sizeof kPassword - 1, kSalt,
                                       sizeof kSalt - 1, hash, sizeof hash);
  if (status != ARGON2_OK) return argon2_error_message(status);
  // The encoded form carries the parameters and the salt, so verifying needs just the password.
  // The right one must give "OK" and "passw0rd", with a zero, the mismatch message.
  static const char kEncoded[] =
      "$argon2id$v=19$m=64,t=2,p=1$c29tZXNhbHQ$FqGkmHNGCd0BRW2kBt6fPZ2pPmyGwwChL8FGUhTOSSI";
  return hex(hash, sizeof hash) + " " +
         argon2_error_message(argon2_verify(kEncoded, kPassword, sizeof kPassword - 1, Argon2_id)) +
         " / " + argon2_error_message(argon2_verify(kEncoded, "passw0rd", 8, Argon2_id));
}

// A URL's parts as the parser gives them, its path decoded.
std::string url_parts() {
  // The view keeps pointers into the text it parsed; a string literal outlives it. The port is
  // read back both as a number and as text, and "%20" must come out as a space.
  auto parsed =
      boost::urls::parse_absolute_uri("https://api.example.com:8443/v1/chat%20log?stream=true");
  if (!parsed) return "parse_absolute_uri";
  const boost::urls::url_view& url = *parsed;
  return std::string(url.scheme()) + " " + std::string(url.encoded_host()) + " " +
         std::string(url.encoded_host_and_port()) + " " + std::string(url.encoded_authority()) +
         " " + std::string(url.encoded_host_address()) + " " + std::to_string(url.port_number()) +
         (url.has_port() ? " " + std::string(url.port()) : " no port") + " " +
         url.encoded_path().decode() +
         (url.has_query() ? " " + std::string(url.encoded_query()) : "");
}

// A zone's offset and abbreviation in winter and in summer, from the system's zone database.
std::string zone_offsets() {
  using namespace std::chrono;
  // The zone belongs to the library's database, so nothing here frees it.
  const date::time_zone* zone = date::locate_zone("Europe/Berlin");
  std::string offsets;
  // Midnight UTC in mid-January and mid-July 2026: Berlin is one hour ahead in the first, "CET
  // 3600", and two in the second, "CEST 7200".
  for (const auto day :
       {date::sys_days{date::year{2026} / 1 / 15}, date::sys_days{date::year{2026} / 7 / 15}}) {
    const auto info = zone->get_info(date::sys_seconds{day});
    offsets += info.abbrev + " " + std::to_string(info.offset.count()) + ";";
  }
  // On 29 March 2026 Berlin's clocks go from 02:00 straight to 03:00, so 02:30 local time does not
  // exist and the answer must be "gap".
  const auto local = zone->get_info(
      date::local_seconds{date::local_days{date::year{2026} / 3 / 29} + hours(2) + minutes(30)});
  offsets += local.result == date::local_info::nonexistent ? "gap" : "no gap";
  // The library's exception comes through the jump to the caller.
  try {
    date::locate_zone("Nowhere/Atlantis");
  } catch (const std::runtime_error&) {
    offsets += "; unknown zone refused";
  }
  return offsets;
}

// Unicode properties, case mapping and a conversion, by ICU's versioned names.
std::string icu_answers() {
  // Gives "110111": the ideographic space is white space, é is alphabetic, the underscore is not
  // alphanumeric, U+0663 is a decimal digit, U+1F600 is an emoji, and the Hebrew letter's
  // direction class is 1, right to left.
  std::string answers = std::to_string(u_isUWhiteSpace(0x3000)) +
                        std::to_string(u_isUAlphabetic(0x00E9)) + std::to_string(u_isalnum('_')) +
                        std::to_string(u_charType(0x0663) == U_DECIMAL_DIGIT_NUMBER) +
                        std::to_string(u_hasBinaryProperty(0x1F600, UCHAR_EMOJI)) +
                        std::to_string(u_getIntPropertyValue(0x05D0, UCHAR_BIDI_CLASS));
  // One status runs through the calls below. An ICU function given a failed status does nothing,
  // so the check at the end catches a failure at any of them.
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  char mapped[64];
  // The -1 says the input ends at its null byte. The result is a length in bytes, not letters; it
  // is used as the string's length because the buffer is reused for the next mapping.
  const int lower = ucasemap_utf8ToLower(map, mapped, sizeof mapped, "ÄRGER Straße", -1, &status);
  answers += " " + std::string(mapped, lower > 0 ? lower : 0);
  // Upper case can change the letters' count: ß becomes SS, so "straße" gives "STRASSE".
  const int upper = ucasemap_utf8ToUpper(map, mapped, sizeof mapped, "straße", -1, &status);
  answers += " " + std::string(mapped, upper > 0 ? upper : 0);
  ucasemap_close(map);
  char latin1[16];
  const int converted =
      ucnv_convert("ISO-8859-1", "UTF-8", latin1, sizeof latin1, "café", -1, &status);
  // In Latin-1 é is the single byte e9, so the four letters give 636166e9; in UTF-8 it would take
  // two bytes.
  answers +=
      " " + hex(reinterpret_cast<const unsigned char*>(latin1), converted > 0 ? converted : 0);
  UConverter* converter = ucnv_open("UTF-8", &status);
  ucnv_close(converter);
  return U_SUCCESS(status) ? answers : answers + " failed";
}

// Runs each helper twice and compares its text with a fixed answer. The helpers report failures as
// text, so one table can hold libraries with very different calls.
TEST(LazyLibraries, CompressionRegexXmlArgon2UrlZoneAndIcuCallsGiveTheLibrariesAnswers) {
  const std::string text = sample_text();
  struct Case {
    const char* soname;
    std::function<std::string()> call;
    std::string expected;
  };
  // The order matters to the check in the loop: once the XML case has run, its library stays open
  // and the later cases no longer ask whether theirs was closed.
  const Case cases[] = {
      {VELMIROS_LIBZ_SONAME, [&] { return zlib_round_trip(text); }, text},
      {VELMIROS_LIBBROTLIENC_SONAME, [&] { return brotli_round_trip(text); }, text},
      {VELMIROS_LIBZSTD_SONAME, [&] { return zstd_round_trip(text); }, text},
      {VELMIROS_LIBPCRE2_SONAME, pcre2_groups, "2:agent velmiros;agent velmiros;"},
      {VELMIROS_LIBXML2_SONAME, xml_element, "sheet@0;cell@1/ r=B2 id=rId7;"},
      {VELMIROS_LIBARGON2_SONAME, argon2_hash,
       "16a1a498734609dd01456da406de9f3d9da93e6c86c300a12fc1465214ce4922 OK / The password "
       "does not match the supplied hash"},
      {VELMIROS_LIBBOOST_URL_SONAME, url_parts,
       "https api.example.com api.example.com:8443 api.example.com:8443 api.example.com 8443 "
       "8443 /v1/chat log stream=true"},
      {VELMIROS_LIBICUUC_SONAME, icu_answers, "110111 ärger straße STRASSE 636166e9"},
      {VELMIROS_LIBDATE_TZ_SONAME, zone_offsets, "CET 3600;CEST 7200;gap; unknown zone refused"},
  };
  for (const auto& c : cases) {
    // The zip library brings zlib with it, as the XML library does.
    if (!loaded(VELMIROS_LIBZIP_SONAME) && !loaded(VELMIROS_LIBXML2_SONAME)) {
      // Asked before the call, so that the matching check after it shows the call itself opened
      // the library.
      EXPECT_FALSE(loaded(c.soname)) << c.soname;
    }
    EXPECT_EQ(c.call(), c.expected) << c.soname;
    EXPECT_TRUE(loaded(c.soname)) << c.soname;
    // Once opened, the jumps go straight to the library.
    EXPECT_EQ(c.call(), c.expected) << c.soname << ", second call";
  }
  // The brotli case names the encoder library; its decoder, opened by the same helper, is checked
  // here.
  EXPECT_TRUE(loaded(VELMIROS_LIBBROTLIDEC_SONAME));
}

// Starts eight threads together on the same functions, each of which must get a right digest and a
// right HMAC whichever thread fills a slot first.
TEST(LazyLibraries, ThreadsRacingToTheFirstCallsAllGetTheLibrariesAnswers) {
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<std::string> digests(kThreads), macs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A starting gate: each thread counts itself in and spins until the count reaches 0. The
      // eighth brings it to 0 and goes straight on. Spinning rather than sleeping lets them leave
      // at nearly the same moment.
      if (--waiting > 0) {
        while (waiting.load() > 0) {
        }
      }
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
      // Each thread writes just its own element of vectors sized beforehand, so no lock is needed.
      digests[t] = hex(digest, sizeof digest);
      macs[t] = jefe_hmac();
    });
  }
  // The results are read after the joins, which make the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(digests[t], kAbcSha256) << t;
    EXPECT_EQ(macs[t], kJefeHmac) << t;
  }
}

}  // namespace

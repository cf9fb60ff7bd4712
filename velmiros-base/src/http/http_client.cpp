// The libcurl wrapper. Each hop of a request runs on a multi handle so that a stop request can
// wake the wait at once (curl_multi_wakeup) instead of at the next progress tick. Redirects are
// followed here rather than by libcurl so that the caller sees, and may refuse, every hop.
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/plain_http.hpp"
#include "velmiros/base/log/log_batch.hpp"

#include "plain_http.hpp"
#include "velmiros_built_libcurl.hpp"

#include "velmiros/text/ascii.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmiros::base {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl and the two dozen libraries it brings (TLS, Kerberos, LDAP, SSH and more) are opened
// by the first outbound request the plain client does not take rather than when the program
// starts: loading them took about 4 ms of the daemon's start-up and 4 MiB of its memory, and a
// daemon that only answers locally, or asks a model over plain HTTP, never needs them. The
// functions are called through this table, with libcurl's own signatures.
struct CurlLibrary {
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_free) free;
  decltype(&curl_global_init) global_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
  decltype(&curl_version_info) version_info;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

struct LoadedCurl {
  CurlLibrary api{};
  std::string failure;  // empty once loaded and initialised
  // The plain client was matched against this build of libcurl (its request bytes, its
  // Accept-Encoding list, its reading of answers); with another one every request is libcurl's.
  bool plain_client_matches = false;
};

constexpr unsigned kPlainClientCurlVersion = 0x075801;  // 7.88.1
constexpr long kPlainClientCurlFeatures =
    CURL_VERSION_LIBZ | CURL_VERSION_BROTLI | CURL_VERSION_ZSTD;

bool plain_client_matches_curl(unsigned version, long features) {
  return version == kPlainClientCurlVersion &&
         (features & kPlainClientCurlFeatures) == kPlainClientCurlFeatures &&
         plain::decoders_available();
}

// Whether the libcurl file the build read is the one this process would load, decided once.
// While it is, whether the plain client takes a request is known without opening libcurl (and
// with it TLS, Kerberos, LDAP, SSH: 7 MiB from a daemon's first model call on), and libcurl is
// opened from that file when a request needs it, so that the library asked is the one read.
bool built_libcurl_loads() {
  static const bool loads =
      plain::kBuiltLibcurlRead && plain::libcurl_file_unchanged(plain::kBuiltLibcurl);
  return loads;
}

const LoadedCurl& loaded_curl() {
  static const LoadedCurl loaded = [] {
    LoadedCurl result;
    const char* file = built_libcurl_loads() ? plain::kBuiltLibcurl.path : kCurlLibrary;
    // Kept open until the process ends: the pooled handles live as long.
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      result.failure = reason != nullptr ? reason : file;
      return result;
    }
    auto found = [&](const char* name, auto& slot) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
      if (slot == nullptr && result.failure.empty()) {
        result.failure = std::string(kCurlLibrary) + " has no " + name;
      }
    };
    found("curl_easy_cleanup", result.api.easy_cleanup);
    found("curl_easy_getinfo", result.api.easy_getinfo);
    found("curl_easy_init", result.api.easy_init);
    found("curl_easy_reset", result.api.easy_reset);
    found("curl_easy_setopt", result.api.easy_setopt);
    found("curl_easy_strerror", result.api.easy_strerror);
    found("curl_free", result.api.free);
    found("curl_global_init", result.api.global_init);
    found("curl_multi_add_handle", result.api.multi_add_handle);
    found("curl_multi_cleanup", result.api.multi_cleanup);
    found("curl_multi_info_read", result.api.multi_info_read);
    found("curl_multi_init", result.api.multi_init);
    found("curl_multi_perform", result.api.multi_perform);
    found("curl_multi_poll", result.api.multi_poll);
    found("curl_multi_remove_handle", result.api.multi_remove_handle);
    found("curl_multi_wakeup", result.api.multi_wakeup);
    found("curl_slist_append", result.api.slist_append);
    found("curl_slist_free_all", result.api.slist_free_all);
    found("curl_url", result.api.url);
    found("curl_url_cleanup", result.api.url_cleanup);
    found("curl_url_get", result.api.url_get);
    found("curl_url_set", result.api.url_set);
    found("curl_version_info", result.api.version_info);
    if (result.failure.empty() && result.api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      result.failure = "libcurl could not be initialised";
    }
    if (result.failure.empty()) {
      const curl_version_info_data* version = result.api.version_info(CURLVERSION_NOW);
      result.plain_client_matches =
          version != nullptr && plain_client_matches_curl(version->version_num, version->features);
    }
    return result;
  }();
  return loaded;
}

// Only called once loaded_curl() succeeded (every handle comes from it).
const CurlLibrary& curl_api() {
  return loaded_curl().api;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_api().easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_api().multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_api().url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What a pooled multi handle keeps for its next request besides its connections: the easy
// handle of its last transfer, reset to its defaults (its buffers stay allocated), and
// the header list made for the last request's headers, used again while they are the same.
// Only a transfer that ended without an error leaves them; any failure drops them with the
// multi handle.
struct KeptTransfer {
  Easy easy;
  HeaderList headers;
  std::vector<HttpHeader> header_source;  // the request headers `headers` was made from
  bool labels_form_body = true;           // and the request's label_form_body
};

bool same_headers(const std::vector<HttpHeader>& a, const std::vector<HttpHeader>& b) {
  return std::ranges::equal(a, b, [](const HttpHeader& x, const HttpHeader& y) {
    return x.name == y.name && x.value == y.value;
  });
}

bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool has_line_break(std::string_view s) {
  // One pass over the bytes (a search of the set for each byte would call out for each).
  for (const char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError error(HttpErrorKind kind, std::string message, int curl_code = 0) {
  return HttpError{kind, std::move(message), curl_code};
}

// What one hop collects while libcurl runs it.
struct Hop {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  HttpResponse response;
  bool may_follow = false;  // redirects are allowed, so a 3xx body is not the caller's
  std::size_t body_bytes = 0;
  bool too_large = false;
  std::uint64_t declared_length = 0;  // of an answer refused as too large before its body
  bool aborted = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    hop.response.headers.clear();  // a new block: 1xx interim answers and redirects are dropped
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_api().easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    const bool followed =
        hop.may_follow && is_redirect_status(status) && hop.response.header("Location").has_value();
    if (hop.request->on_head && !followed && status >= 200)
      hop.request->on_head(int(status), hop.response.headers);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    hop.response.headers.push_back({std::string(text::trim_ascii_blanks(line.substr(0, colon))),
                                    std::string(text::trim_ascii_blanks(line.substr(colon + 1)))});
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t length = size * count;
  long status = 0;
  curl_api().easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
  if (hop.may_follow && is_redirect_status(status)) return length;

  // An answer that announces a plain body beyond the limit is refused before any of it is kept.
  if (hop.body_bytes == 0 && hop.request->max_body_bytes != 0 &&
      !hop.response.header("Content-Encoding")) {
    if (auto declared = hop.response.header("Content-Length")) {
      std::uint64_t value = 0;
      auto [end, failure] =
          std::from_chars(declared->data(), declared->data() + declared->size(), value);
      if (failure == std::errc{} && end == declared->data() + declared->size() &&
          value > hop.request->max_body_bytes) {
        hop.declared_length = value;
        hop.too_large = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  hop.body_bytes += length;
  if (hop.request->max_body_bytes != 0 && hop.body_bytes > hop.request->max_body_bytes) {
    hop.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const bool success = status >= 200 && status < 300;
  if (hop.request->on_body && (success || !hop.request->on_body_for_success_only)) {
    if (!hop.request->on_body(std::string_view(data, length))) {
      hop.aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    hop.response.body.append(data, length);
  }
  return length;
}

// The plain client's codes are libcurl's, so that one mapping to error kinds serves both.
static_assert(plain::kUnsupportedProtocol == int{CURLE_UNSUPPORTED_PROTOCOL} &&
              plain::kUrlMalformat == int{CURLE_URL_MALFORMAT} &&
              plain::kCouldntResolveProxy == int{CURLE_COULDNT_RESOLVE_PROXY} &&
              plain::kCouldntResolveHost == int{CURLE_COULDNT_RESOLVE_HOST} &&
              plain::kCouldntConnect == int{CURLE_COULDNT_CONNECT} &&
              plain::kOperationTimedOut == int{CURLE_OPERATION_TIMEDOUT});

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_api().url());
  if (!parsed || curl_api().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  Origin origin;
  std::pair<CURLUPart, std::string*> parts[] = {{CURLUPART_SCHEME, &origin.scheme},
                                                {CURLUPART_HOST, &origin.host},
                                                {CURLUPART_PORT, &origin.port}};
  for (auto [part, out] : parts) {
    char* text = nullptr;
    if (curl_api().url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK)
      return std::nullopt;
    *out = text;
    curl_api().free(text);
  }
  origin.host = text::to_ascii_lower(origin.host);
  return origin;
}

// The request for the location of a redirect: 303 (and 301/302 after a POST) turns into a GET
// without a body, as browsers do; credentials are not carried to another origin.
HttpRequest next_request(const HttpRequest& current, long status, const std::string& location) {
  HttpRequest next = current;
  next.url = location;
  if ((status == 303 && current.method != "HEAD") ||
      ((status == 301 || status == 302) && current.method == "POST")) {
    next.method = "GET";
    next.body.clear();
    std::erase_if(next.headers, [](const HttpHeader& h) {
      return text::iequals_ascii(h.name, "Content-Type") ||
             text::iequals_ascii(h.name, "Content-Length");
    });
  }
  auto from = origin_of(current.url);
  auto to = origin_of(location);
  if (!from || !to || *from != *to) {
    std::erase_if(next.headers, [](const HttpHeader& h) {
      return text::iequals_ascii(h.name, "Authorization") ||
             text::iequals_ascii(h.name, "Cookie") ||
             text::iequals_ascii(h.name, "Proxy-Authorization");
    });
  }
  return next;
}

struct HopResult {
  HttpResponse response;
  std::optional<std::string> location;  // set when this answer is a redirect to follow
};

// `kept`, when given, is the transfer state of a pooled multi handle: its easy handle and header
// list are used when present and left there for the next request when this hop succeeds.
std::expected<HopResult, HttpError> run_hop(CURLM* multi, const HttpRequest& request,
                                            std::chrono::milliseconds hop_timeout,
                                            KeptTransfer* kept) {
  Easy easy;
  if (kept != nullptr && kept->easy) {
    easy = std::move(kept->easy);  // reset when it was kept
  } else {
    easy.reset(curl_api().easy_init());
  }
  if (!easy) return std::unexpected(error(HttpErrorKind::transfer, "cannot create a transfer"));
  CURL* e = easy.get();
  char error_text[CURL_ERROR_SIZE] = {};

  Hop hop;
  hop.request = &request;
  hop.easy = e;
  hop.may_follow = request.max_redirects > 0;

  HeaderList headers;
  if (kept != nullptr && kept->headers && kept->labels_form_body == request.label_form_body &&
      same_headers(kept->header_source, request.headers)) {
    // Checked when the list was made.
    headers = std::move(kept->headers);
  } else {
    bool has_expect = false;
    bool has_type = false;
    for (const auto& header : request.headers) {
      if (!is_token(header.name) || has_line_break(header.value)) {
        return std::unexpected(
            error(HttpErrorKind::invalid_request, "invalid header " + header.name));
      }
      has_expect = has_expect || text::iequals_ascii(header.name, "Expect");
      has_type = has_type || text::iequals_ascii(header.name, "Content-Type");
      std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      headers.reset(curl_api().slist_append(headers.release(), line.c_str()));
    }
    // No "Expect: 100-continue" round trip before large bodies.
    if (!has_expect) headers.reset(curl_api().slist_append(headers.release(), "Expect:"));
    // The removal form keeps libcurl from adding its form label.
    if (!has_type && !request.label_form_body) {
      headers.reset(curl_api().slist_append(headers.release(), "Content-Type:"));
    }
    if (kept != nullptr) {
      kept->header_source = request.headers;
      kept->labels_form_body = request.label_form_body;
    }
  }
  HeaderList pins;
  for (const auto& entry : request.resolve) {
    pins.reset(curl_api().slist_append(pins.release(), entry.c_str()));
  }

  curl_api().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_api().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_api().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_api().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_api().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (pins) curl_api().easy_setopt(e, CURLOPT_RESOLVE, pins.get());
  curl_api().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout.count()));
  curl_api().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(hop_timeout.count()));
  curl_api().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_api().easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_api().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_api().easy_setopt(e, CURLOPT_WRITEDATA, &hop);

  if (request.method == "HEAD") {
    curl_api().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_api().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_api().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_api().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
      curl_api().easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_api().multi_add_handle(multi, e);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  int running = 1;
  while (true) {
    if (request.stop.stop_requested()) {
      cancelled = true;
      break;
    }
    if (curl_api().multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_api().multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == e)
          result = message->data.result;
      }
      break;
    }
    // Lines held back on this thread are not kept waiting for the exchange. They are handed
    // over once the request is on its way, while the answer is awaited, so that waking the
    // log's writer does not delay the request.
    hand_over_thread_log_lines();
    curl_api().multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_api().multi_remove_handle(multi, e);
  hand_over_thread_log_lines();

  if (cancelled) return std::unexpected(error(HttpErrorKind::cancelled, "request cancelled"));
  if (hop.too_large) {
    HttpError too_large =
        error(HttpErrorKind::body_too_large, "response body larger than the limit of " +
                                                 std::to_string(request.max_body_bytes) + " bytes");
    too_large.declared_length = hop.declared_length;
    return std::unexpected(std::move(too_large));
  }
  if (hop.aborted) return std::unexpected(error(HttpErrorKind::aborted, "transfer aborted"));
  if (result != CURLE_OK) {
    std::string message = error_text[0] != '\0' ? error_text : curl_api().easy_strerror(result);
    return std::unexpected(error(plain::kind_of(result), std::move(message), result));
  }
  curl_api().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &hop.response.status);
  char* effective = nullptr;
  curl_api().easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  hop.response.url = effective != nullptr ? effective : request.url;
  HopResult out{std::move(hop.response), std::nullopt};
  if (hop.may_follow && is_redirect_status(out.response.status)) {
    char* location = nullptr;
    curl_api().easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) out.location = location;
  }
  if (kept != nullptr) {
    // Reset now, so that the idle handle points at nothing of this hop (its error text, its
    // callbacks' data, the request's body).
    curl_api().easy_reset(e);
    kept->easy = std::move(easy);
    kept->headers = std::move(headers);
  }
  return out;
}

// Multi handles kept between requests, one idle set per origin: a multi handle keeps the
// connections (and TLS sessions) of its transfers, so the next request to a model provider
// finds its connection open. Only requests without address pins and redirects are pooled: a
// kept connection is matched by host name, which would pass over a pinned address, and a
// redirected request leaves connections to hosts its origin does not name.
class MultiPool {
 public:
  static MultiPool& shared() {
    static MultiPool* pool = new MultiPool();  // used until exit, never torn down
    return *pool;
  }
  struct Entry {
    Multi multi;
    KeptTransfer transfer;  // cleaned up before its multi handle
  };
  Entry take(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = idle_.find(key); it != idle_.end() && !it->second.idle.empty()) {
        Entry entry = std::move(it->second.idle.back());
        it->second.idle.pop_back();
        return entry;
      }
    }
    return Entry{Multi(curl_api().multi_init()), {}};
  }
  void give_back(const std::string& key, Entry entry) {
    std::vector<Entry> dropped;  // cleaned up after the lock is let go
    std::lock_guard lock(mutex_);
    if (!idle_.contains(key) && idle_.size() >= kOrigins)
      dropped = plain::take_oldest_origin(idle_);
    auto& kept = idle_[key];
    kept.last = Clock::now();
    if (kept.idle.size() < kPerOrigin) kept.idle.push_back(std::move(entry));
  }

 private:
  static constexpr std::size_t kOrigins = 64;
  static constexpr std::size_t kPerOrigin = 16;
  struct Origin {
    std::vector<Entry> idle;
    Clock::time_point last;  // of the last handle given back
  };
  std::mutex mutex_;
  std::map<std::string, Origin> idle_;
};

// The pool key of a request, or nullopt when it is not pooled.
// A thread sends most of its requests to one provider's address: the key of the last address
// it asked for is kept, so that the address is not parsed again for every request.
std::optional<std::string> pool_key(const HttpRequest& request) {
  if (!request.resolve.empty() || request.max_redirects > 0) return std::nullopt;
  struct LastKey {
    std::string url;
    std::optional<std::string> key;
  };
  thread_local std::optional<LastKey> last;
  if (last && last->url == request.url) return last->key;
  auto origin = origin_of(request.url);
  std::optional<std::string> key;
  if (origin) key = origin->scheme + "://" + origin->host + ":" + origin->port;
  last = LastKey{request.url, key};
  return key;
}

// A multi handle for one request: from the pool when the request may share one, given back
// when the request ends (its transfers are removed by then).
class RequestMulti {
 public:
  explicit RequestMulti(const HttpRequest& request) : key_(pool_key(request)) {
    if (key_) {
      entry_ = MultiPool::shared().take(*key_);
    } else {
      entry_.multi.reset(curl_api().multi_init());
    }
  }
  ~RequestMulti() {
    if (key_ && entry_.multi && keep_) MultiPool::shared().give_back(*key_, std::move(entry_));
  }
  RequestMulti(const RequestMulti&) = delete;
  RequestMulti& operator=(const RequestMulti&) = delete;
  CURLM* get() const { return entry_.multi.get(); }
  explicit operator bool() const { return entry_.multi != nullptr; }
  // The kept easy handle and header list of a pooled handle; none for a request not pooled.
  KeptTransfer* kept() { return key_ ? &entry_.transfer : nullptr; }
  // A request that was stopped or failed leaves the handle out of the pool.
  void discard() { keep_ = false; }

 private:
  std::optional<std::string> key_;
  MultiPool::Entry entry_;
  bool keep_ = true;
};

}  // namespace

std::size_t body_size(const HttpRequest& request) {
  return request.body.size() + (request.body_piece ? request.body_piece->size() : 0);
}

void join_body(HttpRequest& request) {
  if (!request.body_piece) return;
  // Joined into a string of the whole body's size: an insert would grow the body's own block
  // and copy it twice.
  const std::size_t at = std::min(request.body_piece_at, request.body.size());
  const std::string_view body = request.body;
  std::string joined;
  joined.reserve(body.size() + request.body_piece->size());
  joined.append(body.substr(0, at)).append(*request.body_piece).append(body.substr(at));
  request.body = std::move(joined);
  request.body_piece.reset();
  request.body_piece_at = 0;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::iequals_ascii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool plain::libcurl_file_unchanged(const BuiltLibcurl& built) {
  // Either variable may name another file for the soname, or a library loaded before it.
  if (std::getenv("LD_LIBRARY_PATH") != nullptr || std::getenv("LD_PRELOAD") != nullptr) {
    return false;
  }
  struct stat file {};
  return ::stat(built.path, &file) == 0 && file.st_size == built.size &&
         file.st_mtim.tv_sec == built.modified_seconds &&
         file.st_mtim.tv_nsec == built.modified_nanoseconds;
}

namespace {

bool plain_client_matches() {
  if (built_libcurl_loads()) {
    static const bool matches =
        plain_client_matches_curl(plain::kBuiltLibcurl.version, plain::kBuiltLibcurl.features);
    return matches;
  }
  return loaded_curl().plain_client_matches;
}

// The plain client's target for a request it sends the same bytes for as libcurl, or nullopt
// (as well when libcurl, asked, could not be opened). Headers libcurl would refuse are left to
// it, for its error.
std::optional<plain::Target> plain_target(const HttpRequest& request) {
  if (!plain_client_matches()) return std::nullopt;
  for (const auto& header : request.headers) {
    if (!is_token(header.name) || has_line_break(header.value)) return std::nullopt;
  }
  return plain::target_of(request);
}

}  // namespace

bool plain_http_takes(const HttpRequest& request) {
  return is_token(request.method) && plain_target(request).has_value();
}

std::expected<HttpResponse, HttpError> http_request(HttpRequest request) {
  // A request the plain client takes leaves libcurl unopened, when the built file's record tells
  // that without it.
  if (is_token(request.method)) {
    if (auto target = plain_target(request)) return plain::send(request, *target);
  }
  if (const auto& curl = loaded_curl(); !curl.failure.empty()) {
    return std::unexpected(
        error(HttpErrorKind::transfer, "libcurl is unavailable: " + curl.failure));
  }
  // libcurl sends one buffer.
  join_body(request);
  if (!is_token(request.method)) {
    return std::unexpected(error(HttpErrorKind::invalid_request, "invalid method"));
  }
  RequestMulti multi(request);
  if (!multi) return std::unexpected(error(HttpErrorKind::transfer, "cannot create a transfer"));
  // Declared after the multi handle so that it is gone before the handle is cleaned up.
  std::stop_callback wake(request.stop, [m = multi.get()] { curl_api().multi_wakeup(m); });

  const auto deadline = Clock::now() + request.timeout;
  // libcurl writes and reads in one call: the request is told it goes out before it begins.
  if (request.on_sent) std::exchange(request.on_sent, nullptr)();
  for (int hop = 0;; ++hop) {
    auto remaining = std::chrono::milliseconds(0);
    if (request.timeout.count() > 0) {
      remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) {
        return std::unexpected(error(HttpErrorKind::timeout, "request timed out"));
      }
    }
    auto done = run_hop(multi.get(), request, remaining, multi.kept());
    if (!done) {
      multi.discard();
      return std::unexpected(std::move(done.error()));
    }
    if (!done->location) return std::move(done->response);
    const HttpResponse& response = done->response;
    const std::string& target = *done->location;

    if (hop + 1 > request.max_redirects) {
      return std::unexpected(error(HttpErrorKind::too_many_redirects, "too many redirects"));
    }
    HttpRequest next = next_request(request, response.status, target);
    if (request.on_redirect) {
      HttpRedirect redirect{response.status, response.url, target, hop + 1};
      if (auto allowed = request.on_redirect(redirect, next); !allowed) {
        return std::unexpected(error(HttpErrorKind::redirect_refused, allowed.error().message));
      }
    }
    // The stop token and the limits stay those of the original request.
    next.stop = request.stop;
    next.max_redirects = request.max_redirects;
    next.timeout = request.timeout;
    request = std::move(next);
  }
}

}  // namespace velmiros::base

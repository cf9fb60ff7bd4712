// Sorting a failed LLM call into a category, and wording it for users and chat channels.
#include "velmiros/runtime/llm/llm_error_classification.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "velmiros/document/json_text.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// Turns a provider's failure text and optional HTTP status into a category, a retry delay and a
// text fit to show. classify_llm_error lowers the message, lets a few statuses decide at once, and
// otherwise searches the pattern tables in a fixed order in which the first hit wins. The result
// is then built by classified_llm_error, whose user text comes from format_llm_error: JSON message
// pulled out, keys redacted, prefixes dropped, length cut. describe_llm_error_for_channel works
// apart from this, from text alone. The patterns must be lower case, because they are compared
// with lowered text.
constexpr std::string_view kContext[] = {
    "context_length_exceeded", "context length",     "context_length",  "maximum context",
    "context window",          "token limit",        "too many tokens", "max_tokens_exceeded",
    "max tokens exceeded",     "prompt is too long", "input too long",  "context.length"};
constexpr std::string_view kBilling[] = {"payment required",     "insufficient credits",
                                         "credit balance",       "billing",
                                         "insufficient balance", "usage limit"};
// Tested before kModelNotFound, so "api key not found" ends as an auth error even when the text
// also names a model.
constexpr std::string_view kAuth[] = {
    "invalid api key",      "invalid api_key",       "invalid apikey",    "incorrect api key",
    "invalid x-api-key",    "invalid token",         "unauthorized",      "invalid_auth",
    "authentication_error", "authentication failed", "api key not found", "api key is missing",
    "invalid credentials",  "not authenticated"};
constexpr std::string_view kRateLimit[] = {
    "rate limit",          "rate_limit",          "too many requests",  "exceeded quota",
    "exceeded your quota", "resource exhausted",  "resource_exhausted", "quota exceeded",
    "tokens per minute",   "requests per minute", "tpm limit",          "rpm limit"};
constexpr std::string_view kModelNotFound[] = {
    "model not found",   "model_not_found",   "unknown model", "does not exist", "not_found",
    "model unavailable", "model_unavailable", "no such model", "invalid model",  "is not found"};
constexpr std::string_view kEmptyResponse[] = {
    "eof while parsing a value", "eof while parsing",      "provider returned empty response",
    "empty response body",       "unexpected end of json", "unexpected eof"};
// Broad words such as "schema" or "malformed" stand here, which is why the more specific tables
// are searched before this one.
constexpr std::string_view kInvalidRequest[] = {"invalid request",
                                                "invalid_request",
                                                "malformed",
                                                "tool_use",
                                                "schema",
                                                "validation error",
                                                "validation_error",
                                                "invalid parameter",
                                                "invalid_parameter",
                                                "missing required",
                                                "bad request",
                                                "bad_request"};
constexpr std::string_view kOverload[] = {
    "overloaded",          "overloaded_error",      "service unavailable",
    "service_unavailable", "high demand",           "capacity",
    "server_error",        "internal server error", "internal_server_error"};
constexpr std::string_view kTimeout[] = {
    "timeout",       "timed out",    "deadline exceeded", "etimedout",
    "econnreset",    "econnrefused", "econnaborted",      "epipe",
    "ehostunreach",  "enetunreach",  "connection reset",  "connection refused",
    "network error", "fetch failed"};
// Words that show a 403 may be about something other than the key. One hit is enough to keep
// classify_llm_error from answering Auth at once and to send the message on to the general search.
constexpr std::string_view k403Hints[] = {
    "quota",      "limit",         "balance",        "credit",      "billing",
    "region",     "not available", "not supported",  "not allowed", "access denied",
    "permission", "insufficient",  "exceeded",       "capacity",    "blocked",
    "restricted", "not enabled",   "does not exist", "model"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Plain substring search, stopping at the first hit; it is case-sensitive, so callers pass text
// already lowered.
bool matches(std::string_view lower, std::span<const std::string_view> patterns) {
  for (auto p : patterns) {
    if (contains(lower, p)) return true;
  }
  return false;
}

// Lets callers write the patterns as a braced list; the span is used only during the call, while
// the list is still alive.
bool matches(std::string_view lower, std::initializer_list<std::string_view> patterns) {
  return matches(lower, std::span<const std::string_view>(patterns.begin(), patterns.size()));
}

// Both ends are included, and a missing status is in no range.
bool in_range(std::optional<std::uint16_t> status, std::uint16_t low, std::uint16_t high) {
  return status && *status >= low && *status <= high;
}

// The title goes before a provider's detail; the sentence stands alone when there is no detail to
// show.
struct CategoryWords {
  std::string_view title;
  std::string_view sentence;
};

CategoryWords words_of(LlmErrorCategory category) {
  switch (category) {
    case LlmErrorCategory::RateLimit:
      return {"Rate limited", "Rate limited \u2014 retrying shortly."};
    case LlmErrorCategory::Overloaded:
      return {"Provider overloaded", "Provider temporarily overloaded \u2014 retrying."};
    case LlmErrorCategory::Timeout:
      return {"Request timed out", "Request timed out. Check your network connection."};
    case LlmErrorCategory::Billing:
      return {"Billing issue", "Billing issue. Check your API plan and balance."};
    case LlmErrorCategory::Auth:
      return {"Auth error", "Auth error. Check your API key configuration."};
    case LlmErrorCategory::ContextOverflow:
      return {"Context too long", "Context too long for the model's context window."};
    case LlmErrorCategory::Format:
      return {"Request failed", "Request failed. Check API key and model config."};
    case LlmErrorCategory::ModelNotFound:
      return {"Model not found", "Model not found. Check the model name."};
  }
  // Reached only for a value outside the enumerators, which is worded like Format.
  return {"Request failed", "Request failed. Check API key and model config."};
}

// Letters and digits of any script, "_" and "-": the characters of a key after its marker.
bool is_token_char(UChar32 c) {
  if (c == '_' || c == '-') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Gives the byte index just past the run of key characters that begins at start. It advances only
// after a whole character is accepted, so the end never splits one, and malformed UTF-8 ends the
// run.
std::size_t token_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    auto index = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()),
            c);
    if (c < 0 || !is_token_char(c)) break;
    i = static_cast<std::size_t>(index);
  }
  return i;
}

// Replaces a marker and the key after it with "<redacted>" when at least 5 bytes of key follow.
// With the marker "sk-", "sk-abcdef" has 6 and is replaced whole, while "sk-abc" has 3 and stays.
std::string redact_marker(std::string_view text, std::string_view marker) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(marker, pos);
    if (found == std::string_view::npos) break;
    const std::size_t token_start = found + marker.size();
    const std::size_t end = token_end(text, token_start);
    if (end - token_start >= 5) {
      out.append(text.substr(pos, found - pos));
      out.append("<redacted>");
      pos = end;
    } else {
      // Too short for a key: the text is copied up to the end of the marker, and the search goes
      // on right behind it, so each round moves pos forward and the loop ends.
      out.append(text.substr(pos, token_start - pos));
      pos = token_start;
    }
  }
  out.append(text.substr(pos));
  return out;
}

// Each pass works on the output of the one before. "Bearer sk-abcdef" becomes "Bearer <redacted>"
// in the first pass, and the "Bearer " pass then leaves it alone, because "<" is not a key
// character.
std::string redact_keys(std::string text) {
  for (std::string_view marker : {"sk-", "key-", "Bearer ", "bearer "}) {
    text = redact_marker(text, marker);
  }
  return text;
}

// The provider's message inside a JSON error body: /error/message, /message or /detail.
std::optional<std::string> json_error_message(std::string_view message) {
  auto document = document::parse_json(message);
  if (!document) return std::nullopt;
  // A null pointer or a value that is not a string gives nothing, so the lookups below can fall
  // through to the next place.
  auto string_at = [](const document::Value* v) -> std::optional<std::string> {
    if (v != nullptr && v->is_string()) return v->as_string();
    return std::nullopt;
  };
  if (!document->is_table()) return std::nullopt;
  // An "error" that is a plain string, or a table without a string "message", does not end the
  // search; the top-level keys are tried next.
  if (const auto* error = document->find("error"); error != nullptr && error->is_table()) {
    if (auto text = string_at(error->find("message"))) return text;
  }
  if (auto text = string_at(document->find("message"))) return text;
  return string_at(document->find("detail"));
}

}  // namespace

// The status decides where it is known; past it, the provider's own words (its error body) are
// all that tells a rate limit from a full context or a missing model, and they are searched.
ClassifiedLlmError classify_llm_error(std::string_view message,
                                      std::optional<std::uint16_t> status) {
  const std::string lower = text::unicode_lower(message);
  // Read from the message whatever the category turns out to be, so a delay can also accompany an
  // error that is not retryable.
  const auto delay = parse_retry_after(message);
  auto result = [&](LlmErrorCategory category) {
    return classified_llm_error(category, message, delay);
  };

  if (status) {
    switch (*status) {
      case 401:
        return result(LlmErrorCategory::Auth);
      case 402:
        return result(LlmErrorCategory::Billing);
      case 403:
        // For a 403 the rate limit words come before the billing words, the reverse of the general
        // search. "usage limit reached: too many requests" is RateLimit with a 403 and Billing
        // without a status.
        if (matches(lower, kRateLimit)) return result(LlmErrorCategory::RateLimit);
        if (matches(lower, kBilling)) return result(LlmErrorCategory::Billing);
        if (matches(lower, kContext)) return result(LlmErrorCategory::ContextOverflow);
        if (matches(lower, kModelNotFound)) return result(LlmErrorCategory::ModelNotFound);
        // Without any hint a 403 is taken as a refused key. With one, the general search decides:
        // "access restricted in your region" matches no table there and ends as Format through the
        // 4xx range.
        if (!matches(lower, k403Hints)) return result(LlmErrorCategory::Auth);
        break;
      case 404:
        return result(LlmErrorCategory::ModelNotFound);
      case 429:
        return result(LlmErrorCategory::RateLimit);
      default:
        break;
    }
  }

  // Context comes first because such errors often carry words of later tables too: a 400 saying
  // "invalid_request_error: prompt is too long" must become ContextOverflow, not Format.
  if (matches(lower, kContext)) return result(LlmErrorCategory::ContextOverflow);
  if (matches(lower, kBilling)) return result(LlmErrorCategory::Billing);
  if (matches(lower, kAuth)) return result(LlmErrorCategory::Auth);
  if (matches(lower, kRateLimit)) return result(LlmErrorCategory::RateLimit);
  // The pair of words catches a name standing between them, as in "model abc was not found", which
  // no single pattern matches.
  if (matches(lower, kModelNotFound) || (contains(lower, "model") && contains(lower, "not found")))
    return result(LlmErrorCategory::ModelNotFound);
  // An empty or cut-off body counts as Overloaded, which makes it retryable; tested after the 400
  // check, it would become Format whenever the status is 400.
  if (matches(lower, kEmptyResponse)) return result(LlmErrorCategory::Overloaded);
  if (matches(lower, kInvalidRequest) || status == 400) return result(LlmErrorCategory::Format);
  // Only 500 and 503 are settled here. The other 5xx statuses wait until the time-out words were
  // searched: a 504 "gateway timeout" is Timeout, while a 502 "bad gateway" falls to the range
  // check below and is Overloaded.
  if (matches(lower, kOverload) || status == 500 || status == 503)
    return result(LlmErrorCategory::Overloaded);
  if (matches(lower, kTimeout)) return result(LlmErrorCategory::Timeout);
  if (detect_error_page(message)) return result(LlmErrorCategory::Overloaded);
  if (in_range(status, 500, 599)) return result(LlmErrorCategory::Overloaded);
  if (in_range(status, 400, 499)) return result(LlmErrorCategory::Format);
  // These words are loose, so they count only here, where no status from 400 to 599 is left.
  if (contains(lower, "connect") || contains(lower, "network") || contains(lower, "dns"))
    return result(LlmErrorCategory::Timeout);
  return result(LlmErrorCategory::Format);
}

// Builds the whole record from a category already chosen. Only RateLimit, Overloaded and Timeout
// are retryable. raw_message keeps the text uncut and unredacted, while sanitized_message is the
// one worded for display.
ClassifiedLlmError classified_llm_error(LlmErrorCategory category, std::string_view message,
                                        std::optional<std::uint64_t> suggested_delay_ms) {
  ClassifiedLlmError out;
  out.suggested_delay_ms = suggested_delay_ms;
  out.sanitized_message = llm_error_user_text(category, message);
  out.raw_message = std::string(message);
  out.retryable = category == LlmErrorCategory::RateLimit ||
                  category == LlmErrorCategory::Overloaded || category == LlmErrorCategory::Timeout;
  out.is_billing = category == LlmErrorCategory::Billing;
  out.category = category;
  return out;
}

std::string llm_error_user_text(LlmErrorCategory category, std::string_view message) {
  const std::string detail = format_llm_error(message);
  const CategoryWords words = words_of(category);
  if (detail.empty()) return std::string(words.sentence);
  // The detail has at most 200 characters and the longest title 19, so with ": " the text reaches
  // 221 and stays under this limit; it would start to cut if the limit in format_llm_error were
  // raised much.
  return sanitize_error_text(std::string(words.title) + ": " + detail, 300);
}

// An error page is answered with a fixed text, so its HTML is not shown. Otherwise the JSON
// message is used if there is one, or else the message as it is.
std::string format_llm_error(std::string_view message) {
  if (message.empty()) return {};
  if (detect_error_page(message)) return "provider returned an error page (possible outage)";
  std::string text = json_error_message(message).value_or(std::string(message));
  // Redaction must come before the cut to 200 characters: a key cut short could keep fewer than 5
  // bytes after its marker, and redact_marker would then leave them in.
  text = redact_keys(std::move(text));

  std::string_view detail = text;
  const auto api = detail.find("API error (");
  // When the opening was not found, npos is passed on as the result, so one test below covers both
  // searches.
  const auto close = api == std::string_view::npos ? api : detail.find("): ", api);
  if (close != std::string_view::npos) {
    // Drops everything up to and including "): ", with whatever stood before it: "LLM driver
    // error: API error (429): slow down" becomes "slow down".
    detail = detail.substr(close + 3);
  } else if (detail.starts_with("LLM driver error: ")) {
    detail.remove_prefix(std::string_view("LLM driver error: ").size());
  }
  return sanitize_error_text(detail, 200);
}

// An HTML or cf-error marker is enough by itself. The word "cloudflare" counts only together with
// a number from 521 to 530 somewhere in the text, since the name alone may stand in an ordinary
// message.
bool detect_error_page(std::string_view message) {
  const std::string lower = text::unicode_lower(message);
  if (matches(lower, {"<!doctype", "<html", "cf-error-code", "cf-error-type"})) return true;
  if (!contains(lower, "cloudflare")) return false;
  for (int code = 521; code <= 530; ++code) {
    if (contains(lower, std::to_string(code))) return true;
  }
  return false;
}

// Finds a delay in milliseconds after one of three phrases, tried in this order; a phrase without
// a usable number passes the turn to the next. "retry after 1500ms" gives 1500 and "try again in
// 20s" gives 20000.
std::optional<std::uint64_t> parse_retry_after(std::string_view message) {
  const std::string lower = text::unicode_lower(message);
  for (std::string_view phrase : {"retry after ", "retry-after: ", "try again in "}) {
    const auto found = lower.find(phrase);
    if (found == std::string::npos) continue;
    std::size_t i = found + phrase.size();
    std::uint64_t value = 0;
    bool overflow = false;
    const std::size_t digits_start = i;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') {
      const auto digit = static_cast<std::uint64_t>(lower[i] - '0');
      // Tested before the multiplication, which would wrap round silently. The loop still reads
      // on, so that i ends behind the last digit.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++i;
    }
    // No digits, an overflowing number and a delay of 0 are all treated as no delay given.
    if (i == digits_start || overflow || value == 0) continue;
    if (lower.compare(i, 2, "ms") == 0) return value;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Seconds too large to be held as milliseconds become the largest value instead of wrapping to
    // a small one.
    return value > kMax / 1000 ? kMax : value * 1000;
  }
  return std::nullopt;
}

// Lengths are counted in characters, not bytes, and the dots are part of the limit: 250 characters
// with a limit of 200 keep 197 and gain "...".
std::string sanitize_error_text(std::string_view text, std::size_t max_chars) {
  if (text::utf8_length(text) <= max_chars) return std::string(text);
  const std::size_t keep = max_chars >= 3 ? max_chars - 3 : 0;
  return std::string(text::utf8_prefix(text, keep)) + "...";
}

// The bridge has only the failed turn's text, which carries the provider's words: as above.
std::string describe_llm_error_for_channel(std::string_view error_text) {
  const std::string lower = text::unicode_lower(error_text);
  // The checks run from top to bottom and the first hit decides, so a text with both "429" and
  // "quota exceeded" is worded as a rate limit. The provider's own words are not repeated in these
  // fixed replies.
  if (matches(lower,
              {"rate limit", "rate_limit", "429", "too many requests", "resource_exhausted"}))
    return "Rate limit reached, please try again later.";
  if (matches(lower, {"authentication", "unauthorized", "invalid api key", "invalid x-goog-api-key",
                      "incorrect api key", "permission denied", "billing", "quota exceeded"}))
    return "Service temporarily unavailable.";
  if (matches(lower, {"context length", "token limit", "too many tokens", "maximum context",
                      "max_tokens", "context window"}))
    return "Message too long, try a shorter request.";
  if (matches(lower, {"overloaded", "503", "502", "server error", "internal error"}))
    return "The AI service is temporarily overloaded, please try again shortly.";
  if (matches(lower, {"timeout", "timed out", "deadline"}))
    return "Request timed out, please try again.";
  if (matches(lower, {"model not found", "model_not_found"}))
    return "The requested model is currently unavailable.";

  std::string_view rest = error_text;
  if (rest.starts_with("LLM driver error: ")) {
    rest.remove_prefix(std::string_view("LLM driver error: ").size());
  } else if (rest.starts_with("Agent error: ")) {
    rest.remove_prefix(std::string_view("Agent error: ").size());
  }
  if (const auto stop = rest.find(". "); stop != std::string_view::npos) {
    const std::string_view first_sentence = rest.substr(0, stop + 1);
    // A first sentence stands alone only when it is under half of the rest: 30 of 100 bytes is
    // used, 60 of 100 is not, and the whole text is then considered below.
    if (first_sentence.size() < rest.size() / 2) {
      return "Agent error: " + std::string(first_sentence);
    }
  }
  // A long text, or one with a brace that suggests a raw JSON body, is replaced by the general
  // reply.
  if (rest.size() <= 200 && !contains(rest, "{")) return "Agent error: " + std::string(rest);
  return "Something went wrong processing your request. Please try again.";
}

}  // namespace velmiros::runtime

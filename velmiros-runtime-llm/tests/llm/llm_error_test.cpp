// LLM errors: the text of every kind, classification by status and text, retry-after, formatted
// texts with keys redacted, cut texts, and the channel's descriptions.
#include "velmiros/runtime/llm/llm_error.hpp"

#include <gtest/gtest.h>

#include "velmiros/runtime/llm/llm_error_classification.hpp"

namespace velmiros::runtime {
namespace {

// Pins down what the LLM error code makes of a status and a message: the display text of each
// kind, the category with its flags, the delay read from a message, the detail taken out of a
// body, and the reply given to a channel. The larger tests are tables of input and expected
// result, walked by a loop that names the input when a case fails. Order matters in this code,
// since rules are tried one after another; several rows hold input that fits two rules and show
// which one wins. The tests share no state and need no network.
TEST(LlmError, TextOfEveryKind) {
  EXPECT_EQ(LlmError::http("connection reset").text(), "HTTP error: connection reset");
  // A status of 0 is printed like any other and not left out.
  EXPECT_EQ(LlmError::api(0, "Unknown provider").text(), "API error (0): Unknown provider");
  EXPECT_EQ(LlmError::api(429, "slow down").text(), "API error (429): slow down");
  // Delays are printed in milliseconds, without turning them into seconds, and a delay of 0 is
  // printed too.
  EXPECT_EQ(LlmError::rate_limited(1500).text(), "Rate limited, retry after 1500ms");
  EXPECT_EQ(LlmError::parse("bad").text(), "Parse error: bad");
  EXPECT_EQ(LlmError::missing_api_key("Set X").text(), "Missing API key: Set X");
  EXPECT_EQ(LlmError::overloaded(0).text(), "Model overloaded, retry after 0ms");
  EXPECT_EQ(LlmError::authentication_failed("no").text(), "Authentication failed: no");
  EXPECT_EQ(LlmError::model_not_found("m").text(), "Model not found: m");
}

using C = LlmErrorCategory;

TEST(ClassifyLlmError, StatusAndTextRules) {
  struct Case {
    std::string_view message;
    std::optional<std::uint16_t> status;
    C category;
  };
  // With a 403 the text decides: a quota is a rate limit, a low balance is billing, and "access
  // denied" falls through to the general 4xx rule and becomes a format error. With a 500 the words
  // about the context win over the status. Without a status only the text is left to go by, and an
  // empty text ends as Format.
  const Case cases[] = {
      {"", std::nullopt, C::Format},
      {"whatever the text says", 429, C::RateLimit},
      {"", 404, C::ModelNotFound},
      {"", 401, C::Auth},
      {"", 402, C::Billing},
      {"forbidden", 403, C::Auth},                     // no table entry, no hint
      {"You exceeded your quota", 403, C::RateLimit},  // rate limit before billing
      {"credit balance too low", 403, C::Billing},
      {"access denied", 403, C::Format},                            // hint: ordered rules, 4xx rule
      {"error: maximum context reached", 500, C::ContextOverflow},  // text before status
      {"the model xyz was not found", std::nullopt, C::ModelNotFound},
      {"could not connect", std::nullopt, C::Timeout},
      {"EOF while parsing a value at line 1", std::nullopt, C::Overloaded},
      {"anything", 400, C::Format},
      {"anything", 503, C::Overloaded},
      {"anything", 504, C::Overloaded},
      {"Connection refused (os error 111)", std::nullopt, C::Timeout},
      {"Invalid API key provided", std::nullopt, C::Auth},
      {"<html><body>Bad gateway</body></html>", 502, C::Overloaded},
      {"cloudflare 522", std::nullopt, C::Overloaded},
      {"INSUFFICIENT BALANCE", std::nullopt, C::Billing},
  };
  for (const auto& c : cases) {
    const auto result = classify_llm_error(c.message, c.status);
    EXPECT_EQ(result.category, c.category) << c.message;
    EXPECT_EQ(result.raw_message, c.message);
  }
}

TEST(ClassifyLlmError, FlagsFollowTheCategory) {
  // With neither text nor status the result is not retryable, so a failure nobody can explain
  // isn't repeated, and no delay is suggested.
  const auto empty = classify_llm_error("");
  EXPECT_FALSE(empty.retryable);
  EXPECT_FALSE(empty.is_billing);
  EXPECT_EQ(empty.sanitized_message, "Request failed. Check API key and model config.");
  EXPECT_FALSE(empty.suggested_delay_ms);

  // A rate limit, a time-out and an overload can pass by themselves, so another try makes sense.
  EXPECT_TRUE(classify_llm_error("", 429).retryable);
  EXPECT_TRUE(classify_llm_error("timed out").retryable);
  EXPECT_TRUE(classify_llm_error("overloaded").retryable);
  // Billing has a flag of its own and is not retryable, as sending the request again doesn't fill
  // an account.
  const auto billing = classify_llm_error("", 402);
  EXPECT_TRUE(billing.is_billing);
  EXPECT_FALSE(billing.retryable);
}

TEST(ClassifyLlmError, ErrorPageGetsTheOutageDetail) {
  // The markup is no use to a reader, so a fixed sentence takes its place in the sanitized text.
  const auto result = classify_llm_error("<!DOCTYPE html><html>502 Bad Gateway</html>", 502);
  EXPECT_EQ(result.category, C::Overloaded);
  EXPECT_EQ(result.sanitized_message,
            "Provider overloaded: provider returned an error page (possible outage)");
}

TEST(ParseRetryAfter, PhrasesUnitsAndRefusals) {
  struct Case {
    std::string_view message;
    std::optional<std::uint64_t> delay;
  };
  // The number is read as seconds and returned in milliseconds: "20s" gives 20000, and "5 minutes"
  // gives 5000 because the word after it is not read. 18446744073709551615 still fits in 64 bits
  // but would not after the multiplication by 1000, so the result stays at the maximum instead of
  // wrapping round.
  const Case cases[] = {
      {"Please retry after 20s", 20000},
      {"Retry-After: 1500ms", 1500},
      {"retry after 5 minutes", 5000},
      {"retry after 250 ms", 250000},  // only "ms" right after the digits means milliseconds
      {"retry after 0s, retry-after: 0, try again in 0", std::nullopt},
      {"retry after 0s; try again in 3", 3000},  // a zero moves on to the next phrase
      {"retry after soon", std::nullopt},
      {"retry after 99999999999999999999999", std::nullopt},  // beyond 64 bits
      {"retry after 18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.message), c.delay) << c.message;
}

TEST(FormatLlmError, JsonPointersInOrder) {
  // The detail is looked for at error.message, message and detail. A value that isn't text is
  // passed over, so the number 5 leads on to "top", and JSON with none of these comes back
  // unchanged.
  EXPECT_EQ(format_llm_error(R"({"error":{"message":"bad model"}})"), "bad model");
  EXPECT_EQ(format_llm_error(R"({"error":{"message":5},"message":"top"})"), "top");
  EXPECT_EQ(format_llm_error(R"({"detail":"d"})"), "d");
  EXPECT_EQ(format_llm_error(R"({"other":1})"), R"({"other":1})");
  EXPECT_EQ(format_llm_error(""), "");
}

TEST(FormatLlmError, ApiTextKeepsTheBodyAfterTheStatus) {
  // The whole display text is not JSON, so the body is taken as text after "): ".
  EXPECT_EQ(format_llm_error(R"(API error (400): {"error":{"message":"x"}})"),
            R"({"error":{"message":"x"}})");
  // A known prefix is cut off. An "API error (" that is never closed has no place to cut at, so
  // the text stays whole.
  EXPECT_EQ(format_llm_error("LLM driver error: boom"), "boom");
  EXPECT_EQ(format_llm_error("API error (no close"), "API error (no close");
}

TEST(FormatLlmError, RedactsKeysOfFiveBytesOrMore) {
  // The length is counted after the prefix: "abcde1" has six bytes and goes, "abcd" has four and
  // stays. The word Bearer is replaced together with its key.
  EXPECT_EQ(format_llm_error("header Bearer abcde1 and Bearer abcd and Bearer xyz_12345"),
            "header <redacted> and Bearer abcd and <redacted>");
  // Hyphens inside the key belong to it, while the full stop behind it ends it and is kept.
  EXPECT_EQ(format_llm_error("Incorrect API key provided: sk-proj-abcdefgh."),
            "Incorrect API key provided: <redacted>.");
  // The prefix is also found in lower case, and a key may hold letters beyond ASCII.
  EXPECT_EQ(format_llm_error("key-12345 bearer ключ12"), "<redacted> <redacted>");
  EXPECT_EQ(format_llm_error("sk-ab"), "sk-ab");
}

TEST(SanitizeErrorText, CutsByCharacters) {
  const std::string long_text(250, 'x');
  const std::string cut = format_llm_error(long_text);
  // 197 characters and three dots make 200, so the dots count towards the length of the cut text.
  EXPECT_EQ(cut, std::string(197, 'x') + "...");
  // Four ä are eight bytes but fit a limit of 4. With five, the dots take three of the four places
  // and one ä is left; cutting by bytes could split a letter.
  EXPECT_EQ(sanitize_error_text("ääää", 4), "ääää");
  EXPECT_EQ(sanitize_error_text("äääää", 4), "ä...");
  // The sanitized message has its own bound: even for 400 characters of input it stays within 300
  // bytes.
  const auto user = classify_llm_error(std::string(400, 'y')).sanitized_message;
  EXPECT_LE(user.size(), 300u);
}

TEST(DescribeLlmErrorForChannel, GroupsAndFallbacks) {
  struct Case {
    std::string_view text;
    std::string_view reply;
  };
  // The table holds views, so these two strings need names and must outlive it; a view of a
  // temporary would point at freed memory.
  const std::string long_text(300, 'a');
  // Once the prefix is cut this begins with a brace, like raw JSON, and so gets the general reply.
  const std::string braces = "LLM driver error: {\"a\": 1} and nothing short here at all";
  // Words that name a known group come first; billing and authorisation share one vague reply that
  // tells the reader nothing about the account. Otherwise a short first sentence is used: cutting
  // the prefix leaves "Bad.", which gives "Agent error: Bad.". A text that already starts with
  // "Agent error:" doesn't get it twice, and 300 letters without a sentence end get the general
  // reply.
  const Case cases[] = {
      {"HTTP 429", "Rate limit reached, please try again later."},
      {"billing problem", "Service temporarily unavailable."},
      {"Unauthorized", "Service temporarily unavailable."},
      {"max_tokens exceeded", "Message too long, try a shorter request."},
      {"502 Bad Gateway", "The AI service is temporarily overloaded, please try again shortly."},
      {"deadline hit", "Request timed out, please try again."},
      {"model_not_found", "The requested model is currently unavailable."},
      {"LLM driver error: Bad. The rest of this text is much longer than the first one.",
       "Agent error: Bad."},
      {"Agent error: something odd", "Agent error: something odd"},
      {long_text, "Something went wrong processing your request. Please try again."},
      {braces, "Something went wrong processing your request. Please try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_llm_error_for_channel(c.text), c.reply) << c.text;
}

}  // namespace
}  // namespace velmiros::runtime

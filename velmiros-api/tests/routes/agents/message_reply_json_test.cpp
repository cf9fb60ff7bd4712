// The message route's reply text written directly against the value the route dumped: the same
// bytes for a table of finished turns, and no text (so that the value's dump refuses it) when
// a text of the reply is not UTF-8.
#include "routes/agents/message_reply_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velmiros/memory/usage/eco_counterfactual.hpp"
#include "velmiros/memory/usage/prompt_accounting.hpp"

namespace velmiros::api {
namespace {

using kernel::ChatReply;

// The base turn the other cases start from. It holds "pong" twice, in chat.answer and in the
// result's response, and a case that changes the answer leaves the response as it was. Members not
// named here stay as ChatReply constructs them, and RuntimeTelemetryIsCarriedUnchanged relies on
// telemetry being one of them.
ChatReply plain_turn() {
  ChatReply chat;
  chat.answer = "pong";
  auto& result = chat.report.result;
  result.response = "pong";
  result.total_usage.input_tokens = 20;
  result.total_usage.output_tokens = 2;
  result.iterations = 1;
  result.latency_ms = 15;
  return chat;
}

memory::PromptReceipt receipt() {
  memory::PromptReceipt r;
  r.baseline_id = "deterministic_graph_mask_zero";
  r.assembler_version = "gm_asm/v1";
  r.caps_hash = "c\"a\\p\ns\t\x01\x1f\x7f";
  r.model_id = "gpt-4o-mini";
  // One boolean, one fraction, one negative integer and one string, so the free-form snapshot
  // covers several number and text forms. The fraction is 0.7f widened to double, which must not
  // be shortened back to 0.7.
  r.policy_snapshot = nlohmann::json{
      {"enabled", true}, {"floor", 0.699999988079071}, {"limit", -3}, {"mode", "default"}};
  r.tokens_with_memory_o200k = 140;
  r.per_section_tokens_o200k = {{"KnownFacts", 57}, {"Persona", 16}};
  r.utilization = memory::PromptUtilization{.receipt_version = "gm_util/v2",
                                            .injection_events = 3,
                                            .injected_nodes_by_kind = {{"semantic", 1}},
                                            .cross_turn_repeat_node_ids_sample = {"a", "b"}};
  return r;
}

// A turn with the optional parts filled in. Later cases remove or spoil one part at a time, so
// they depend on what is set here: two tools, a list of reason codes, and both the receipt and its
// value.
ChatReply every_member() {
  ChatReply chat = plain_turn();
  auto& result = chat.report.result;
  result.cost_usd = 4.2000000000000004e-06;
  result.provider_charged_usd = 0.0;
  result.llm_fallback_note = "fell back to gpt-4o";
  result.compressed_input = "short \u00e9";
  result.compression_savings_pct = 37;
  result.compression_semantic_score = 0.7f;
  result.adaptive_confidence = 1.0f;
  result.adaptive_eco_effective_mode = "balanced";
  result.adaptive_eco_recommended_mode = "aggressive";
  result.adaptive_eco_reason_codes = std::vector<std::string>{"long_history", "tool\"heavy"};
  // Only some members are set, and the delta is negative, so the signed count is covered as well
  // as the unsigned ones.
  result.eco_counterfactual =
      memory::EcoCounterfactual{.applied_mode = "balanced",
                                .original_tokens_est = 900,
                                .vs_off_savings_pct = 12,
                                .tokens_saved_delta_recommended_minus_applied = -40};
  // The first call carries JSON text with escaped quotes of its own and a result with a control
  // byte. The second is needed as tools[1], whose result a refusal case overwrites.
  result.tools = {{"shell", R"({"cmd":"ls \"a b\""})", "a\nb\tc\x01", false},
                  {"web_fetch", "{}", "error: \xe2\x9c\x93 refused", true}};
  result.prompt_receipt = receipt();
  // The receipt has to be set before this line, which dereferences it. The value is a separate
  // object afterwards: editing or resetting it leaves prompt_receipt untouched.
  chat.report.receipt_value = memory::prompt_receipt_value(*result.prompt_receipt);
  // Telemetry is kept as JSON text, yet the reply holds it as an object. Its keys are already in
  // sorted order, the order in which nlohmann::json dumps an object.
  result.vesk_runtime_telemetry =
      R"({"has_extraction_report":false,"steps_executed":3,"turn_status":"Ok"})";
  chat.skill_draft_path = "/home/u/.velmiros/skills/draft.md";
  chat.voice = kernel::SpokenReplyFields{"/api/uploads/1", "local", "none"};
  return chat;
}

// Names label failures and need not be unique: "numbers" covers eight costs and "counterfactual,
// delta" four deltas, so the label alone does not tell which value failed.
struct ReplyCase {
  const char* name;
  ChatReply chat;
};

std::vector<ReplyCase> cases() {
  std::vector<ReplyCase> out;
  out.push_back({"plain", plain_turn()});
  {
    ChatReply chat = plain_turn();
    chat.answer.clear();
    // With the answer cleared, result.response still says "pong", so the two texts disagree in
    // this case.
    chat.report.result.silent = true;
    out.push_back({"silent", std::move(chat)});
  }
  out.push_back({"every member", every_member()});
  {
    ChatReply chat = every_member();
    chat.report.receipt_value.reset();  // made from the receipt itself
    out.push_back({"receipt without its kept value", std::move(chat)});
  }
  {
    // As a turn leaves it: the value's text written from the receipt beside the value.
    ChatReply chat = every_member();
    // The call appends, so it relies on every_member leaving this text empty; a second call would
    // put two values in a row.
    memory::append_prompt_receipt_value_text(chat.report.receipt_value_text,
                                             *chat.report.result.prompt_receipt);
    out.push_back({"receipt with its value's text kept", std::move(chat)});
  }
  {
    // As a turn leaves it since its value went to the host metadata: the text alone.
    ChatReply chat = every_member();
    chat.report.receipt_value.reset();
    memory::append_prompt_receipt_value_text(chat.report.receipt_value_text,
                                             *chat.report.result.prompt_receipt);
    out.push_back({"receipt with only its value's text", std::move(chat)});
  }
  {
    ChatReply chat = plain_turn();
    chat.answer =
        "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xe4\xb8\xad";
    out.push_back({"escapes and non-ASCII text", std::move(chat)});
  }
  // Number forms that are easy to get wrong: the dump writes 1.0 with its fraction, keeps the sign
  // of -0.0, uses an exponent for 1e21, and writes null for NaN and infinity.
  for (double cost :
       {0.0, -0.0, 1.0, 1e-300, 1e21, 123456789.125, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity()}) {
    ChatReply chat = plain_turn();
    chat.report.result.cost_usd = cost;
    // Narrowing gives the score other digits than the cost: 123456789.125 becomes 123456792 as a
    // float, and 1e-300 becomes zero.
    chat.report.result.compression_semantic_score = static_cast<float>(cost);
    out.push_back({"numbers", std::move(chat)});
  }
  {
    ChatReply chat = plain_turn();
    // 18446744073709551615 does not fit a signed 64-bit integer; written through one it would come
    // out as -1.
    chat.report.result.total_usage.input_tokens = std::numeric_limits<std::uint64_t>::max();
    chat.report.result.iterations = std::numeric_limits<std::uint32_t>::max();
    chat.report.result.compression_savings_pct = 255;
    out.push_back({"largest counts", std::move(chat)});
  }
  {
    ChatReply chat = every_member();
    // This value no longer matches prompt_receipt; it is there for its shapes. The doubled braces
    // around "k" and "v" make an object, while "mixed" becomes an array because its elements are
    // not all key and value pairs.
    chat.report.receipt_value =
        nlohmann::json{{"nested",
                        {{"empty_object", nlohmann::json::object()},
                         {"empty_array", nlohmann::json::array()},
                         {"mixed", {1, -2, 2.5, nullptr, false, "x", {{"k", "v"}}}}}},
                       {"\u00e9 key", true}};
    out.push_back({"receipt value of every kind", std::move(chat)});
  }
  {
    ChatReply chat = every_member();
    // An optional that holds an empty list is not the same as an unset one, and the same goes for
    // a voice whose fields are all defaults.
    chat.report.result.adaptive_eco_reason_codes = std::vector<std::string>{};
    chat.report.result.tools = {{"", "", "", false}};
    chat.voice = kernel::SpokenReplyFields{};
    out.push_back({"empty lists and texts", std::move(chat)});
  }
  // The counterfactual is written from its fields as the value read back from its stored text
  // holds it: every member, the extreme counts, escapes, and mode names that are not UTF-8
  // (the stored text replaces those bytes).
  const memory::EcoCounterfactual every_figure{
      .applied_mode = "aggressive",
      .original_tokens_est = std::numeric_limits<std::uint64_t>::max(),
      .applied_compressed_tokens_est = 0,
      .vs_off_tokens_saved = 18446744073709551614ULL,
      .vs_off_savings_pct = 255,
      .recommended_mode = "balanced",
      .recommended_compressed_tokens_est = 1,
      .tokens_saved_delta_recommended_minus_applied = std::numeric_limits<std::int64_t>::min(),
      .balanced_compressed_tokens_est = 77,
      .aggressive_extra_tokens_saved_vs_balanced = 5};
  std::vector<std::pair<const char*, memory::EcoCounterfactual>> counterfactuals = {
      {"counterfactual, no optional member", {.applied_mode = "off"}},
      {"counterfactual, every member", every_figure},
  };
  // every_figure already has the smallest delta, whose magnitude has no positive int64_t
  // counterpart, so negating it before printing would overflow. These add zero, both signs and the
  // largest value.
  for (std::int64_t delta : {std::int64_t{0}, std::int64_t{41}, std::int64_t{-1},
                             std::numeric_limits<std::int64_t>::max()}) {
    auto c = every_figure;
    c.tokens_saved_delta_recommended_minus_applied = delta;
    counterfactuals.emplace_back("counterfactual, delta", c);
  }
  {
    auto c = every_figure;
    c.applied_mode = "q\"b\\s/\b\f\n\r\t\x01\x7f \xc3\xa9 \xe2\x80\xa8";
    c.recommended_mode = "";
    counterfactuals.emplace_back("counterfactual, escaped modes", c);
  }
  {
    auto c = every_figure;
    // Bytes 0xff and 0xfe never occur in UTF-8. Unlike the same bytes in the answer, they must
    // still give a direct text here, because the stored form replaces them.
    c.applied_mode = "off \xff\xfe";
    counterfactuals.emplace_back("counterfactual, applied mode not UTF-8", c);
  }
  {
    auto c = every_figure;
    // A two-byte lead with nothing after it: the text ends in the middle of a character.
    c.recommended_mode = "\xc3";
    counterfactuals.emplace_back("counterfactual, recommended mode not UTF-8", c);
  }
  for (const auto& [name, counterfactual] : counterfactuals) {
    // Each counterfactual sits in a full turn, so the members written before and after it are
    // checked along with it.
    ChatReply chat = every_member();
    chat.report.result.eco_counterfactual = counterfactual;
    out.push_back({name, std::move(chat)});
  }
  return out;
}

// Strings are compared, not parsed values, so member order, number format and escapes all have to
// agree.
TEST(MessageReplyJsonTest, DirectTextIsTheDumpOfTheValue) {
  for (auto& c : cases()) {
    auto text = message_reply_text(c.chat);
    // Must be an ASSERT, as the next line dereferences the text. One refused case therefore ends
    // the loop, while a mere difference lets the later cases run.
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, message_reply_value(c.chat).dump()) << c.name;
  }
}

// The language runtime's telemetry reaches the reply as the turn left it; a turn without it
// has no such member.
TEST(MessageReplyJsonTest, RuntimeTelemetryIsCarriedUnchanged) {
  const auto expected = nlohmann::json{
      {"has_extraction_report", false}, {"steps_executed", 3}, {"turn_status", "Ok"}};
  ChatReply with = every_member();
  EXPECT_EQ(message_reply_value(with)["vesk_runtime_telemetry"], expected);
  // Parsed first, so this compares content; the byte comparison is left to the test above.
  EXPECT_EQ(nlohmann::json::parse(*message_reply_text(with))["vesk_runtime_telemetry"], expected);
  ChatReply without = plain_turn();
  EXPECT_FALSE(message_reply_value(without).contains("vesk_runtime_telemetry"));
  EXPECT_EQ(message_reply_text(without)->find("vesk_runtime_telemetry"), std::string::npos);
}

// The value's dump throws for text that is not UTF-8 (the route answers 500): the direct text
// gives way to it wherever such text sits, and for a value it does not write (binary).
TEST(MessageReplyJsonTest, RefusedTextsLeaveTheReplyToTheValue) {
  const std::string bad = "ok \xff\xfe";
  std::vector<std::pair<const char*, ChatReply>> refused;
  {
    ChatReply chat = plain_turn();
    chat.answer = bad;
    refused.emplace_back("answer", std::move(chat));
  }
  {
    ChatReply chat = every_member();
    chat.report.result.tools[1].result = bad;
    refused.emplace_back("tool result", std::move(chat));
  }
  {
    ChatReply chat = every_member();
    // The bad code follows two good ones, so the writer has already produced output when it has to
    // give up.
    chat.report.result.adaptive_eco_reason_codes->push_back(bad);
    refused.emplace_back("reason code", std::move(chat));
  }
  {
    // Only the kept value is spoiled and prompt_receipt stays valid, so the refusal has to come
    // from reading the value.
    ChatReply chat = every_member();
    (*chat.report.receipt_value)["utilization"]["receipt_version"] = bad;
    refused.emplace_back("receipt text", std::move(chat));
  }
  {
    // Here the bad bytes are in an object key, so keys need the same check as strings.
    ChatReply chat = every_member();
    (*chat.report.receipt_value)["per_section_tokens_o200k"][bad] = 1;
    refused.emplace_back("receipt key", std::move(chat));
  }
  for (auto& [name, chat] : refused) {
    EXPECT_FALSE(message_reply_text(chat).has_value()) << name;
    // Only the throw is wanted.
    EXPECT_THROW((void)message_reply_value(chat).dump(), nlohmann::json::exception) << name;
  }
  // Kept out of the list above because dump does not throw for binary: it writes an object of
  // bytes and subtype. Only the direct writer declines.
  ChatReply binary = every_member();
  (*binary.report.receipt_value)["blob"] = nlohmann::json::binary({1, 2, 3});
  EXPECT_FALSE(message_reply_text(binary).has_value());
}

}  // namespace
}  // namespace velmiros::api

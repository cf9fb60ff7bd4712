// The message route's reply body: the value the route has always dumped, and the same bytes
// written directly, which is what a turn's reply takes (building the value and dumping it cost
// a turn about as much as its whole driver read of the model's answer).
#include "routes/agents/message_reply_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>

#include "velmiros/document/json_text.hpp"
#include "velmiros/kernel/turns/turn_answer.hpp"
#include "velmiros/memory/usage/eco_counterfactual.hpp"
#include "velmiros/memory/usage/prompt_accounting.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {

namespace {

// Builds a chat reply's JSON in two ways. message_reply_value fills a library value, with the
// turn's figures added by this function; message_reply_text appends the same members straight to a
// string through ReplyText. The value sorts its keys by itself, while the text holds them in the
// order of the calls, so a member added to one path needs its twin in the other, at its sorted
// place. The text path leaves the chat untouched and the value path moves the receipt out of it,
// so a caller that wants both has to try the text first.
void add_turn_figures(nlohmann::json& reply, kernel::TurnReport& report) {
  const runtime::AgentLoopResult& result = report.result;
  if (result.cost_usd) reply["cost_usd"] = *result.cost_usd;
  if (result.provider_charged_usd) reply["provider_charged_usd"] = *result.provider_charged_usd;
  if (result.llm_fallback_note) reply["llm_fallback_note"] = *result.llm_fallback_note;
  if (result.compressed_input) reply["compressed_input"] = *result.compressed_input;
  // Zero stands for no compression figure and leaves the member out; the text path makes the same
  // test.
  if (result.compression_savings_pct != 0) {
    reply["compression_savings_pct"] = result.compression_savings_pct;
  }
  if (result.compression_semantic_score) {
    reply["compression_semantic_score"] = *result.compression_semantic_score;
  }
  if (result.adaptive_confidence) reply["adaptive_confidence"] = *result.adaptive_confidence;
  if (result.adaptive_eco_effective_mode) {
    reply["adaptive_eco_effective_mode"] = *result.adaptive_eco_effective_mode;
  }
  if (result.adaptive_eco_recommended_mode) {
    reply["adaptive_eco_recommended_mode"] = *result.adaptive_eco_recommended_mode;
  }
  if (result.adaptive_eco_reason_codes) {
    reply["adaptive_eco_reason_codes"] = *result.adaptive_eco_reason_codes;
  }
  if (result.eco_counterfactual) {
    // The `false` turns exceptions off: text that does not parse comes back as a discarded value,
    // and the member is then left out rather than failing the reply.
    auto written = nlohmann::json::parse(
        memory::eco_counterfactual_json(*result.eco_counterfactual), nullptr, false);
    if (!written.is_discarded()) reply["eco_counterfactual"] = std::move(written);
  }
  if (!result.tools.empty()) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : result.tools) {
      tools.push_back({{"input", tool.input},
                       {"is_error", tool.is_error},
                       {"name", tool.name},
                       {"result", tool.result}});
    }
    reply["tools"] = std::move(tools);
  }
  if (result.vesk_runtime_telemetry) {
    auto telemetry = nlohmann::json::parse(*result.vesk_runtime_telemetry, nullptr, false);
    if (!telemetry.is_discarded()) reply["vesk_runtime_telemetry"] = std::move(telemetry);
  }
  if (result.prompt_receipt) {
    // The kept value is moved, not copied, so a second reply built from the same report would find
    // it emptied.
    reply["graph_memory_receipt"] = report.receipt_value
                                        ? std::move(*report.receipt_value)
                                        : memory::prompt_receipt_value(*result.prompt_receipt);
  }
}

// An object's members written in the order they are given, which the writer below gives in
// ascending byte order of their keys, as the library's value keeps them. Every step returns
// false once a text was refused; nothing is written after that.
class ReplyText {
 public:
  // Several writers can share one string. A nested object gets a ReplyText of its own, and with it
  // its own comma state, and must be closed before the outer writer goes on.
  explicit ReplyText(std::string& out) : out_(out) {}

  bool ok() const { return ok_; }
  void open() { out_ += '{'; }
  // Written even after a refusal, so the string is only meaningful while ok() is true.
  void close() { out_ += '}'; }

  void text(std::string_view key, std::string_view value) {
    if (member(key)) put_text(value);
  }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    // An absent value leaves the whole member out; no null is written for it.
    if (value) text(key, *value);
  }
  template <std::unsigned_integral N>
  void count(std::string_view key, N value) {
    if (member(key)) put_count(value);
  }
  void number(std::string_view key, double value) {
    if (member(key)) put_double(value);
  }
  // A member whose value is given as its JSON text.
  void raw(std::string_view key, std::string_view value_text) {
    // The text goes in unchecked and leaves ok() as it was, so the caller must pass the value's
    // exact dump.
    if (member(key)) out_ += value_text;
  }
  void value(std::string_view key, const nlohmann::json& value) {
    if (member(key)) put_value(value);
  }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    if (!member(key)) return;
    out_ += '[';
    // Stops at the first refused text. The closing bracket still follows, in a string that is then
    // thrown away.
    for (std::size_t i = 0; i < values.size() && ok_; ++i) {
      if (i > 0) out_ += ',';
      put_text(values[i]);
    }
    out_ += ']';
  }
  // The counterfactual as the value read back from its stored text holds it: members in
  // ascending byte order of their keys, absent ones left out. Its mode names must be UTF-8
  // (see has_utf8_modes).
  void counterfactual(std::string_view key, const memory::EcoCounterfactual& c) {
    if (!member(key)) return;
    // Every member by name, as the stored text's writer (eco_counterfactual_json) takes them:
    // a member added to the record stops both from compiling until each writes it.
    const auto& [applied_mode, original_tokens_est, applied_compressed_tokens_est,
                 vs_off_tokens_saved, vs_off_savings_pct, recommended_mode,
                 recommended_compressed_tokens_est, tokens_saved_delta_recommended_minus_applied,
                 balanced_compressed_tokens_est, aggressive_extra_tokens_saved_vs_balanced] = c;
    ReplyText members(out_);
    members.open();
    if (aggressive_extra_tokens_saved_vs_balanced) {
      members.count("aggressive_extra_tokens_saved_vs_balanced",
                    *aggressive_extra_tokens_saved_vs_balanced);
    }
    members.count("applied_compressed_tokens_est", applied_compressed_tokens_est);
    members.text("applied_mode", applied_mode);
    if (balanced_compressed_tokens_est) {
      members.count("balanced_compressed_tokens_est", *balanced_compressed_tokens_est);
    }
    members.count("original_tokens_est", original_tokens_est);
    if (recommended_compressed_tokens_est) {
      members.count("recommended_compressed_tokens_est", *recommended_compressed_tokens_est);
    }
    members.optional_text("recommended_mode", recommended_mode);
    // Written through member and put_count because `count` takes unsigned types only, and this
    // difference may be negative.
    if (tokens_saved_delta_recommended_minus_applied &&
        members.member("tokens_saved_delta_recommended_minus_applied")) {
      members.put_count(*tokens_saved_delta_recommended_minus_applied);
    }
    // The braces refuse a narrowing conversion, so a field made wider than `unsigned` stops
    // compiling instead of losing digits.
    members.count("vs_off_savings_pct", unsigned{vs_off_savings_pct});
    members.count("vs_off_tokens_saved", vs_off_tokens_saved);
    members.close();
    // The nested writer keeps its own verdict, which has to be carried out here. Plain assignment
    // is enough, as member() has just shown that ok_ was true.
    ok_ = members.ok();
  }
  void tools(std::string_view key, const std::vector<runtime::TurnToolCall>& tools) {
    if (!member(key)) return;
    out_ += '[';
    for (std::size_t i = 0; i < tools.size() && ok_; ++i) {
      if (i > 0) out_ += ',';
      const auto& tool = tools[i];
      ReplyText call(out_);
      call.open();
      call.text("input", tool.input);
      // The result is not needed: if `input` was refused, the bare word below still lands in the
      // string, but call.ok() is false and the text is dropped.
      call.member("is_error");
      out_ += tool.is_error ? "true" : "false";
      call.text("name", tool.name);
      call.text("result", tool.result);
      call.close();
      ok_ = call.ok();
    }
    out_ += ']';
  }

 private:
  // `"key":` after a comma unless it is the object's first member; false once refused.
  bool member(std::string_view key) {
    // The first key of an object gives `"a":` and the next `,"b":`, with no blanks, as a compact
    // dump has them. The key itself is not checked for UTF-8, so a key that is not a literal must
    // be checked by the caller.
    if (!ok_) return false;
    if (!first_) out_ += ',';
    first_ = false;
    document::append_dumped_json_string(out_, key);
    out_ += ':';
    return true;
  }
  void put_text(std::string_view value) {
    // The library's writer throws on text that is not UTF-8; the caller's value does so.
    if (!text::is_valid_utf8(value)) {
      ok_ = false;
      return;
    }
    document::append_dumped_json_string(out_, value);
  }
  template <std::integral N>
  void put_count(N value) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters
    // each, so the buffer cannot run out and `error` needs no look.
    std::array<char, 24> digits{};
    auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out_.append(digits.data(), end);
  }
  void put_double(double value) { document::append_dumped_json_double(out_, value); }
  void put_value(const nlohmann::json& value) {
    using Kind = nlohmann::json::value_t;
    switch (value.type()) {
      case Kind::null:
        out_ += "null";
        return;
      case Kind::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return;
      case Kind::number_integer:
        return put_count(value.get<std::int64_t>());
      case Kind::number_unsigned:
        // Kept apart from the signed case because a value above the int64 maximum would turn
        // negative there: 18446744073709551615 would be written as -1.
        return put_count(value.get<std::uint64_t>());
      case Kind::number_float:
        return put_double(value.get<double>());
      case Kind::string:
        return put_text(value.get_ref<const std::string&>());
      case Kind::array: {
        out_ += '[';
        bool first = true;
        for (const auto& element : value) {
          if (!ok_) return;
          if (!first) out_ += ',';
          first = false;
          put_value(element);
        }
        out_ += ']';
        return;
      }
      case Kind::object: {
        // A fresh writer for the inner object, since this one's first_ is already spent on the
        // outer members. Nested values come back here by way of members.value, one writer for each
        // level.
        ReplyText members(out_);
        members.open();
        for (auto it = value.begin(); it != value.end() && members.ok(); ++it) {
          // These keys come from data, and member() writes a key without checking it, so the test
          // has to stand here.
          if (!text::is_valid_utf8(it.key())) {
            ok_ = false;
            return;
          }
          members.value(it.key(), it.value());
        }
        members.close();
        // Joined with the old verdict, so that a refusal once noted is never lifted.
        ok_ = ok_ && members.ok();
        return;
      }
      case Kind::binary:
      case Kind::discarded:
        ok_ = false;
        return;
    }
    ok_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool ok_ = true;
};

}  // namespace

// Takes the chat as non-const only because add_turn_figures moves the kept receipt out of its
// report.
nlohmann::json message_reply_value(kernel::ChatReply& chat) {
  const auto& result = chat.report.result;
  nlohmann::json reply = {
      {"response", chat.answer},
      {"turn_outcome", kernel::classify_placeholder_reply(chat.answer, result.silent)},
      {"input_tokens", result.total_usage.input_tokens},
      {"output_tokens", result.total_usage.output_tokens},
      {"iterations", result.iterations},
      {"latency_ms", result.latency_ms}};
  if (chat.skill_draft_path) reply["skill_draft_path"] = *chat.skill_draft_path;
  // A turn without a voice reply has none of the three members; with one, each appears only if it
  // was set.
  if (const auto& voice = chat.voice) {
    if (voice->audio_url) reply["voice_reply_audio_url"] = *voice->audio_url;
    if (voice->provider) reply["voice_reply_provider"] = *voice->provider;
    if (voice->error) reply["voice_reply_error"] = *voice->error;
  }
  add_turn_figures(reply, chat.report);
  return reply;
}

namespace {

// The stored text replaces bytes that are not UTF-8 in a mode name; a counterfactual with such
// a name is written from that text, as the value holds it.
bool has_utf8_modes(const memory::EcoCounterfactual& c) {
  return text::is_valid_utf8(c.applied_mode) &&
         (!c.recommended_mode || text::is_valid_utf8(*c.recommended_mode));
}

}  // namespace

// Works in two stages: first whatever must exist as a JSON value is parsed or made, then all the
// members are written in one pass. The locals of the first stage own what the second one reads.
std::optional<std::string> message_reply_text(const kernel::ChatReply& chat) {
  const auto& result = chat.report.result;
  std::optional<nlohmann::json> counterfactual;
  // The usual case writes the record's fields directly and needs no value; only a mode name with
  // broken UTF-8 takes the detour through the stored text.
  const bool counterfactual_direct =
      result.eco_counterfactual && has_utf8_modes(*result.eco_counterfactual);
  if (result.eco_counterfactual && !counterfactual_direct) {
    auto written = nlohmann::json::parse(
        memory::eco_counterfactual_json(*result.eco_counterfactual), nullptr, false);
    if (!written.is_discarded()) counterfactual = std::move(written);
  }
  // The value's text, when the turn wrote it from the receipt; otherwise the value (the kept
  // one, or one made here) is written here.
  const bool receipt_written = result.prompt_receipt && !chat.report.receipt_value_text.empty();
  // Owns a receipt made here, so that `receipt` stays valid until it is written. A kept receipt is
  // pointed at in place and not copied.
  std::optional<nlohmann::json> made_receipt;
  const nlohmann::json* receipt = nullptr;
  if (result.prompt_receipt && !receipt_written) {
    if (chat.report.receipt_value) {
      receipt = &*chat.report.receipt_value;
    } else {
      made_receipt = memory::prompt_receipt_value(*result.prompt_receipt);
      receipt = &*made_receipt;
    }
  }

  std::optional<nlohmann::json> telemetry;
  if (result.vesk_runtime_telemetry) {
    // Parsed and written anew rather than copied, since the value path sorts keys and drops
    // blanks: `{"b": 1, "a": 2}` has to come out as `{"a":2,"b":1}`.
    auto read = nlohmann::json::parse(*result.vesk_runtime_telemetry, nullptr, false);
    if (!read.is_discarded()) telemetry = std::move(read);
  }

  std::string out;
  // Room for the answer plus the other members, to save regrowing the string; a longer reply still
  // fits, as it grows on demand.
  out.reserve(4096 + chat.answer.size());
  ReplyText w(out);
  w.open();
  // In ascending byte order of the keys.
  if (result.adaptive_confidence) w.number("adaptive_confidence", *result.adaptive_confidence);
  w.optional_text("adaptive_eco_effective_mode", result.adaptive_eco_effective_mode);
  // The reason codes go before the recommended mode because `rea` sorts before `rec`;
  // add_turn_figures sets them the other way round, which a sorted value does not mind.
  if (result.adaptive_eco_reason_codes) {
    w.texts("adaptive_eco_reason_codes", *result.adaptive_eco_reason_codes);
  }
  w.optional_text("adaptive_eco_recommended_mode", result.adaptive_eco_recommended_mode);
  w.optional_text("compressed_input", result.compressed_input);
  if (result.compression_savings_pct != 0) {
    w.count("compression_savings_pct", unsigned{result.compression_savings_pct});
  }
  if (result.compression_semantic_score) {
    w.number("compression_semantic_score", *result.compression_semantic_score);
  }
  if (result.cost_usd) w.number("cost_usd", *result.cost_usd);
  // When the stored text did not parse, neither branch runs and the member is missing, just as in
  // the value.
  if (counterfactual_direct) {
    w.counterfactual("eco_counterfactual", *result.eco_counterfactual);
  } else if (counterfactual) {
    w.value("eco_counterfactual", *counterfactual);
  }
  if (receipt_written) {
    w.raw("graph_memory_receipt", chat.report.receipt_value_text);
  } else if (receipt) {
    w.value("graph_memory_receipt", *receipt);
  }
  w.count("input_tokens", result.total_usage.input_tokens);
  w.count("iterations", result.iterations);
  w.count("latency_ms", result.latency_ms);
  w.optional_text("llm_fallback_note", result.llm_fallback_note);
  w.count("output_tokens", result.total_usage.output_tokens);
  if (result.provider_charged_usd) w.number("provider_charged_usd", *result.provider_charged_usd);
  w.text("response", chat.answer);
  w.optional_text("skill_draft_path", chat.skill_draft_path);
  if (!result.tools.empty()) w.tools("tools", result.tools);
  w.text("turn_outcome", kernel::classify_placeholder_reply(chat.answer, result.silent));
  if (telemetry) w.value("vesk_runtime_telemetry", *telemetry);
  if (const auto& voice = chat.voice) {
    w.optional_text("voice_reply_audio_url", voice->audio_url);
    // The error goes before the provider here, in key order, unlike in message_reply_value.
    w.optional_text("voice_reply_error", voice->error);
    w.optional_text("voice_reply_provider", voice->provider);
  }
  w.close();
  // The one place where a refusal takes effect: whatever was written up to then is dropped, so no
  // partial body gets out.
  if (!w.ok()) return std::nullopt;
  return out;
}

}  // namespace velmiros::api

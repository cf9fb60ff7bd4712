// Conversation compaction: the transcript, the summariser call with its retries, the chunked
// phase with its merge, and the fallback.
#include "velmiros/runtime/compaction/compaction.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/compaction/injection_markers.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/messages/role_label.hpp"

namespace velmiros::runtime {
namespace {

const base::Logger& logger() {
  static const base::Logger instance{std::string(kCompactorLogTarget)};
  return instance;
}

constexpr std::string_view kSummarizerSystem =
    "You are a conversation summarizer. Produce a concise summary that captures all key facts, "
    "decisions, and context from the conversation.";
constexpr std::string_view kMergeSystem =
    "You are a conversation summarizer. Merge the provided partial summaries into a single "
    "cohesive summary.";
constexpr std::string_view kSummarizeInstruction =
    "Summarize the following conversation preserving key facts, decisions, user preferences, and "
    "important context. Be concise but thorough. Output only the summary, no preamble.";

// Appends the first `max_bytes` bytes of `text` at a character boundary, then "..." when
// anything was cut.
void append_cut_with_ellipsis(std::string& out, std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    out += text;
    return;
  }
  out += text.substr(0, text::floor_char_boundary(text, max_bytes));
  out += "...";
}

// The first test is written as a negation so that NaN, which fails every comparison, gives 0 along
// with the negative values. The upper test is needed because converting a double outside the
// target's range is undefined behaviour; the 64-bit maximum rounds up to 2^64 as a double, so
// every value that passes fits.
std::uint64_t saturating_to_unsigned(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

// Both the summary calls and the merge call build their request here, so they share the token
// limit and the low temperature and differ only in the system prompt and the single user message.
CompletionRequest summary_request(std::string_view model, std::string user_text,
                                  std::string_view system, const CompactionSettings& settings) {
  CompletionRequest request;
  request.model = std::string(model);
  types::Message message;
  message.role = types::Role::user;
  message.content = std::vector<types::ContentBlock>{
      types::ContentBlock{types::ContentBlock::Text{std::move(user_text), std::nullopt}}};
  request.messages.push_back(std::move(message));
  request.system = std::string(system);
  request.max_tokens = settings.summary_max_tokens;
  request.temperature = 0.3f;
  return request;
}

std::string join_blank_lines(std::span<const std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

bool holds_block(const types::Message& message, types::Role role, std::size_t block_index) {
  if (message.role != role) return false;
  const auto* blocks = std::get_if<std::vector<types::ContentBlock>>(&message.content);
  if (!blocks) return false;
  // The variant index is compared instead of a type, so one matching block anywhere in the message
  // is enough. Plain string content has no blocks and has already answered false.
  return std::any_of(blocks->begin(), blocks->end(), [&](const types::ContentBlock& block) {
    return block.value.index() == block_index;
  });
}

// These are positions of alternatives in the variant inside ContentBlock. They must change with
// the order of that variant, since a stale number would still compile and test for another kind of
// block.
constexpr std::size_t kToolUseIndex = 2;
constexpr std::size_t kToolResultIndex = 3;

}  // namespace

// Turns messages into the plain text the summariser reads, one entry per block with a blank line
// after each. Two thresholds work together: a message whose text exceeds half the budget is long,
// and each text of a long message is cut to a quarter. With a budget of 40,000, a single text of
// 24,000 bytes is cut to about 10,000, while one of 18,000 stays whole.
std::string render_summary_transcript(std::span<const types::Message> messages,
                                      const CompactionSettings& settings) {
  const std::uint64_t half = settings.text_budget_chars / 2;
  const std::size_t quarter = static_cast<std::size_t>(settings.text_budget_chars / 4);
  // Each entry is written where it goes, not made aside and copied in: the transcript of a
  // compaction holds a few dozen messages, each once.
  std::string out;
  for (const types::Message& message : messages) {
    const bool long_message = types::message_text_len(message.content) > half;
    const std::string_view label = types::role_label(message.role);
    // "<label>: <text>", the text of a long message cut to its first quarter of the budget.
    auto said = [&](std::string_view text) {
      out += label;
      out += ": ";
      // Being long is judged for the whole message but the cut is made per text, so a long message
      // made of several short blocks loses nothing here.
      if (!long_message || text.size() <= quarter) {
        out += text;
      } else {
        out += text.substr(0, text::floor_char_boundary(text, quarter));
        fmt::format_to(std::back_inserter(out), "...[truncated from {} chars]", text.size());
      }
      out += "\n\n";
    };
    if (const auto* text = std::get_if<std::string>(&message.content)) {
      // Empty text is skipped, so no entry consists of a bare label.
      if (!text->empty()) said(*text);
      continue;
    }
    for (const types::ContentBlock& block :
         std::get<std::vector<types::ContentBlock>>(message.content)) {
      // A block whose type has no branch below adds nothing to the transcript, and the compiler
      // does not complain, so a new kind of block has to be given its own branch to be summarised.
      std::visit(
          [&](const auto& body) {
            using B = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<B, types::ContentBlock::Text>) {
              if (!body.text.empty()) said(body.text);
            } else if constexpr (std::is_same_v<B, types::ContentBlock::Image>) {
              out += "[Image: ";
              out += body.media_type;
              out += "]\n\n";
            } else if constexpr (std::is_same_v<B, types::ContentBlock::ToolUse>) {
              // With the replace handler, invalid UTF-8 in the tool's input becomes a replacement
              // character. The default handler would throw and end the whole compaction.
              const std::string input =
                  body.input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
              out += "[Used tool '";
              out += body.name;
              out += "' with params: ";
              append_cut_with_ellipsis(out, input, 200);
              out += "]\n\n";
            } else if constexpr (std::is_same_v<B, types::ContentBlock::ToolResult>) {
              out += body.is_error ? "[Tool result (ERROR): " : "[Tool result (OK): ";
              // A tool result may carry text that would steer the summariser.
              append_cut_with_ellipsis(out, strip_injection_markers(body.content), 2000);
              out += "]\n\n";
            }
          },
          block.value);
    }
  }
  return out;
}

// Gives the number of leading messages to summarise; those from that index on are kept. The result
// is 0 when there are no more messages than the settings keep.
std::size_t compaction_split_point(std::span<const types::Message> messages,
                                   const CompactionSettings& settings) {
  const std::size_t n = messages.size();
  const std::size_t keep = static_cast<std::size_t>(settings.recent_to_keep);
  if (n <= keep) return 0;
  std::size_t split = n - keep;
  // A tool call and its result must not be separated, or the kept part would open with a result
  // whose call is gone. With 30 messages and 10 to keep, the split is 20; if message 19 holds the
  // call and message 20 the result, it becomes 19 and 11 messages are kept.
  if (split >= 1 && holds_block(messages[split - 1], types::Role::assistant, kToolUseIndex) &&
      holds_block(messages[split], types::Role::user, kToolResultIndex)) {
    split -= 1;
  }
  return split;
}

// Makes one summary out of one span of messages, both for the single pass and for each chunk. A
// failed call and an empty answer each use up one attempt, and the error returned is that of the
// last attempt.
std::expected<std::string, CompactionError> summarize_messages(
    const LlmDriver& driver, std::string_view model, std::span<const types::Message> messages,
    const CompactionSettings& settings) {
  std::string conversation = render_summary_transcript(messages, settings);
  // The divisor leaves a margin below the text budget for the final transcript. This is a second
  // limit, on the sum of the entries, since many messages that are each short enough can still be
  // too much together.
  const std::size_t limit = static_cast<std::size_t>(saturating_to_unsigned(
      static_cast<double>(settings.text_budget_chars) / settings.text_safety_divisor));
  if (conversation.size() > limit) {
    // The newest part survives; the cut moves forward to the next character boundary.
    std::size_t start = conversation.size() - limit;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut lands on the second byte
    // of a three-byte character, start moves two bytes on, so the text begins with a whole
    // character and stays within the limit.
    while (start < conversation.size() &&
           (static_cast<unsigned char>(conversation[start]) & 0xC0) == 0x80) {
      ++start;
    }
    conversation.erase(0, start);
  }
  // The closing dashes need no line break before them because every transcript entry already ends
  // with a blank line.
  std::string user_text = fmt::format("{}\n\n---\n{}---", kSummarizeInstruction, conversation);
  const CompletionRequest request =
      summary_request(model, std::move(user_text), kSummarizerSystem, settings);

  CompactionError last_error;
  // The same request is sent each time, with no pause between attempts. With three attempts the
  // warnings appear after the first two; the last failure is only returned, and the caller logs
  // it.
  for (std::uint32_t attempt = 0; attempt < settings.summarizer_attempts; ++attempt) {
    const bool retrying = attempt + 1 < settings.summarizer_attempts;
    auto response = driver.complete(request);
    if (!response) {
      last_error =
          CompactionError::of(CompactionErrorKind::Driver,
                              fmt::format("LLM summarization failed: {}", response.error().text()));
      if (retrying) {
        logger().warn("Summarization attempt failed, retrying",
                      {{"attempt", attempt}, {"error", response.error().text()}});
      }
      continue;
    }
    std::string text = completion_text(*response);
    if (!text.empty()) return text;
    last_error =
        CompactionError::of(CompactionErrorKind::EmptySummary, "LLM returned empty summary");
    if (retrying) logger().warn("Empty summary from LLM, retrying", {{"attempt", attempt}});
  }
  return std::unexpected(last_error);
}

namespace {

struct ChunkPlan {
  double ratio = 0.0;
  std::size_t size = 0;
};

// Longer messages give a smaller ratio and so fewer messages per chunk. With a floor of 0.25 and a
// ceiling of 0.5, 30 messages averaging 700 take the midpoint 0.375, and 11.25 is rounded up to
// 12. The floor setting must not exceed the ceiling, as std::clamp requires.
ChunkPlan chunk_plan(std::span<const types::Message> messages, const CompactionSettings& settings) {
  double total = 0.0;
  for (const types::Message& message : messages) {
    total += static_cast<double>(types::message_text_len(message.content));
  }
  const double count = static_cast<double>(messages.size());
  const double average = messages.empty() ? 0.0 : total / count;
  double ratio = average > 1000.0 ? settings.chunk_ratio_floor
                 : average > 500.0
                     ? (settings.chunk_ratio_ceiling + settings.chunk_ratio_floor) * 0.5
                     : settings.chunk_ratio_ceiling;
  ratio = std::clamp(ratio, settings.chunk_ratio_floor, settings.chunk_ratio_ceiling);
  // The minimum of 5 also keeps the size above zero, which the chunk loop relies on to advance.
  // Ten messages at a ratio of 0.4 would give 4 and get 5.
  return {ratio, static_cast<std::size_t>(
                     std::max<std::uint64_t>(saturating_to_unsigned(std::ceil(count * ratio)), 5))};
}

}  // namespace

std::size_t compaction_chunk_size(std::span<const types::Message> messages,
                                  const CompactionSettings& settings) {
  return chunk_plan(messages, settings).size;
}

// Summarises the messages in consecutive chunks, each with its own full set of attempts, then
// merges the results in order. One successful chunk is enough for the whole to succeed.
std::expected<std::string, CompactionError> summarize_by_chunks(
    const LlmDriver& driver, std::string_view model, std::span<const types::Message> messages,
    const CompactionSettings& settings) {
  const ChunkPlan plan = chunk_plan(messages, settings);
  const std::size_t chunk_size = plan.size;
  logger().info(
      "Starting chunked summarization",
      {{"total", messages.size()}, {"chunk_size", chunk_size}, {"chunk_ratio", plan.ratio}});
  std::vector<std::string> partials;
  std::size_t successes = 0;
  std::string last_error;
  std::size_t index = 0;
  for (std::size_t start = 0; start < messages.size(); start += chunk_size, ++index) {
    // The last chunk takes what remains: 12 messages with a chunk size of 5 are split into 5, 5
    // and 2.
    auto chunk = messages.subspan(start, std::min(chunk_size, messages.size() - start));
    auto summary = summarize_messages(driver, model, chunk, settings);
    if (summary) {
      logger().info("Chunk summarized", {{"chunk", index}, {"summary_len", summary->size()}});
      partials.push_back(std::move(*summary));
      ++successes;
    } else {
      logger().warn("Chunk summarization failed, skipping",
                    {{"chunk", index}, {"error", summary.error().text()}});
      last_error = summary.error().text();
      // The placeholder keeps the failed chunk's place in the order and tells the merge that
      // something is absent there. It counts from 1, whereas the log fields count from 0.
      partials.push_back(fmt::format("[Chunk {}: {} messages, summarization unavailable]",
                                     index + 1, chunk.size()));
    }
  }
  // Placeholders are in partials too, so its size cannot show whether anything was summarised; the
  // separate counter does. Without this test the model would be asked to merge nothing but
  // placeholders.
  if (successes == 0) {
    return std::unexpected(CompactionError::of(
        CompactionErrorKind::AllChunksFailed,
        fmt::format("All {} chunks failed to summarize: {}", partials.size(), last_error)));
  }
  return merge_partial_summaries(driver, model, partials, settings);
}

// Asks the model once, without retries, to join the partial summaries. It has no error to return:
// if the call fails or the answer is empty, the parts are joined with blank lines, so summaries
// already paid for are not lost.
std::string merge_partial_summaries(const LlmDriver& driver, std::string_view model,
                                    std::span<const std::string> partials,
                                    const CompactionSettings& settings) {
  std::vector<std::string> numbered;
  for (std::size_t i = 0; i < partials.size(); ++i) {
    // The part headings exist only in the prompt; the fallback joins the parts without them.
    numbered.push_back(fmt::format("--- Part {} ---\n{}", i + 1, partials[i]));
  }
  std::string user_text = fmt::format(
      "Merge these {} conversation summaries into one concise, coherent summary. Preserve all "
      "key facts, decisions, and context. Output only the merged summary.\n\n{}",
      partials.size(), join_blank_lines(numbered));
  auto response =
      driver.complete(summary_request(model, std::move(user_text), kMergeSystem, settings));
  if (!response) {
    logger().warn("Merge summarization failed, concatenating chunks",
                  {{"error", response.error().text()}});
    return join_blank_lines(partials);
  }
  std::string text = completion_text(*response);
  return text.empty() ? join_blank_lines(partials) : text;
}

// Adds the retained tail to the result of summarize_older_messages. The tail is copied from the
// same index at which the summary stops, so each message is either summarised or retained, and the
// input is left as it was.
CompactionOutcome compact_messages(const LlmDriver& driver, std::string_view model,
                                   std::span<const types::Message> messages,
                                   const CompactionSettings& settings) {
  CompactionSummary summary = summarize_older_messages(driver, model, messages, settings);
  CompactionOutcome outcome;
  outcome.summary = std::move(summary.summary);
  outcome.summarized_count = summary.summarized_count;
  outcome.retained_messages.assign(
      messages.begin() + static_cast<std::ptrdiff_t>(summary.summarized_count), messages.end());
  return outcome;
}

// Tries three ways in turn: one summary of everything older, then chunks with a merge, then a
// fixed notice that needs no model. It therefore returns a summary in every case instead of an
// error.
CompactionSummary summarize_older_messages(const LlmDriver& driver, std::string_view model,
                                           std::span<const types::Message> messages,
                                           const CompactionSettings& settings) {
  const std::size_t split = compaction_split_point(messages, settings);
  const std::size_t kept = messages.size() - split;
  CompactionSummary outcome;
  // The count is set before any attempt because it holds for all three outcomes: even with the
  // fixed notice, the older messages count as replaced.
  outcome.summarized_count = split;
  logger().info("Compacting session messages",
                {{"total", messages.size()}, {"compacting", split}, {"keeping", kept}});
  auto older = messages.first(split);

  auto single = summarize_messages(driver, model, older, settings);
  if (single) {
    logger().info("Session compaction complete (single-pass)",
                  {{"summary_len", single->size()}, {"compacted", split}});
    outcome.summary = std::move(*single);
    return outcome;
  }
  logger().warn("Full summarization failed, trying chunked approach",
                {{"error", single.error().text()}});

  auto chunked = summarize_by_chunks(driver, model, older, settings);
  if (chunked) {
    // The size is worked out again from the same messages and settings, so it equals the one used
    // for chunking. The division in the log rounds up: 23 messages in chunks of 5 give 27 / 5,
    // which is 5 chunks.
    const std::size_t chunk_size = compaction_chunk_size(older, settings);
    logger().info("Session compaction complete (chunked)",
                  {{"summary_len", chunked->size()},
                   {"compacted", split},
                   {"chunks", static_cast<std::uint32_t>((split + chunk_size - 1) / chunk_size)}});
    outcome.summary = std::move(*chunked);
    return outcome;
  }
  logger().warn("Chunked summarization failed, using minimal fallback",
                {{"error", chunked.error().text()}});
  outcome.summary = fmt::format(
      "[Session compacted: {} messages removed. Recent {} messages preserved. Summarization was "
      "unavailable.]",
      split, kept);
  logger().warn("Using fallback compaction (no LLM summary)", {{"compacted", split}});
  return outcome;
}

std::string compaction_report(std::uint64_t summarized_count, std::size_t summary_bytes,
                              std::size_t kept, const RepairStats& repairs) {
  std::string report =
      fmt::format("Compacted {} messages into summary ({} chars), kept {} recent messages.",
                  summarized_count, summary_bytes, kept);
  // A single nonzero counter selects the longer form, which then lists all four, zeros included.
  if (repairs.orphaned + repairs.synthetic + repairs.merged + repairs.duplicates == 0) {
    return report + " Post-audit: clean.";
  }
  return report + fmt::format(
                      " Post-audit: repaired ({} orphaned removed, {} synthetic inserted, {} "
                      "merged, {} deduped).",
                      repairs.orphaned, repairs.synthetic, repairs.merged, repairs.duplicates);
}

// Only words the message; the comparison with the threshold is the caller's.
std::string no_compaction_needed_text(std::size_t messages, const CompactionSettings& settings) {
  return fmt::format("No compaction needed ({} messages, threshold {})", messages,
                     settings.message_threshold);
}

}  // namespace velmiros::runtime

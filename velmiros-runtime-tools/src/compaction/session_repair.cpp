// The repair of stored histories into the shape providers accept, and the pruning of heartbeat
// turns answered with silence.
#include "velmiros/runtime/compaction/session_repair.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

using types::ContentBlock;
using types::Message;
using types::Role;
using Blocks = std::vector<ContentBlock>;

const base::Logger& repair_log() {
  static const base::Logger logger{std::string(kSessionRepairLogTarget)};
  return logger;
}

Blocks* blocks_of(Message& m) {
  return std::get_if<Blocks>(&m.content);
}
const Blocks* blocks_of(const Message& m) {
  return std::get_if<Blocks>(&m.content);
}

const ContentBlock::ToolUse* as_tool_use(const ContentBlock& b) {
  return std::get_if<ContentBlock::ToolUse>(&b.value);
}
const ContentBlock::ToolResult* as_tool_result(const ContentBlock& b) {
  return std::get_if<ContentBlock::ToolResult>(&b.value);
}

bool is_empty(const Message& m) {
  if (const auto* blocks = blocks_of(m)) return blocks->empty();
  return std::get<std::string>(m.content).empty();
}

void drop_empty(std::vector<Message>& messages) {
  std::erase_if(messages, is_empty);
}

Message new_user_message(Blocks blocks) {
  return Message{.role = Role::user, .content = std::move(blocks)};
}

// The content as blocks: a text becomes one text block.
Blocks& as_blocks(Message& m) {
  if (auto* blocks = blocks_of(m)) return *blocks;
  std::string text = std::move(std::get<std::string>(m.content));
  m.content = Blocks{ContentBlock{ContentBlock::Text{std::move(text), std::nullopt}}};
  return std::get<Blocks>(m.content);
}

// Tool-call id -> position of the assistant message holding the call; a later one wins.
std::unordered_map<std::string, std::size_t> tool_call_positions(
    const std::vector<Message>& messages) {
  std::unordered_map<std::string, std::size_t> positions;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* blocks = blocks_of(messages[i]);
    if (messages[i].role != Role::assistant || blocks == nullptr) continue;
    for (const auto& block : *blocks) {
      if (const auto* use = as_tool_use(block)) positions[use->id] = i;
    }
  }
  return positions;
}

// Puts each group of result blocks right behind its assistant message: into the user message
// that follows it, behind the results it holds and before its other content (providers take
// what the user wrote only after the results of the call before it), or into a new one. Groups
// go in from the highest position down, so that lower positions stay valid.
void place_result_groups(std::vector<Message>& messages, std::map<std::size_t, Blocks> groups) {
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    const std::size_t after = it->first + 1;
    if (after < messages.size() && messages[after].role == Role::user) {
      Blocks& target = as_blocks(messages[after]);
      const auto first_other = std::ranges::find_if(
          target, [](const ContentBlock& b) { return as_tool_result(b) == nullptr; });
      target.insert(first_other, std::make_move_iterator(it->second.begin()),
                    std::make_move_iterator(it->second.end()));
    } else {
      messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(after),
                      new_user_message(std::move(it->second)));
    }
  }
}

void drop_orphans_and_empties(std::vector<Message>& out, std::span<const Message> history,
                              RepairStats& stats) {
  std::unordered_set<std::string> call_ids;
  for (const auto& m : history) {
    if (const auto* blocks = blocks_of(m)) {
      for (const auto& block : *blocks) {
        if (const auto* use = as_tool_use(block)) call_ids.insert(use->id);
      }
    }
  }
  for (const auto& m : history) {
    const auto* blocks = blocks_of(m);
    if (blocks == nullptr) {
      if (std::get<std::string>(m.content).empty()) {
        ++stats.empty;
      } else {
        out.push_back(m);
      }
      continue;
    }
    Blocks kept;
    for (const auto& block : *blocks) {
      const auto* result = as_tool_result(block);
      if (result != nullptr && !call_ids.contains(result->tool_use_id)) {
        ++stats.orphaned;
        continue;
      }
      kept.push_back(block);
    }
    if (kept.empty()) {
      ++stats.empty;
      if (!blocks->empty()) {
        repair_log().debug(
            "Dropped message: all blocks filtered out",
            {{"role", types::role_wire_name(m.role)}, {"original_blocks", blocks->size()}});
      }
      continue;
    }
    Message copy = m;
    copy.content = std::move(kept);
    out.push_back(std::move(copy));
  }
}

void move_misplaced_results(std::vector<Message>& messages, RepairStats& stats) {
  const auto positions = tool_call_positions(messages);
  struct Misplaced {
    std::size_t user;
    std::size_t assistant;
    ContentBlock block;
  };
  std::vector<Misplaced> misplaced;
  for (std::size_t u = 0; u < messages.size(); ++u) {
    const auto* blocks = blocks_of(messages[u]);
    if (messages[u].role != Role::user || blocks == nullptr) continue;
    for (const auto& block : *blocks) {
      const auto* result = as_tool_result(block);
      if (result == nullptr) continue;
      auto it = positions.find(result->tool_use_id);
      if (it == positions.end() || it->second + 1 == u) continue;
      misplaced.push_back({u, it->second, block});
    }
  }
  if (misplaced.empty()) return;
  stats.reordered = misplaced.size();

  std::map<std::size_t, std::unordered_set<std::string>> moved_ids;  // user position -> ids
  for (const auto& m : misplaced) {
    moved_ids[m.user].insert(as_tool_result(m.block)->tool_use_id);
  }
  for (const auto& [user, ids] : moved_ids) {
    std::erase_if(*blocks_of(messages[user]), [&](const ContentBlock& b) {
      const auto* result = as_tool_result(b);
      return result != nullptr && ids.contains(result->tool_use_id);
    });
  }
  drop_empty(messages);

  // Groups by assistant message, found again by their call ids in the shortened list.
  const auto new_positions = tool_call_positions(messages);
  std::map<std::size_t, Blocks> groups;
  std::map<std::size_t, std::size_t> new_position_of;  // old assistant position -> new
  for (const auto& m : misplaced) {
    if (!new_position_of.contains(m.assistant)) {
      auto it = new_positions.find(as_tool_result(m.block)->tool_use_id);
      if (it == new_positions.end()) continue;  // its assistant message is gone
      new_position_of[m.assistant] = it->second;
    }
    groups[new_position_of[m.assistant]].push_back(m.block);
  }
  place_result_groups(messages, std::move(groups));
}

void add_missing_results(std::vector<Message>& messages, RepairStats& stats) {
  std::unordered_set<std::string> answered;
  for (const auto& m : messages) {
    if (const auto* blocks = blocks_of(m)) {
      for (const auto& block : *blocks) {
        if (const auto* result = as_tool_result(block)) answered.insert(result->tool_use_id);
      }
    }
  }
  std::map<std::size_t, Blocks> groups;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* blocks = blocks_of(messages[i]);
    if (messages[i].role != Role::assistant || blocks == nullptr) continue;
    for (const auto& block : *blocks) {
      const auto* use = as_tool_use(block);
      if (use == nullptr || answered.contains(use->id)) continue;
      groups[i].push_back(
          ContentBlock{ContentBlock::ToolResult{use->id, "", std::string(kLostToolResult), true}});
      ++stats.synthetic;
    }
  }
  if (!groups.empty()) place_result_groups(messages, std::move(groups));
}

void remove_duplicate_results(std::vector<Message>& messages, RepairStats& stats) {
  std::unordered_set<std::string> seen;
  for (auto& m : messages) {
    auto* blocks = blocks_of(m);
    if (blocks == nullptr) continue;
    std::erase_if(*blocks, [&](const ContentBlock& b) {
      const auto* result = as_tool_result(b);
      if (result == nullptr || seen.insert(result->tool_use_id).second) return false;
      ++stats.duplicates;
      return true;
    });
  }
  drop_empty(messages);
}

bool is_aborted_assistant(const Message& m) {
  if (m.role != Role::assistant) return false;
  if (const auto* blocks = blocks_of(m)) {
    return std::ranges::all_of(*blocks, [](const ContentBlock& b) {
      if (std::holds_alternative<ContentBlock::Unknown>(b.value)) return true;
      const auto* text = std::get_if<ContentBlock::Text>(&b.value);
      return text != nullptr && text::trim_white_space(text->text).empty();
    });
  }
  return text::trim_white_space(std::get<std::string>(m.content)).empty();
}

void remove_aborted_assistants(std::vector<Message>& messages, RepairStats& stats) {
  if (messages.size() < 2) return;
  std::vector<Message> kept;
  kept.reserve(messages.size());
  std::uint64_t removed = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i + 1 < messages.size() && is_aborted_assistant(messages[i])) {
      repair_log().debug("Removing aborted assistant message with empty content", {{"index", i}});
      ++removed;
      continue;
    }
    kept.push_back(std::move(messages[i]));
  }
  messages = std::move(kept);
  stats.empty += removed;
  if (removed > 0) repair_log().debug("Removed aborted assistant messages", {{"removed", removed}});
}

void fold_into(Message& earlier, Message& m) {
  Blocks& target = as_blocks(earlier);
  std::ranges::move(as_blocks(m), std::back_inserter(target));
  if (m.host_meta) earlier.host_meta = std::move(m.host_meta);
}

// With `leading_context` the first message is the caller's context: the second message folded into
// it is not counted.
void merge_same_role_runs(std::vector<Message>& messages, RepairStats& stats,
                          bool leading_context) {
  const std::size_t before = messages.size();
  std::vector<Message> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Message& m = messages[i];
    if (out.empty() || out.back().role != m.role) {
      out.push_back(std::move(m));
      continue;
    }
    fold_into(out.back(), m);
    if (!leading_context || i != 1) ++stats.merged;
  }
  messages = std::move(out);
  if (messages.size() < before) {
    repair_log().debug("Merged consecutive same-role messages",
                       {{"before", before}, {"after", messages.size()}});
  }
}

// The text of a message that is only text: its text content or its single text block.
const std::string* sole_text(const Message& m) {
  if (const auto* text = std::get_if<std::string>(&m.content)) return text;
  const auto& blocks = std::get<Blocks>(m.content);
  if (blocks.size() != 1) return nullptr;
  const auto* block = std::get_if<ContentBlock::Text>(&blocks.front().value);
  return block != nullptr ? &block->text : nullptr;
}

bool is_silent_heartbeat_answer(const Message& m) {
  if (m.role != Role::assistant) return false;
  const std::string* text = sole_text(m);
  if (text == nullptr) return false;
  const auto trimmed = text::trim_white_space(*text);
  return trimmed == "NO_REPLY" || trimmed == "[no reply needed]";
}

// Whether the tool blocks of `history` from `from` on pair up among themselves as the repair
// leaves them: each result answers a call made there and no call is answered twice; every call
// an assistant message makes is answered; and a result in a user message whose call an
// assistant message makes sits right after the last such message (where the move of misplaced
// results puts it). From 0 that is the whole history's pairing. `call_hashes` gets the hashes
// of the calls' ids. The calls are looked up by their ids' hashes in a sorted list, which needs
// no allocation per call.
bool tool_blocks_pair_up(std::span<const Message> history, std::size_t from,
                         std::vector<std::uint64_t>& call_hashes) {
  constexpr std::size_t kNoAssistant = static_cast<std::size_t>(-1);
  struct Call {
    std::uint64_t hash;
    std::string_view id;
    std::size_t assistant;  // the last assistant message making the call
    bool answered = false;
  };
  struct Answer {
    std::uint64_t hash;
    std::string_view call;
    std::size_t at;
  };
  const std::hash<std::string_view> hash_of;
  std::vector<Call> calls;
  std::vector<Answer> answers;
  for (std::size_t i = from; i < history.size(); ++i) {
    const auto* blocks = blocks_of(history[i]);
    if (blocks == nullptr) continue;
    const std::size_t assistant = history[i].role == Role::assistant ? i : kNoAssistant;
    for (const auto& block : *blocks) {
      if (const auto* use = as_tool_use(block)) {
        calls.push_back({hash_of(use->id), use->id, assistant});
      } else if (const auto* result = as_tool_result(block)) {
        answers.push_back({hash_of(result->tool_use_id), result->tool_use_id, i});
      }
    }
  }
  // One entry per id, keeping the last assistant message that makes the call.
  std::ranges::sort(calls, [](const Call& a, const Call& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.id < b.id;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (kept > 0 && calls[kept - 1].hash == calls[i].hash && calls[kept - 1].id == calls[i].id) {
      auto& last = calls[kept - 1].assistant;
      const auto assistant = calls[i].assistant;
      if (assistant != kNoAssistant && (last == kNoAssistant || assistant > last)) last = assistant;
      continue;
    }
    calls[kept++] = calls[i];
  }
  calls.resize(kept);
  for (const auto& answer : answers) {
    auto it = std::ranges::lower_bound(calls, answer.hash, {}, &Call::hash);
    while (it != calls.end() && it->hash == answer.hash && it->id != answer.call) ++it;
    if (it == calls.end() || it->hash != answer.hash || it->answered) return false;
    it->answered = true;
    if (history[answer.at].role == Role::user && it->assistant != kNoAssistant &&
        it->assistant + 1 != answer.at) {
      return false;
    }
  }
  for (const auto& call : calls) {
    if (!call.answered && call.assistant != kNoAssistant) return false;
    call_hashes.push_back(call.hash);
  }
  return true;
}

// The pairing of the whole history, with `paired` (when set) marking its first messages after
// `first` as paired up already: each id lies wholly before the mark's end or wholly after it,
// or the whole history is paired again. Leaves the mark describing the whole history when its
// tool blocks pair up.
bool history_pairs_up(std::span<const Message> history, std::size_t first, bool new_tool_blocks,
                      PairedPrefix* paired) {
  const std::size_t conversation = history.size() - first;
  if (paired == nullptr) {
    std::vector<std::uint64_t> hashes;
    return !new_tool_blocks || tool_blocks_pair_up(history, 0, hashes);
  }
  if (!new_tool_blocks) {
    paired->messages = conversation;
    return true;
  }
  auto& known = paired->call_hashes;
  const std::size_t old_end = known.size();
  if (paired->messages > 0 && tool_blocks_pair_up(history, first + paired->messages, known) &&
      std::none_of(known.begin() + static_cast<std::ptrdiff_t>(old_end), known.end(),
                   [&](std::uint64_t hash) {
                     return std::binary_search(
                         known.begin(), known.begin() + static_cast<std::ptrdiff_t>(old_end), hash);
                   })) {
    std::sort(known.begin() + static_cast<std::ptrdiff_t>(old_end), known.end());
    std::inplace_merge(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(old_end),
                       known.end());
    paired->messages = conversation;
    return true;
  }
  known.clear();
  if (!tool_blocks_pair_up(history, 0, known)) return false;
  std::ranges::sort(known);
  paired->messages = conversation;
  return true;
}

// True when every step above would leave `history` as it is, but for the fold of a leading
// context: no message is empty, no assistant answer before the last message is aborted, the
// roles alternate (the context and the first message aside) and the tool blocks, if any, pair
// up. `first` is where the conversation after a leading context begins.
bool needs_no_mend(std::span<const Message> history, bool leading_context, PairedPrefix* paired) {
  const std::size_t first = leading_context ? 1 : 0;
  const std::size_t conversation = history.size() - first;
  if (paired != nullptr && paired->messages > conversation) *paired = {};
  // Tool blocks before the mark's end are paired up already.
  const std::size_t unpaired = first + (paired != nullptr ? paired->messages : 0);
  bool tool_blocks = false;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const Message& m = history[i];
    if (const auto* blocks = blocks_of(m)) {
      if (blocks->empty()) return false;
      if (i >= unpaired && !tool_blocks) {
        for (const auto& block : *blocks) {
          if (as_tool_use(block) != nullptr || as_tool_result(block) != nullptr) {
            tool_blocks = true;
          }
        }
      }
    } else if (std::get<std::string>(m.content).empty()) {
      return false;
    }
    if (i + 1 < history.size() && is_aborted_assistant(m)) return false;
    if (i > 0 && history[i - 1].role == m.role && !(leading_context && i == 1)) return false;
  }
  return history_pairs_up(history, first, tool_blocks, paired);
}

// Whether the repair folds a leading context into the message after it: only a non-empty user
// text can be one. Every step before the fold keeps such a text and places nothing before it, so
// it is still the first message there.
bool holds_leading_context(std::span<const Message> history, RepairOptions options) {
  const std::string* first_text =
      history.empty() ? nullptr : std::get_if<std::string>(&history.front().content);
  return options.leading_context && first_text != nullptr && !first_text->empty() &&
         history.front().role == Role::user;
}

// The roles of a history that needs no mend alternate after the first two, so a fold there is
// the only one.
bool folds_first_two(std::span<const Message> history) {
  return history.size() > 1 && history[1].role == history[0].role;
}

void count_first_fold(RepairedHistory& repaired, std::size_t before, bool leading_context) {
  if (!leading_context) ++repaired.stats.merged;
  repair_log().debug("Merged consecutive same-role messages",
                     {{"before", before}, {"after", repaired.messages.size()}});
}

// A history that needs no mend, repaired: only a leading context's fold, if any.
RepairedHistory unmended(std::vector<Message> messages, bool leading_context) {
  RepairedHistory repaired{.messages = std::move(messages)};
  auto& kept = repaired.messages;
  if (folds_first_two(kept)) {
    const std::size_t before = kept.size();
    fold_into(kept[0], kept[1]);
    kept.erase(kept.begin() + 1);
    count_first_fold(repaired, before, leading_context);
  }
  return repaired;
}

// The same repaired from a history the caller keeps: the second message is folded into the
// first's copy while copying, not copied in place and then every message after it moved down.
RepairedHistory unmended_copy(std::span<const Message> history, bool leading_context) {
  RepairedHistory repaired;
  auto& kept = repaired.messages;
  kept.reserve(history.size());
  if (!folds_first_two(history)) {
    kept.assign(history.begin(), history.end());
    return repaired;
  }
  Message second = history[1];
  fold_into(kept.emplace_back(history[0]), second);
  kept.insert(kept.end(), history.begin() + 2, history.end());
  count_first_fold(repaired, history.size(), leading_context);
  return repaired;
}

RepairedHistory mended(std::span<const Message> history, bool leading_context) {
  RepairedHistory repaired;
  auto& messages = repaired.messages;
  auto& stats = repaired.stats;
  messages.reserve(history.size());

  drop_orphans_and_empties(messages, history, stats);
  move_misplaced_results(messages, stats);
  add_missing_results(messages, stats);
  remove_duplicate_results(messages, stats);
  remove_aborted_assistants(messages, stats);
  merge_same_role_runs(messages, stats, leading_context);

  if (stats != RepairStats{}) {
    repair_log().warn("Session repair applied fixes", {{"orphaned", stats.orphaned},
                                                       {"empty", stats.empty},
                                                       {"merged", stats.merged},
                                                       {"reordered", stats.reordered},
                                                       {"synthetic", stats.synthetic},
                                                       {"duplicates", stats.duplicates}});
  }
  return repaired;
}

}  // namespace

RepairedHistory repair_message_history(std::span<const Message> history, RepairOptions options) {
  const bool leading_context = holds_leading_context(history, options);
  if (needs_no_mend(history, leading_context, options.paired)) {
    return unmended_copy(history, leading_context);
  }
  if (options.paired != nullptr) *options.paired = {};
  return mended(history, leading_context);
}

RepairedHistory repair_owned_history(std::vector<Message> history, RepairOptions options) {
  const bool leading_context = holds_leading_context(history, options);
  if (needs_no_mend(history, leading_context, options.paired)) {
    return unmended(std::move(history), leading_context);
  }
  if (options.paired != nullptr) *options.paired = {};
  return mended(history, leading_context);
}

std::size_t prune_heartbeat_no_reply_turns(std::vector<Message>& messages,
                                           std::size_t keep_recent) {
  if (messages.size() <= keep_recent) return messages.size();
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < messages.size() - keep_recent; ++i) {
    if (!is_silent_heartbeat_answer(messages[i])) continue;
    marked.push_back(i);
    if (i > 0 && messages[i - 1].role == Role::user) marked.push_back(i - 1);
  }
  if (marked.empty()) return messages.size();
  std::ranges::sort(marked);
  const auto [first, last] = std::ranges::unique(marked);
  marked.erase(first, last);
  for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  repair_log().debug("Pruned heartbeat NO_REPLY turns from session history",
                     {{"pruned", marked.size()}});
  return marked.front();
}

}  // namespace velmiros::runtime

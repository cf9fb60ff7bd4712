// The attachment steps of a user turn. Every step skips an id that is not a UUID, so no
// attachment can name a file outside the uploads folder.
#include "velmiros/kernel/uploads/attached_turn.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/messages/content_block.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::kernel {
namespace {

// Builds the model request for a user message with uploaded files. prepare_attached_turn loads
// images as content blocks, turns recordings into text, then puts the voice context in front of
// that text and the workspace, voice and policy notes behind it. The steps share the upload
// registry: prepare_user_message stores each new transcript there, and the later steps ask
// check_attachment_refs, which reads it back, whether the model still has to transcribe.
// Transcription therefore has to come before the notes. A file that fails is passed over, and the
// turn goes on without it.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

// Both voice texts for the model are gated on this name, but they spell the tool out by hand, as
// does the test in merge_voice_transcripts. A rename has to reach those places too.
constexpr std::string_view kTranscribeTool = "media_transcribe";

namespace fs = std::filesystem;
// The attachment steps log as the routes that take uploads always did.

bool is_uuid_text(std::string_view text) {
  // Only the success of the parse counts. Callers go on with the id exactly as given, because that
  // spelling is both the registry key and the file name.
  return base::parse_uuid_any_form(text).has_value();
}

// Returns a copy, not a view, because callers pass temporaries such as a freshly lowered content
// type.
std::string trimmed(std::string_view text) {
  return std::string(text::trim_white_space(text));
}

// A transcript of nothing but white space counts as none, so the recording is still open to
// another transcription.
bool has_words(const std::optional<std::string>& text) {
  return text && !text::trim_white_space(*text).empty();
}

// The content type that counts for an attachment: the registered one when registered and not
// empty, else the attachment's own.
std::string effective_content_type(const std::optional<UploadEntry>& entry,
                                   const AttachmentRef& ref) {
  if (entry && !entry->content_type.empty()) return entry->content_type;
  return ref.content_type;
}

// Audio by that content type, whatever its letter case.
bool is_audio(const std::optional<UploadEntry>& entry, const AttachmentRef& ref) {
  return text::to_ascii_lower(effective_content_type(entry, ref)).starts_with("audio/");
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Gives one block per readable image, in the order of the attachments. What is not an image, or
// cannot be read, leaves no gap or placeholder.
std::vector<types::ContentBlock> load_upload_for_attachment(
    const UploadRegistry& registry, const std::vector<AttachmentRef>& attachments) {
  std::vector<types::ContentBlock> blocks;
  for (const auto& ref : attachments) {
    auto entry = registry.entries.get(ref.file_id);
    // An existing entry decides alone here: if its type is empty the attachment is skipped, even
    // when the reference names a type. This differs from effective_content_type, which would fall
    // back.
    std::string type = entry ? entry->content_type : ref.content_type;
    if (type.empty()) continue;
    if (!type.starts_with("image/") || !is_uuid_text(ref.file_id)) continue;
    auto bytes = base::read_whole_file(registry.folder / ref.file_id);
    if (!bytes) {
      std::error_code ec;
      // Asked only after the read failed, to tell a missing file from an unreadable one in the
      // log. The error code overload keeps this check from throwing.
      std::string error = fs::exists(registry.folder / ref.file_id, ec)
                              ? "the file cannot be read"
                              : "No such file or directory";
      logger().warn("Failed to read upload for attachment",
                    {{"error", error}, {"file_id", ref.file_id}});
      continue;
    }
    blocks.push_back({types::ContentBlock::Image{std::move(type), base::base64_encode(*bytes)}});
  }
  return blocks;
}

// Copies the attachments that are not audio into the workspace and returns the note that lists
// them, ready to append to the message. Each failure costs only its own file, and only files that
// were really copied are listed.
std::string materialize_uploads_to_workspace(const UploadRegistry& registry,
                                             const fs::path& workspace,
                                             const std::vector<AttachmentRef>& attachments) {
  const fs::path target = workspace / "uploads";
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    logger().warn("Failed to create workspace uploads dir",
                  {{"error", ec.message()}, {"path", target.string()}});
    return {};
  }
  std::vector<std::string> lines;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) continue;
    auto entry = registry.entries.get(ref.file_id);
    // Voice recordings stay in the upload store (told apart case-sensitively here).
    if (effective_content_type(entry, ref).starts_with("audio/")) continue;
    const fs::path source = registry.folder / ref.file_id;
    // symlink_status looks at the entry itself, so a link in the upload folder is treated as
    // missing. copy_file would otherwise follow it and copy its target.
    if (!fs::is_regular_file(fs::symlink_status(source, ec))) {
      logger().warn("Upload source missing for workspace materialize", {{"file_id", ref.file_id}});
      continue;
    }
    // The registered name comes first, then the one in the reference, then a fixed word, so the
    // note always has a name to show.
    std::string name = entry && !entry->file_name.empty() ? entry->file_name : ref.filename;
    if (name.empty()) name = "file";
    // Only the last path component goes into the stored name: "docs/plan.pdf" gives "plan.pdf".
    // "docs/" has an empty last component and so becomes "upload.bin", as do dot names and text
    // that is not UTF-8.
    std::string last = fs::path(name).filename().string();
    if (last.empty() || last == "." || last == ".." || !text::is_valid_utf8(last)) {
      last = "upload.bin";
    }
    // The id in front keeps two attachments both called "plan.pdf" apart. It also gives the same
    // attachment the same path in every turn, which is why the copy below has to allow
    // overwriting.
    const std::string stored = ref.file_id + "_" + sanitize_upload_file_name(last);
    const fs::path dest = target / stored;
    // The workspace belongs to the agent: a link planted under the stored name would make the
    // copy write wherever it points.
    if (fs::is_symlink(dest, ec)) fs::remove(dest, ec);
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    // Speaks for the copy alone: copy_file sets or clears the error code itself, whatever the
    // calls before it left there.
    if (ec) {
      logger().warn("Failed to copy upload to workspace",
                    {{"error", ec.message()}, {"dest", dest.string()}});
      continue;
    }
    // The note pairs the stored path, which the model must use, with the full display name, by
    // which the user knows the file.
    lines.push_back("- `uploads/" + stored + "` — original filename: " + name);
  }
  // Empty text instead of a heading without a list, so the caller can append the result
  // unconditionally.
  if (lines.empty()) return {};
  std::string note =
      "\n\nThe attached file(s) were copied into your agent workspace. Use **file_read** with "
      "the path below (relative to the workspace root), not the display name alone:\n";
  return note + joined(lines, "\n");
}

// True only if the whole set is settled: every id is a registered UUID, at least one attachment is
// audio, and every audio one has a transcript. An image with a transcribed recording gives true.
// An image alone gives false, and so do two recordings of which one has no transcript. The voice
// texts are dropped on true, and the voice policy is added on true.
bool check_attachment_refs(const UploadRegistry& registry,
                           const std::vector<AttachmentRef>& attachments) {
  if (attachments.empty()) return false;
  bool any_audio = false;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) return false;
    auto entry = registry.entries.get(ref.file_id);
    if (!entry) return false;
    if (is_audio(entry, ref)) {
      any_audio = true;
      if (!has_words(entry->transcript)) return false;
    }
  }
  return any_audio;
}

// The choice is made for the set, not for each file: once check_attachment_refs says false, every
// recording is listed, including those that already have a transcript.
std::string voice_attachments_note(const UploadRegistry& registry,
                                   const std::vector<AttachmentRef>& attachments) {
  // The note asks the model to call the transcription tool: none without its handler.
  if (runtime::tool_awaits_handler(kTranscribeTool)) return {};
  if (check_attachment_refs(registry, attachments)) return {};
  std::vector<std::string> lines;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) continue;
    auto entry = registry.entries.get(ref.file_id);
    // The entry may be absent here. The type and the name then come from the reference, so an
    // unregistered recording is still listed.
    if (!is_audio(entry, ref)) continue;
    const std::string type = effective_content_type(entry, ref);
    std::string name = entry && !entry->file_name.empty() ? entry->file_name : ref.filename;
    lines.push_back("- **file_id** `" + ref.file_id + "`, display name `" + name + "`, MIME `" +
                    type + "` — call **media_transcribe** with `{\"file_id\":\"" + ref.file_id +
                    "\",\"content_type\":\"" + type +
                    "\"}`. **Do not** put the display name (e.g. `voice_*.webm`) in `file_id`; "
                    "only the UUID above is valid.");
  }
  if (lines.empty()) return {};
  std::string note =
      "\n\n**Voice/audio attachments** (server temp store, not workspace/uploads):\n";
  note += joined(lines, "\n");
  note +=
      "\n**Important:** `file_id` is also at the start of this message in "
      "`[KELDRAN_VOICE_CONTEXT]`. Do not ask the user to paste a UUID.\n";
  return note;
}

// Uses the same gates and the same filter as voice_attachments_note, whose text refers to this
// block by its tag. Change both together, or the note may point to a block that is not there.
std::string voice_context_block(const UploadRegistry& registry,
                                const std::vector<AttachmentRef>& attachments) {
  if (runtime::tool_awaits_handler(kTranscribeTool)) return {};
  if (check_attachment_refs(registry, attachments)) return {};
  std::vector<std::string> lines;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) continue;
    const auto entry = registry.entries.get(ref.file_id);
    if (!is_audio(entry, ref)) continue;
    const std::string type = effective_content_type(entry, ref);
    lines.push_back("KELDRAN_VOICE file_id=" + ref.file_id + " content_type=" + type);
  }
  if (lines.empty()) return {};
  std::string block =
      "[KELDRAN_VOICE_CONTEXT]\nThe fields below are for this user turn only. Call "
      "`media_transcribe` with these exact `file_id` and `content_type` values. **Do not ask the "
      "user to provide a UUID** — it is in this block.\n";
  return block + joined(lines, "\n") + "\n[/KELDRAN_VOICE_CONTEXT]";
}

// Reads the visibility word without regard to letter case or outer white space, so " LLM_Only "
// gives llm_only. An unknown word counts as no word at all.
VoiceTurnMode voice_transcript_mode(const UploadRegistry& registry,
                                    const std::optional<std::string>& visibility,
                                    const std::vector<AttachmentRef>& attachments) {
  VoiceTurnMode mode;
  if (visibility) {
    std::string word = text::to_ascii_lower(text::trim_white_space(*visibility));
    if (word == "both") {
      mode.visibility = types::Visibility::both;
    } else if (word == "llm_only" || word == "llmonly") {
      mode.visibility = types::Visibility::llm_only;
    } else if (word == "user_only" || word == "useronly") {
      mode.visibility = types::Visibility::user_only;
    }
  }
  bool transcribed = check_attachment_refs(registry, attachments);
  // The flag is set when there is something to say: the recordings are transcribed, or a
  // visibility was chosen. With "both" and no transcript it is set to false; with neither, it
  // keeps its default.
  if (transcribed || mode.visibility) mode.voice_transcribed = transcribed;
  return mode;
}

// Joins what was typed with what was said. The typed text "Sum up" with the transcripts "one" and
// "two" gives "Sum up", a blank line, the [Voice] label, then "one" and "two" with a blank line
// between them.
std::string merge_voice_transcripts(std::string_view message,
                                    const std::vector<std::string>& transcripts) {
  // Without transcripts the message goes back untouched, outer white space included.
  if (transcripts.empty()) return std::string(message);
  const std::string all = joined(transcripts, "\n\n");
  std::string_view trimmed_message = text::trim_white_space(message);
  if (trimmed_message.empty()) return all;
  std::string lower = text::to_ascii_lower(message);
  // A message that names the transcription tool together with file_id or a backtick is taken for
  // an instruction about the recording, and the transcripts replace it. The tool's name alone is
  // not enough, so a plain sentence that mentions it is kept.
  if (lower.find("media_transcribe") != std::string::npos &&
      (lower.find("file_id") != std::string::npos || lower.find('`') != std::string::npos)) {
    return all;
  }
  // The message already carries the speech, so adding it again would show it to the model twice.
  // The transcripts alone are returned, also when other text stood around them.
  if (trimmed_message == text::trim_white_space(all) ||
      message.find(all) != std::string_view::npos) {
    return all;
  }
  return std::string(trimmed_message) + "\n\n[Voice]:\n" + all;
}

// Works in two passes. The first only looks for audio, so a turn without it returns its message
// unchanged; the second collects one transcript per recording, in attachment order. If none can be
// had, the message comes back as it was.
std::string prepare_user_message(UploadRegistry& registry, std::string_view message,
                                 const std::vector<AttachmentRef>& attachments,
                                 const Transcriber& transcribe) {
  if (attachments.empty()) return std::string(message);
  bool any_audio = false;
  for (const auto& ref : attachments) {
    std::optional<UploadEntry> entry;
    if (is_uuid_text(ref.file_id)) entry = registry.entries.get(ref.file_id);
    any_audio = is_audio(entry, ref);
    if (any_audio) break;
  }
  if (!any_audio) return std::string(message);

  std::vector<std::string> transcripts;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) continue;
    auto entry = registry.entries.get(ref.file_id);
    std::string type = trimmed(text::to_ascii_lower(effective_content_type(entry, ref)));
    if (!type.starts_with("audio/")) continue;
    // The transcriber gets the bare type: "audio/webm; codecs=opus" is passed as "audio/webm".
    std::string essence = mime_essence(type);
    const fs::path path = registry.folder / ref.file_id;
    // A stored transcript is used before the file is looked at, so the recording is not
    // transcribed twice, and its words remain usable even if the file is gone.
    if (entry && has_words(entry->transcript)) {
      transcripts.push_back(trimmed(*entry->transcript));
      continue;
    }
    std::error_code ec;
    // The transcriber may be an empty function, and calling that would throw.
    if (!transcribe || !fs::is_regular_file(path, ec)) continue;
    auto size = fs::file_size(path, ec);
    if (ec) continue;
    auto heard = transcribe(essence, path, size);
    if (!heard) {
      logger().debug("prepare_user_message: STT retry failed",
                     {{"error", heard.error().text()}, {"file_id", ref.file_id}});
      continue;
    }
    std::string words = trimmed(*heard);
    // Silence is not stored, so later checks still see the recording as untranscribed.
    if (words.empty()) continue;
    // The id may have no entry. The fresh one then gets its name, type and expiry from this turn,
    // while the transcript is set by the second callback alone.
    registry.entries.update_or_insert(
        ref.file_id,
        [&] {
          UploadEntry fresh;
          fresh.file_name = ref.filename.empty() ? "voice.ogg" : ref.filename;
          fresh.content_type = essence;
          fresh.expires_at = upload_expiry_for_content_type(essence);
          return fresh;
        },
        [&](UploadEntry& stored) { stored.transcript = words; });
    // Moved only now, because the callback above copies from the same string.
    transcripts.push_back(std::move(words));
  }
  return merge_voice_transcripts(message, transcripts);
}

namespace {

// The voice policy in its parts: the lines that name tools are given only with the tools that
// can be called, so that the model is never pointed at a tool this build cannot run.
constexpr std::string_view kVoicePolicyHead =
    "\n\n[KELDRAN_VOICE_POLICY] This turn includes **server-transcribed microphone speech** "
    "(STT). The natural language below is what the **user said aloud** — answer that intent.\n"
    "- **Do not** auto-run Google Workspace / Gmail / Drive / Calendar MCP tools just because the "
    "transcript contains company names, domains, email addresses, or pasted thread content. Use "
    "Workspace MCP **only** when the user **explicitly** asked you to search or open their "
    "mail/Drive/calendar (clear intent like \"search my email\", \"what's in Drive\", \"check my "
    "calendar\").\n"
    "- Short greetings (\"hello\", \"can you hear me\", \"respond with your voice\") need a "
    "**normal conversational reply** — not account-wide search.\n"
    "- **WebChat voice back (Piper):** If the user wants **audio in the browser**, the dashboard "
    "**speaker** toggle + daemon **Piper** handle playback. Reply in **plain text** in chat.\n";
constexpr std::string_view kVoiceSubstitutesLead =
    "- **No fake voice stack:** Do **not** substitute with ";
// Each substitute with the tool it names; the VESK tools come from a tool server, found when
// called, so they are named whenever the rest of the line is.
struct VoiceSubstitute {
  std::string_view tool;
  std::string_view text;
};
constexpr std::array<VoiceSubstitute, 4> kVoiceSubstitutes{{
    {"channel_send", "`channel_send` / Telegram"},
    {"", "**`mcp_vesk_*`** (VESK MCP)"},
    {"web_search", "**`web_search`** (e.g. Piper install guides)"},
    {"shell_exec", "**`shell_exec`** (pip/piper/espeak/afplay/sox)"},
}};
constexpr std::string_view kVoiceSubstitutesTail =
    " to \"generate voice\" for this UI — none of those are the WebChat speaker path; Piper is "
    "**server** `[local_voice]`, not something you bootstrap via tools for dashboard playback.\n";
constexpr std::string_view kVoiceRecipientLine =
    "- **`channel_send`:** Never pass an empty `recipient`. If `channels_list` shows no default "
    "recipient for a channel, **ask** for the id or skip — do not guess.\n";
constexpr std::string_view kVoicePolicyEnd = "[/KELDRAN_VOICE_POLICY]\n";

}  // namespace

// Writes the policy for the tools that callable accepts. The substitute with no tool name is
// always included, so the sentence built around the list never has an empty middle.
std::string compose_voice_policy_block(const ToolCallable& callable) {
  std::string block(kVoicePolicyHead);
  std::vector<std::string_view> named;
  for (const auto& substitute : kVoiceSubstitutes) {
    if (substitute.tool.empty() || callable(substitute.tool)) named.push_back(substitute.text);
  }
  block += kVoiceSubstitutesLead;
  for (std::size_t i = 0; i < named.size(); ++i) {
    // The last item gets ", or " in front and the ones between get a comma: three items read "A,
    // B, or C" and a single one stands alone.
    if (i > 0) block += i + 1 == named.size() ? ", or " : ", ";
    block += named[i];
  }
  block += kVoiceSubstitutesTail;
  // The line speaks of both tools, so one of them without the other is not enough.
  if (callable("channel_send") && callable("channels_list")) block += kVoiceRecipientLine;
  block += kVoicePolicyEnd;
  return block;
}

const std::string& voice_policy_block() {
  // The tools' handlers are fixed tables of the program, so the block is made once.
  static const std::string block = compose_voice_policy_block(
      [](std::string_view tool) { return !runtime::tool_awaits_handler(tool); });
  // The reference stays valid until the program ends, and C++ makes the first call's
  // initialization of the static thread-safe.
  return block;
}

// A recording without an entry counts as untranscribed, since the entry is where a transcript is
// kept. This is not the opposite of check_attachment_refs: with images only, both return false.
bool has_untranscribed_audio(const UploadRegistry& registry,
                             const std::vector<AttachmentRef>& attachments) {
  for (const auto& ref : attachments) {
    auto entry = registry.entries.get(ref.file_id);
    if (!is_audio(entry, ref)) continue;
    if (!entry || !has_words(entry->transcript)) return true;
  }
  return false;
}

MessageRequest prepare_attached_turn(UploadRegistry& registry, std::string_view message,
                                     const std::vector<AttachmentRef>& attachments,
                                     const std::optional<fs::path>& workspace,
                                     const Transcriber& transcribe) {
  MessageRequest turn;
  std::vector<types::ContentBlock> images;
  if (!attachments.empty()) images = load_upload_for_attachment(registry, attachments);
  // Has to run before the voice steps below. It stores new transcripts in the registry, and those
  // steps read them to decide whether the model is told to transcribe or is given the voice
  // policy.
  std::string text = prepare_user_message(registry, message, attachments, transcribe);
  // The voice notes tell the agent the block stands at the start of the message.
  if (auto block = voice_context_block(registry, attachments); !block.empty()) {
    text = block + "\n\n" + text;
  }
  if (!attachments.empty()) {
    // Without a workspace nothing is copied, and no note about copies is added.
    if (workspace) text += materialize_uploads_to_workspace(registry, *workspace, attachments);
    text += voice_attachments_note(registry, attachments);
    // The policy takes the place of the voice note: the same check that adds the policy makes the
    // note empty.
    if (check_attachment_refs(registry, attachments)) text += voice_policy_block();
  }
  // The text goes in as the first block with the images after it. It is copied there, because the
  // message field below takes the same text.
  if (!images.empty()) {
    turn.content_blocks.emplace();
    turn.content_blocks->push_back({types::ContentBlock::Text{text, std::nullopt}});
    std::ranges::move(images, std::back_inserter(*turn.content_blocks));
  }
  turn.message = std::move(text);
  return turn;
}

}  // namespace velmiros::kernel

// The upload registry and its private folder, the download route, and the attachment steps of
// a user turn. Every attachment step skips an id that is not a UUID, so no attachment can name
// a file outside the uploads folder.
#include "velmiros/api/uploads.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include "read_file.hpp"
#include "velmiros/api/agent_routes.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/api/env_u64.hpp"
#include "velmiros/api/secret_bytes.hpp"
#include "velmiros/base/atomic_file.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/turns/message_dispatch.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/content_block.hpp"
#include "velmiros/types/message.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRoutesTarget = "velmiros_api::routes";

bool is_uuid_text(std::string_view text) {
  return base::parse_uuid_any_form(text).has_value();
}

std::string trimmed(std::string_view text) {
  return std::string(text::trim_white_space(text));
}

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

// The file name reduced to characters that are safe in a workspace path.
std::string safe_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    out.push_back(safe ? c : '_');
  }
  // The name follows "{file_id}_", so it can never be "." or ".." on its own.
  if (out.empty()) out = "file";
  return out;
}

std::chrono::system_clock::time_point plus_seconds(std::chrono::system_clock::time_point now,
                                                   std::uint64_t seconds) {
  // Bounded so that a very large setting cannot overflow the clock.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  return now + std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

Response fixed_error(unsigned status, std::string_view error) {
  return Response::json(status, std::string(R"({"error":")") + std::string(error) + "\"}");
}

}  // namespace

fs::path uploads_folder(const fs::path& home) {
  return home / "uploads";
}

std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create " + folder.string() + ": " + ec.message());
  if (fs::is_symlink(folder, ec)) {
    return std::unexpected(folder.string() + " is a symbolic link");
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected("chmod " + folder.string() + ": " + ec.message());
  return {};
}

bool is_valid_upload_file_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return false;
  }
  if (id.find("..") != std::string_view::npos || id.starts_with('.')) return false;
  if (is_uuid_text(id)) return true;
  auto dot = id.find('.');
  if (dot == std::string_view::npos || id.find('.', dot + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view ext = id.substr(dot + 1);
  if (ext.empty() || ext.size() > 12) return false;
  for (char c : ext) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return is_uuid_text(id.substr(0, dot));
}

std::optional<std::string> content_type_from_extension(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == filename.size()) return std::nullopt;
  std::string ext = text::to_ascii_lower(filename.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTable{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"xml", "application/xml"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/opus"},
      {"flac", "audio/flac"},
      {"webm", "audio/webm"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"yaml", "application/yaml"},
  }};
  for (const auto& [key, type] : kTable) {
    if (key == ext) return std::string(type);
  }
  return std::nullopt;
}

std::chrono::system_clock::time_point upload_ttl_for_content_type(
    std::string_view content_type, std::chrono::system_clock::time_point now) {
  if (content_type.starts_with("audio/")) {
    return plus_seconds(now, env_u64_or("VELMIROS_VOICE_UPLOAD_TTL_SEC", 3600));
  }
  return plus_seconds(now, env_u64_or("VELMIROS_UPLOAD_TTL_SEC", 14400));
}

std::expected<std::string, std::string> store_upload(UploadRegistry& registry,
                                                     std::string content_type, std::string filename,
                                                     std::string_view bytes) {
  if (auto ready = ensure_private_folder(registry.folder); !ready) {
    return std::unexpected(ready.error());
  }
  std::string id = base::to_string(base::new_uuid_v4());
  auto written = base::write_file_atomic(registry.folder / id, bytes,
                                         fs::perms::owner_read | fs::perms::owner_write);
  if (!written) return std::unexpected(written.error().text());
  UploadEntry entry;
  entry.expires_at = upload_ttl_for_content_type(content_type);
  entry.filename = std::move(filename);
  entry.content_type = std::move(content_type);
  registry.entries.insert_or_assign(id, std::move(entry));
  return "/api/uploads/" + id;
}

std::expected<void, std::pair<NewUploadFailure, std::string>> write_new_upload(
    const UploadRegistry& registry, const std::string& file_id, std::string_view bytes) {
  using Failure = std::pair<NewUploadFailure, std::string>;
  if (auto ready = ensure_private_folder(registry.folder); !ready) {
    return std::unexpected(Failure{NewUploadFailure::folder, ready.error()});
  }
  std::uint64_t kept = 0;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(registry.folder, ec)) {
    std::error_code size_ec;
    if (item.is_regular_file(size_ec)) kept += item.file_size(size_ec);
  }
  if (kept + bytes.size() > kMaxUploadStoreBytes) {
    return std::unexpected(Failure{NewUploadFailure::store_full,
                                   "Uploads kept now would exceed " +
                                       std::to_string(kMaxUploadStoreBytes / (1024 * 1024)) +
                                       " MB; retry once older uploads have expired."});
  }
  const fs::path path = registry.folder / file_id;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        Failure{NewUploadFailure::write, "create " + path.string() + ": " + std::strerror(errno)});
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = "write " + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(Failure{NewUploadFailure::write, std::move(error)});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::string error = "close " + path.string() + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return std::unexpected(Failure{NewUploadFailure::write, std::move(error)});
  }
  return {};
}

std::size_t sweep_leftover_uploads(const UploadRegistry& registry) {
  std::size_t removed = 0;
  std::error_code ec;
  if (fs::is_symlink(registry.folder, ec)) return 0;
  for (const auto& item : fs::directory_iterator(registry.folder, ec)) {
    std::error_code item_ec;
    if (!item.is_regular_file(item_ec) && !item.is_symlink(item_ec)) continue;
    if (registry.entries.contains(item.path().filename().string())) continue;
    if (fs::remove(item.path(), item_ec)) ++removed;
  }
  return removed;
}

std::optional<std::string> expired_upload_id(const std::string& id, const UploadEntry& entry,
                                             std::chrono::system_clock::time_point now) {
  if (entry.expires_at && *entry.expires_at < now) return id;
  return std::nullopt;
}

std::size_t sweep_expired_uploads(UploadRegistry& registry,
                                  std::chrono::system_clock::time_point now) {
  std::vector<std::string> expired;
  registry.entries.for_each([&](const std::string& id, const UploadEntry& entry) {
    if (auto gone = expired_upload_id(id, entry, now)) expired.push_back(std::move(*gone));
  });
  for (const auto& id : expired) {
    registry.entries.remove(id);
    // Registered ids are ours (new UUIDs) or checked ids, so the name stays in the folder.
    if (is_valid_upload_file_id(id)) {
      std::error_code ec;
      fs::remove(registry.folder / id, ec);
    }
  }
  return expired.size();
}

void spawn_upload_sweeper(std::weak_ptr<UploadRegistry> registry) {
  std::thread([registry = std::move(registry)] {
    pthread_setname_np(pthread_self(), "velmiros-uploads");
    while (true) {
      // Short steps, so the thread ends soon after the registry does.
      for (int second = 0; second < 60; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (registry.expired()) return;
      }
      auto live = registry.lock();
      if (!live) return;
      sweep_expired_uploads(*live);
    }
  }).detach();
}

Response get_api_upload(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& id = request.path_params["file_id"];
  if (!is_valid_upload_file_id(id)) return fixed_error(400, "Invalid file ID");
  if (!state->uploads) return fixed_error(404, "File not found");
  const fs::path path = state->uploads->folder / id;
  std::string content_type;
  if (auto entry = state->uploads->entries.get(id)) {
    content_type = std::move(entry->content_type);
  } else {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return fixed_error(404, "File not found");
    if (auto known = content_type_from_extension(id)) {
      content_type = std::move(*known);
    } else if (is_uuid_text(id)) {
      content_type = "image/png";
    } else {
      content_type = "application/octet-stream";
    }
  }
  auto bytes = read_whole_file(path);
  if (!bytes || fs::is_directory(path)) return fixed_error(404, "File not found on disk");
  // A registered type is whatever the upload declared; one that cannot be a header value gets
  // the framework's refusal rather than a broken header.
  if (!is_visible_header_value(content_type)) {
    return Response::text(500, "failed to parse header value");
  }
  Response reply;
  reply.status = 200;
  // Only pictures are shown inline; anything else, and SVG (which can carry script), is handed
  // over as a download under its upload name, and no type is guessed from the bytes.
  const std::string essence = mime_essence(content_type);
  if (!essence.starts_with("image/") || essence == "image/svg+xml") {
    std::string name = "upload";
    if (auto entry = state->uploads->entries.get(id)) name = safe_file_name(entry->filename);
    reply.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
  }
  reply.headers.set("x-content-type-options", "nosniff");
  reply.headers.set("content-type", std::move(content_type));
  reply.body = std::move(*bytes);
  return reply;
}

std::string mime_essence(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  return text::to_ascii_lower(text::trim_white_space(essence));
}

std::vector<types::ContentBlock> load_upload_for_attachment(
    const UploadRegistry& registry, const std::vector<AttachmentRef>& attachments) {
  std::vector<types::ContentBlock> blocks;
  for (const auto& ref : attachments) {
    auto entry = registry.entries.get(ref.file_id);
    std::string type = effective_content_type(entry, ref);
    if (!type.starts_with("image/") || !is_uuid_text(ref.file_id)) continue;
    auto bytes = read_whole_file(registry.folder / ref.file_id);
    if (!bytes) {
      base::log(base::LogLevel::warn, kRoutesTarget, "Failed to read upload for attachment",
                {{"file_id", ref.file_id}, {"error", "cannot read the uploaded file"}});
      continue;
    }
    blocks.push_back({types::ContentBlock::Image{std::move(type), base64_encode(*bytes)}});
  }
  return blocks;
}

std::string materialize_uploads_to_workspace(const UploadRegistry& registry,
                                             const fs::path& workspace,
                                             const std::vector<AttachmentRef>& attachments) {
  std::vector<std::string> lines;
  const fs::path target = workspace / "uploads";
  bool folder_ready = false;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) continue;
    if (!folder_ready) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) {
        base::log(base::LogLevel::warn, kRoutesTarget, "Failed to create workspace uploads dir",
                  {{"path", target.string()}, {"error", ec.message()}});
        return {};
      }
      folder_ready = true;
    }
    const fs::path source = registry.folder / ref.file_id;
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
      base::log(base::LogLevel::warn, kRoutesTarget,
                "Upload source missing for workspace materialize", {{"file_id", ref.file_id}});
      continue;
    }
    std::string name = ref.filename;
    if (name.empty()) {
      if (auto entry = registry.entries.get(ref.file_id)) name = entry->filename;
    }
    std::string stored = ref.file_id + "_" + safe_file_name(name);
    // The workspace belongs to the agent: a link planted under the stored name would make the
    // copy write wherever it points.
    if (fs::is_symlink(target / stored, ec)) fs::remove(target / stored, ec);
    fs::copy_file(source, target / stored, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      base::log(base::LogLevel::warn, kRoutesTarget, "Failed to copy upload to workspace",
                {{"file_id", ref.file_id}, {"error", ec.message()}});
      continue;
    }
    lines.push_back("- `uploads/" + stored + "` — original filename: " + name);
  }
  if (lines.empty()) return {};
  std::string note =
      "\n\nThe attached file(s) were copied into your agent workspace. Use **file_read** with "
      "the path below (relative to the workspace root), not the display name alone:\n";
  return note + joined(lines, "\n");
}

bool check_attachment_refs(const UploadRegistry& registry,
                           const std::vector<AttachmentRef>& attachments) {
  if (attachments.empty()) return false;
  bool any_audio = false;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) return false;
    auto entry = registry.entries.get(ref.file_id);
    if (!entry) return false;
    if (entry->content_type.starts_with("audio/")) {
      any_audio = true;
      if (!has_words(entry->transcript)) return false;
    }
  }
  return any_audio;
}

std::string voice_attachments_note(const UploadRegistry& registry,
                                   const std::vector<AttachmentRef>& attachments) {
  if (check_attachment_refs(registry, attachments)) return {};
  std::vector<std::string> lines;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) continue;
    auto entry = registry.entries.get(ref.file_id);
    std::string type = effective_content_type(entry, ref);
    if (!type.starts_with("audio/")) continue;
    std::string name = entry && !entry->filename.empty() ? entry->filename : ref.filename;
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

std::string voice_context_block(const UploadRegistry& registry,
                                const std::vector<AttachmentRef>& attachments) {
  if (check_attachment_refs(registry, attachments)) return {};
  std::vector<std::string> lines;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) continue;
    std::string essence =
        mime_essence(effective_content_type(registry.entries.get(ref.file_id), ref));
    if (!essence.starts_with("audio/")) continue;
    lines.push_back("KELDRAN_VOICE file_id=" + ref.file_id + " content_type=" + essence);
  }
  if (lines.empty()) return {};
  std::string block =
      "[KELDRAN_VOICE_CONTEXT]\nThe fields below are for this user turn only. Call "
      "`media_transcribe` with these exact `file_id` and `content_type` values. **Do not ask the "
      "user to provide a UUID** — it is in this block.\n";
  return block + joined(lines, "\n") + "\n[/KELDRAN_VOICE_CONTEXT]";
}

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
  if (transcribed || visibility) mode.voice_transcribed = transcribed;
  return mode;
}

std::string merge_voice_transcripts(std::string_view message,
                                    const std::vector<std::string>& transcripts) {
  if (transcripts.empty()) return std::string(message);
  const std::string all = joined(transcripts, "\n\n");
  std::string_view trimmed_message = text::trim_white_space(message);
  if (trimmed_message.empty()) return all;
  std::string lower = text::to_ascii_lower(message);
  if (lower.find("media_transcribe") != std::string::npos &&
      (lower.find("file_id") != std::string::npos || lower.find('`') != std::string::npos)) {
    return all;
  }
  if (trimmed_message == text::trim_white_space(all) ||
      message.find(all) != std::string_view::npos) {
    return all;
  }
  return std::string(trimmed_message) + "\n\n[Voice]:\n" + all;
}

std::string prepare_user_message(UploadRegistry& registry, std::string_view message,
                                 const std::vector<AttachmentRef>& attachments,
                                 const Transcriber& transcribe) {
  if (attachments.empty()) return std::string(message);
  bool any_audio = false;
  for (const auto& ref : attachments) {
    std::optional<UploadEntry> entry;
    if (is_uuid_text(ref.file_id)) entry = registry.entries.get(ref.file_id);
    any_audio = entry ? entry->content_type.starts_with("audio/")
                      : text::to_ascii_lower(ref.content_type).starts_with("audio/");
    if (any_audio) break;
  }
  if (!any_audio) return std::string(message);

  std::vector<std::string> transcripts;
  for (const auto& ref : attachments) {
    if (!is_uuid_text(ref.file_id)) continue;
    auto entry = registry.entries.get(ref.file_id);
    std::string type =
        trimmed(text::to_ascii_lower(entry ? entry->content_type : ref.content_type));
    if (!type.starts_with("audio/")) continue;
    std::string essence = mime_essence(type);
    const fs::path path = registry.folder / ref.file_id;
    if (entry && has_words(entry->transcript)) {
      transcripts.push_back(trimmed(*entry->transcript));
      continue;
    }
    std::error_code ec;
    if (!transcribe || !fs::is_regular_file(path, ec)) continue;
    auto size = fs::file_size(path, ec);
    if (ec) continue;
    auto heard = transcribe(essence, path, size);
    if (!heard) {
      base::log(base::LogLevel::debug, kRoutesTarget, "prepare_user_message: STT retry failed",
                {{"error", heard.error()}, {"file_id", ref.file_id}});
      continue;
    }
    std::string words = trimmed(*heard);
    if (words.empty()) continue;
    registry.entries.update_or_insert(
        ref.file_id,
        [&] {
          UploadEntry fresh;
          fresh.filename = ref.filename.empty() ? "voice.ogg" : ref.filename;
          fresh.content_type = essence;
          fresh.expires_at = upload_ttl_for_content_type(essence);
          return fresh;
        },
        [&](UploadEntry& stored) { stored.transcript = words; });
    transcripts.push_back(std::move(words));
  }
  return merge_voice_transcripts(message, transcripts);
}

const std::string_view kVoicePolicyBlock =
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
    "**speaker** toggle + daemon **Piper** handle playback. Reply in **plain text** in chat.\n"
    "- **No fake voice stack:** Do **not** substitute with `channel_send` / Telegram, "
    "**`mcp_vesk_*`** (VESK MCP), **`web_search`** (e.g. Piper install guides), or "
    "**`shell_exec`** (pip/piper/espeak/afplay/sox) to \"generate voice\" for this UI — none of "
    "those are the WebChat speaker path; Piper is **server** `[local_voice]`, not something you "
    "bootstrap via tools for dashboard playback.\n"
    "- **`channel_send`:** Never pass an empty `recipient`. If `channels_list` shows no default "
    "recipient for a channel, **ask** for the id or skip — do not guess.\n"
    "[/KELDRAN_VOICE_POLICY]\n";

bool has_untranscribed_audio(const UploadRegistry& registry,
                             const std::vector<AttachmentRef>& attachments) {
  for (const auto& ref : attachments) {
    auto entry = registry.entries.get(ref.file_id);
    if (!text::to_ascii_lower(effective_content_type(entry, ref)).starts_with("audio/")) continue;
    if (!entry || !has_words(entry->transcript)) return true;
  }
  return false;
}

kernel::MessageRequest prepare_attached_turn(UploadRegistry& registry, std::string_view message,
                                             const std::vector<AttachmentRef>& attachments,
                                             const std::optional<fs::path>& workspace,
                                             const Transcriber& transcribe) {
  kernel::MessageRequest turn;
  std::vector<types::ContentBlock> images;
  if (!attachments.empty()) images = load_upload_for_attachment(registry, attachments);
  std::string text = prepare_user_message(registry, message, attachments, transcribe);
  // The voice notes tell the agent the block stands at the start of the message.
  if (auto block = voice_context_block(registry, attachments); !block.empty()) {
    text = block + "\n\n" + text;
  }
  if (!attachments.empty()) {
    if (workspace) text += materialize_uploads_to_workspace(registry, *workspace, attachments);
    text += voice_attachments_note(registry, attachments);
    if (check_attachment_refs(registry, attachments)) text += kVoicePolicyBlock;
  }
  if (!images.empty()) {
    turn.content_blocks.emplace();
    turn.content_blocks->push_back({types::ContentBlock::Text{text, std::nullopt}});
    std::ranges::move(images, std::back_inserter(*turn.content_blocks));
  }
  turn.message = std::move(text);
  return turn;
}

}  // namespace velmiros::api

// The channel tools' handlers over the kernel handle's channel operations.
#include "velmiros/runtime/tools/channels/channel_tools.hpp"

#include <fstream>
#include <system_error>

#include "tools/tool_input.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Folds an absent member and an empty string into one "not given" answer, so callers test just
// once. The value is not trimmed: a thread_id of one space still counts as given.
std::optional<std::string> non_empty(const json& input, const char* name) {
  auto value = string_member(input, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The recipient given (trimmed, not blank), else the channel's configured default.
std::optional<std::string> recipient_of(const json& input, const std::string& channel,
                                        KernelHandle& kernel) {
  if (auto given = string_member(input, "recipient")) {
    // A blank recipient does not stop the call: "  " trims to nothing and falls through to the
    // configured default, just as if the member were absent. The trimmed view is copied into a
    // string of its own before it is returned.
    std::string trimmed(text::trim_white_space(*given));
    if (!trimmed.empty()) return trimmed;
  }
  return kernel.channel_default_recipient(channel);
}

// Reads the file whole into memory and passes its bytes to the kernel in one call. The path goes
// through validate_tool_path before anything is opened, and from then on only the resolved path is
// used.
ToolResult send_local_file(const std::string& channel, const std::string& recipient,
                           const std::string& path, const json& input,
                           const std::optional<std::string>& thread, const ToolContext& context) {
  auto resolved = validate_tool_path(path, context, "channel_send");
  if (!resolved) return std::unexpected(resolved.error().text());
  std::ifstream in(*resolved, std::ios::binary);
  std::error_code ec;
  // On Linux an input stream can open a directory without failing, so the stream's state alone
  // would let one through. When the stream is good the directory test must have matched, hence
  // EISDIR; otherwise errno from the failed open gives the reason.
  if (!in || fs::is_directory(*resolved, ec)) {
    return std::unexpected("Failed to read file '" + path_text(*resolved) + "': " +
                           std::error_code(in ? EISDIR : errno, std::generic_category()).message());
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string name = non_empty(input, "filename").value_or("");
  // The caller's filename wins; without one the file's own name is used. A name on disk can hold
  // arbitrary bytes, so one that is empty or not valid UTF-8 is replaced by "file".
  if (name.empty()) {
    name = resolved->filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) name = "file";
  }
  // The type follows the file itself, whatever name it is sent under.
  const std::string own_name = resolved->filename().string();
  // A file report.pdf sent under the name notes.txt still goes out as application/pdf. A name that
  // is not valid UTF-8 is looked up as an empty one, which gives application/octet-stream.
  const std::string_view mime =
      text::is_valid_utf8(own_name) ? channel_file_mime(own_name) : channel_file_mime("");
  return handle_tool_result(context.kernel->channel_send_file(
      channel, recipient, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), name,
      std::string(mime), thread));
}

}  // namespace

// The returned view points at a string literal, so it stays valid after file_name is gone.
std::string_view channel_file_mime(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // Only the part after the last dot counts: "backup.tar.gz" is looked up as "gz". A leading dot
  // marks a hidden file, not an extension, so ".png" gets the generic type.
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") {
    return "application/octet-stream";
  }
  const std::string ext = text::unicode_lower(file_name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"gzip", "application/gzip"},
      {"tar", "application/x-tar"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  // The table's keys are lower case, which is why the extension is lowered first; "PHOTO.JPG"
  // matches "jpg". A name ending in a dot has an empty extension, matches nothing and falls to the
  // generic type.
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

ToolResult channels_list(const json&, const ToolContext& context) {
  if (!context.kernel) return std::string(kKernelHandleMissing);
  return context.kernel->describe_channel_adapters();
}

// Sends exactly one thing per call, chosen in the fixed order image_url, file_url, file_path,
// plain text. When several are given the earlier one wins and the rest are not sent: with both
// image_url and file_url, only the image goes out.
ToolResult channel_send(const json& input, const ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  auto raw_channel = string_member(input, "channel");
  if (!raw_channel) return std::unexpected(std::string("Missing 'channel' parameter"));
  // " Email " becomes "email", the form that the default recipient lookup, the kernel calls and
  // the comparison with "email" below all receive.
  const std::string channel = text::unicode_lower(text::trim_white_space(*raw_channel));
  auto recipient = recipient_of(input, channel, *context.kernel);
  if (!recipient) {
    return std::unexpected("Missing 'recipient' parameter. Set default_chat_id in [channels." +
                           channel + "] config or pass recipient explicitly.");
  }
  const auto thread = non_empty(input, "thread_id");
  // For an image or file URL the message is an optional caption, so an empty one is dropped
  // instead of refused. The text branch reads the member again because there a missing message and
  // an empty one are separate errors.
  const auto caption = non_empty(input, "message");
  if (auto image = non_empty(input, "image_url")) {
    json extra = json::object();
    if (caption) extra["caption"] = *caption;
    if (thread) extra["thread_id"] = *thread;
    return handle_tool_result(
        context.kernel->channel_send_media(channel, *recipient, "image", *image, extra));
  }
  if (auto file = non_empty(input, "file_url")) {
    json extra = json::object();
    if (caption) extra["caption"] = *caption;
    if (auto name = string_member(input, "filename")) extra["filename"] = *name;
    if (thread) extra["thread_id"] = *thread;
    return handle_tool_result(
        context.kernel->channel_send_media(channel, *recipient, "file", *file, extra));
  }
  if (auto path = non_empty(input, "file_path")) {
    return send_local_file(channel, *recipient, *path, input, thread, context);
  }
  auto message = string_member(input, "message");
  if (!message) {
    return std::unexpected(std::string("Missing 'message' parameter (required for text messages)"));
  }
  if (message->empty()) return std::unexpected(std::string("Message cannot be empty"));
  std::string text = *message;
  if (channel == "email") {
    // A coarse check that asks only for an '@' and a '.' somewhere in the recipient. It applies to
    // text sent by email, not to the media branches above, which have returned by now.
    if (recipient->find('@') == std::string::npos || recipient->find('.') == std::string::npos) {
      return std::unexpected("Invalid email address: '" + *recipient + "'");
    }
    // The subject travels inside the text: subject "Hi" and message "Bye" become "Subject: Hi", an
    // empty line, then "Bye". Other channels ignore the member.
    if (auto subject = non_empty(input, "subject")) text = "Subject: " + *subject + "\n\n" + text;
  }
  return handle_tool_result(context.kernel->channel_send(channel, *recipient, text, thread));
}

ToolResult channel_stream(const json& input, const ToolContext& context) {
  if (!context.kernel) return std::unexpected(std::string(kKernelHandleMissing));
  auto raw_channel = string_member(input, "channel");
  if (!raw_channel) return std::unexpected(std::string("Missing 'channel' parameter"));
  const std::string channel = text::unicode_lower(text::trim_white_space(*raw_channel));
  auto message = string_member(input, "message");
  if (!message) return std::unexpected(std::string("Missing 'message' parameter"));
  const auto thread = non_empty(input, "thread_id");
  auto recipient = recipient_of(input, channel, *context.kernel);
  if (!recipient) {
    return std::unexpected("Missing 'recipient' and no default_chat_id configured for channel '" +
                           channel + "'.");
  }
  // The whole message goes out in a single channel_send call. What the kernel returns on success
  // is not passed on; the caller gets a small JSON object with the normalised channel and the
  // recipient actually used, which may be the default.
  auto sent = context.kernel->channel_send(channel, *recipient, *message, thread);
  if (!sent) return std::unexpected(sent.error().text());
  return compact_json(json{{"channel", channel}, {"recipient", *recipient}, {"sent", true}});
}

// Names match exactly, case included. An unknown name gives a null handler, so the result must be
// tested before it is called.
ToolHandler find_channel_tool(std::string_view name) {
  if (name == "channels_list") return &channels_list;
  if (name == "channel_send") return &channel_send;
  if (name == "channel_stream") return &channel_stream;
  return nullptr;
}

}  // namespace velmiros::runtime::tools

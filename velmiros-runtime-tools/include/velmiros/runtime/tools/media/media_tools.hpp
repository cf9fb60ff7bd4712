// The media tools: image_analyze (format, size and a preview of an image file, no model),
// media_describe, media_transcribe and speech_to_text (through the media engine), and
// text_to_speech (through the speech engine, kept in the workspace's `output` folder and among
// the uploads), and canvas_present (an HTML canvas kept in the workspace). Every path goes
// through the file tools' path checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

// "png", "jpeg", "gif", "webp", "bmp", "ico" or "unknown", from the first bytes.
std::string_view detect_image_format(std::string_view bytes);
// Width and height from the header of a png, gif, bmp or jpeg file; none when it is too short.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::string_view bytes,
                                                                        std::string_view format);

ToolResult image_analyze(const nlohmann::json& input, const ToolContext& context);
ToolResult media_describe(const nlohmann::json& input, const ToolContext& context);
ToolResult media_transcribe(const nlohmann::json& input, const ToolContext& context);
ToolResult speech_to_text(const nlohmann::json& input, const ToolContext& context);
ToolResult text_to_speech(const nlohmann::json& input, const ToolContext& context);
// The HTML fragment checked, reduced to its allowed markup and saved as a document in the
// workspace's `output` folder.
// Pictures from a prompt through the OpenAI images endpoint, kept in `output` and the uploads.
ToolResult image_generate(const nlohmann::json& input, const ToolContext& context);
ToolResult canvas_present(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_media_tool(std::string_view name);

}  // namespace velmiros::runtime::tools

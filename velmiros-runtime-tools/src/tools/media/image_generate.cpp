// The image_generate tool: pictures from a prompt through the OpenAI images endpoint, kept in
// the workspace's `output` folder and among the uploads.
#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "tools/tool_input.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/media/media_engine.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/media/media_tools.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reports pictures that could not be saved to the workspace, while image_logger reports those
// dropped from the answer. Both are built on first use.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::tool_runner");
  return log;
}
const base::Logger& image_logger() {
  static const base::Logger log("velmiros_runtime::image_gen");
  return log;
}

constexpr std::size_t kMaxPromptChars = 4000;
// Measured on the base64 text, not on the decoded picture: base64 turns 3 bytes into 4 characters,
// so 10 MiB of it holds about 7.5 MiB of image.
constexpr std::size_t kMaxImageBase64Bytes = 10 * 1024 * 1024;
constexpr std::size_t kErrorBodyBytes = 500;
constexpr std::uint64_t kMaxCount = 4;
constexpr std::chrono::seconds kTimeout{120};
// Four images of at most 10 MiB of base64 each, and the answer's own text.
constexpr std::size_t kMaxAnswerBytes = 48 * 1024 * 1024;

enum class ImageModel { DallE3, DallE2, GptImage1 };

// The views point at string literals, so nothing here owns memory. validate checks a size against
// these entries, and request_body sends the name.
struct ModelRules {
  std::string_view name;
  std::array<std::string_view, 3> sizes;
  std::string_view default_quality;
};

const ModelRules& rules_of(ImageModel model) {
  // A model that does not take "hd" gets a quality it accepts when none is asked for.
  static const ModelRules kDallE3{"dall-e-3", {"1024x1024", "1792x1024", "1024x1792"}, "hd"};
  static const ModelRules kDallE2{"dall-e-2", {"256x256", "512x512", "1024x1024"}, "standard"};
  static const ModelRules kGpt{"gpt-image-1", {"1024x1024", "1536x1024", "1024x1536"}, "auto"};
  // gpt-image-1 leaves the switch for the final return, so each path returns a reference. The
  // tables are static, and the reference stays valid after the call.
  switch (model) {
    case ImageModel::DallE3:
      return kDallE3;
    case ImageModel::DallE2:
      return kDallE2;
    case ImageModel::GptImage1:
      break;
  }
  return kGpt;
}

// An exact, case-sensitive match. The other spellings end here: from now on the model is the enum
// value, and the name sent and reported comes from rules_of.
std::optional<ImageModel> parse_model(std::string_view name) {
  if (name == "dall-e-3" || name == "dalle-3" || name == "dalle3") return ImageModel::DallE3;
  if (name == "dall-e-2" || name == "dalle-2" || name == "dalle2") return ImageModel::DallE2;
  if (name == "gpt-image-1" || name == "gpt_image_1") return ImageModel::GptImage1;
  return std::nullopt;
}

struct ImageRequest {
  std::string prompt;
  ImageModel model = ImageModel::DallE3;
  std::string size;
  std::string quality;
  std::uint64_t count = 1;
};

// Covers the C0 range except tab, line feed and carriage return, then DEL and the C1 range 0x80 to
// 0x9F.
bool is_control(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// Returns the reason for a refusal, or nothing when the request can be sent. generate calls it
// before it looks up the key or opens a connection.
std::optional<std::string> validate(const ImageRequest& request) {
  if (request.prompt.empty()) return "Image generation prompt cannot be empty";
  // The limit counts characters, not bytes: 4000 times "é" is 8000 bytes and still passes.
  const std::size_t chars = text::utf8_length(request.prompt);
  if (chars > kMaxPromptChars) {
    return "Prompt too long: " + std::to_string(chars) + " chars (max " +
           std::to_string(kMaxPromptChars) + ")";
  }
  for (std::size_t at = 0; at < request.prompt.size();) {
    const auto decoded = text::decode_utf8(request.prompt, at);
    if (is_control(decoded.code_point)) return "Prompt contains invalid control characters";
    // Moves on by at least one byte, so a decoded length of zero cannot stall the loop.
    at += std::max<std::size_t>(1, decoded.length);
  }
  const ModelRules& rules = rules_of(request.model);
  // Sizes are compared as exact strings per model: "1792x1024" passes for dall-e-3 and is refused
  // for dall-e-2.
  if (std::find(rules.sizes.begin(), rules.sizes.end(), request.size) == rules.sizes.end()) {
    std::string allowed = "[";
    for (std::size_t i = 0; i < rules.sizes.size(); ++i) {
      allowed += (i ? ", \"" : "\"") + std::string(rules.sizes[i]) + "\"";
    }
    return "Invalid size '" + request.size + "' for " + std::string(rules.name) +
           ". Allowed: " + allowed + "]";
  }
  // dall-e-3 is settled completely in this branch, so the count and quality rules below hold for
  // the other two models only.
  if (request.model == ImageModel::DallE3) {
    if (request.count != 1) return "DALL-E 3 only supports count=1";
    if (request.quality != "standard" && request.quality != "hd") {
      return "Invalid quality '" + request.quality + "' for DALL-E 3. Must be 'standard' or 'hd'";
    }
    return std::nullopt;
  }
  // A count of 0 is caught here. One above the maximum does not arrive from image_generate, which
  // lowers it first.
  if (request.count < 1 || request.count > kMaxCount) {
    return "Invalid count " + std::to_string(request.count) + " for " + std::string(rules.name) +
           ". Must be 1-4";
  }
  // "hd" is not in this list, so it is refused for both remaining models. For dall-e-2 an accepted
  // quality is checked but then left out of the request body.
  for (std::string_view q : {"standard", "auto", "high", "medium", "low"}) {
    if (request.quality == q) return std::nullopt;
  }
  return "Invalid quality '" + request.quality +
         "'. Must be 'standard', 'auto', 'high', 'medium', or 'low'";
}

// The request body: a quality only where the model takes one (dall-e-3 its two, gpt-image-1
// all but "standard"), and the base64 answer format only where it can be asked for (gpt-image-1
// always answers in base64 and refuses the parameter).
json request_body(const ImageRequest& request) {
  json body = {{"model", rules_of(request.model).name},
               {"prompt", request.prompt},
               {"n", request.count},
               {"size", request.size}};
  if (request.model != ImageModel::GptImage1) body["response_format"] = "b64_json";
  if (request.model == ImageModel::DallE3 ||
      (request.model == ImageModel::GptImage1 && request.quality != "standard")) {
    body["quality"] = request.quality;
  }
  return body;
}

// When generate succeeds, images holds at least one entry, each non-empty and within the size
// limit, but not yet decoded: bad base64 shows up only when a picture is stored.
struct Generated {
  std::vector<std::string> images;  // base64
  std::optional<std::string> revised_prompt;
};

std::expected<Generated, std::string> generate(const ImageRequest& request,
                                               const ToolContext& context) {
  if (auto refused = validate(request)) return std::unexpected(*refused);
  const auto key = context.env().get("OPENAI_API_KEY");
  if (!key || !text::is_valid_utf8(*key)) {
    return std::unexpected(
        std::string("OPENAI_API_KEY not set. Image generation requires an OpenAI API key."));
  }
  base::HttpRequest http;
  http.method = "POST";
  std::optional<std::string> base;
  // The kernel is optional. When it names a base URL for the provider, that one replaces the
  // default endpoint; the path is appended to either as it stands.
  if (context.kernel) base = context.kernel->provider_base_url("openai");
  http.url = base.value_or(media::CloudEndpoints{}.openai) + "/images/generations";
  http.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}};
  http.body = request_body(request).dump();
  http.timeout = kTimeout;
  http.stop = context.stop;
  http.max_body_bytes = kMaxAnswerBytes;
  auto response = base::http_request(std::move(http));
  if (!response) {
    return std::unexpected("Image generation API request failed: " + response.error().message);
  }
  if (response->status < 200 || response->status > 299) {
    // The body is made valid UTF-8 before it is cut, so the boundary search works on whole
    // characters. Taking the smaller of the two lengths keeps resize from padding a short body.
    std::string body = text::to_valid_utf8(response->body);
    body.resize(text::floor_char_boundary(body, std::min(body.size(), kErrorBodyBytes)));
    return std::unexpected("Image generation failed (HTTP " +
                           base::http_status_text(response->status) + "): " + body);
  }
  json answer;
  try {
    answer = json::parse(response->body);
  } catch (const std::exception& error) {
    return std::unexpected("Failed to parse image generation response: " +
                           std::string(error.what()));
  }
  Generated out;
  // An answer of another shape is not an error of its own: it leaves the list empty and ends in
  // the "No images returned" message.
  if (answer.is_object() && answer.contains("data") && answer["data"].is_array()) {
    for (const auto& element : answer["data"]) {
      // An element without image data is no image: it is not counted or stored.
      if (!element.is_object() || !element.contains("b64_json") ||
          !element["b64_json"].is_string() ||
          element["b64_json"].get_ref<const std::string&>().empty()) {
        continue;
      }
      const auto& data = element["b64_json"].get_ref<const std::string&>();
      // One oversized picture is left out and the others are kept; the call fails only when none
      // remains.
      if (data.size() > kMaxImageBase64Bytes) {
        image_logger().warn("Generated image data exceeds 10MB, skipping");
        continue;
      }
      out.images.push_back(data);
      // The first revised prompt found on a kept picture stands for the whole result.
      if (!out.revised_prompt && element.contains("revised_prompt") &&
          element["revised_prompt"].is_string()) {
        out.revised_prompt = element["revised_prompt"].get<std::string>();
      }
    }
  }
  if (out.images.empty()) return std::unexpected(std::string("No images returned by the API"));
  return out;
}

std::string utc_stamp() {
  // UTC to the second, as eight digits, an underscore and six digits: 15 characters and the
  // terminator, well within the buffer. gmtime_r fills the local struct instead of a buffer shared
  // between threads.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &parts);
  return buffer;
}

bool write_bytes(const fs::path& path, std::string_view bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a write that fails only then, as on a full disk, is
  // still seen by the check below.
  if (out) out.close();
  if (!out) error = std::error_code(errno, std::generic_category()).message();
  return static_cast<bool>(out);
}

// context.workspace_root must be set; image_generate checks it. The first failure returns an error
// in place of the paths, while files written before it stay on disk.
std::expected<std::vector<std::string>, std::string> save_to_workspace(const Generated& result,
                                                                       const ToolContext& context) {
  std::error_code ec;
  fs::create_directories(*context.workspace_root / "output", ec);
  if (ec) return std::unexpected("Failed to create output dir: " + ec.message());
  const std::string stamp = utc_stamp();
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < result.images.size(); ++i) {
    // The pictures of one call share the stamp, so with more than one the index keeps their names
    // apart: "_0.png", "_1.png" and so on. A single picture gets no index.
    const std::string name = result.images.size() == 1
                                 ? "image_" + stamp + ".png"
                                 : "image_" + stamp + "_" + std::to_string(i) + ".png";
    auto target = validate_tool_path("output/" + name, context, "image_generate");
    if (!target) return std::unexpected(target.error().text());
    auto bytes = base::base64_decode_canonical(result.images[i]);
    if (!bytes) return std::unexpected(std::string("Failed to decode base64 image: Invalid input"));
    std::string error;
    if (!write_bytes(*target, *bytes, error)) {
      return std::unexpected("Failed to write image to " + path_text(*target) + ": " + error);
    }
    saved.push_back(path_text(*target));
  }
  return saved;
}

}  // namespace

// Fills in defaults, has generate fetch the pictures, then stores them in two places that do not
// depend on each other. A failure to store does not fail the call, since the pictures were made;
// it shows in saved_to or image_urls.
ToolResult image_generate(const json& input, const ToolContext& context) {
  auto prompt = string_member(input, "prompt");
  if (!prompt) return std::unexpected(std::string("Missing 'prompt' parameter"));
  const std::string model_name = string_member(input, "model").value_or("dall-e-3");
  const auto model = parse_model(model_name);
  if (!model) {
    return std::unexpected("Unknown image model: " + model_name +
                           ". Use 'dall-e-3', 'dall-e-2', or 'gpt-image-1'.");
  }
  ImageRequest request;
  request.prompt = *prompt;
  request.model = *model;
  // This default is in the size list of all three models, so leaving out the size is valid
  // whichever model is chosen.
  request.size = string_member(input, "size").value_or("1024x1024");
  request.quality =
      string_member(input, "quality").value_or(std::string(rules_of(*model).default_quality));
  // A missing count is 1, and 9 becomes 4, but 0 stays 0 for validate to refuse. With dall-e-3 a
  // count of 2 is not lowered to 1: validate refuses it.
  request.count = std::min(non_negative_member(input, "count").value_or(1), kMaxCount);
  auto generated = generate(request, context);
  if (!generated) return std::unexpected(generated.error());
  json saved_to = json::array();
  if (context.workspace_root) {
    auto saved = save_to_workspace(*generated, context);
    if (saved) {
      saved_to = *saved;
    } else {
      logger().warn("Failed to save images to workspace: " + saved.error());
    }
  }
  json urls = json::array();
  if (context.uploads_dir) {
    std::error_code ec;
    // The error code is not read: if the folder could not be made, the writes below fail and their
    // pictures get no URL.
    fs::create_directories(*context.uploads_dir, ec);
    for (const auto& image : generated->images) {
      const std::string id = base::to_string(base::new_uuid_v4());
      auto bytes = base::base64_decode_canonical(image);
      std::string error;
      // A picture that cannot be decoded or written is passed over without ending the loop, so
      // image_urls can be shorter than images_generated.
      if (!bytes || !write_bytes(*context.uploads_dir / id, *bytes, error)) continue;
      urls.push_back("/api/uploads/" + id);
    }
  }
  json result;
  result["image_urls"] = urls;
  // Counts the pictures received, not those stored.
  result["images_generated"] = generated->images.size();
  result["model"] = rules_of(*model).name;
  result["revised_prompt"] = generated->revised_prompt ? json(*generated->revised_prompt) : json();
  result["saved_to"] = saved_to;
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; by
  // default dump would throw on them. The false leaves non-ASCII text unescaped.
  return result.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmiros::runtime::tools

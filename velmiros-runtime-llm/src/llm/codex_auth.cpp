// Reading the key that the Codex command-line tool keeps in its auth.json.
#include "velmiros/runtime/llm/codex_auth.hpp"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/document/json_text.hpp"

namespace velmiros::runtime {

std::optional<std::string> read_codex_auth_token(const EnvLookup& env) {
  std::filesystem::path folder;
  if (auto home = env("CODEX_HOME")) {
    folder = *home;
  } else if (auto profile = env("USERPROFILE")) {
    folder = std::filesystem::path(*profile) / ".codex";
  } else {
    return std::nullopt;
  }
  auto text =
      base::read_bounded_file(folder / "auth.json", {base::kMaxHomeFileBytes, std::nullopt});
  if (!text) return std::nullopt;
  auto document = document::parse_json(*text);
  if (!document || !document->is_table()) return std::nullopt;

  if (const auto* expires = document->find("expires_at")) {
    std::optional<std::int64_t> at;
    if (expires->kind() == document::Value::Kind::Integer) at = expires->as_integer();
    // An Unsigned value lies beyond every clock reading, so it never expires.
    if (at && base::now_unix_seconds() >= *at) return std::nullopt;
  }
  const document::Value* found = document->find("api_key");
  if (found == nullptr) found = document->find("token");
  if (found == nullptr) {
    if (const auto* tokens = document->find("tokens"); tokens != nullptr && tokens->is_table()) {
      found = tokens->find("id_token");
    }
  }
  if (found == nullptr || !found->is_string() || found->as_string().empty()) return std::nullopt;
  return found->as_string();
}

}  // namespace velmiros::runtime

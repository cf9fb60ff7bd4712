// Provider names, model references, tool lists and channel sections of the import.
#include "velmiros/migrate/dunmarro/import_rules.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "velmiros/runtime/tool_runner/tool_names.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/tools/tool_profile.hpp"

namespace velmiros::migrate {
namespace {

using document::Value;

struct Alias {
  std::string_view alias;
  std::string_view id;
};

constexpr std::array<Alias, 26> kProviderAliases{{
    {"gpt", "openai"},
    {"openai", "openai"},
    {"claude", "anthropic"},
    {"anthropic", "anthropic"},
    {"xai", "xai"},
    {"grok", "xai"},
    {"glm", "zhipu"},
    {"zhipu", "zhipu"},
    {"kimi", "moonshot"},
    {"kimicode", "moonshot"},
    {"moonshot", "moonshot"},
    {"baidu", "qianfan"},
    {"qianfan", "qianfan"},
    {"google", "google"},
    {"gemini", "google"},
    {"qwen", "qwen"},
    {"qwencode", "qwen"},
    {"dashscope", "qwen"},
    {"codegeex", "zhipu_coding"},
    {"zhipu_coding", "zhipu_coding"},
    {"copilot", "github-copilot"},
    {"github-copilot", "github-copilot"},
    {"opencodego", "opencode-go"},
    {"opencode-go", "opencode-go"},
    {"opencode_go", "opencode-go"},
    {"ollama-cloud", "ollama-cloud"},
}};

constexpr std::array<Alias, 30> kKeyVariables{{
    {"ai21", "AI21_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"cerebras", "CEREBRAS_API_KEY"},
    {"cohere", "COHERE_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"github-copilot", "GITHUB_TOKEN"},
    {"google", "GOOGLE_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"huggingface", "HF_API_KEY"},
    {"lmstudio", "LMSTUDIO_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"moonshot", "MOONSHOT_API_KEY"},
    {"ollama", ""},
    {"ollama-cloud", "OLLAMA_API_KEY"},
    {"ollama_cloud", "OLLAMA_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"opencode-go", "OPENCODE_GO_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"perplexity", "PERPLEXITY_API_KEY"},
    {"qianfan", "QIANFAN_API_KEY"},
    {"qwen", "DASHSCOPE_API_KEY"},
    {"replicate", "REPLICATE_API_TOKEN"},
    {"sambanova", "SAMBANOVA_API_KEY"},
    {"together", "TOGETHER_API_KEY"},
    {"vllm", "VLLM_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"zhipu", "ZHIPU_API_KEY"},
    {"zhipu_coding", "ZHIPU_API_KEY"},
}};

constexpr std::array<std::string_view, 41> kKnownProviders{
    "gpt",         "xai",          "glm",          "groq",         "grok",           "vllm",
    "ai21",        "kimi",         "qwen",         "zhipu",        "baidu",          "claude",
    "openai",      "google",       "gemini",       "ollama",       "cohere",         "mistral",
    "copilot",     "minimax",      "qianfan",      "deepseek",     "together",       "lmstudio",
    "cerebras",    "moonshot",     "codegeex",     "anthropic",    "fireworks",      "sambanova",
    "replicate",   "dashscope",    "openrouter",   "perplexity",   "huggingface",    "opencode-go",
    "opencode_go", "ollama-cloud", "ollama_cloud", "zhipu_coding", "github-copilot",
};

constexpr std::array<std::string_view, 3> kDefaultTools{"file_read", "file_list", "web_fetch"};

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of the object's member of that key (ASCII case ignored) when it is a text; the
// first such member in byte order of the keys decides.
std::optional<std::string> string_member_ignore_case(const Value& object, std::string_view key) {
  if (!object.is_table()) return std::nullopt;
  for (const auto* entry : object.sorted_entries()) {
    if (!equals_ignore_ascii_case(entry->first, key)) continue;
    if (entry->second.is_string()) return entry->second.as_string();
    return std::nullopt;
  }
  return std::nullopt;
}

const Value* provider_block(std::string_view prefix, const std::string& canonical,
                            const JsonMap& providers) {
  for (const auto& [key, value] : providers) {
    if (!equals_ignore_ascii_case(key, prefix)) continue;
    if (value.is_table()) return &value;
    break;
  }
  for (const auto& [key, value] : providers) {
    if (normalize_provider_name(key) != canonical) continue;
    return value.is_table() ? &value : nullptr;
  }
  return nullptr;
}

types::ToolProfile profile_of_name(std::string_view name) {
  if (name == "minimal") return types::ToolProfile::Minimal;
  if (name == "coding") return types::ToolProfile::Coding;
  if (name == "research") return types::ToolProfile::Research;
  if (name == "messaging") return types::ToolProfile::Messaging;
  if (name == "automation") return types::ToolProfile::Automation;
  return types::ToolProfile::Full;
}

std::vector<std::string> default_tools() {
  return {kDefaultTools.begin(), kDefaultTools.end()};
}

std::string dm_policy_word(std::string_view foreign) {
  const std::string word = text::unicode_lower(foreign);
  if (word == "pairing" || word == "disabled") return "ignore";
  if (word == "allowlist" || word == "allow_list") return "allowed_only";
  return "respond";
}

std::string group_policy_word(std::string_view foreign) {
  const std::string word = text::unicode_lower(foreign);
  if (word == "mention_only" || word == "mention") return "mention_only";
  if (word == "disabled") return "ignore";
  return "all";
}

}  // namespace

std::string normalize_provider_name(std::string_view name) {
  std::string lower = text::unicode_lower(name);
  for (const auto& [alias, id] : kProviderAliases) {
    if (lower == alias) return std::string(id);
  }
  if (lower == "ollama_cloud") return "ollama-cloud";
  return lower;
}

std::string api_key_env_for_provider(std::string_view provider) {
  for (const auto& [id, variable] : kKeyVariables) {
    if (provider == id) return std::string(variable);
  }
  return text::unicode_upper(provider) + "_API_KEY";
}

bool is_known_provider_name(std::string_view name) {
  return std::find(kKnownProviders.begin(), kKnownProviders.end(), name) != kKnownProviders.end();
}

ResolvedModelRef resolve_model_ref(std::string_view reference, const JsonMap* providers) {
  const auto slash = reference.find('/');
  if (slash == std::string_view::npos) return {"anthropic", std::string(reference), std::nullopt};
  const std::string_view prefix = reference.substr(0, slash);
  std::string model(reference.substr(slash + 1));
  const std::string lower = text::unicode_lower(prefix);
  const std::string canonical = normalize_provider_name(prefix);
  const Value* block = providers ? provider_block(prefix, canonical, *providers) : nullptr;
  if (!block) return {canonical, std::move(model), std::nullopt};
  std::optional<std::string> base_url;
  if (auto url = string_member_ignore_case(*block, "baseUrl")) {
    std::string_view trimmed = text::trim_white_space(*url);
    if (!trimmed.empty()) base_url = std::string(trimmed);
  }
  const std::string api =
      text::unicode_lower(string_member_ignore_case(*block, "api").value_or(""));
  std::string provider;
  if (api.find("anthropic") != std::string::npos) {
    provider = "anthropic";
  } else if (api.find("gemini") != std::string::npos || api.find("google") != std::string::npos) {
    provider = "google";
  } else if (is_known_provider_name(lower)) {
    provider = canonical;
  } else if (!base_url && is_known_provider_name(canonical)) {
    provider = canonical;
  } else if (!base_url) {
    provider = "openai";
  } else {
    provider = lower;
  }
  return {std::move(provider), std::move(model), std::move(base_url)};
}

std::vector<std::string> string_list_from_value(const JsonValue& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.as_string());
  } else if (value.is_array()) {
    for (const auto& item : value.as_array()) {
      if (item.is_string()) out.push_back(item.as_string());
    }
  } else if (value.is_table()) {
    for (const auto* entry : value.sorted_entries()) out.push_back(entry->first);
  }
  return out;
}

std::vector<std::string> sender_list_from_value(const JsonValue& value,
                                                std::vector<std::string>& dropped) {
  auto sender = [&dropped](const JsonValue& item, std::vector<std::string>& out) {
    switch (item.kind()) {
      case Value::Kind::String:
        out.push_back(item.as_string());
        return;
      case Value::Kind::Integer:
        out.push_back(std::to_string(item.as_integer()));
        return;
      case Value::Kind::Unsigned:
        out.push_back(std::to_string(item.as_unsigned()));
        return;
      default:
        dropped.push_back(document::to_compact_json(item));
    }
  };
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value.as_array()) sender(item, out);
  } else if (value.is_table()) {
    out = string_list_from_value(value);
  } else {
    sender(value, out);
  }
  return out;
}

std::optional<std::string> tool_profile_name(const JsonValue& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_table()) {
    if (const Value* name = value.find("name"); name && name->is_string()) return name->as_string();
  }
  return std::nullopt;
}

std::vector<std::string> tools_for_profile_name(std::string_view name) {
  return types::tool_names_for_profile(profile_of_name(name));
}

std::optional<std::string> primary_model_reference(const DunmarroAgentEntry& entry,
                                                   const DunmarroAgentDefaults* defaults) {
  auto of = [](const std::optional<DunmarroAgentModel>& model) -> std::optional<std::string> {
    if (!model) return std::nullopt;
    if (model->simple) return model->simple;
    return model->primary;
  };
  if (auto own = of(entry.model)) return own;
  if (defaults) return of(defaults->model);
  return std::nullopt;
}

void map_foreign_tool(std::string_view name, AgentToolList& out) {
  if (runtime::is_builtin_tool_name(name)) {
    out.tools.emplace_back(name);
  } else if (auto canonical = runtime::canonical_tool_name(name)) {
    out.tools.emplace_back(*canonical);
  } else {
    out.unmapped.emplace_back(name);
  }
}

std::vector<std::string> default_agent_tools(const DunmarroAgentDefaults* defaults) {
  if (!defaults || !defaults->tools) return default_tools();
  const DunmarroAgentTools& tools = *defaults->tools;
  if (tools.profile) {
    if (auto name = tool_profile_name(*tools.profile)) return tools_for_profile_name(*name);
  }
  if (tools.allow) {
    AgentToolList mapped;
    for (const auto& name : string_list_from_value(*tools.allow)) map_foreign_tool(name, mapped);
    if (!mapped.tools.empty()) return mapped.tools;
  }
  return default_tools();
}

AgentToolList agent_tool_list(const std::optional<DunmarroAgentTools>& tools,
                              const DunmarroAgentDefaults* defaults) {
  AgentToolList out;
  if (!tools) {
    out.tools = default_agent_tools(defaults);
  } else if (tools->allow) {
    for (const auto& name : string_list_from_value(*tools->allow)) map_foreign_tool(name, out);
    if (tools->also_allow) {
      for (const auto& name : string_list_from_value(*tools->also_allow)) {
        map_foreign_tool(name, out);
      }
    }
  } else if (tools->profile) {
    out.tools = tools_for_profile_name(tool_profile_name(*tools->profile).value_or(""));
  } else {
    out.tools = default_agent_tools(defaults);
  }
  return out;
}

ToolCapabilityGrants capability_grants_for_tools(const std::vector<std::string>& tools) {
  ToolCapabilityGrants grants;
  const std::vector<std::string> everything{"*"};
  for (const auto& name : tools) {
    if (name == "*") {
      grants.shell = grants.network = grants.agent_message = everything;
      grants.agent_spawn = true;
    } else if (name == "shell_exec") {
      grants.shell = everything;
    } else if (name == "web_fetch" || name == "web_search" || name == "browser_navigate") {
      grants.network = everything;
    } else if (name == "agent_send" || name == "agent_list") {
      grants.agent_message = everything;
      grants.agent_spawn = true;
    }
  }
  return grants;
}

Value sorted_table(std::vector<std::pair<std::string, Value>> entries) {
  std::map<std::string, Value> sorted;
  for (auto& [key, value] : entries) sorted.insert_or_assign(std::move(key), std::move(value));
  document::Table table;
  for (auto& [key, value] : sorted) table.emplace_back(key, std::move(value));
  return Value(std::move(table));
}

Value build_channel_section(std::vector<std::pair<std::string, Value>> pairs,
                            const std::optional<std::string>& dm_policy,
                            const std::optional<std::string>& group_policy) {
  if (dm_policy || group_policy) {
    std::vector<std::pair<std::string, Value>> overrides;
    if (dm_policy) overrides.emplace_back("dm_policy", Value(dm_policy_word(*dm_policy)));
    if (group_policy) {
      overrides.emplace_back("group_policy", Value(group_policy_word(*group_policy)));
    }
    pairs.emplace_back("overrides", sorted_table(std::move(overrides)));
  }
  return sorted_table(std::move(pairs));
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace velmiros::migrate

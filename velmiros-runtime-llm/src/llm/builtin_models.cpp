// The compiled-in model table of the catalog.
#include <array>

#include "velmiros/runtime/llm/builtin_catalog.hpp"

namespace velmiros::runtime {
namespace {

// Builds the catalog's compiled-in model entries as a fresh vector, from two sources that end up
// in one list. Most entries come from a long run of calls to a local helper, one call per model
// with all its figures written out. The rest come from a small constant table whose rows hold only
// an id, a display name and a tier; opencode_go_model fills in the figures those models share. The
// helper calls run first and the small table is appended after them, so position in the result
// follows source order. Nothing is cached or shared between calls.
struct OpenCodeGoRow {
  // The views point at string literals, which live as long as the program, so the table can be
  // constexpr and own no memory. opencode_go_model also derives the alias from this id.
  std::string_view id;
  std::string_view display_name;
  ModelTier tier;
};

// The count has to follow the rows. A thirteenth row under a count of 12 does not compile, but a
// removed row does: the array then ends in an empty row, and builtin_models would add an entry
// with an empty id and the alias "opencode-go/".
constexpr std::array<OpenCodeGoRow, 12> kOpenCodeGoRows{{
    {"glm-5", "GLM-5 (OpenCode Go)", ModelTier::Smart},
    {"glm-5.1", "GLM-5.1 (OpenCode Go)", ModelTier::Smart},
    {"kimi-k2.5", "Kimi K2.5 (OpenCode Go)", ModelTier::Smart},
    {"kimi-k2.6", "Kimi K2.6 (OpenCode Go)", ModelTier::Smart},
    {"mimo-v2.5", "MiMo V2.5 (OpenCode Go)", ModelTier::Balanced},
    {"mimo-v2.5-pro", "MiMo V2.5 Pro (OpenCode Go)", ModelTier::Smart},
    {"minimax-m2.5", "MiniMax M2.5 (OpenCode Go)", ModelTier::Balanced},
    {"minimax-m2.7", "MiniMax M2.7 (OpenCode Go)", ModelTier::Balanced},
    {"qwen3.5-plus", "Qwen3.5 Plus (OpenCode Go)", ModelTier::Fast},
    {"qwen3.6-plus", "Qwen3.6 Plus (OpenCode Go)", ModelTier::Balanced},
    {"deepseek-v4-pro", "DeepSeek V4 Pro (OpenCode Go)", ModelTier::Smart},
    {"deepseek-v4-flash", "DeepSeek V4 Flash (OpenCode Go)", ModelTier::Fast},
}};

}  // namespace

// Gives a complete entry from the three values that differ between these models; limits, prices
// and flags are the same for all of them, so a change here reaches each one. It is outside the
// unnamed namespace and can be linked from elsewhere. For the id "glm-5" the entry gets the
// provider "opencode-go" and the single alias "opencode-go/glm-5".
ModelCatalogEntry opencode_go_model(std::string_view id, std::string_view display_name,
                                    ModelTier tier) {
  // Designated initializers have to stand in the order in which ModelCatalogEntry declares its
  // fields, so a field moved there has to move here. The views are turned into strings explicitly
  // because std::string has no implicit conversion from a view; the entry thus owns its text and
  // does not depend on the arguments.
  return ModelCatalogEntry{
      .id = std::string(id),
      .display_name = std::string(display_name),
      .provider = "opencode-go",
      .tier = tier,
      .context_window = 128000,
      .max_output_tokens = 8192,
      .input_cost_per_m = 0.15,
      .output_cost_per_m = 0.45,
      .supports_tools = true,
      .supports_vision = false,
      .supports_streaming = true,
      .aliases = {"opencode-go/" + std::string(id)},
  };
}

// Each call builds the whole list again and hands it to the caller, who may change it without
// affecting later calls. A caller that needs the list often does better to keep it.
std::vector<ModelCatalogEntry> builtin_models() {
  std::vector<ModelCatalogEntry> models;
  // Reserving only saves the vector from growing and moving its entries along the way. A count
  // that lags behind the rows changes no content, only the number of allocations.
  models.reserve(kBuiltinModelCount);
  // One row: every built-in model streams.
  auto m = [&models](std::string_view id, std::string_view display_name, std::string_view provider,
                     ModelTier tier, std::uint64_t context_window, std::uint64_t max_output_tokens,
                     double input_cost_per_m, double output_cost_per_m, bool supports_tools,
                     bool supports_vision, std::initializer_list<std::string_view> aliases) {
    // The reference is good only until the vector next has to grow, so it is used within this one
    // call and not kept. Fields that the helper does not set keep their default values.
    ModelCatalogEntry& entry = models.emplace_back();
    entry.id = id;
    entry.display_name = display_name;
    entry.provider = provider;
    entry.tier = tier;
    // The two token limits are neighbouring arguments of one type, so swapping them compiles
    // without a word. In no row is max_output_tokens greater than context_window, though rows 97
    // and 116 have them equal at 4096; a new row that breaks this order probably has them swapped.
    entry.context_window = context_window;
    entry.max_output_tokens = max_output_tokens;
    // The two prices are neighbouring doubles and can be swapped just as silently. In no row is
    // the input price above the output price, which gives a quick check for a new row. Where one
    // price is 0.0, so is the other.
    entry.input_cost_per_m = input_cost_per_m;
    entry.output_cost_per_m = output_cost_per_m;
    // The two flags are independent: row 12 has tools without vision, row 70 has vision without
    // tools. In a row, tools come first.
    entry.supports_tools = supports_tools;
    entry.supports_vision = supports_vision;
    // Set here and not taken from the row, so a model that does not stream cannot be described
    // without a further parameter. opencode_go_model sets the same flag for its own models.
    entry.supports_streaming = true;
    // The list holds views, so the range form of assign is used: it constructs each string from
    // its view, which a plain assignment of the list could not do. An empty list, written {},
    // leaves the entry without aliases.
    entry.aliases.assign(aliases.begin(), aliases.end());
  };

  // One row per line, numbered by position: the table reads better unwrapped.
  // clang-format off
  m("claude-opus-4-6", "Claude Opus 4.6", "anthropic", ModelTier::Frontier, 200000, 128000, 5.0, 25.0, true, true, {"opus", "claude-opus"});  // 1
  // The short names "sonnet" and "claude-sonnet" belong to this row alone, while the Sonnet rows
  // 4, 6 and 7 have no aliases. When a newer model is to answer to a short name, move the alias
  // instead of copying it, or two entries will claim it.
  m("claude-sonnet-4-6", "Claude Sonnet 4.6", "anthropic", ModelTier::Smart, 200000, 64000, 3.0, 15.0, true, true, {"sonnet", "claude-sonnet"});  // 2
  m("claude-opus-4-20250514", "Claude Opus 4", "anthropic", ModelTier::Frontier, 200000, 32000, 15.0, 75.0, true, true, {});  // 3
  m("claude-sonnet-4-20250514", "Claude Sonnet 4", "anthropic", ModelTier::Smart, 200000, 64000, 3.0, 15.0, true, true, {});  // 4
  // The same model stands under three providers, and each row holds its own figures: 0.25 and 1.25
  // here and in row 197, 1.0 and 5.0 in row 188. Nothing links the rows, so a change to one has to
  // be weighed for the others.
  m("claude-haiku-4-5-20251001", "Claude Haiku 4.5", "anthropic", ModelTier::Fast, 200000, 8192, 0.25, 1.25, true, true, {"haiku", "claude-haiku"});  // 5
  m("claude-sonnet-4-5-20250514", "Claude Sonnet 4.5", "anthropic", ModelTier::Smart, 200000, 64000, 3.0, 15.0, true, true, {});  // 6
  m("claude-3-5-sonnet-20241022", "Claude 3.5 Sonnet", "anthropic", ModelTier::Smart, 200000, 8192, 3.0, 15.0, true, true, {});  // 7
  // "gpt4" leads to this row and not to GPT-4 Turbo in row 16, which has no alias.
  m("gpt-4o", "GPT-4o", "openai", ModelTier::Smart, 128000, 16384, 2.5, 10.0, true, true, {"gpt4", "gpt4o"});  // 8
  m("gpt-4o-mini", "GPT-4o Mini", "openai", ModelTier::Fast, 128000, 16384, 0.15, 0.6, true, true, {"gpt4-mini"});  // 9
  // The window 1047576 is 1000 less than 1048576, the power of two used in many Gemini rows. The
  // numbers differ in a single digit, so take care when copying a row from one family to the
  // other.
  m("gpt-4.1", "GPT-4.1", "openai", ModelTier::Frontier, 1047576, 32768, 2.0, 8.0, true, true, {});  // 10
  m("gpt-4.1-mini", "GPT-4.1 Mini", "openai", ModelTier::Balanced, 1047576, 32768, 0.4, 1.6, true, true, {});  // 11
  m("gpt-4.1-nano", "GPT-4.1 Nano", "openai", ModelTier::Fast, 1047576, 32768, 0.1, 0.4, true, false, {});  // 12
  m("o3", "o3", "openai", ModelTier::Frontier, 200000, 100000, 2.0, 8.0, true, true, {});  // 13
  m("o3-mini", "o3-mini", "openai", ModelTier::Smart, 200000, 100000, 1.1, 4.4, true, false, {});  // 14
  m("o4-mini", "o4-mini", "openai", ModelTier::Smart, 200000, 100000, 1.1, 4.4, true, true, {});  // 15
  m("gpt-4-turbo", "GPT-4 Turbo", "openai", ModelTier::Smart, 128000, 4096, 10.0, 30.0, true, true, {});  // 16
  // The window is 16385, one more than the 16384 that rows 8 and 9 have as their output limit.
  m("gpt-3.5-turbo", "GPT-3.5 Turbo", "openai", ModelTier::Fast, 16385, 4096, 0.5, 1.5, true, false, {});  // 17
  m("gpt-5", "GPT-5", "openai", ModelTier::Frontier, 400000, 128000, 1.25, 10.0, true, true, {});  // 18
  m("gpt-5-mini", "GPT-5 Mini", "openai", ModelTier::Balanced, 400000, 128000, 0.25, 2.0, true, true, {"gpt5-mini"});  // 19
  m("gpt-5-nano", "GPT-5 Nano", "openai", ModelTier::Fast, 400000, 128000, 0.05, 0.4, true, false, {});  // 20
  m("gpt-5.1", "GPT-5.1", "openai", ModelTier::Frontier, 400000, 128000, 1.25, 10.0, true, true, {});  // 21
  // The alias "gpt5" is held by this row, not by row 18, whose id is "gpt-5". The hyphen alone
  // separates the two names.
  m("gpt-5.2", "GPT-5.2", "openai", ModelTier::Frontier, 400000, 128000, 1.75, 14.0, true, true, {"gpt5"});  // 22
  // These are the highest prices in the table, twelve times those of row 22: 12 x 1.75 = 21 and 12
  // x 14 = 168.
  m("gpt-5.2-pro", "GPT-5.2 Pro", "openai", ModelTier::Frontier, 400000, 128000, 21.0, 168.0, true, true, {});  // 23
  // "gemini-pro" and "gemini-flash" sit on the preview rows 24 and 25; the 2.5, 2.0 and 1.5 rows
  // can be named only by their full ids.
  m("gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview", "gemini", ModelTier::Frontier, 1048576, 65536, 2.5, 15.0, true, true, {"gemini-pro"});  // 24
  m("gemini-3-flash-preview", "Gemini 3 Flash Preview", "gemini", ModelTier::Smart, 1048576, 65536, 0.15, 0.6, true, true, {"gemini-flash"});  // 25
  m("gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite Preview", "gemini", ModelTier::Fast, 1048576, 65536, 0.1, 0.4, true, true, {});  // 26
  m("gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", "gemini", ModelTier::Fast, 1048576, 65536, 0.1, 0.4, true, true, {});  // 27
  m("gemini-2.5-pro", "Gemini 2.5 Pro", "gemini", ModelTier::Frontier, 1048576, 65536, 1.25, 10.0, true, true, {});  // 28
  m("gemini-2.5-flash", "Gemini 2.5 Flash", "gemini", ModelTier::Smart, 1048576, 65536, 0.15, 0.6, true, true, {});  // 29
  // From this row to row 33 the output limit is 8192, an eighth of the 65536 in rows 24 to 29,
  // although most of the windows are the same size.
  m("gemini-2.0-flash", "Gemini 2.0 Flash", "gemini", ModelTier::Fast, 1048576, 8192, 0.1, 0.4, true, true, {});  // 30
  m("gemini-2.0-flash-lite", "Gemini 2.0 Flash Lite", "gemini", ModelTier::Fast, 1048576, 8192, 0.075, 0.3, true, true, {});  // 31
  // The largest window in the table: 2097152 is twice 1048576.
  m("gemini-1.5-pro", "Gemini 1.5 Pro", "gemini", ModelTier::Smart, 2097152, 8192, 1.25, 5.0, true, true, {});  // 32
  m("gemini-1.5-flash", "Gemini 1.5 Flash", "gemini", ModelTier::Fast, 1048576, 8192, 0.075, 0.3, true, true, {});  // 33
  // Id and display name differ here: the id says "chat", the display name says V3. The alias
  // "deepseek-v3" lets the displayed version serve as a name too.
  m("deepseek-chat", "DeepSeek V3", "deepseek", ModelTier::Smart, 64000, 8192, 0.27, 1.1, true, false, {"deepseek", "deepseek-v3"});  // 34
  // Tools and vision are both off, as they are in the other DeepSeek R1 rows under whichever
  // provider. A new R1 row copied from a V3 row needs its tools flag turned off to stay in line
  // with them.
  m("deepseek-reasoner", "DeepSeek R1", "deepseek", ModelTier::Frontier, 64000, 8192, 0.55, 2.19, false, false, {"deepseek-r1"});  // 35
  m("deepseek-coder", "DeepSeek Coder", "deepseek", ModelTier::Balanced, 64000, 8192, 0.14, 0.28, true, false, {});  // 36
  // Apart from its id and display name this repeats row 34, but without the aliases, so "deepseek"
  // stays with the undated id.
  m("deepseek-chat-v3-0324", "DeepSeek V3 (0324)", "deepseek", ModelTier::Smart, 64000, 8192, 0.27, 1.1, true, false, {});  // 37
  // The "azure/" prefix keeps these ids apart from the plain ones in rows 8 to 11. Their limits
  // and prices are copies of those rows, written out again, and do not follow a change made there.
  m("azure/gpt-4o", "GPT-4o (Azure)", "azure", ModelTier::Smart, 128000, 16384, 2.5, 10.0, true, true, {});  // 38
  m("azure/gpt-4o-mini", "GPT-4o Mini (Azure)", "azure", ModelTier::Fast, 128000, 16384, 0.15, 0.6, true, true, {});  // 39
  m("azure/gpt-4.1", "GPT-4.1 (Azure)", "azure", ModelTier::Frontier, 1047576, 32768, 2.0, 8.0, true, true, {});  // 40
  // The figures are those of row 11, but the tier is Fast where that row says Balanced. A tier is
  // set by hand for each row and cannot be worked out from the model.
  m("azure/gpt-4.1-mini", "GPT-4.1 Mini (Azure)", "azure", ModelTier::Fast, 1047576, 32768, 0.4, 1.6, true, true, {});  // 41
  m("llama-3.3-70b-versatile", "Llama 3.3 70B", "groq", ModelTier::Balanced, 128000, 32768, 0.059, 0.079, true, false, {"llama", "llama-70b"});  // 42
  m("llama-3.1-8b-instant", "Llama 3.1 8B", "groq", ModelTier::Fast, 128000, 8192, 0.05, 0.08, true, false, {});  // 43
  m("llama-3.2-90b-vision-preview", "Llama 3.2 90B Vision", "groq", ModelTier::Smart, 128000, 8192, 0.9, 0.9, true, true, {});  // 44
  m("llama-3.2-11b-vision-preview", "Llama 3.2 11B Vision", "groq", ModelTier::Balanced, 128000, 8192, 0.18, 0.18, true, true, {});  // 45
  m("mixtral-8x7b-32768", "Mixtral 8x7B", "groq", ModelTier::Balanced, 32768, 4096, 0.024, 0.024, true, false, {"mixtral"});  // 46
  m("qwen-qwq-32b", "Qwen QwQ 32B", "groq", ModelTier::Balanced, 128000, 32768, 0.29, 0.39, true, false, {});  // 47
  // This id and that of row 83 differ only in letter case, yet they belong to different providers
  // and have windows of 131072 and 327680. Code that compares ids without regard to case would
  // take them for one model.
  m("meta-llama/llama-4-scout-17b-16e-instruct", "Llama 4 Scout (Groq)", "groq", ModelTier::Balanced, 131072, 8192, 0.11, 0.34, true, true, {});  // 48
  m("StandardCompute", "Standard Compute", "standardcompute", ModelTier::Smart, 200000, 32768, 0.0, 0.0, true, false, {});  // 49
  // The display name says default, but this function treats the row like the others; no flag or
  // position marks it. The alias "veskcode" is also the provider's name.
  m("veskcode/veskcode", "VESK Infer (default)", "veskcode", ModelTier::Local, 1000000, 65536, 0.0, 0.0, true, false, {"veskcode", "vesk-infer"});  // 50
  // Most ids from here to row 73 have three parts: the provider, the model's maker and the model.
  // Row 67 has only two, so code that splits an id should not count on a third part. The provider
  // field holds "openrouter" in any case.
  m("openrouter/google/gemini-2.5-flash", "Gemini 2.5 Flash (OpenRouter)", "openrouter", ModelTier::Smart, 1048576, 65536, 0.15, 0.6, true, true, {});  // 51
  m("openrouter/anthropic/claude-sonnet-4", "Claude Sonnet 4 (OpenRouter)", "openrouter", ModelTier::Smart, 200000, 64000, 3.0, 15.0, true, true, {});  // 52
  m("openrouter/openai/gpt-4o", "GPT-4o (OpenRouter)", "openrouter", ModelTier::Smart, 128000, 16384, 2.5, 10.0, true, true, {});  // 53
  m("openrouter/deepseek/deepseek-chat", "DeepSeek V3 (OpenRouter)", "openrouter", ModelTier::Smart, 64000, 8192, 0.27, 1.1, true, false, {});  // 54
  m("openrouter/meta-llama/llama-3.3-70b-instruct", "Llama 3.3 70B (OpenRouter)", "openrouter", ModelTier::Balanced, 131072, 8192, 0.12, 0.3, true, false, {});  // 55
  m("openrouter/qwen/qwen-2.5-72b-instruct", "Qwen 2.5 72B (OpenRouter)", "openrouter", ModelTier::Balanced, 131072, 8192, 0.35, 0.4, true, false, {});  // 56
  m("openrouter/google/gemini-2.5-pro", "Gemini 2.5 Pro (OpenRouter)", "openrouter", ModelTier::Frontier, 1048576, 65536, 1.25, 10.0, true, true, {});  // 57
  m("openrouter/mistralai/mistral-large-latest", "Mistral Large (OpenRouter)", "openrouter", ModelTier::Smart, 128000, 8192, 2.0, 6.0, true, false, {});  // 58
  // Free of charge without the ":free" ending: apart from the id and display name, row 61 is the
  // same. The prices, not the ending, tell whether a model costs nothing.
  m("openrouter/google/gemma-2-9b-it", "Gemma 2 9B (OpenRouter)", "openrouter", ModelTier::Fast, 8192, 4096, 0.0, 0.0, false, false, {});  // 59
  m("openrouter/deepseek/deepseek-r1", "DeepSeek R1 (OpenRouter)", "openrouter", ModelTier::Frontier, 64000, 8192, 0.55, 2.19, false, false, {});  // 60
  m("openrouter/google/gemma-2-9b-it:free", "Gemma 2 9B Free (OpenRouter)", "openrouter", ModelTier::Fast, 8192, 4096, 0.0, 0.0, false, false, {});  // 61
  m("openrouter/meta-llama/llama-3.1-8b-instruct:free", "Llama 3.1 8B Free (OpenRouter)", "openrouter", ModelTier::Fast, 131072, 4096, 0.0, 0.0, true, false, {});  // 62
  m("openrouter/qwen/qwen-2.5-7b-instruct:free", "Qwen 2.5 7B Free (OpenRouter)", "openrouter", ModelTier::Fast, 32768, 4096, 0.0, 0.0, true, false, {});  // 63
  m("openrouter/mistralai/mistral-7b-instruct:free", "Mistral 7B Free (OpenRouter)", "openrouter", ModelTier::Fast, 32768, 4096, 0.0, 0.0, false, false, {});  // 64
  // The only output limit below 4096 in the table, half of this model's 4096 window.
  m("openrouter/huggingfaceh4/zephyr-7b-beta:free", "Zephyr 7B Free (OpenRouter)", "openrouter", ModelTier::Fast, 4096, 2048, 0.0, 0.0, false, false, {});  // 65
  // The free variant is ranked Smart, while the paid one in row 60 is Frontier; the limits are
  // equal.
  m("openrouter/deepseek/deepseek-r1:free", "DeepSeek R1 Free (OpenRouter)", "openrouter", ModelTier::Smart, 64000, 8192, 0.0, 0.0, false, false, {});  // 66
  m("openrouter/hunter-alpha", "Hunter Alpha (OpenRouter)", "openrouter", ModelTier::Smart, 131072, 8192, 0.0, 0.0, true, false, {"hunter-alpha"});  // 67
  m("openrouter/nvidia/nemotron-3-super-120b-a12b:free", "NVIDIA Nemotron 3 Super 120B A12B (OpenRouter, free)", "openrouter", ModelTier::Smart, 131072, 8192, 0.0, 0.0, true, false, {});  // 68
  m("openrouter/minimax/minimax-m2.5:free", "MiniMax M2.5 Free (OpenRouter)", "openrouter", ModelTier::Smart, 1048576, 16384, 0.0, 0.0, true, true, {});  // 69
  // This row and the next two have vision but no tools, a pairing found otherwise only in the Qwen
  // VL rows 147 and 154.
  m("openrouter/google/veo-3.1", "Google Veo 3.1 (OpenRouter)", "openrouter", ModelTier::Frontier, 32768, 8192, 0.0, 0.0, false, true, {});  // 70
  m("openrouter/bytedance/seedance-1-5-pro", "Seedance 1.5 Pro (OpenRouter)", "openrouter", ModelTier::Frontier, 32768, 8192, 0.0, 0.0, false, true, {});  // 71
  m("openrouter/alibaba/wan-2.6", "Wan 2.6 (OpenRouter)", "openrouter", ModelTier::Frontier, 32768, 8192, 0.0, 0.0, false, true, {});  // 72
  m("openrouter/z-ai/glm-4.5-air:free", "GLM 4.5 Air Free (OpenRouter)", "openrouter", ModelTier::Balanced, 131072, 8192, 0.0, 0.0, true, false, {});  // 73
  m("mistral-large-latest", "Mistral Large", "mistral", ModelTier::Smart, 128000, 8192, 2.0, 6.0, true, false, {"mistral"});  // 74
  m("mistral-medium-latest", "Mistral Medium", "mistral", ModelTier::Balanced, 128000, 8192, 0.4, 2.0, true, false, {});  // 75
  m("mistral-small-latest", "Mistral Small", "mistral", ModelTier::Fast, 128000, 8192, 0.1, 0.3, true, false, {});  // 76
  m("codestral-latest", "Codestral", "mistral", ModelTier::Smart, 32000, 8192, 0.3, 0.9, true, false, {"codestral"});  // 77
  m("open-mistral-nemo", "Mistral Nemo", "mistral", ModelTier::Fast, 128000, 8192, 0.15, 0.15, true, false, {"mistral-nemo"});  // 78
  // The only row of this provider with vision; a row copied from it brings that flag along.
  m("pixtral-large-latest", "Pixtral Large", "mistral", ModelTier::Smart, 128000, 8192, 2.0, 6.0, true, true, {"pixtral"});  // 79
  // These ids mix capitals and small letters, and the helper stores them exactly as written. The
  // window is 130000, not the 131072 of the next row.
  m("meta-llama/Meta-Llama-3.1-405B-Instruct-Turbo", "Llama 3.1 405B (Together)", "together", ModelTier::Frontier, 130000, 4096, 3.5, 3.5, true, false, {});  // 80
  m("meta-llama/Llama-3.3-70B-Instruct-Turbo", "Llama 3.3 70B Turbo (Together)", "together", ModelTier::Smart, 131072, 8192, 0.88, 0.88, true, false, {});  // 81
  m("meta-llama/Llama-4-Maverick-17B-128E-Instruct-FP8", "Llama 4 Maverick (Together)", "together", ModelTier::Smart, 1048576, 8192, 0.27, 0.85, true, false, {});  // 82
  m("meta-llama/Llama-4-Scout-17B-16E-Instruct", "Llama 4 Scout (Together)", "together", ModelTier::Balanced, 327680, 8192, 0.18, 0.59, true, false, {});  // 83
  // Ids of this provider carry no prefix of its own. "deepseek-ai/DeepSeek-R1" is also the tail of
  // row 137's "hf/" id and row 202's "chutes/" id, so the provider has to be read from its field
  // and not from the start of the id.
  m("deepseek-ai/DeepSeek-R1", "DeepSeek R1 (Together)", "together", ModelTier::Frontier, 128000, 8192, 3.0, 7.0, false, false, {});  // 84
  m("deepseek-ai/DeepSeek-V3", "DeepSeek V3 (Together)", "together", ModelTier::Smart, 128000, 8192, 1.25, 1.25, true, false, {});  // 85
  m("Qwen/Qwen2.5-72B-Instruct-Turbo", "Qwen 2.5 72B Turbo (Together)", "together", ModelTier::Smart, 32768, 8192, 1.2, 1.2, true, false, {});  // 86
  m("mistralai/Mixtral-8x22B-Instruct-v0.1", "Mixtral 8x22B (Together)", "together", ModelTier::Balanced, 65536, 8192, 1.2, 1.2, true, false, {});  // 87
  // The id is a path, and its version is written with a p for the point: "v3p1" stands beside 3.1
  // in the display name.
  m("accounts/fireworks/models/llama-v3p1-405b-instruct", "Llama 3.1 405B (Fireworks)", "fireworks", ModelTier::Frontier, 131072, 16384, 3.0, 3.0, true, false, {});  // 88
  m("accounts/fireworks/models/llama-v3p3-70b-instruct", "Llama 3.3 70B (Fireworks)", "fireworks", ModelTier::Smart, 131072, 16384, 0.9, 0.9, true, false, {});  // 89
  m("accounts/fireworks/models/deepseek-r1", "DeepSeek R1 (Fireworks)", "fireworks", ModelTier::Frontier, 160000, 16384, 3.0, 8.0, false, false, {});  // 90
  m("accounts/fireworks/models/deepseek-v3", "DeepSeek V3 (Fireworks)", "fireworks", ModelTier::Smart, 128000, 16384, 0.9, 0.9, true, false, {});  // 91
  m("accounts/fireworks/models/mixtral-8x22b-instruct", "Mixtral 8x22B (Fireworks)", "fireworks", ModelTier::Balanced, 65536, 8192, 1.2, 1.2, true, false, {});  // 92
  m("nvidia/llama-3.1-nemotron-70b-instruct", "Nemotron 70B Instruct (NVIDIA NIM)", "nvidia", ModelTier::Smart, 128000, 4096, 0.88, 0.88, true, false, {"nemotron-70b"});  // 93
  m("meta/llama-3.1-405b-instruct", "Llama 3.1 405B Instruct (NVIDIA NIM)", "nvidia", ModelTier::Frontier, 128000, 4096, 5.0, 5.0, true, false, {});  // 94
  m("meta/llama-3.1-70b-instruct", "Llama 3.1 70B Instruct (NVIDIA NIM)", "nvidia", ModelTier::Balanced, 128000, 4096, 0.88, 0.88, true, false, {});  // 95
  // Provider "nvidia", though the id starts with "mistralai/". Rows 58 and 74 end in the same
  // "mistral-large-latest", so matching on the end of an id would find three models.
  m("mistralai/mistral-large-latest", "Mistral Large (NVIDIA NIM)", "nvidia", ModelTier::Smart, 128000, 4096, 2.0, 6.0, true, false, {});  // 96
  // The window and the output limit are both 4096 here, so an answer of full length would leave no
  // room for a prompt.
  m("nvidia/nemotron-4-340b-instruct", "Nemotron 4 340B Instruct (NVIDIA NIM)", "nvidia", ModelTier::Frontier, 4096, 4096, 4.2, 4.2, true, false, {"nemotron-340b"});  // 97
  // The Local tier is given row by row. Rows 98 to 103 have it, but rows 105 and 106 have the same
  // provider and are Smart.
  m("llama3.2", "Llama 3.2 (Ollama)", "ollama", ModelTier::Local, 128000, 4096, 0.0, 0.0, true, false, {});  // 98
  m("llama3.1", "Llama 3.1 (Ollama)", "ollama", ModelTier::Local, 128000, 4096, 0.0, 0.0, true, false, {});  // 99
  m("mistral:latest", "Mistral (Ollama)", "ollama", ModelTier::Local, 32768, 4096, 0.0, 0.0, true, false, {});  // 100
  m("qwen2.5", "Qwen 2.5 (Ollama)", "ollama", ModelTier::Local, 32768, 4096, 0.0, 0.0, true, false, {});  // 101
  m("phi3", "Phi-3 (Ollama)", "ollama", ModelTier::Local, 128000, 4096, 0.0, 0.0, false, false, {});  // 102
  m("deepseek-r1:latest", "DeepSeek R1 (Ollama)", "ollama", ModelTier::Local, 64000, 4096, 0.0, 0.0, false, false, {});  // 103
  // This id is the beginning of row 105's "gpt-oss:120b-cloud", which has another provider and
  // tier. Ids therefore have to be compared whole, not by prefix.
  m("gpt-oss:120b", "GPT-OSS 120B (Ollama Cloud)", "ollama-cloud", ModelTier::Frontier, 128000, 8192, 0.0, 0.0, true, false, {"gpt-oss-120b"});  // 104
  m("gpt-oss:120b-cloud", "GPT-OSS 120B Cloud (Ollama)", "ollama", ModelTier::Smart, 128000, 8192, 0.0, 0.0, true, false, {});  // 105
  m("gemma3:27b-cloud", "Gemma 3 27B Cloud (Ollama)", "ollama", ModelTier::Smart, 128000, 8192, 0.0, 0.0, true, false, {});  // 106
  // This row and the next stand for servers that run whichever model the user loads. Their limits
  // of 32768 and 4096 are fixed figures and do not follow the loaded model.
  m("vllm-local", "vLLM Local Model", "vllm", ModelTier::Local, 32768, 4096, 0.0, 0.0, true, false, {});  // 107
  m("lmstudio-local", "LM Studio Local Model", "lmstudio", ModelTier::Local, 32768, 4096, 0.0, 0.0, true, false, {});  // 108
  // "sonar" leads here, to the Pro model, although the model displayed as plain "Sonar" is row 112
  // with the id "sonar-basic".
  m("sonar-pro", "Sonar Pro", "perplexity", ModelTier::Smart, 200000, 8192, 3.0, 15.0, false, false, {"sonar"});  // 109
  m("sonar-reasoning-pro", "Sonar Reasoning Pro", "perplexity", ModelTier::Frontier, 128000, 8192, 2.0, 8.0, false, false, {});  // 110
  m("sonar-reasoning", "Sonar Reasoning", "perplexity", ModelTier::Balanced, 128000, 8192, 1.0, 5.0, false, false, {});  // 111
  m("sonar-basic", "Sonar", "perplexity", ModelTier::Fast, 128000, 8192, 1.0, 1.0, false, false, {});  // 112
  // "command-r" is an alias of the plus model, not of row 114, whose id begins with the same
  // words.
  m("command-r-plus", "Command R+", "cohere", ModelTier::Smart, 128000, 4096, 2.5, 10.0, true, false, {"command-r"});  // 113
  m("command-r-08-2024", "Command R (08-2024)", "cohere", ModelTier::Balanced, 128000, 4096, 0.15, 0.6, true, false, {});  // 114
  m("command-a", "Command A", "cohere", ModelTier::Smart, 256000, 8192, 2.5, 10.0, true, false, {});  // 115
  m("command-light", "Command Light", "cohere", ModelTier::Fast, 4096, 4096, 0.3, 0.6, true, false, {});  // 116
  m("jamba-1.5-large", "Jamba 1.5 Large", "ai21", ModelTier::Smart, 256000, 4096, 2.0, 8.0, true, false, {"jamba"});  // 117
  m("jamba-1.5-mini", "Jamba 1.5 Mini", "ai21", ModelTier::Fast, 256000, 4096, 0.2, 0.4, true, false, {});  // 118
  m("jamba-instruct", "Jamba Instruct", "ai21", ModelTier::Balanced, 256000, 4096, 0.5, 0.7, true, false, {});  // 119
  m("cerebras/llama3.3-70b", "Llama 3.3 70B (Cerebras)", "cerebras", ModelTier::Balanced, 128000, 8192, 0.06, 0.06, true, false, {});  // 120
  m("cerebras/llama3.1-8b", "Llama 3.1 8B (Cerebras)", "cerebras", ModelTier::Fast, 128000, 8192, 0.1, 0.1, true, false, {});  // 121
  m("cerebras/llama-4-scout-17b", "Llama 4 Scout (Cerebras)", "cerebras", ModelTier::Smart, 128000, 8192, 0.65, 0.85, true, false, {});  // 122
  m("cerebras/qwen-2.5-32b", "Qwen 2.5 32B (Cerebras)", "cerebras", ModelTier::Balanced, 128000, 8192, 0.2, 0.2, true, false, {});  // 123
  m("sambanova/llama-3.3-70b", "Llama 3.3 70B (SambaNova)", "sambanova", ModelTier::Balanced, 128000, 8192, 0.06, 0.06, true, false, {});  // 124
  m("sambanova/deepseek-r1", "DeepSeek R1 (SambaNova)", "sambanova", ModelTier::Smart, 128000, 8192, 5.0, 7.0, false, false, {});  // 125
  m("sambanova/qwen-2.5-72b", "Qwen 2.5 72B (SambaNova)", "sambanova", ModelTier::Smart, 128000, 8192, 0.8, 0.8, true, false, {});  // 126
  // The alias "grok-4" stands in for the dated id, so users of the short name follow it when it
  // moves to a later row.
  m("grok-4-0709", "Grok 4", "xai", ModelTier::Frontier, 256000, 32768, 3.0, 15.0, true, true, {"grok", "grok-4"});  // 127
  m("grok-4-fast-reasoning", "Grok 4 Fast Reasoning", "xai", ModelTier::Smart, 1000000, 32768, 0.2, 0.5, true, false, {});  // 128
  m("grok-4-fast-non-reasoning", "Grok 4 Fast Non-Reasoning", "xai", ModelTier::Smart, 1000000, 32768, 0.2, 0.5, true, false, {});  // 129
  // This row and the next differ in their reasoning suffix and in the alias: "grok-fast" picks the
  // reasoning one. The window is a decimal 2000000, a little below the 2097152 of row 32.
  m("grok-4-1-fast-reasoning", "Grok 4.1 Fast Reasoning", "xai", ModelTier::Fast, 2000000, 32768, 0.2, 0.5, true, false, {"grok-fast"});  // 130
  m("grok-4-1-fast-non-reasoning", "Grok 4.1 Fast Non-Reasoning", "xai", ModelTier::Fast, 2000000, 32768, 0.2, 0.5, true, false, {});  // 131
  m("grok-3", "Grok 3", "xai", ModelTier::Frontier, 131072, 32768, 3.0, 15.0, true, true, {"grok3"});  // 132
  m("grok-3-mini", "Grok 3 Mini", "xai", ModelTier::Balanced, 131072, 32768, 0.3, 0.5, true, false, {});  // 133
  m("grok-2", "Grok 2", "xai", ModelTier::Smart, 131072, 32768, 2.0, 10.0, true, true, {});  // 134
  m("grok-2-mini", "Grok 2 Mini", "xai", ModelTier::Fast, 131072, 32768, 0.3, 0.5, true, false, {"grok-mini"});  // 135
  // Tools are off here although the same model has them in rows 42 and 81. The flags belong to the
  // model as reached through one provider, so they should not be copied from another provider's
  // row unchecked.
  m("hf/meta-llama/Llama-3.3-70B-Instruct", "Llama 3.3 70B (HF)", "huggingface", ModelTier::Balanced, 128000, 4096, 0.3, 0.3, false, false, {});  // 136
  m("hf/deepseek-ai/DeepSeek-R1", "DeepSeek R1 (HF)", "huggingface", ModelTier::Smart, 128000, 4096, 0.5, 0.5, false, false, {});  // 137
  m("hf/Qwen/Qwen2.5-72B-Instruct", "Qwen 2.5 72B (HF)", "huggingface", ModelTier::Balanced, 128000, 4096, 0.3, 0.3, false, false, {});  // 138
  m("replicate/meta-llama-3.3-70b-instruct", "Llama 3.3 70B (Replicate)", "replicate", ModelTier::Balanced, 128000, 4096, 0.4, 0.4, false, false, {});  // 139
  m("replicate/deepseek-r1", "DeepSeek R1 (Replicate)", "replicate", ModelTier::Smart, 128000, 4096, 3.75, 10.0, false, false, {});  // 140
  m("replicate/mistral-7b-instruct", "Mistral 7B (Replicate)", "replicate", ModelTier::Fast, 32768, 4096, 0.05, 0.25, false, false, {});  // 141
  // The id starts with "copilot/" while the provider is "github-copilot", so the prefix cannot
  // serve as the provider's name.
  m("copilot/gpt-4o", "GPT-4o (Copilot)", "github-copilot", ModelTier::Smart, 128000, 4096, 0.0, 0.0, true, true, {"copilot-gpt4o"});  // 142
  m("copilot/gpt-4", "GPT-4 (Copilot)", "github-copilot", ModelTier::Frontier, 128000, 4096, 0.0, 0.0, true, false, {"copilot-gpt4"});  // 143
  m("qwen-max", "Qwen Max", "qwen", ModelTier::Frontier, 32768, 8192, 1.6, 6.4, true, false, {});  // 144
  m("qwen-plus", "Qwen Plus", "qwen", ModelTier::Smart, 131072, 8192, 0.8, 2.0, true, false, {"qwen"});  // 145
  m("qwen-turbo", "Qwen Turbo", "qwen", ModelTier::Fast, 1000000, 8192, 0.05, 0.2, true, false, {});  // 146
  m("qwen-vl-plus", "Qwen VL Plus", "qwen", ModelTier::Smart, 131072, 8192, 0.21, 0.63, false, true, {});  // 147
  // This id is also an alias of row 198, which has another provider and no tools. What the name
  // yields depends on how a lookup ranks ids, aliases and positions, so keep that in mind when
  // moving either row.
  m("qwen-coder-plus", "Qwen Coder Plus", "qwen", ModelTier::Smart, 131072, 8192, 1.0, 5.0, true, false, {});  // 148
  m("qwen-long", "Qwen Long", "qwen", ModelTier::Balanced, 1000000, 8192, 0.07, 0.28, true, false, {});  // 149
  m("qwen3-235b-a22b", "Qwen3 235B", "qwen", ModelTier::Frontier, 131072, 8192, 4.0, 12.0, true, false, {"qwen3"});  // 150
  m("qwen3-30b-a3b", "Qwen3 30B", "qwen", ModelTier::Fast, 131072, 8192, 0.2, 0.8, true, false, {});  // 151
  m("qwen-coder-plus-latest", "Qwen Coder Plus (Latest)", "qwen", ModelTier::Smart, 131072, 8192, 0.8, 2.0, true, false, {"qwen-coder"});  // 152
  m("qwen2.5-coder-32b-instruct", "Qwen 2.5 Coder 32B", "qwen", ModelTier::Balanced, 131072, 8192, 0.3, 0.9, true, false, {});  // 153
  m("qwen-vl-max", "Qwen VL Max", "qwen", ModelTier::Frontier, 131072, 8192, 0.8, 3.2, false, true, {});  // 154
  // The alias is the id in small letters, as in rows 157 to 159. The same spelling "minimax-m2.7"
  // is an id in the OpenCode Go table, which comes later in the result.
  m("MiniMax-M2.7", "MiniMax M2.7", "minimax", ModelTier::Frontier, 204800, 131072, 0.3, 1.2, true, false, {"minimax-m2.7"});  // 155
  m("minimax-text-01", "MiniMax Text 01", "minimax", ModelTier::Smart, 1000000, 16384, 0.2, 1.1, true, false, {});  // 156
  m("MiniMax-M2.5", "MiniMax M2.5", "minimax", ModelTier::Frontier, 1048576, 16384, 1.1, 4.4, true, true, {"minimax-m2.5"});  // 157
  m("MiniMax-M2.5-highspeed", "MiniMax M2.5 Highspeed", "minimax", ModelTier::Smart, 1048576, 16384, 0.8, 3.2, true, true, {"minimax-m2.5-highspeed", "m2.5-highspeed"});  // 158
  m("MiniMax-M2.1", "MiniMax M2.1", "minimax", ModelTier::Smart, 1048576, 16384, 1.0, 3.0, true, false, {"minimax-m2.1"});  // 159
  // Windows come in two styles: 245760 is 240 x 1024, while figures such as 128000 are multiples
  // of 1000. They are exact counts, so neither should be rounded to the other.
  m("abab6.5-chat", "ABAB 6.5 Chat", "minimax", ModelTier::Balanced, 245760, 8192, 0.4, 1.6, true, false, {});  // 160
  m("abab7-chat", "ABAB 7 Chat", "minimax", ModelTier::Smart, 524288, 16384, 0.8, 2.4, true, true, {"abab7"});  // 161
  m("glm-4-plus", "GLM-4 Plus", "zhipu", ModelTier::Smart, 131072, 8192, 0.6, 2.2, true, false, {"glm"});  // 162
  m("glm-4-flash", "GLM-4 Flash", "zhipu", ModelTier::Fast, 128000, 4096, 0.0, 0.0, true, false, {});  // 163
  m("glm-4v-plus", "GLM-4V Plus", "zhipu", ModelTier::Smart, 8192, 4096, 0.3, 0.3, true, true, {});  // 164
  m("glm-4-long", "GLM-4 Long", "zhipu", ModelTier::Balanced, 1000000, 4096, 0.14, 0.14, true, false, {});  // 165
  m("glm-5-20250605", "GLM-5", "zhipu", ModelTier::Frontier, 131072, 16384, 1.0, 3.2, true, true, {"glm-5"});  // 166
  m("glm-4.7", "GLM-4.7", "zhipu", ModelTier::Smart, 200000, 16384, 0.6, 2.2, true, true, {});  // 167
  // Provider names are matched as text and are not spelled alike: this one and "kimi_coding" have
  // an underscore, "claude-code" and "ollama-cloud" a hyphen.
  m("codegeex-4", "CodeGeeX 4", "zhipu_coding", ModelTier::Smart, 131072, 8192, 0.1, 0.1, true, false, {"codegeex"});  // 168
  m("glm-5-coding", "GLM-5 Coding", "zai_coding", ModelTier::Frontier, 131072, 16384, 2.0, 8.0, true, false, {"glm-5-code", "glm-coding"});  // 169
  m("glm-4.7-coding", "GLM-4.7 Coding", "zai_coding", ModelTier::Smart, 131072, 16384, 1.5, 5.0, true, false, {"glm-4.7-code"});  // 170
  // The k in these ids counts 1024: 128 x 1024 = 131072, and rows 172 and 173 follow with 32768
  // and 8192.
  m("moonshot-v1-128k", "Moonshot v1 128K", "moonshot", ModelTier::Smart, 131072, 8192, 0.84, 0.84, true, false, {});  // 171
  m("moonshot-v1-32k", "Moonshot v1 32K", "moonshot", ModelTier::Balanced, 32768, 8192, 0.34, 0.34, true, false, {});  // 172
  m("moonshot-v1-8k", "Moonshot v1 8K", "moonshot", ModelTier::Fast, 8192, 4096, 0.17, 0.17, true, false, {});  // 173
  m("kimi-k2", "Kimi K2", "moonshot", ModelTier::Frontier, 131072, 16384, 0.6, 2.5, true, true, {});  // 174
  // The id "kimi-k2.5" occurs twice in the result, here and from the OpenCode Go table with a
  // 128000 window and an output limit of 8192. An id alone is thus no unique key; together with
  // the provider it tells the two apart.
  m("kimi-k2.5", "Kimi K2.5", "moonshot", ModelTier::Frontier, 131072, 16384, 2.0, 8.0, true, true, {"kimi-k2.5-0711"});  // 175
  m("kimi-for-coding", "Kimi For Coding", "kimi_coding", ModelTier::Frontier, 262144, 32768, 0.0, 0.0, true, true, {});  // 176
  m("ernie-4.5-8k", "ERNIE 4.5 8K", "qianfan", ModelTier::Smart, 8192, 4096, 2.0, 6.0, true, false, {"ernie"});  // 177
  m("ernie-4.0-turbo-8k", "ERNIE 4.0 Turbo 8K", "qianfan", ModelTier::Balanced, 8192, 4096, 4.0, 8.0, true, false, {});  // 178
  m("ernie-speed-128k", "ERNIE Speed 128K", "qianfan", ModelTier::Fast, 131072, 4096, 0.0, 0.0, true, false, {});  // 179
  m("doubao-seed-1-6-251015", "Doubao Seed 1.6 Pro", "volcengine", ModelTier::Smart, 262144, 16384, 0.8, 2.0, true, false, {"doubao", "doubao-pro"});  // 180
  m("doubao-seed-2-0-lite", "Doubao Seed 2.0 Lite", "volcengine", ModelTier::Balanced, 131072, 16384, 0.3, 0.6, true, false, {"doubao-lite"});  // 181
  m("doubao-seed-2-0-mini", "Doubao Seed 2.0 Mini", "volcengine", ModelTier::Fast, 131072, 16384, 0.1, 0.1, true, false, {"doubao-mini"});  // 182
  m("doubao-seed-code", "Doubao Seed Code", "volcengine", ModelTier::Smart, 131072, 16384, 0.5, 1.0, true, false, {"doubao-code"});  // 183
  // Rows 184 to 187 repeat the limits and prices of rows 1 to 4. None of the Bedrock rows has an
  // alias, which leaves short names such as "opus" to the direct provider.
  m("bedrock/anthropic.claude-opus-4-6", "Claude Opus 4.6 (Bedrock)", "bedrock", ModelTier::Frontier, 200000, 128000, 5.0, 25.0, true, true, {});  // 184
  m("bedrock/anthropic.claude-sonnet-4-6", "Claude Sonnet 4.6 (Bedrock)", "bedrock", ModelTier::Smart, 200000, 64000, 3.0, 15.0, true, true, {});  // 185
  m("bedrock/anthropic.claude-opus-4-20250514", "Claude Opus 4 (Bedrock)", "bedrock", ModelTier::Frontier, 200000, 32000, 15.0, 75.0, true, true, {});  // 186
  m("bedrock/anthropic.claude-sonnet-4-20250514", "Claude Sonnet 4 (Bedrock)", "bedrock", ModelTier::Smart, 200000, 64000, 3.0, 15.0, true, true, {});  // 187
  m("bedrock/anthropic.claude-haiku-4-5-20251001", "Claude Haiku 4.5 (Bedrock)", "bedrock", ModelTier::Fast, 200000, 8192, 1.0, 5.0, true, true, {});  // 188
  // The output limit 5120 is 5 x 1024. The ":0" belongs to the id and has to be kept.
  m("bedrock/amazon.nova-pro-v1:0", "Amazon Nova Pro (Bedrock)", "bedrock", ModelTier::Smart, 300000, 5120, 0.8, 3.2, true, true, {});  // 189
  m("bedrock/amazon.nova-lite-v1:0", "Amazon Nova Lite (Bedrock)", "bedrock", ModelTier::Fast, 300000, 5120, 0.06, 0.24, true, true, {});  // 190
  m("bedrock/meta.llama3-3-70b-instruct-v1:0", "Llama 3.3 70B (Bedrock)", "bedrock", ModelTier::Balanced, 128000, 8192, 0.72, 0.72, true, false, {});  // 191
  m("codex/gpt-5.4", "GPT-5.4 (Codex)", "codex", ModelTier::Frontier, 1047576, 32768, 2.0, 8.0, true, true, {"codex", "codex-5.4"});  // 192
  m("codex/gpt-4.1", "GPT-4.1 (Codex)", "codex", ModelTier::Frontier, 1047576, 32768, 2.0, 8.0, true, true, {"codex-4.1"});  // 193
  m("codex/o4-mini", "o4-mini (Codex)", "codex", ModelTier::Smart, 200000, 100000, 1.1, 4.4, true, true, {"codex-o4"});  // 194
  // Limits and prices are those of row 1, but tools and vision are off, as in the other rows
  // marked CLI.
  m("claude-code/opus", "Claude Opus (CLI)", "claude-code", ModelTier::Frontier, 200000, 128000, 5.0, 25.0, false, false, {"claude-code-opus"});  // 195
  // The bare provider name "claude-code" is an alias of this row, so it picks Sonnet and not the
  // Opus row before it.
  m("claude-code/sonnet", "Claude Sonnet (CLI)", "claude-code", ModelTier::Smart, 200000, 64000, 3.0, 15.0, false, false, {"claude-code", "claude-code-sonnet"});  // 196
  m("claude-code/haiku", "Claude Haiku (CLI)", "claude-code", ModelTier::Fast, 200000, 8192, 0.25, 1.25, false, false, {"claude-code-haiku"});  // 197
  m("qwen-code/qwen-coder-plus", "Qwen Coder Plus (CLI)", "qwen-code", ModelTier::Frontier, 131072, 65536, 0.0, 0.0, false, false, {"qwen-coder-plus"});  // 198
  // "qwen-coder" is also an alias of row 152 under the provider "qwen", so the alias alone does
  // not settle the provider.
  m("qwen-code/qwen3-coder", "Qwen3 Coder (CLI)", "qwen-code", ModelTier::Smart, 131072, 65536, 0.0, 0.0, false, false, {"qwen-code", "qwen-coder"});  // 199
  m("qwen-code/qwq-32b", "QwQ 32B (CLI)", "qwen-code", ModelTier::Balanced, 131072, 65536, 0.0, 0.0, false, false, {"qwq"});  // 200
  // The aliases of this provider begin with "chutes-", which keeps them clear of names such as
  // "deepseek-v3" in row 34.
  m("chutes/deepseek-ai/DeepSeek-V3", "DeepSeek V3 (Chutes)", "chutes", ModelTier::Smart, 128000, 8192, 0.25, 0.35, true, false, {"chutes-deepseek-v3"});  // 201
  m("chutes/deepseek-ai/DeepSeek-R1", "DeepSeek R1 (Chutes)", "chutes", ModelTier::Smart, 128000, 8192, 0.55, 2.19, false, false, {"chutes-deepseek-r1"});  // 202
  m("chutes/meta-llama/Llama-4-Maverick-17B-128E-Instruct", "Llama 4 Maverick (Chutes)", "chutes", ModelTier::Balanced, 128000, 8192, 0.2, 0.3, true, false, {"chutes-llama-maverick"});  // 203
  m("chutes/Qwen/Qwen3-235B-A22B", "Qwen3 235B (Chutes)", "chutes", ModelTier::Smart, 128000, 8192, 0.25, 0.35, true, false, {"chutes-qwen3"});  // 204
  m("chutes/meta-llama/Llama-3.3-70B-Instruct", "Llama 3.3 70B (Chutes)", "chutes", ModelTier::Balanced, 128000, 8192, 0.1, 0.15, true, false, {"chutes-llama-70b"});  // 205
  m("venice-uncensored", "Venice Uncensored", "venice", ModelTier::Fast, 32000, 8192, 0.2, 0.9, true, false, {"venice"});  // 206
  // An id without a prefix, close to row 42's "llama-3.3-70b-versatile" but served by another
  // provider at other prices.
  m("llama-3.3-70b", "Llama 3.3 70B (Venice)", "venice", ModelTier::Balanced, 65536, 8192, 0.7, 2.8, true, false, {});  // 207
  m("qwen3-235b-a22b-instruct-2507", "Qwen3 235B Instruct (Venice)", "venice", ModelTier::Smart, 131072, 8192, 0.9, 4.5, true, false, {});  // 208
  // clang-format on

  for (const OpenCodeGoRow& row : kOpenCodeGoRows) {
    // These follow the numbered rows, so row 1 is at index 0, row 208 at index 207, and the twelve
    // added here take 208 to 219, 220 entries in all. Rows added to either source shift the
    // positions after them.
    models.push_back(opencode_go_model(row.id, row.display_name, row.tier));
  }
  return models;
}

}  // namespace velmiros::runtime

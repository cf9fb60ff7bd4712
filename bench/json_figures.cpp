// The hot-path JSON writers and readers against nlohmann::json, on a request the daemon sent
// and a reply of the fake provider: the OpenAI request written by the driver's writer (lent
// texts, kept schema texts, the prompt's escape reused from the call before) and by building
// the library's ordered value of the same record and dumping it; a prompt's JSON string alone;
// the reply read by the direct reader, by the record reader it falls back to, and parsed by the
// library (a tree only, no record: the least the library would do).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "figure_table.hpp"
#include "own_code_figures.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/drivers/openai_wire.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::bench {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kRounds = 7;

volatile std::size_t g_sink = 0;

// A request record as the driver makes it: message texts lent (the system prompt's "like
// before"), each tool schema's text kept. `texts` holds what the messages lend.
// `schemas` holds each tool's parameters as the library's value, as a driver without the
// writer would keep them.
struct DriverRequest {
  runtime::OaiRequest request;
  std::vector<std::string> texts;
  std::vector<Json> schemas;
};

std::unique_ptr<DriverRequest> driver_request(const nlohmann::json& body) {
  auto made = std::make_unique<DriverRequest>();
  runtime::OaiRequest& r = made->request;
  r.model = body.value("model", "");
  const auto& messages = body.at("messages");
  made->texts.reserve(messages.size());
  for (const auto& m : messages) {
    runtime::OaiMessage& message = r.messages.emplace_back();
    message.role = m.at("role").get<std::string>();
    if (m.contains("content") && m["content"].is_string()) {
      message.lent_text = made->texts.emplace_back(m["content"].get<std::string>());
      message.lent_like_before = message.role == "system";
    }
    if (m.contains("tool_calls")) {
      auto& calls = message.tool_calls.emplace();
      for (const auto& c : m["tool_calls"]) {
        calls.push_back({c.at("id").get<std::string>(),
                         c.at("type").get<std::string>(),
                         {c.at("function").at("name").get<std::string>(),
                          c.at("function").at("arguments").get<std::string>()}});
      }
    }
    if (m.contains("tool_call_id")) message.tool_call_id = m["tool_call_id"].get<std::string>();
  }
  if (body.contains("max_tokens")) r.max_tokens = body["max_tokens"].get<std::uint32_t>();
  if (body.contains("temperature")) r.temperature = body["temperature"].get<float>();
  if (body.contains("tools")) {
    for (const auto& t : body["tools"]) {
      runtime::OaiTool& tool = r.tools.emplace_back();
      const auto& function = t.at("function");
      tool.function.name = function.at("name").get<std::string>();
      tool.function.description = function.value("description", "");
      tool.function.parameters_text =
          std::make_shared<const std::string>(runtime::compact_json(function.at("parameters")));
      made->schemas.push_back(Json::parse(*tool.function.parameters_text));
    }
  }
  if (body.contains("tool_choice")) r.tool_choice = body["tool_choice"];
  r.stream = body.value("stream", false);
  if (body.contains("stream_options")) r.stream_options = body["stream_options"];
  if (body.contains("thinking")) r.thinking = body["thinking"];
  r.logprobs = body.value("logprobs", false);
  if (body.contains("top_logprobs")) r.top_logprobs = body["top_logprobs"].get<std::uint8_t>();
  return made;
}

// The same record as the library's value, dumped: what the driver wrote before its writer.
std::string library_request_text(const DriverRequest& made) {
  const runtime::OaiRequest& r = made.request;
  Json body = {{"model", r.model}};
  Json messages = Json::array();
  for (const auto& m : r.messages) messages.push_back(runtime::oai_message_json(m));
  body["messages"] = std::move(messages);
  if (r.max_tokens) body["max_tokens"] = *r.max_tokens;
  if (r.temperature) body["temperature"] = runtime::wire_float(*r.temperature);
  if (!r.tools.empty()) {
    Json tools = Json::array();
    for (std::size_t i = 0; i < r.tools.size(); ++i) {
      const runtime::OaiToolDef& t = r.tools[i].function;
      tools.push_back(
          {{"type", r.tools[i].type},
           {"function",
            {{"name", t.name}, {"description", t.description}, {"parameters", made.schemas[i]}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (r.tool_choice) body["tool_choice"] = *r.tool_choice;
  if (r.stream) body["stream"] = true;
  if (r.stream_options) body["stream_options"] = *r.stream_options;
  if (r.thinking) body["thinking"] = *r.thinking;
  if (r.logprobs) body["logprobs"] = true;
  if (r.top_logprobs) body["top_logprobs"] = static_cast<unsigned>(*r.top_logprobs);
  return body.dump();
}

// Microseconds, p50 over `count` calls of `work`.
template <typename Work>
double p50_us(int count, Work work) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(ms_since(start) * 1000.0);
  }
  return quantile(times, 0.5);
}

// Ours and the library's, taking turns at going first, per round the p50 of each and their
// ratio.
template <typename Ours, typename Theirs>
void compare(const std::string& what, const std::string& library, int count, Ours ours,
             Theirs theirs) {
  const Comparison lines{figure(what, "us"), figure("  " + library, "us"),
                         figure("  ours / nlohmann", "x")};
  p50_us(count, ours);  // warm-up
  p50_us(count, theirs);
  compare_in_turns(
      lines, kRounds, [&] { return std::optional(p50_us(count, ours)); },
      [&] { return std::optional(p50_us(count, theirs)); });
}

}  // namespace

void measure_json(const std::string& request_body, const std::string& reply_body) {
  const auto sent = nlohmann::json::parse(request_body, nullptr, false);
  if (!sent.is_object() || !sent.contains("messages")) {
    std::fprintf(stderr, "the daemon's request is not an OpenAI request\n");
    return;
  }
  const auto made = driver_request(sent);
  const runtime::OaiRequest& request = made->request;
  // The figures compare the same bytes: a difference is shown, not measured over.
  if (runtime::write_oai_request(request) != library_request_text(*made)) {
    std::fprintf(stderr, "note: the request writer and the library's dump differ\n");
  }
  if (runtime::write_oai_request(request) != request_body) {
    std::fprintf(stderr, "note: the request record misses some of what the daemon sent\n");
  }
  compare(
      "OpenAI request of a turn (" + std::to_string(request_body.size() / 1024) +
          " KiB), our writer, p50",
      "nlohmann ordered_json built and dumped", 200,
      [&] { g_sink = runtime::write_oai_request(request).size(); },
      [&] { g_sink = library_request_text(*made).size(); });
  const std::string prompt(*request.messages.front().lent_text);
  compare(
      "system prompt as a JSON string (" + std::to_string(prompt.size() / 1024) +
          " KiB), ours, p50",
      "nlohmann::json(text).dump()", 500,
      [&] {
        std::string out;
        document::append_dumped_json_string(out, prompt);
        g_sink = out.size();
      },
      [&] { g_sink = nlohmann::json(prompt).dump().size(); });
  compare(
      "OpenAI reply into its record, direct reader, p50", "nlohmann parse, a tree only", 2000,
      [&] { g_sink = runtime::read_oai_response(reply_body).has_value(); },
      [&] { g_sink = nlohmann::json::parse(reply_body, nullptr, false).size(); });
  auto& record_reader = figure("  record reader (the direct reader's fallback)", "us");
  for (int r = 0; r < kRounds; ++r) {
    record_reader.runs.push_back(p50_us(2000, [&] {
      g_sink = runtime::read_wire_record<runtime::OaiResponse>(reply_body).has_value();
    }));
  }
}

}  // namespace velmiros::bench

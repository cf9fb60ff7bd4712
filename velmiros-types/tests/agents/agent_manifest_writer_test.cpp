// Writing agent manifests: the layout of the text, the value forms, the refusals, and that the
// text reads back to the same manifest, by our reader and by Python's tomllib.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

using test_support::read_test_file;

// The failed check does not stop the test: a refused manifest prints its message and the caller
// goes on with an empty string. The message operand runs only when the check fails, so error() is
// not called on a good result.
std::string written(const AgentManifest& m, bool multiline = false) {
  auto text = write_agent_manifest_toml(m, multiline);
  EXPECT_TRUE(text) << text.error().message;
  return text.value_or("");
}

// The document as JSON, read by Python's own TOML reader.
std::optional<nlohmann::json> read_by_python(const std::string& toml) {
  // mkstemp rewrites the six X characters in place, so the path must be a writable string that
  // ends with them.
  std::string path = (std::filesystem::temp_directory_path() / "velmiros-tomlXXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  // The descriptor only reserves a unique name; the file is opened again by path for writing.
  close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(path, std::ios::binary) << toml;
  // Single quotes keep the shell away from the double quotes in the script. tomllib.load needs a
  // file opened in binary mode, and joining stderr to stdout puts a Python traceback into the
  // failure message.
  std::string command =
      "/usr/bin/python3 -c 'import json, sys, tomllib; "
      "print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\"))))' " +
      path + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // A non-zero status means Python raised an error. ADD_FAILURE is used since the ASSERT macros
    // return void and cannot stand in a function that returns a value.
    if (pclose(pipe) != 0) {
      ADD_FAILURE() << "tomllib refused the text: " << output << "\n" << toml;
      std::filesystem::remove(path);
      return std::nullopt;
    }
  }
  std::filesystem::remove(path);
  return nlohmann::json::parse(output);
}

// The whole text is compared, so this pins the key order as well as the defaults. Plain keys must
// come before the first header, since TOML gives a key to the header above it. Empty tables still
// get their header.
TEST(WriteAgentManifest, ReactiveAgentWithNothingOptional) {
  AgentManifest m;
  m.name = "scout";
  EXPECT_EQ(written(m),
            "name = \"scout\"\nversion = \"0.1.0\"\ndescription = \"\"\nauthor = \"\"\n"
            "module = \"builtin:chat\"\nschedule = \"reactive\"\nfallback_models = []\n"
            "priority = \"Normal\"\nskills = []\nmcp_servers = []\ntags = []\n"
            "generate_identity_files = true\ntool_allowlist = []\ntool_blocklist = []\n"
            "vesk_runtime_engine = false\n"
            "\n[model]\nprovider = \"default\"\nmodel = \"default\"\nmax_tokens = 4096\n"
            "temperature = 0.7\nsystem_prompt = \"You are a helpful AI agent.\"\n"
            "\n[resources]\nmax_memory_bytes = 268435456\nmax_cpu_time_ms = 30000\n"
            "max_tool_calls_per_minute = 60\nmax_llm_tokens_per_hour = 0\n"
            "max_network_bytes_per_hour = 104857600\nmax_cost_per_hour_usd = 0.0\n"
            "max_cost_per_day_usd = 0.0\nmax_cost_per_month_usd = 0.0\nmax_subagents = 0\n"
            "max_spawn_depth = 0\n"
            "\n[capabilities]\nnetwork = []\ntools = []\nmemory_read = []\nmemory_write = []\n"
            "agent_spawn = false\nagent_message = []\nshell = []\nkvn_discover = false\n"
            "kvn_connect = []\n"
            "\n[tools]\n\n[metadata]\n\n[mission]\nenabled = false\n\n[terminal]\n");
}

TEST(WriteAgentManifest, TablesAndTheirPlaces) {
  AgentManifest m;
  // A periodic schedule carries data, so it becomes a table and leaves the plain keys at the top.
  m.schedule.value = ScheduleMode::Periodic{"every 5m"};
  // The second entry leaves its third member unset, and its expected text has no api_key_env line.
  m.fallback_models = {{"groq", "llama", "GROQ_KEY", {}}, {"ollama", "qwen", {}, {}}};
  m.tools["shell_exec"] = ToolConfig{};
  // The dot forces quotes around the key; bare, it would read as a table b inside a table a.
  m.tools["a.b"] = ToolConfig{{{"depth", 2}}};
  m.metadata["owner"] = nlohmann::json{{"name", "Ana"}};
  m.priority = Priority::High;
  m.terminal.enabled = false;
  // The value must come out as 1.0, because a bare 1 would be a TOML integer.
  m.model.temperature = 1.0f;
  m.resources.max_cost_per_day_usd = 0.5;
  const std::string text = written(m);

  EXPECT_EQ(text.find("schedule ="), std::string::npos);
  // A missing text gives npos, the largest position, so this one comparison checks both that the
  // schedule table is there and that it stands before the resources.
  EXPECT_LT(text.find("\n[schedule.periodic]\ncron = \"every 5m\"\n\n[model]\n"),
            text.find("[resources]"));
  EXPECT_NE(text.find("[[fallback_models]]\nprovider = \"groq\"\nmodel = \"llama\"\n"
                      "api_key_env = \"GROQ_KEY\"\n\n[[fallback_models]]\nprovider = \"ollama\"\n"
                      "model = \"qwen\"\n\n[resources]"),
            std::string::npos);
  // The quoted name comes first although it was added second, and a tool without parameters still
  // gets its params header.
  EXPECT_NE(text.find("\n[tools.\"a.b\".params]\ndepth = 2\n\n[tools.shell_exec.params]\n\n"),
            std::string::npos);
  // A table that holds nothing but other tables has no header of its own, unlike the empty tables
  // of the previous test.
  EXPECT_EQ(text.find("[tools]"), std::string::npos);
  EXPECT_EQ(text.find("[metadata]"), std::string::npos);
  EXPECT_NE(text.find("\n[metadata.owner]\nname = \"Ana\"\n"), std::string::npos);
  EXPECT_NE(text.find("priority = \"High\"\n"), std::string::npos);
  EXPECT_EQ(text.find("profile"), std::string::npos);
  EXPECT_NE(text.find("temperature = 1.0\n"), std::string::npos);
  EXPECT_NE(text.find("max_cost_per_day_usd = 0.5\n"), std::string::npos);
  // False was set here and is written; left unset, the key would be missing and the header would
  // stand alone.
  EXPECT_TRUE(text.ends_with("\n[terminal]\nenabled = false\n"));
}

// The multiline flag breaks an array of two elements into one per line, with four blanks and a
// trailing comma, while a single element stays on the line of its key.
TEST(WriteAgentManifest, ArrayLayouts) {
  AgentManifest m;
  m.tags = {"a", "b"};
  m.skills = {"only"};
  EXPECT_NE(written(m, false).find("tags = [\"a\", \"b\"]\n"), std::string::npos);
  EXPECT_NE(written(m, true).find("tags = [\n    \"a\",\n    \"b\",\n]\n"), std::string::npos);
  EXPECT_NE(written(m, true).find("skills = [\"only\"]\n"), std::string::npos);
}

TEST(WriteAgentManifest, Refusals) {
  AgentManifest with_null;
  // TOML has no null, so the writer refuses it rather than dropping the key.
  with_null.metadata["gone"] = nullptr;
  EXPECT_EQ(write_agent_manifest_toml(with_null, true).error(),
            (ManifestFileError{ManifestFileErrorKind::NotToml, "unsupported unit type"}));

  AgentManifest null_param;
  null_param.tools["t"].params["deep"] = nlohmann::json::array({1, nullptr});
  EXPECT_EQ(write_agent_manifest_toml(null_param, false).error().message, "unsupported unit type");

  AgentManifest bad_path;
  // The byte 0xFF cannot occur in UTF-8, and TOML text must be UTF-8.
  bad_path.workspace = std::filesystem::path("/tmp/\xFF");
  EXPECT_EQ(write_agent_manifest_toml(bad_path, true).error(),
            (ManifestFileError{ManifestFileErrorKind::InvalidPath,
                               "path contains invalid UTF-8 characters"}));

  AgentManifest huge;
  // This is 2^64 - 1, which fits the unsigned field but lies above 2^63 - 1, the largest integer
  // the writer accepts. The message names the full key path.
  huge.resources.max_memory_bytes = 18446744073709551615ull;
  EXPECT_EQ(write_agent_manifest_toml(huge, true).error().message,
            "integer 18446744073709551615 at `resources.max_memory_bytes` is out of range for "
            "TOML, whose integers end at 9223372036854775807");

  AgentManifest non_finite;
  // TOML itself can spell nan, but metadata values are JSON, which cannot, so this has an error
  // kind of its own.
  non_finite.metadata["x"] = std::nan("");
  EXPECT_EQ(write_agent_manifest_toml(non_finite, true).error(),
            (ManifestFileError{ManifestFileErrorKind::NonFiniteNumber,
                               "a JSON value cannot hold a NaN or infinite number"}));
}

// A manifest that sets every key, with texts that need each string form and keys that need
// quoting, written in both layouts: our reader and Python's tomllib read it back to the same
// document, and our reader to the same manifest.
TEST(WriteAgentManifest, RoundTrip) {
  auto source = parse_agent_manifest_toml(read_test_file("agent_every_key.toml"));
  ASSERT_TRUE(source) << source.error().toml_text();
  AgentManifest m = *source;
  // No single TOML string form suits all of these. A literal string cannot hold an apostrophe, a
  // basic one must escape quotes and backslashes, and triple quotes inside the text would end a
  // multi-line string. The control character must be escaped, and so must the carriage return,
  // because a reader may turn a raw CRLF into a plain line feed.
  m.tags = {"plain",
            "it's \"both\"",
            "C:\\dir\\file",
            "C:\\ana's",
            "line\nbreak",
            "back\\slash\nx",
            "crlf\r\nend",
            "\"\"\"quotes\n",
            "'''apostrophes",
            "ends with \"",
            "ends with \"\"",
            "\"\"\"'''\\",
            "tab\tand\x01",
            "caf\xC3\xA9 \xE2\x9C\x93",
            ""};
  m.metadata["a.b"] = "dotted";
  m.metadata[""] = "empty key";
  // The elements are not all tables, so this cannot become an array of tables and the empty object
  // has to be written inline.
  m.metadata["quote\"key"] = nlohmann::json::array({nlohmann::json::object(), 1.25, false});
  m.metadata["nested"] = {{"deep", {{"deeper", {1, 2, {{"x", "y"}}}}}}, {"list", {{{"k", 1}}}}};
  m.tools["with space"].params["v"] = "1";
  // As a float this is about 0.69999999, so the writer must print the short form 0.7 and the
  // reader must arrive at the same float again.
  m.model.temperature = 0.7f;
  m.resources.max_cost_per_hour_usd = -0.0;
  m.schedule.value = ScheduleMode::Proactive{{"all", "memory:notes.*"}};

  for (bool multiline : {true, false}) {
    SCOPED_TRACE(multiline ? "file layout" : "compact layout");
    const std::string text = written(m, multiline);
    auto back = parse_agent_manifest_toml(text);
    ASSERT_TRUE(back) << back.error().toml_text() << "\n" << text;
    EXPECT_EQ(*back, m) << text;
    // Comparing the second text finds what manifest equality misses: -0.0 equals 0.0, so a sign
    // lost in reading would show only here.
    EXPECT_EQ(written(*back, multiline), text);

    auto ours = parse_toml(text);
    ASSERT_TRUE(ours);
    auto python = read_by_python(text);
    ASSERT_TRUE(python);
    // Both readers are compared as plain documents, before any manifest type is applied, so an
    // error shared by our writer and our reader still shows.
    EXPECT_EQ(*python, to_json(*ours)) << text;
  }
}

}  // namespace
}  // namespace velmiros::types

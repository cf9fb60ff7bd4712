// The workflow a first bundle carries: what the language's compiler makes of the program that
// does nothing ("S app core noop", a label and a jump). Its three digests (the node's hash, the
// label's id hash and the graph checksum) are SHA-256 digests of the compact JSON text of what
// each covers, so that a reader finding them in their "sha256:<hex>" form sees them present and
// stable from one export to the next.
#include "velmiros/runtime/vesk_bundle/bundle_export.hpp"

#include "velmiros/base/crypto/sha256.hpp"

namespace velmiros::runtime {

namespace {

using nlohmann::json;

// Builds one fixed JSON workflow on first use and shares it from then on. It is assembled from the
// inside out: source lines become token lists, the single jump becomes a node, the node goes into
// a label and the label into the document. Each digest is taken before it is stored, so it never
// covers itself, and the outer digests take in the inner ones, which makes the order of these
// steps part of the result. Object keys are dumped in sorted order, so the order in which members
// are written here does not affect a digest.
std::string digest_of(const json& value) {
  base::Sha256 hash;
  hash.update(value.dump());
  return "sha256:" + hash.finish_hex();
}

// Lines count from 1 and columns from 0, with the end column just past the text. In the first
// source line "app" spans 2 to 5, so end minus start is its length.
json token(std::string_view kind, std::string_view raw, int line, int start, int end) {
  return {{"kind", kind},
          {"raw", raw},
          {"value", raw},
          {"span", {{"line", line}, {"col_start", start}, {"col_end", end}}}};
}

// Each slot gets the kind "bare", so the two lists stay equally long: three slots give three kinds
// and an empty slot list gives none. The operator is stored twice, as written and as canonical,
// because here they are the same.
json cst_line(int lineno, std::string_view text, std::string_view op, json slots, json tokens) {
  json kinds = json::array();
  for (std::size_t i = 0; i < slots.size(); ++i) kinds.push_back("bare");
  return {{"lineno", lineno},     {"original_line", text}, {"op_value", op},  {"op_canonical", op},
          {"slot_values", slots}, {"slot_kinds", kinds},   {"tokens", tokens}};
}

json build_ir() {
  // This is the same program the Python fallback starts from when an agent has no bundle yet; a
  // change in one place makes the two export routes begin with different workflows.
  const std::string source = "S app core noop\n\nL1:\n J 0\n";
  // The source split at its newlines. The text ends with a newline, so the last of the five pieces
  // is empty, and the line entries below follow the same five pieces.
  const json lines = {"S app core noop", "", "L1:", " J 0", ""};
  // The tokens cover every column, white space included, so joining their raw texts gives the line
  // back. For " J 0" the spans are 0-1, 1-2, 2-3 and 3-4. An edit to the source has to be carried
  // into these columns by hand.
  const json cst = {{"lines",
                     {cst_line(1, "S app core noop", "S", {"app", "core", "noop"},
                               {token("bare", "S", 1, 0, 1), token("ws", " ", 1, 1, 2),
                                token("bare", "app", 1, 2, 5), token("ws", " ", 1, 5, 6),
                                token("bare", "core", 1, 6, 10), token("ws", " ", 1, 10, 11),
                                token("bare", "noop", 1, 11, 15)}),
                      cst_line(2, "", "", json::array(), json::array()),
                      cst_line(3, "L1:", "L1:", json::array(), {token("bare", "L1:", 3, 0, 3)}),
                      cst_line(4, " J 0", "J", {"0"},
                               {token("ws", " ", 4, 0, 1), token("bare", "J", 4, 1, 2),
                                token("ws", " ", 4, 2, 3), token("bare", "0", 4, 3, 4)}),
                      cst_line(5, "", "", json::array(), json::array())}}};
  // The same step goes into the node's data and into the label's legacy steps, so the two can't
  // drift apart. Its line number 4 is where the jump stands in the source.
  const json step = {{"op", "J"}, {"lineno", 4}, {"var", "0"}};
  json node = {{"id", "n1"},
               {"op", "J"},
               {"effect", "pure"},
               {"reads", json::array()},
               {"writes", json::array()},
               {"lineno", 4},
               {"data", step},
               {"effect_tier", "pure"},
               {"effect_kinds", json::array()}};
  // Taken while the node has no "hash" member yet. To recompute it, a reader must drop that member
  // first, and a field added to the node after this line would not be covered.
  node["hash"] = digest_of(node);
  // The only node is both the entry and the exit, which is why there are no edges. It holds a copy
  // of the finished node, so the node's hash has to be set before this.
  json label = {
      {"nodes", json::array({node})},
      {"edges", json::array()},
      {"legacy", {{"steps", {step}}}},
      {"slots", json::array()},
      {"entry", "n1"},
      {"exits", {{{"node", "n1"}, {"var", "0"}}}},
      {"emit_edges",
       {{{"from", "n1"},
         {"to", "emit_target"},
         {"port", "emit"},
         {"var", "0"},
         {"target", "python_api"}}}},
      {"effect_summary",
       {{"reads", json::array()}, {"writes", json::array()}, {"effects", json::array()}}}};
  // Covers the node with its hash, so a change inside the node alters this digest and the graph
  // checksum as well.
  label["id_hash"] = digest_of(label);
  // The nested braces make an object with one member: the label written "L1:" in the source is
  // stored under the key "1".
  const json labels = {{"1", label}};
  const auto empty = json::object();
  // The checksum near the end covers the labels only, so editing other sections, such as services
  // or limits, leaves it unchanged. Among the emit capabilities only the Python API one is true;
  // it matches the label's emit edge and the minimal emit list, so these three should change
  // together.
  return {
      {"ir_version", "1.0.0"},
      {"graph_schema_version", "1.0"},
      {"source", {{"text", source}, {"lines", lines}}},
      {"cst", cst},
      {"services", {{"app", {{"mode", "core"}, {"path", "noop"}, {"eps", empty}, {"ui", empty}}}}},
      {"types", empty},
      {"labels", labels},
      {"crons", json::array()},
      {"config", {{"env", json::array()}, {"secrets", json::array()}}},
      {"observability", {{"metrics", json::array()}, {"trace", false}}},
      {"deploy", {{"strategy", "rolling"}, {"env_target", ""}, {"flags", json::array()}}},
      {"limits", {{"per_path", empty}, {"per_tenant", 0}}},
      {"roles", json::array()},
      {"allow", json::array()},
      {"audit", empty},
      {"admin", empty},
      {"runbooks", empty},
      {"desc", {{"endpoints", empty}, {"types", empty}}},
      {"ver", nullptr},
      {"compat", nullptr},
      {"tests", json::array()},
      {"api",
       {{"style", "rest"}, {"version_prefix", ""}, {"deprecate", json::array()}, {"sla", empty}}},
      {"rag",
       {{"sources", empty},
        {"chunking", empty},
        {"embeddings", empty},
        {"stores", empty},
        {"indexes", empty},
        {"retrievers", empty},
        {"augment", empty},
        {"generate", empty},
        {"pipelines", empty}}},
      {"capabilities",
       {{"auth", empty}, {"policy", empty}, {"cache", empty}, {"queue", empty}, {"txn", empty}}},
      {"emit_capabilities",
       {{"needs_react_ts", false},
        {"needs_python_api", true},
        {"needs_prisma", false},
        {"needs_mt5", false},
        {"needs_scraper", false},
        {"needs_cron", false},
        {"needs_langgraph", false},
        {"needs_temporal", false}}},
      {"runtime_policy", {{"execution_mode", "graph-preferred"}, {"unknown_op_policy", "skip"}}},
      {"meta", json::array()},
      {"errors", json::array()},
      {"warnings", json::array()},
      {"diagnostics", json::array()},
      {"stats", {{"lines", 3}, {"ops", 3}}},
      {"required_emit_targets",
       {{"full_multitarget",
         {"react_ts", "python_api", "prisma", "mt5", "scraper", "cron", "langgraph", "temporal"}},
        {"minimal_emit", {"python_api"}}}},
      {"graph_semantic_checksum", digest_of(labels)},
      {"ok", true}};
}

}  // namespace

// Built once, on the first call; the language makes that initialisation thread-safe. Callers share
// one constant object that lasts until the program ends, so a caller wanting changes must copy it.
const nlohmann::json& default_noop_workflow_ir() {
  static const json kIr = build_ir();
  return kIr;
}

}  // namespace velmiros::runtime

// What a turn's memory block costs: digests and token counts against known values, the receipt
// of a measured turn, the switches, and the cross-turn repeat counts of injected nodes.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_env.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/graph_memory/prompt_accounting.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/runtime/prompt/token_count.hpp"

namespace velmiros::runtime {
namespace {

TEST(Blake3Digest, MatchesReferenceVectorsAcrossChunkAndTreeBoundaries) {
  std::string pattern;
  for (int i = 0; i < 34000; ++i) pattern.push_back(static_cast<char>(i % 251));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {std::string(1025, 'a'), "c59d2e12583df14d951e757a42f1734d355c8c5b1db6b6a33ab2bfabeed40c7d"},
      {pattern.substr(0, 5000), "ee78d92070de3df1c57c37002abf0a6b1a6589acdeef4d8ffac7cf3d9e8f2836"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(blake3_hex(input), digest) << input.size() << " bytes";
  }
  // Prefixes of the reference pattern on both sides of every block, chunk and subtree edge,
  // partial blocks included: the digests the first, byte-by-byte implementation gave.
  const std::vector<std::pair<std::size_t, std::string>> prefixes = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {3, "e1be4d7a8ab5560aa4199eea339849ba8e293d55ca0a81006726d184519e647f"},
      {4, "f30f5ab28fe047904037f77b6da4fea1e27241c5d132638d8bedce9d40494f32"},
      {31, "bda80c7fe2db38be6387b35c870bd7728d67b7b6cc5eb9b0e5c7dcb21ea754c2"},
      {32, "e528e95798037df410543d9f31e396ecdd458d71b157d6014398bae32fb56c65"},
      {33, "4f4e6c1dffd3a6c9959876d15aa96b5fb0da8632b995f6ca2e30503f2829fa29"},
      {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
      {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
      {127, "d81293fda863f008c09e92fc382a81f5a0b4a1251cba1634016a0f86a6bd640d"},
      {128, "f17e570564b26578c33bb7f44643f539624b05df1a76c81f30acd548c44b45ef"},
      {129, "683aaae9f3c5ba37eaaf072aed0f9e30bac0865137bae68b1fde4ca2aebdcb12"},
      {475, "36a6d55536882e17a2db1c6dedb08aa89d1f9ef408bb3999b28d32d57165d5c3"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2047, "58830fbf51a4423c573b164471690570e544cfe793bead46225664796b4b1467"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {16385, "1dabe216be2578830263b049de1639f39f05a4da616b9b78c7a5e4e41662fd1f"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {33793, "dfa406473e24f8de7598b47d2b1a600c3feb7ad6111b5454cf5f49cc08bda053"},
  };
  for (const auto& [length, digest] : prefixes) {
    EXPECT_EQ(blake3_hex(std::string_view(pattern).substr(0, length)), digest)
        << length << " bytes";
  }
  // The same prefixes longest first, each after a longer text of the same beginning.
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
    EXPECT_EQ(blake3_hex(std::string_view(pattern).substr(0, it->first)), it->second)
        << it->first << " bytes, longest first";
  }
}

// The digest on a thread that has digested nothing before.
std::string fresh_thread_digest(const std::string& text) {
  std::string digest;
  std::thread([&] { digest = blake3_hex(text); }).join();
  return digest;
}

TEST(Blake3Digest, TextsBeginningLikeRecentOnesDigestAsOnAFreshThread) {
  // Turns of receipts: two texts a turn, each differing from its last one at one byte (inside,
  // before and after a block edge, in the last block) or in length, a third family in between
  // and more families than are kept, so that kept beginnings turn over.
  std::string base;
  for (int i = 0; i < 1024; ++i) base.push_back(static_cast<char>('a' + i % 23));
  std::vector<std::string> texts;
  for (const std::size_t at : {0, 1, 63, 64, 65, 127, 128, 300, 511, 512, 1000, 1023}) {
    const std::size_t sizes[] = {at + 1, std::min<std::size_t>(at + 64, 1024), 1024};
    for (const std::size_t size : sizes) {
      std::string changed = base.substr(0, size);
      changed[at] = '#';
      texts.push_back(changed);
      texts.push_back(base.substr(0, size));
      texts.push_back("other " + changed.substr(0, size / 2));
    }
  }
  for (int family = 0; family < 6; ++family) {
    texts.push_back(std::to_string(family) + base.substr(0, 200));
  }
  for (int family = 0; family < 6; ++family) {
    texts.push_back(std::to_string(family) + base.substr(0, 200) + "!");
  }
  texts.push_back("");
  texts.push_back(base.substr(0, 64));
  texts.push_back(base.substr(0, 128));
  texts.push_back(base.substr(0, 65));
  texts.push_back(base + "x");  // two chunks
  texts.push_back(base.substr(0, 128));
  for (const auto& text : texts) {
    EXPECT_EQ(blake3_hex(text), fresh_thread_digest(text)) << text.size() << " bytes: " << text;
    if (::testing::Test::HasFailure()) return;
  }
}

// The count on a thread that has counted nothing before.
std::optional<std::uint64_t> fresh_thread_count(const std::string& text, bool o200k) {
  std::optional<std::uint64_t> count;
  std::thread([&] { count = o200k ? count_tokens_o200k(text) : count_tokens_cl100k(text); }).join();
  return count;
}

TEST(TokenCount, CountsAsTheReferenceTokenizersDo) {
  struct Case {
    std::string text;
    std::uint64_t o200k, cl100k;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"hello world", 2, 2},
      {"\n\n## RecentAttempts\n- ran cargo build twice\n", 11, 11},
      {"I'm CamelCase HTTPServer 12345 don't", 9, 11},
      {"  spaces   \n\n\ttabs", 5, 5},
      {"émoji 😀 日本語のテキスト", 10, 12},
      {"abc/def\r\n/x", 5, 5},
      // A special-token marker is ordinary text.
      {"<|endoftext|> hi", 8, 8},
      {std::string(1000, 'x'), 125, 125},
      {"fn main() {\n    println!(\"{}\", 42);\n}\n", 11, 11},
  };
  // The second and third rounds find the pieces remembered from the rounds before, in another
  // order and inside longer texts.
  for (int round = 0; round < 3; ++round) {
    std::string joined;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = round == 1 ? cases[cases.size() - 1 - i] : cases[i];
      EXPECT_EQ(count_tokens_o200k(c.text), c.o200k) << round << ": " << c.text;
      EXPECT_EQ(count_tokens_cl100k(c.text), c.cl100k) << round << ": " << c.text;
      joined += c.text;
    }
    EXPECT_EQ(count_tokens_o200k(joined), fresh_thread_count(joined, true)) << round;
    EXPECT_EQ(count_tokens_cl100k(joined), fresh_thread_count(joined, false)) << round;
  }
  // More distinct pieces than a thread keeps: counted while its table fills and starts over.
  std::string many;
  for (int i = 0; i < 12'000; ++i) many += " w" + std::to_string(i * 7919) + "q,";
  // and as many distinct words, each a piece of its own.
  for (int i = 0; i < 12'000; ++i) {
    std::string word = " ";
    for (int n = i * 7919 + 12'345; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
    many += word;
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(count_tokens_o200k(many), fresh_thread_count(many, true)) << round;
    EXPECT_EQ(count_tokens_cl100k(many), fresh_thread_count(many, false)) << round;
  }
  // Bytes that are not UTF-8 are still counted, never dropped.
  EXPECT_GE(count_tokens_o200k("ok \xff\xfe end").value_or(0), 4u);
}

const EnvLookup kAllOn = test_env({});

GraphMemoryControls controls() {
  return GraphMemoryControls{};
}

InjectedMemoryLine injected(const base::Uuid& node, std::string kind, std::string line) {
  return {node, std::move(kind), "KnownFacts", std::move(line)};
}

// The prompt text of each selection of sections: the first section's heading after a blank
// line, every other one's after a line break, each line under its heading as "- line", empty
// sections and lines kept as they are (an empty line is still "- "), unselected ones left out.
TEST(PromptAccounting, SectionsRenderEachSelectedOneUnderItsHeadingInTheirOrder) {
  MemoryPromptContext block;
  block.recent_attempts = {"ran the build", std::string(200, 'r')};
  block.trajectory_recap = {""};
  block.known_facts = {"caf\xc3\xa9 \"quoted\"\nsecond line"};
  block.suggested_next = {"next one", "next two", "next three"};
  const std::string recent =
      "## RecentAttempts\n- ran the build\n- " + std::string(200, 'r') + "\n";
  const std::string trajectory = "## TrajectoryRecap\n- \n";
  const std::string facts = "## KnownFacts\n- caf\xc3\xa9 \"quoted\"\nsecond line\n";
  const std::string next = "## SuggestedNext\n- next one\n- next two\n- next three\n";
  const std::pair<std::uint8_t, std::string> cases[] = {
      {0xff, "\n\n" + recent + "\n" + trajectory + "\n" + facts + "\n" + next},
      {0x01, "\n\n" + recent},
      {0x04, "\n" + trajectory},
      {0x08, "\n" + facts},
      {0x80, "\n" + next},
      {0xfe, "\n" + trajectory + "\n" + facts + "\n" + next},
      {0x89, "\n\n" + recent + "\n" + facts + "\n" + next},
      {0x72, ""},  // only empty sections
      {0x00, ""},
  };
  for (const auto& [selection, expected] : cases) {
    EXPECT_EQ(render_memory_sections(block, selection), expected) << int(selection);
  }
  EXPECT_EQ(render_memory_sections(MemoryPromptContext{}), "");
  // Each section rendered on its own is the section selected alone.
  const auto each = render_each_memory_section(block);
  for (std::size_t i = 0; i < each.size(); ++i) {
    EXPECT_EQ(each[i], render_memory_sections(block, static_cast<std::uint8_t>(1u << i))) << i;
  }
}

TEST(PromptAccounting, ReceiptCountsTheBlockPerSectionAndWithoutEach) {
  MemoryPromptContext block;
  block.recent_attempts = {"ran the build twice and it passed"};
  block.known_facts = {"the user prefers short answers"};
  const auto receipt =
      measure_graph_memory_prompt(controls(), block, std::nullopt, "gpt-test", "agent-a", kAllOn);
  ASSERT_TRUE(receipt);
  const std::string all = render_memory_sections(block);
  const auto o200k = [](std::string_view t) { return *count_tokens_o200k(t); };
  EXPECT_EQ(receipt->baseline_id, "deterministic_graph_mask_zero");
  EXPECT_EQ(receipt->assembler_version, "gm_asm/v1");
  EXPECT_EQ(receipt->model_id, "gpt-test");
  EXPECT_EQ(receipt->tokens_with_memory_o200k, o200k(all));
  EXPECT_EQ(receipt->tokens_with_memory_cl100k, *count_tokens_cl100k(all));
  EXPECT_EQ(receipt->tokens_without_memory_o200k, 0u);
  EXPECT_EQ(receipt->tokens_without_memory_cl100k, 0u);
  EXPECT_EQ(receipt->tokens_with_memory_chars_div4, all.size() / 4 + 1);
  EXPECT_EQ(receipt->tokens_without_memory_chars_div4, 1u);
  EXPECT_EQ(receipt->tokens_graph_masked_zero_o200k, 0u);
  EXPECT_EQ(receipt->shadow_graph_masked_zero_baseline_id,
            "deterministic_graph_mask_zero_with_persona");
  EXPECT_EQ(receipt->assembled_with_memory_hash, blake3_hex(all));
  EXPECT_EQ(receipt->assembled_without_memory_hash, blake3_hex(""));
  EXPECT_EQ(receipt->assembled_graph_masked_zero_hash, blake3_hex(""));
  EXPECT_EQ(receipt->caps_hash, json_value_digest(serialize_graph_memory_controls(controls())));
  EXPECT_EQ(receipt->policy_snapshot, serialize_graph_memory_controls(controls()));
  // The query digest covers all eight line lists by their keys, in key order.
  nlohmann::json query = {{"episodic_lines", block.recent_attempts},
                          {"failure_recall_lines", nlohmann::json::array()},
                          {"trajectory_recap_lines", nlohmann::json::array()},
                          {"semantic_lines", block.known_facts},
                          {"conflict_lines", nlohmann::json::array()},
                          {"pattern_candidate_lines", nlohmann::json::array()},
                          {"procedural_lines", nlohmann::json::array()},
                          {"suggested_next_lines", nlohmann::json::array()}};
  EXPECT_EQ(receipt->memory_query_hash, blake3_hex(query.dump()));

  const std::string recent_alone = render_memory_sections(block, 1);
  const std::string facts_alone = render_memory_sections(block, 8);
  EXPECT_EQ(receipt->per_section_tokens_o200k,
            (std::map<std::string, std::uint64_t>{{"KnownFacts", o200k(facts_alone)},
                                                  {"RecentAttempts", o200k(recent_alone)}}));
  EXPECT_EQ(receipt->marginal_tokens_omitting_section_o200k,
            (std::map<std::string, std::uint64_t>{
                {"KnownFacts", o200k(all) - o200k(render_memory_sections(block, 0xff & ~8))},
                {"RecentAttempts", o200k(all) - o200k(render_memory_sections(block, 0xfe))}}));
  EXPECT_FALSE(receipt->utilization);  // no selection records
  const auto stored = memory::prompt_receipt_json(*receipt);
  EXPECT_EQ(stored["tokenizer_version"], std::string(kTokenizerVersion));
}

// Every count of the receipt against counting the texts it stands for, rendered whole.
void expect_counts_of_rendered_texts(const memory::PromptReceipt& receipt,
                                     const MemoryPromptContext& block,
                                     const std::optional<std::string>& persona_text,
                                     const std::string& name) {
  const auto o200k = [](std::string_view t) { return *count_tokens_o200k(t); };
  const std::string persona = persona_text.value_or("");
  const std::string all = render_memory_sections(block) + persona;
  EXPECT_EQ(receipt.tokens_with_memory_o200k, o200k(all)) << name;
  EXPECT_EQ(receipt.tokens_with_memory_cl100k, *count_tokens_cl100k(all)) << name;
  EXPECT_EQ(receipt.tokens_graph_masked_zero_o200k, o200k(persona)) << name;
  EXPECT_EQ(receipt.tokens_graph_masked_zero_cl100k, *count_tokens_cl100k(persona)) << name;
  std::map<std::string, std::uint64_t> alone, omitting;
  const auto names =
      std::array{"RecentAttempts",     "FailureRecall",  "TrajectoryRecap",
                 "KnownFacts",         "KnownConflicts", "SuggestedPatternCandidates",
                 "SuggestedProcedure", "SuggestedNext"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << i);
    const std::string section = render_memory_sections(block, bit);
    if (section.empty()) continue;
    alone[names[i]] = o200k(section);
    const std::uint64_t without =
        o200k(render_memory_sections(block, static_cast<std::uint8_t>(0xff & ~bit)) + persona);
    omitting[names[i]] = without > o200k(all) ? 0 : o200k(all) - without;
  }
  if (!persona.empty()) omitting["Persona"] = o200k(all) - o200k(render_memory_sections(block));
  EXPECT_EQ(receipt.per_section_tokens_o200k, alone) << name;
  EXPECT_EQ(receipt.marginal_tokens_omitting_section_o200k, omitting) << name;
  EXPECT_EQ(receipt.assembled_with_memory_hash, blake3_hex(all)) << name;
  EXPECT_EQ(receipt.assembled_without_memory_hash, blake3_hex("")) << name;
  EXPECT_EQ(receipt.assembled_graph_masked_zero_hash, blake3_hex(persona)) << name;
}

// The query digest written straight from the lists against the library's dump of the object
// of them, for lines that need escapes, bytes that are not UTF-8 and empty lists.
TEST(PromptAccounting, TheQueryDigestIsTheDigestOfTheLibrarysObjectOfTheLines) {
  const std::vector<std::vector<std::string>> line_sets = {
      {},
      {"plain line"},
      {"quote \" and backslash \\", "tab\tnew\nline\r", std::string("nul\0byte", 8)},
      {"\x01\x1f\x7f control", "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"},
      {"cut \xC3", "\xFF\xFE bad", "over\xC0\xAFlong", "\xED\xA0\x80 surrogate"},
      {"", "", "x"}};
  for (std::size_t shift = 0; shift < line_sets.size(); ++shift) {
    MemoryPromptContext c;
    std::vector<std::string>* lists[] = {
        &c.recent_attempts, &c.failure_recall,     &c.trajectory_recap,    &c.known_facts,
        &c.known_conflicts, &c.pattern_candidates, &c.suggested_procedure, &c.suggested_next};
    for (std::size_t i = 0; i < 8; ++i) *lists[i] = line_sets[(i + shift) % line_sets.size()];
    const nlohmann::json query = {{"episodic_lines", c.recent_attempts},
                                  {"failure_recall_lines", c.failure_recall},
                                  {"trajectory_recap_lines", c.trajectory_recap},
                                  {"semantic_lines", c.known_facts},
                                  {"conflict_lines", c.known_conflicts},
                                  {"pattern_candidate_lines", c.pattern_candidates},
                                  {"procedural_lines", c.suggested_procedure},
                                  {"suggested_next_lines", c.suggested_next}};
    EXPECT_EQ(memory_query_digest(c), json_value_digest(query)) << shift;
  }
}

TEST(PromptAccounting, EveryCountEqualsCountingItsRenderedText) {
  // Blocks whose sections meet in every way (a section after a trailing blank line, lines that
  // end in spaces, text outside ASCII at a section's edge), with and without a persona; a section
  // of more steps than a thread keeps lists for, and blocks after it.
  struct Case {
    std::string name;
    MemoryPromptContext block;
    std::optional<std::string> persona;
  };
  const auto block = [](std::vector<std::vector<std::string>> lines) {
    MemoryPromptContext c;
    const auto targets = std::array{
        &c.recent_attempts, &c.failure_recall,     &c.trajectory_recap,    &c.known_facts,
        &c.known_conflicts, &c.pattern_candidates, &c.suggested_procedure, &c.suggested_next};
    for (std::size_t i = 0; i < lines.size(); ++i) *targets[i] = lines[i];
    return c;
  };
  std::string many_words;
  for (int i = 0; i < 5000; ++i) many_words += " w" + std::to_string(i % 97);
  const std::vector<Case> cases = {
      {"one section", block({{"ran the build twice"}}), std::nullopt},
      {"one section and a persona", block({{}, {}, {}, {"the user's name is Ana"}}),
       "You are careful.\n"},
      {"every section",
       block({{"a", "b"},
              {"failed: exit 1"},
              {"step 1 -> step 2"},
              {"fact one", "fact two"},
              {"x vs y"},
              {"pattern 12345"},
              {"do this", "then that"},
              {"next: ship it"}}),
       "Persona text\n\nwith paragraphs   "},
      {"lines ending in spaces and blank lines",
       block({{"trailing   ", "", "  "}, {}, {"\n\nnewlines inside\n"}, {"it'", "s"}}),
       "  leading spaces"},
      {"text outside ASCII at the edges",
       block({{"caf\xc3\xa9"}, {"\xc3\xa9t\xc3\xa9"}, {}, {"na\xc3\xafve \xc2\xa0"}}),
       "\xc3\x89t\xc3\xa9 \xff"},
      {"a section of more than 4,096 steps", block({{}, {}, {many_words}, {"after it"}}),
       "You are careful.\n"},
      {"a persona that starts with spaces", block({{}, {}, {}, {}, {}, {}, {}, {"last"}}),
       "   \n\nYou"},
  };
  for (const auto& c : cases) {
    const auto receipt =
        measure_graph_memory_prompt(controls(), c.block, c.persona, "m", "agent-a", kAllOn);
    ASSERT_TRUE(receipt) << c.name;
    expect_counts_of_rendered_texts(*receipt, c.block, c.persona, c.name);
    // The sections handed over as the turn's prompt got them are counted the same.
    const auto handed =
        measure_graph_memory_prompt(controls(), c.block, render_each_memory_section(c.block),
                                    c.persona, "m", "agent-a", kAllOn);
    ASSERT_TRUE(handed) << c.name;
    expect_counts_of_rendered_texts(*handed, c.block, c.persona, c.name + " (handed over)");
    EXPECT_EQ(handed->assembled_with_memory_hash, receipt->assembled_with_memory_hash) << c.name;
  }
}

TEST(PromptAccounting, TwentyTurnsCountAsTheirRenderedTexts) {
  // One agent's turns as the block changes between them: a counter in a line, one byte of a
  // line, sections coming and going, the persona set, changed and cleared, text outside ASCII,
  // a section too long to be kept, and earlier blocks coming back. Parts unchanged since an
  // earlier turn are counted from what that turn kept, a persona unchanged since the turn
  // before digested from what it kept.
  MemoryPromptContext block;
  std::optional<std::string> persona = "\n\n[Persona traits active: terse (strength=0.50)]";
  block.pattern_candidates = {"empty_source_recovery -> get_started [candidate obs=1]"};
  std::string long_line;
  for (int i = 0; i < 700; ++i) long_line += "word" + std::to_string(i) + ' ';
  for (int turn = 0; turn < 20; ++turn) {
    block.known_facts = {"readiness snapshot [conf=0.95 refs=" + std::to_string(turn) + "]"};
    if (turn == 3) block.recent_attempts = {"ran the build twice and it passed"};
    if (turn == 5) block.recent_attempts = {"ran the build twice and it passes"};
    if (turn == 6) block.recent_attempts = {"ran the build twice and it passe!"};
    if (turn == 7) persona = "\n\n[Persona traits active: terse (strength=0.55)]";
    if (turn == 8) block.suggested_next = {"caf\xc3\xa9 na\xc3\xafve \xc2\xa0 \xe6\x97\xa5"};
    if (turn == 9) persona.reset();
    if (turn == 10) block.trajectory_recap = {long_line};
    if (turn == 12) block.trajectory_recap.clear();
    if (turn == 13) persona = "\n\n[Persona traits active: terse (strength=0.50)]";
    if (turn == 14) block.recent_attempts = {"ran the build twice and it passed"};
    if (turn == 15) block.known_conflicts = {"it's", "s 'll"};
    if (turn == 16) block.suggested_next.clear();
    if (turn == 17) block.trajectory_recap = {long_line};
    if (turn == 18) block.pattern_candidates.clear();
    const auto receipt =
        measure_graph_memory_prompt(controls(), block, persona, "m", "agent-a", kAllOn);
    ASSERT_TRUE(receipt) << "turn " << turn;
    expect_counts_of_rendered_texts(*receipt, block, persona, "turn " + std::to_string(turn));
  }
}

TEST(PromptAccounting, ThePolicySnapshotAndItsDigestFollowEveryChangeOfTheControls) {
  // Measured one after the other on one thread, each turn's receipt holds its own controls
  // (a field of each kind changed, a float's sign alone, and back to an earlier one).
  MemoryPromptContext block;
  block.known_facts = {"the user prefers short answers"};
  const auto changed = [](auto change) {
    auto c = controls();
    change(c);
    return c;
  };
  const std::vector<std::pair<std::string, GraphMemoryControls>> turns = {
      {"default", controls()},
      {"default again", controls()},
      {"a switch", changed([](auto& c) { c.include_provenance = false; })},
      {"a line limit", changed([](auto& c) { c.max_semantic_lines = 9; })},
      {"the window", changed([](auto& c) { c.recall_window_secs = 60; })},
      {"a floor", changed([](auto& c) { c.semantic_confidence_floor = 0.25f; })},
      {"a floor of -0", changed([](auto& c) { c.contradiction_confidence_floor = -0.0f; })},
      {"a floor of +0", changed([](auto& c) { c.contradiction_confidence_floor = 0.0f; })},
      {"a variant", changed([](auto& c) { c.ab_variant = "b"; })},
      {"the rollout", changed([](auto& c) {
         c.rollout_mode = "internal";
         c.internal_agent = true;
       })},
      {"default at the end", controls()},
  };
  for (const auto& [name, turn] : turns) {
    const auto receipt =
        measure_graph_memory_prompt(turn, block, std::nullopt, "gpt-test", "agent-a", kAllOn);
    ASSERT_TRUE(receipt) << name;
    EXPECT_EQ(receipt->policy_snapshot, serialize_graph_memory_controls(turn)) << name;
    EXPECT_EQ(receipt->caps_hash, json_value_digest(serialize_graph_memory_controls(turn))) << name;
  }
}

TEST(PromptAccounting, PersonaTextAloneIsMeasuredAndEmptyTurnsAreNot) {
  MemoryPromptContext empty;
  EXPECT_FALSE(measure_graph_memory_prompt(controls(), empty, std::nullopt, "m", "a", kAllOn));
  EXPECT_FALSE(measure_graph_memory_prompt(controls(), empty, std::string(), "m", "a", kAllOn));
  const auto receipt =
      measure_graph_memory_prompt(controls(), empty, std::string("abcdefg"), "m", "a", kAllOn);
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->per_section_tokens_o200k.empty());
  EXPECT_EQ(receipt->marginal_tokens_omitting_section_o200k,
            (std::map<std::string, std::uint64_t>{{"Persona", *count_tokens_o200k("abcdefg")}}));
  EXPECT_EQ(receipt->tokens_graph_masked_zero_o200k, receipt->tokens_with_memory_o200k);
  EXPECT_EQ(receipt->tokens_graph_masked_zero_cl100k, receipt->tokens_with_memory_cl100k);
  EXPECT_EQ(receipt->tokens_with_memory_chars_div4, 2u);  // 7 bytes
}

TEST(PromptAccounting, SwitchesAndGatesDecideWhetherATurnIsMeasured) {
  MemoryPromptContext block;
  block.known_facts = {"a fact"};
  struct Case {
    std::optional<std::string> accounting;
    bool measured;
  };
  const std::vector<Case> words = {{std::nullopt, true}, {" OFF ", false}, {"", false},
                                   {"0", false},         {"false", false}, {"yes", true},
                                   {"2", true}};
  for (const auto& c : words) {
    const EnvLookup env =
        c.accounting ? test_env({{"VESK_GRAPH_MEMORY_ACCOUNTING", *c.accounting}}) : test_env({});
    EXPECT_EQ(graph_memory_accounting_enabled(env), c.measured) << c.accounting.value_or("unset");
    EXPECT_EQ(
        measure_graph_memory_prompt(controls(), block, std::nullopt, "m", "a", env).has_value(),
        c.measured);
  }
  auto off = controls();
  off.enabled = false;
  auto temporary = controls();
  temporary.temporary_mode = true;
  auto control_group = controls();
  control_group.ab_variant = "control";
  auto rollout_off = controls();
  rollout_off.rollout_mode = "off";
  for (const auto& closed : {off, temporary, control_group, rollout_off}) {
    EXPECT_FALSE(measure_graph_memory_prompt(closed, block, std::nullopt, "m", "a", kAllOn));
  }
}

TEST(PromptUtilization, CountsInjectionsAndRepeatsAcrossTurns) {
  const std::string agent = base::to_string(base::new_uuid_v4());
  const auto node = base::new_uuid_v4();
  const auto other = base::new_uuid_v4();
  // One node in two sections of one turn: two injections, one distinct node, no repeat yet.
  const std::vector<InjectedMemoryLine> first = {injected(node, "semantic", "fact line"),
                                                 injected(node, "episodic", "episode line"),
                                                 injected(other, "semantic", "other line")};
  auto u = measure_graph_memory_utilization(agent, first, kAllOn);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->receipt_version, "gm_util/v2");
  EXPECT_EQ(u->injection_events, 3u);
  EXPECT_EQ(u->distinct_nodes_injected, 2u);
  EXPECT_EQ(u->injected_node_turn_counts[base::to_string(node)], 2u);
  EXPECT_EQ(u->injected_nodes_by_kind,
            (std::map<std::string, std::uint64_t>{{"episodic", 1}, {"semantic", 2}}));
  EXPECT_EQ(u->cross_turn_repeat_nodes, 0u);
  EXPECT_EQ(u->estimated_avoided_restatement_tokens_o200k, 0u);

  // An empty selection and a turn with utilization off leave the counts alone.
  EXPECT_FALSE(measure_graph_memory_utilization(agent, {}, kAllOn));
  const auto third = base::new_uuid_v4();
  EXPECT_FALSE(
      measure_graph_memory_utilization(agent, {injected(third, "semantic", "x")},
                                       test_env({{"VESK_GRAPH_MEMORY_UTILIZATION", "off"}})));

  // The next turn repeats `node` in two lines: both lines' tokens enter the estimate.
  u = measure_graph_memory_utilization(
      agent,
      {injected(node, "semantic", "fact line"), injected(node, "semantic", "restated fact"),
       injected(third, "semantic", "new")},
      kAllOn);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->cross_turn_repeat_nodes, 1u);
  EXPECT_EQ(u->cross_turn_repeat_node_ids_sample, std::vector{base::to_string(node)});
  EXPECT_EQ(u->estimated_avoided_restatement_tokens_o200k,
            *count_tokens_o200k("fact line") + *count_tokens_o200k("restated fact"));
}

TEST(PromptUtilization, SampleHoldsAtMost24RepeatsAndSeededNodesCountAsSeenBefore) {
  const std::string agent = base::to_string(base::new_uuid_v4());
  std::vector<InjectedMemoryLine> lines;
  std::vector<memory::NodeTurnCount> seeded;
  for (int i = 0; i < 30; ++i) {
    lines.push_back(injected(base::new_uuid_v4(), "semantic", "line"));
    seeded.push_back({agent, base::to_string(lines.back().node_id), 0});
  }
  // A stored count of 0 is not a repeat; the later row of the same node wins.
  seed_cross_turn_node_counts(seeded);
  for (auto& row : seeded) row.turn_appearances = 3;
  seed_cross_turn_node_counts(seeded);
  auto u = measure_graph_memory_utilization(agent, lines, kAllOn);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->cross_turn_repeat_nodes, 30u);
  EXPECT_EQ(u->cross_turn_repeat_node_ids_sample.size(), 24u);
  // Another agent's counts are its own.
  u = measure_graph_memory_utilization(base::to_string(base::new_uuid_v4()), lines, kAllOn);
  EXPECT_EQ(u->cross_turn_repeat_nodes, 0u);
}

// The measure as first written (a set of the distinct ids, a second look at each one's count,
// every record's id written again for the estimate), with cross-turn counts of its own.
struct ReferenceUtilization {
  std::map<std::string, std::map<std::string, std::uint32_t>> by_agent;

  memory::PromptUtilization measure(const std::string& agent,
                                    const std::vector<InjectedMemoryLine>& selection) {
    memory::PromptUtilization u;
    u.receipt_version = "gm_util/v2";
    u.injection_events = selection.size();
    std::set<std::string> distinct;
    for (const auto& record : selection) {
      u.injected_nodes_by_kind[record.kind] += 1;
      const std::string id = base::to_string(record.node_id);
      distinct.insert(id);
      u.injected_node_turn_counts[id] += 1;
    }
    u.distinct_nodes_injected = distinct.size();
    std::set<std::string> repeats;
    auto& counts = by_agent[agent];
    for (const auto& id : distinct) {
      auto found = counts.find(id);
      if (found == counts.end() || found->second == 0) continue;
      repeats.insert(id);
      u.cross_turn_repeat_nodes += 1;
      if (u.cross_turn_repeat_node_ids_sample.size() < 24) {
        u.cross_turn_repeat_node_ids_sample.push_back(id);
      }
    }
    for (const auto& id : distinct) counts[id] += 1;
    for (const auto& record : selection) {
      if (repeats.contains(base::to_string(record.node_id))) {
        u.estimated_avoided_restatement_tokens_o200k += *count_tokens_o200k(record.line);
      }
    }
    return u;
  }
};

TEST(PromptUtilization, TurnsOfTwoAgentsMeasureAsTheFirstWrittenMeasure) {
  // Two agents' turns over one pool of nodes: nodes shown twice in a turn (in two sections, with
  // other lines), coming back after turns away, seeded with a stored count of 0 and of 2, more
  // than 24 repeats in one turn, and each agent's counts apart from the other's.
  const std::array agents = {base::to_string(base::new_uuid_v4()),
                             base::to_string(base::new_uuid_v4())};
  std::vector<base::Uuid> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(base::new_uuid_v4());
  ReferenceUtilization reference;
  std::vector<memory::NodeTurnCount> seeded = {{agents[0], base::to_string(pool[3]), 0},
                                               {agents[0], base::to_string(pool[4]), 2},
                                               {agents[1], base::to_string(pool[5]), 2}};
  seed_cross_turn_node_counts(seeded);
  for (const auto& row : seeded)
    reference.by_agent[row.agent_id][row.node_id] = row.turn_appearances;
  const std::array kinds = {"semantic", "episodic", "procedural"};
  for (int turn = 0; turn < 16; ++turn) {
    const std::string& agent = agents[turn % 2];
    std::vector<InjectedMemoryLine> selection;
    const int shown = turn == 12 ? 34 : 3 + turn % 5;
    for (int i = 0; i < shown; ++i) {
      const auto& node = pool[(turn * 7 + i * (turn % 3 + 1)) % pool.size()];
      selection.push_back({node, kinds[(turn + i) % kinds.size()], "KnownFacts",
                           "line " + std::to_string(i) + " of turn " + std::to_string(turn)});
      if (i % 4 == 1) {
        selection.push_back({node, "semantic", "RecentAttempts", "restated " + std::to_string(i)});
      }
    }
    const auto u = measure_graph_memory_utilization(agent, selection, kAllOn);
    ASSERT_TRUE(u) << "turn " << turn;
    const auto want = reference.measure(agent, selection);
    EXPECT_EQ(u->receipt_version, want.receipt_version) << "turn " << turn;
    EXPECT_EQ(u->injection_events, want.injection_events) << "turn " << turn;
    EXPECT_EQ(u->distinct_nodes_injected, want.distinct_nodes_injected) << "turn " << turn;
    EXPECT_EQ(u->injected_nodes_by_kind, want.injected_nodes_by_kind) << "turn " << turn;
    EXPECT_EQ(u->cross_turn_repeat_nodes, want.cross_turn_repeat_nodes) << "turn " << turn;
    EXPECT_EQ(u->injected_node_turn_counts, want.injected_node_turn_counts) << "turn " << turn;
    EXPECT_EQ(u->cross_turn_repeat_node_ids_sample, want.cross_turn_repeat_node_ids_sample)
        << "turn " << turn;
    EXPECT_EQ(u->estimated_avoided_restatement_tokens_o200k,
              want.estimated_avoided_restatement_tokens_o200k)
        << "turn " << turn;
  }
}

TEST(PromptUtilization, AReceiptCountsEachRepeatedLineAsTheLineItself) {
  // Repeated lines inside the block, whose first and last pieces there run on into the "- "
  // before them and the line end after them (a capitalised word, a closing bracket, a number,
  // trailing spaces, a character outside ASCII), a line shown in two sections, an empty one and
  // one no section holds.
  const std::string agent = base::to_string(base::new_uuid_v4());
  std::vector<base::Uuid> nodes;
  for (int i = 0; i < 7; ++i) nodes.push_back(base::new_uuid_v4());
  MemoryPromptContext block;
  block.known_facts = {"MCP readiness snapshot: {\"v\":1} [conf=0.95 refs=38 src=a72d7d1a]",
                       "12345", "ends in spaces  "};
  block.recent_attempts = {"caf\xc3\xa9 opened", "", "12345"};
  const std::vector<InjectedMemoryLine> selection = {
      {nodes[0], "semantic", "KnownFacts", block.known_facts[0]},
      {nodes[1], "semantic", "KnownFacts", block.known_facts[1]},
      {nodes[2], "semantic", "KnownFacts", block.known_facts[2]},
      {nodes[3], "episodic", "RecentAttempts", block.recent_attempts[0]},
      {nodes[4], "episodic", "RecentAttempts", block.recent_attempts[1]},
      {nodes[5], "episodic", "RecentAttempts", block.recent_attempts[2]},
      {nodes[6], "procedural", "SuggestedProcedure", "Not in any section]"}};
  block.injected_lines = selection;
  std::uint64_t expected = 0;
  for (const auto& record : selection) expected += *count_tokens_o200k(record.line);
  const std::optional<std::string> persona = "[Persona traits active: terse]";
  // The first turn shows every node for the first time; the next one shows them all again.
  for (const std::uint64_t want : {std::uint64_t{0}, expected}) {
    const auto receipt = measure_graph_memory_prompt(
        controls(), block, render_each_memory_section(block), persona, "m", agent, kAllOn);
    ASSERT_TRUE(receipt && receipt->utilization);
    EXPECT_EQ(receipt->utilization->estimated_avoided_restatement_tokens_o200k, want);
  }
}

TEST(CapabilityHints, AnMcpServerListEvenEmptyGivesUnknownFreshness) {
  EXPECT_EQ(capability_hints_block(nullptr), std::nullopt);
  EXPECT_EQ(capability_hints_block(std::make_shared<const McpConnectionList>()),
            vesk::memory::ContextFreshness::Unknown);
}

}  // namespace
}  // namespace velmiros::runtime

// The VESK MCP state blocks: their thresholds, defaults, limits and budgets.
#include "velmiros/runtime/hardening/vesk_mcp_blocks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

using nlohmann::json;

TEST(VeskWizardBlock, ThresholdDefaultsAndBudget) {
  // The heading and the stage line take 72 bytes without the stage itself, so five letters make 77
  // and the block is dropped as too short.
  EXPECT_EQ(render_vesk_wizard_block({{"wizard_stage", "abcde"}, {"wizard_state", nullptr}}),
            std::nullopt);  // 77 bytes
  const auto eight = render_vesk_wizard_block({{"wizard_stage", "abcdefgh"}, {"wizard_state", 1}});
  ASSERT_TRUE(eight);
  // 72 bytes and eight letters make exactly 80, which is enough. It also shows that a wizard_state
  // that is no object, here 1, is accepted.
  EXPECT_EQ(eight->size(), 80u);
  // Length does not help when wizard_state is missing: the 200-letter stage gives no block.
  EXPECT_EQ(render_vesk_wizard_block({{"wizard_stage", std::string(200, 's')}}), std::nullopt);

  // Members of the wrong type are handled one by one and do not spoil the block. The text "yes"
  // for can_author_now gives no line, the checkpoint 2 is skipped and the reason 5 is replaced by
  // "continue wizard". Four checkpoints are listed, and f and g make up the "+2 more".
  const json answer = {
      {"wizard_stage", "draft"},
      {"wizard_state",
       {{"can_author_now", "yes"}, {"blocking_checkpoints", {"a", 2, "c", "d", "e", "f", "g"}}}},
      {"next_wizard_action", {{"tool", "mcp_vesk_vesk_validate"}, {"reason", 5}}},
      {"session_id", "s1"}};
  EXPECT_EQ(render_vesk_wizard_block(answer),
            "**VESK wizard state** (from last `mcp_vesk_vesk_get_started`)\nStage: `draft`\n"
            "Blocking checkpoints:\n- `a`\n- `c`\n- `d`\n- `e`\n… (+2 more)\n"
            "Next action: `mcp_vesk_vesk_validate` — continue wizard\nSession: `s1`\n");

  const json long_points = {
      {"wizard_stage", "x"},
      {"wizard_state",
       {{"blocking_checkpoints",
         {std::string(700, 'a'), std::string(700, 'b'), std::string(700, 'c')}}}},
      {"session_id", "s1"}};
  const auto cut = render_vesk_wizard_block(long_points);
  ASSERT_TRUE(cut);
  // The backtick before the line break shows that the cut falls at the end of a line, not inside
  // one of the 700-letter names. The session line after it is lost.
  EXPECT_TRUE(cut->ends_with("`\n…\n"));
  EXPECT_EQ(cut->find("Session:"), std::string::npos);
}

TEST(VeskCapabilitiesBlock, NamesDetailLinesAndResources) {
  // An array is refused, but an empty object is a valid answer and gives the heading with no
  // names.
  EXPECT_EQ(render_vesk_capabilities_block({{"adapters", json::array()}}), std::nullopt);
  EXPECT_EQ(render_vesk_capabilities_block({{"adapters", json::object()}}),
            "**VESK capabilities snapshot** (from last `mcp_vesk_vesk_capabilities` in this "
            "session)\nAdapters (for `R adapter.VERB` lines): \n");

  json adapters = json::object();
  // With Zed there are 41 adapters. The first line names 32 of them, which leaves the "+9 more"
  // checked below. The verbs here are numbers, so they can be counted but not named.
  for (int i = 0; i < 40; ++i) adapters["a" + std::to_string(100 + i)] = {{"verbs", {1, 2, 3}}};
  adapters["Zed"] = {{"strict_contract", true},
                     {"verbs", {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10"}}};
  const auto text = render_vesk_capabilities_block(
      {{"adapters", adapters}, {"mcp_resources", {{{"uri", "vesk://a"}, {"title", "A"}}, 7}}});
  ASSERT_TRUE(text);
  // Names are sorted by byte, where capital letters come before small ones, so Zed leads although
  // it was added last.
  EXPECT_NE(text->find("Adapters (for `R adapter.VERB` lines): Zed, a100, "), std::string::npos);
  EXPECT_NE(text->find(" … (+9 more)\n"), std::string::npos);
  // Eight of the ten verbs are shown, and the ellipsis stands for v9 and v10.
  EXPECT_NE(text->find("- `Zed` [strict_contract]: v1, v2, v3, v4, v5, v6, v7, v8 …\n"),
            std::string::npos);
  EXPECT_NE(text->find("- `a100`: 3 verbs\n"), std::string::npos);
  // Zed and a100 to a114 fill the sixteen detail lines, so a115 is the first without one.
  EXPECT_EQ(text->find("- `a115`"), std::string::npos);  // beyond the sixteenth name
  // An entry that is no object still gets its line, with a question mark for the uri and an empty
  // title.
  EXPECT_TRUE(text->ends_with("- `vesk://a` — A\n- `?` — \n")) << *text;
}

TEST(VeskCapabilitiesBlock, StrictSummaryIsCutByCharactersAndDroppedWholeOverBudget) {
  // The é is the 200th character but takes bytes 200 and 201 in UTF-8. A cut after 200 bytes would
  // split it, while a cut after 200 characters keeps it and drops the x's.
  const std::string note = std::string(199, 'n') + "é" + std::string(100, 'x');
  const auto text = render_vesk_capabilities_block(
      {{"adapters", json::object()}, {"strict_summary", {{"note", note}}}});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("(note): " + std::string(199, 'n') + "é\n"), std::string::npos);
  const auto dropped =
      render_vesk_capabilities_block({{"adapters", {{"fs", json::object()}}},
                                      {"strict_summary", {{"note", std::string(300, 'n')}}},
                                      {"x", 1}});
  ASSERT_TRUE(dropped);
  json big_verbs = json::object();
  // Twenty-five names of 90 letters come to 2250 bytes before any separator, which is more than
  // the block has room for.
  for (int i = 0; i < 25; ++i) big_verbs[std::string(90, static_cast<char>('a' + i))] = 1;
  const auto over =
      render_vesk_capabilities_block({{"adapters", {{"fs", json::object()}}},
                                      {"strict_summary", {{"strict_valid_verbs", big_verbs}}}});
  ASSERT_TRUE(over);
  // Not even the label of the strict summary is left, while the adapter line before it stays
  // complete.
  EXPECT_EQ(over->find("strict_valid_verbs"), std::string::npos);
  EXPECT_NE(over->find("Adapters (for `R adapter.VERB` lines): fs\n"), std::string::npos);
}

TEST(VeskContractAlignmentBlock, ChoosesItsListAndDefaults) {
  EXPECT_EQ(render_vesk_contract_alignment_block(
                {{"ok", "true"}, {"contract_alignment", {{"items", {1}}}}}),
            std::nullopt);
  // mismatched_calls is chosen because it is there, even though it is empty. The filled items list
  // is not used in its place, so there is nothing to show.
  EXPECT_EQ(render_vesk_contract_alignment_block(
                {{"ok", true},
                 {"contract_alignment",
                  {{"mismatched_calls", json::array()}, {"items", {{{"adapter", "fs"}}}}}}}),
            std::nullopt);
  const auto text = render_vesk_contract_alignment_block(
      {{"ok", true},
       {"contract_alignment",
        {{"items",
          {{{"adapter", "http"}, {"verb", "GETX"}, {"line", 7}},
           {{"line", -3}},
           {{"line", 2.5}}}}}}});
  ASSERT_TRUE(text);
  // Missing names become question marks. A line number that is negative or not whole becomes 0 and
  // is not rounded or passed on.
  EXPECT_TRUE(text->ends_with("- `http.GETX` (line 7)\n- `?.?` (line 0)\n- `?.?` (line 0)\n"))
      << *text;
  EXPECT_TRUE(
      text->starts_with("**VESK contract alignment** (last validate/compile in this "
                        "session)\nSome `http` / `fs` verb tokens"));
}

TEST(VeskRecommendedToolsBlock, WholeUpTo900BytesThenTruncated) {
  // A null under the key is a value to show, whereas an answer that is not an object gives no
  // block.
  EXPECT_EQ(render_vesk_recommended_tools_block({{"recommended_next_tools", nullptr}}),
            "**Last VESK MCP `recommended_next_tools` (this session)**\n```json\nnull\n```");
  EXPECT_EQ(render_vesk_recommended_tools_block(json::array()), std::nullopt);
  // A string of n bytes serialises to n + 2 (its quotes).
  const auto whole =
      render_vesk_recommended_tools_block({{"recommended_next_tools", std::string(898, 'a')}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->find("truncated"), std::string::npos);
  // One letter more makes 901 bytes, so the text is cut to 900: the opening quote and all 899
  // letters. The closing quote is what gives way to the ellipsis.
  const auto cut =
      render_vesk_recommended_tools_block({{"recommended_next_tools", std::string(899, 'a')}});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(
      cut->starts_with("**Last VESK MCP `recommended_next_tools` (this session, truncated)**"));
  EXPECT_TRUE(cut->ends_with(std::string(899, 'a') + "…\n```"));
}

}  // namespace
}  // namespace velmiros::runtime

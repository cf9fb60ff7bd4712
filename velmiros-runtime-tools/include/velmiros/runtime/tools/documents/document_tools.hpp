// The document tools: `document_extract` turns a Word document, a PDF or a spreadsheet into text
// for the model, `spreadsheet_build` writes an xlsx workbook from the model's JSON. Both answer
// with one text; failures are texts too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

// The handler of `document_extract`, `spreadsheet_build` or `github_subtree_download`; null for
// any other name.
ToolHandler find_document_tool(std::string_view name);

ToolResult document_extract(const nlohmann::json& input, const ToolContext& context);
ToolResult spreadsheet_build(const nlohmann::json& input, const ToolContext& context);

inline constexpr std::size_t kDocumentExtractMaxFileBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kDocumentExtractMaxOutputBytes = 450'000;

// How much of a workbook is rendered, after bounding.
struct ExtractLimits {
  std::size_t max_sheets = 8;
  std::size_t max_rows_per_sheet = 400;
  std::size_t max_cols = 40;
};

// A date or duration held as a serial day number, as the workbook stores it.
struct SpreadsheetDateTime {
  double serial = 0;
  bool duration = false;  // a time span rather than a point in time
  bool is_1904 = false;   // the workbook counts days from 1904
};

// The spreadsheet errors, in the order of #DIV/0!, #N/A, #NAME?, #NULL!, #NUM!, #REF!, #VALUE!
// and #DATA!.
enum class SpreadsheetError { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// One cell as the readers deliver it; monostate is an empty cell.
using SpreadsheetCell = std::variant<std::monostate, std::int64_t, double, std::string, bool,
                                     SpreadsheetDateTime, SpreadsheetError>;

// The text of a cell in the tab-separated rendering, quoted when it holds a tab or a line feed.
std::string spreadsheet_cell_text(const SpreadsheetCell& cell);

// Cut to the output limit, with a notice after the cut; shorter texts unchanged.
std::string truncate_extract_output(std::string text);

// The extraction steps, each returning the text or an error text.
ToolResult extract_spreadsheet_text(const std::filesystem::path& path, const ExtractLimits& limits);
ToolResult extract_pdf_text(std::string_view bytes);
ToolResult extract_docx_text(std::string_view bytes);

}  // namespace velmiros::runtime::tools

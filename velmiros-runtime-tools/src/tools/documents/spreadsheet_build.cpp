// `spreadsheet_build`: an xlsx workbook from the model's sheets and rows. Every check of the
// input runs before anything touches the disk; the workbook is then written row by row in
// libxlsxwriter's constant-memory mode, so a large workbook is never held whole.
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents_module.hpp"
#include "tools/tool_input.hpp"
#include "velmiros/runtime/tools/documents/document_tools.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;

namespace {

// The refusal texts below spell these limits out as fixed words, so a changed number must be
// changed there too.
constexpr std::size_t kMaxSheets = 32;
constexpr std::size_t kMaxRows = 10'000;
constexpr std::size_t kMaxCells = 512;
constexpr std::size_t kMaxSheetNameChars = 31;
constexpr std::size_t kMaxTextChars = 32'767;

// One cell as it will be written.
struct PlannedCell {
  // `kind` says which of the value fields counts. It starts as text, and plan_cell relies on this
  // for arrays and objects.
  enum class Kind { number, boolean, text, formula } kind = Kind::text;
  double number = 0;
  bool boolean = false;
  std::string text;  // a text, or a formula with its leading "="
  std::uint32_t col = 0;
};

// A checked sheet: its name and its rows, still the input's own values.
struct PlannedSheet {
  std::string name;
  // Borrowed from the input, not owned: the input must stay alive and unchanged until
  // write_workbook is done.
  const nlohmann::json* rows = nullptr;
};

// The name as the refusal texts show it.
std::string name_call(std::string_view name) {
  return fmt::format("worksheet.set_name(\"{}\")", name);
}

std::optional<std::string> sheet_name_refusal(std::string_view name) {
  // Counted in characters, not bytes, so 31 accented letters pass although they take more than 31
  // bytes.
  if (text::utf8_length(name) > kMaxSheetNameChars) {
    return fmt::format("Worksheet name '{}' exceeds Excel's limit of 31 characters.",
                       name_call(name));
  }
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) {
    return fmt::format("Worksheet name '{}' cannot contain invalid characters: '[ ] : * ? / \\'.",
                       name_call(name));
  }
  // Only the two ends matter; an apostrophe inside the name is accepted.
  if (name.starts_with('\'') || name.ends_with('\'')) {
    return fmt::format("Worksheet name '{}' cannot start or end with an apostrophe.",
                       name_call(name));
  }
  return std::nullopt;
}

// The cell as written, nothing for a cell that stays empty, or the refusal text.
std::expected<std::optional<PlannedCell>, std::string> plan_cell(const nlohmann::json& value,
                                                                 std::uint32_t col) {
  // Runs twice for each cell: plan_sheet calls it to find refusals, write_workbook to get the
  // value. Both must see the same result, so it depends on nothing but its arguments.
  PlannedCell cell;
  cell.col = col;
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) {
    cell.kind = PlannedCell::Kind::boolean;
    cell.boolean = value.get<bool>();
    return cell;
  }
  if (value.is_number()) {
    cell.kind = PlannedCell::Kind::number;
    // Numbers are written as double, so integers above 2^53 may lose their last digits:
    // 9007199254740993 becomes 9007199254740992.
    cell.number = value.get<double>();
    return cell;
  }
  if (value.is_string()) {
    const std::string_view trimmed = text::trim_white_space(value.get_ref<const std::string&>());
    // A string of white space alone leaves the cell empty, just like null.
    if (trimmed.empty()) return std::nullopt;
    // The test looks at the trimmed text, so "  =A1+B1 " becomes the formula "=A1+B1".
    cell.kind = trimmed.starts_with('=') ? PlannedCell::Kind::formula : PlannedCell::Kind::text;
    cell.text = std::string(trimmed);
  } else {
    // An array or object is written as its JSON text, for example [1,2] as a string.
    cell.text = compact_json(value);
  }
  if (cell.kind == PlannedCell::Kind::text && text::utf8_length(cell.text) > kMaxTextChars) {
    return std::unexpected(
        std::string("xlsx write: String exceeds Excel's limit of 32,767 characters."));
  }
  return cell;
}

// Checks one sheet completely and keeps only its name and a pointer to its rows. `position` counts
// from 1.
std::expected<PlannedSheet, std::string> plan_sheet(const nlohmann::json& sheet,
                                                    std::size_t position) {
  if (!sheet.is_object()) return std::unexpected(std::string("Each sheet must be an object"));
  PlannedSheet planned;
  auto name = sheet.find("name");
  if (name != sheet.end() && name->is_string()) {
    planned.name = name->get<std::string>();
    // An empty name is filled from the position: the third sheet becomes "Sheet3".
    if (planned.name.empty()) planned.name = "Sheet" + std::to_string(position);
  } else {
    planned.name = "Sheet1";
  }
  auto rows = sheet.find("rows");
  if (rows == sheet.end() || !rows->is_array()) {
    return std::unexpected(std::string("Each sheet needs a 'rows' array"));
  }
  if (auto refusal = sheet_name_refusal(planned.name)) {
    return std::unexpected("xlsx sheet name: " + *refusal);
  }
  // The sizes are checked before the cells are walked, so an oversized sheet is refused early.
  if (rows->size() > kMaxRows) {
    return std::unexpected(std::string("Too many rows (max 10000 per sheet)"));
  }
  for (const auto& row : *rows) {
    if (!row.is_array()) {
      return std::unexpected(std::string("Each row must be an array of cell values"));
    }
    if (row.size() > kMaxCells) return std::unexpected(std::string("Too many columns (max 512)"));
    for (std::uint32_t col = 0; col < row.size(); ++col) {
      // The planned cell is thrown away and only a refusal counts. Keeping the cells would hold a
      // second copy of the whole input in memory.
      if (auto cell = plan_cell(row[col], col); !cell) return std::unexpected(cell.error());
    }
  }
  planned.rows = &*rows;
  return planned;
}

std::string xlsx_error(const VelmirosDocumentsModule& xlsx, lxw_error error) {
  return xlsx.lxw_strerror(error);
}

// Writes the checked sheets cell by cell, each cell made from its input value as it is written;
// the writer's text on failure, prefixed by the step that failed.
std::expected<void, std::string> write_workbook(const fs::path& path,
                                                const std::vector<PlannedSheet>& sheets) {
  auto module = documents_module();
  if (!module) return std::unexpected("xlsx save: " + module.error());
  const VelmirosDocumentsModule& xlsx = **module;
  lxw_workbook_options options{};
  // In this mode the writer flushes a row once a later one begins, so rows must be written in
  // ascending order, as the loops below do.
  options.constant_memory = LXW_TRUE;
  lxw_workbook* workbook = xlsx.workbook_new_opt(path.c_str(), &options);
  if (workbook == nullptr) {
    return std::unexpected(std::string("xlsx save: the workbook could not be created"));
  }
  for (const auto& sheet : sheets) {
    lxw_worksheet* worksheet = xlsx.workbook_add_worksheet(workbook, sheet.name.c_str());
    if (worksheet == nullptr) {
      // workbook_close also frees the workbook, so every return after its creation has to go
      // through it.
      xlsx.workbook_close(workbook);
      return std::unexpected("xlsx sheet name: " +
                             sheet_name_refusal(sheet.name).value_or("the name was refused"));
    }
    for (std::uint32_t row = 0; row < sheet.rows->size(); ++row) {
      const auto& cells = (*sheet.rows)[row];
      for (std::uint32_t index = 0; index < cells.size(); ++index) {
        auto planned = plan_cell(cells[index], index);
        if (!planned || !*planned) continue;  // checked before; an empty cell writes nothing
        const PlannedCell& cell = **planned;
        // lxw_col_t has 16 bits; the limit of 512 cells per row keeps the cast from losing
        // anything.
        const auto col = static_cast<lxw_col_t>(cell.col);
        lxw_error written = LXW_NO_ERROR;
        switch (cell.kind) {
          case PlannedCell::Kind::number:
            // The null format leaves the cell with the default look, here and in the calls below.
            written = xlsx.worksheet_write_number(worksheet, row, col, cell.number, nullptr);
            break;
          case PlannedCell::Kind::boolean:
            written =
                xlsx.worksheet_write_boolean(worksheet, row, col, cell.boolean ? 1 : 0, nullptr);
            break;
          case PlannedCell::Kind::text:
            written = xlsx.worksheet_write_string(worksheet, row, col, cell.text.c_str(), nullptr);
            break;
          case PlannedCell::Kind::formula:
            // The writer drops the leading "=" itself.
            written = xlsx.worksheet_write_formula(worksheet, row, col, cell.text.c_str(), nullptr);
            break;
        }
        // The first refused cell ends the whole workbook. After the close only `cell` and the
        // error code are used, as the worksheet is gone with its workbook.
        if (written != LXW_NO_ERROR) {
          xlsx.workbook_close(workbook);
          const char* step =
              cell.kind == PlannedCell::Kind::formula ? "xlsx formula: " : "xlsx write: ";
          return std::unexpected(step + xlsx_error(xlsx, written));
        }
      }
    }
  }
  // The file is put together here, so disk errors may show up only now. The workbook is freed
  // whatever the result and must not be touched afterwards.
  lxw_error saved = xlsx.workbook_close(workbook);
  if (saved != LXW_NO_ERROR) {
    std::string text = xlsx_error(xlsx, saved);
    // The system's own reason is added only for these two codes, which stand for a file that could
    // not be created.
    if (saved == LXW_ERROR_CREATING_XLSX_FILE || saved == LXW_ERROR_CREATING_TMPFILE) {
      text += fmt::format(" ({})", std::generic_category().message(errno));
    }
    return std::unexpected("xlsx save: " + text);
  }
  return {};
}

}  // namespace

ToolResult spreadsheet_build(const nlohmann::json& input, const ToolContext& context) {
  auto path = string_member(input, "path");
  if (!path) return std::unexpected(std::string("Missing 'path' parameter"));
  auto sheets = input.find("sheets");
  if (sheets == input.end() || !sheets->is_array()) {
    return std::unexpected(std::string("Missing 'sheets' array"));
  }
  if (sheets->empty()) {
    return std::unexpected(std::string("sheets must contain at least one sheet"));
  }
  if (sheets->size() > kMaxSheets) return std::unexpected(std::string("Too many sheets (max 32)"));
  auto resolved = validate_tool_path(*path, context, "spreadsheet_build");
  if (!resolved) return std::unexpected(resolved.error().text());
  // Tested on the resolved path and without regard to case, so "Report.XLSX" is accepted.
  if (!text::to_ascii_lower(path_text(*resolved)).ends_with(".xlsx")) {
    return std::unexpected(std::string("path must end with .xlsx"));
  }

  // Every sheet passes plan_sheet before the folders are made, so a bad cell in the last sheet
  // leaves no new folder behind.
  std::vector<PlannedSheet> planned;
  for (std::size_t index = 0; index < sheets->size(); ++index) {
    auto sheet = plan_sheet((*sheets)[index], index + 1);
    if (!sheet) return std::unexpected(sheet.error());
    planned.push_back(std::move(*sheet));
  }
  if (resolved->has_parent_path()) {
    std::error_code error;
    fs::create_directories(resolved->parent_path(), error);
    if (error) return std::unexpected("mkdir: " + error.message());
  }
  // Names equal but for letter case are refused as the save would refuse them.
  std::set<std::string> seen;
  for (const auto& sheet : planned) {
    std::string lower = text::unicode_lower(sheet.name);
    // "Data" and "DATA" both lower to "data", and the second insert reports that the name is
    // taken. The refusal shows the lowered form.
    if (!seen.insert(lower).second) {
      return std::unexpected(fmt::format(
          "xlsx save: Worksheet name '{}' has already been used in this workbook.", lower));
    }
  }
  // `planned` still points into `input`, which the caller holds for the length of this call.
  if (auto written = write_workbook(*resolved, planned); !written) {
    return std::unexpected(written.error());
  }
  return "Wrote spreadsheet to " + path_text(*resolved);
}

}  // namespace velmiros::runtime::tools

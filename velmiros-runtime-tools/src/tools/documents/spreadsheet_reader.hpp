// Reading workbooks for the text rendering: the sheet names in workbook order and, per sheet,
// the used range (the rectangle from the first to the last cell holding a value) with the cells
// of its top-left corner that the rendering can show. Only the corner is kept, so a sheet that
// claims millions of cells costs no more memory than what is shown.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/runtime/tools/documents/document_tools.hpp"

namespace velmiros::runtime::tools {

struct SheetGrid {
  bool empty = true;
  std::uint64_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;
  // (row, column) to value; may hold cells outside the shown corner.
  std::map<std::pair<std::uint64_t, std::uint64_t>, SpreadsheetCell> cells;

  std::uint64_t height() const { return empty ? 0 : last_row - first_row + 1; }
  std::uint64_t width() const { return empty ? 0 : last_col - first_col + 1; }
};

// Collects cells in any order; keeps a cell only while it can lie inside the shown corner.
class GridBuilder {
 public:
  GridBuilder(std::uint64_t shown_rows, std::uint64_t shown_cols)
      : shown_rows_(shown_rows), shown_cols_(shown_cols) {}

  void add(std::uint64_t row, std::uint64_t col, SpreadsheetCell value);
  // The same value in `count` consecutive columns from `col` (repeated cells of OpenDocument).
  void add_repeated(std::uint64_t row, std::uint64_t col, std::uint64_t count,
                    const SpreadsheetCell& value);
  // The cells of one row, repeated in `count` consecutive rows from `row`.
  void add_row_repeated(std::uint64_t row, std::uint64_t count,
                        const std::vector<std::pair<std::uint64_t, SpreadsheetCell>>& cells);
  SheetGrid take() { return std::move(grid_); }

 private:
  void extend(std::uint64_t row, std::uint64_t col);
  bool kept(std::uint64_t row, std::uint64_t col) const;

  std::uint64_t shown_rows_;
  std::uint64_t shown_cols_;
  SheetGrid grid_;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // The sheet's grid, keeping at most the shown corner; the error text of the reader.
  virtual std::expected<SheetGrid, std::string> read_sheet(std::size_t index,
                                                           const ExtractLimits& limits) = 0;
};

// Opens a workbook by path; the format follows the extension (exact lower case), and is found
// by trying each reader when the extension names none.
std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(
    const std::filesystem::path& path);

}  // namespace velmiros::runtime::tools

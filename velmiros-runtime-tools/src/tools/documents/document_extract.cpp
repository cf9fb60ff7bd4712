// `document_extract`: the body text of a Word document, the text of a PDF, or the cell values of
// a workbook as tab-separated rows per sheet, with a two-line header and a cap on the output.
#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents_module.hpp"
#include "spreadsheet_reader.hpp"
#include "tools/tool_input.hpp"
#include "velmiros/runtime/tools/documents/document_tools.hpp"
#include "velmiros/runtime/tools/documents/github_subtree.hpp"
#include "velmiros/runtime/tools/files/file_tools.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/process/pattern.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "zip_archive.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;

namespace {

// Added after the cut, so a truncated result is longer than the cap by this notice. The figure is
// written out by hand and has to be kept in step with kDocumentExtractMaxOutputBytes.
constexpr std::string_view kTruncationNotice = "\n\n[Output truncated to 450000 characters.]";

// A limit from a non-negative integer member, bounded to 1..cap; anything else gives the default.
std::size_t bounded_limit(const nlohmann::json& input, const char* name, std::size_t fallback,
                          std::size_t cap) {
  auto given = non_negative_member(input, name);
  if (!given) return fallback;
  // Zero is raised to 1 and large values are lowered to the cap: for max_sheets, 0 gives 1 and 50
  // gives 20. Clamping is done in 64 bits before the cast, so a huge value cannot wrap to a small
  // one.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*given, 1, cap));
}

// The shortest decimal that reads back to the same number, never in exponent form.
std::string plain_decimal(double value) {
  // Fixed notation of a double can need over 300 characters, for the largest values as well as the
  // tiniest, so the buffer is far bigger than usual. 1e21 is written as a 1 with 21 zeros, and 3.0
  // as "3".
  char buffer[512];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return fmt::format("{}", value);
  // to_chars writes no terminating zero, so the string is built from the pointer range.
  return std::string(buffer, end);
}

// A floating-point figure that always shows a decimal point, in exponent form when very small
// or very large.
std::string serial_text(double value) {
  const double magnitude = std::fabs(value);
  char buffer[512];
  // Zero is kept out of the small-number test, so it prints as "0.0". 45000 gives "45000.0" and
  // 0.00001 gives "1e-05".
  const bool scientific = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16);
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text = error == std::errc() ? std::string(buffer, end) : fmt::format("{}", value);
  // A NaN fails both magnitude comparisons and arrives here as non-scientific text without a
  // point; the isfinite test keeps ".0" off it.
  if (!scientific && text.find('.') == std::string::npos && std::isfinite(value)) text += ".0";
  return text;
}

// Indexed by the numeric value of SpreadsheetError, so the order here must follow the enum's and a
// new enumerator needs an entry.
constexpr std::string_view kErrorNames[] = {"Div0", "NA",  "Name",  "Null",
                                            "Num",  "Ref", "Value", "GettingData"};

std::string raw_cell_text(const SpreadsheetCell& cell) {
  // One overload per kind of cell value; an alternative added to SpreadsheetCell needs its own
  // here. An empty cell gives an empty string.
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t value) const { return std::to_string(value); }
    std::string operator()(double value) const { return plain_decimal(value); }
    std::string operator()(const std::string& value) const { return value; }
    std::string operator()(bool value) const { return value ? "true" : "false"; }
    std::string operator()(const SpreadsheetDateTime& value) const {
      // Dates are not turned into calendar form: serial 45000 in a 1900-based workbook reads
      // "DateTime { serial: 45000.0, kind: DateTime, is_1904: false }". The doubled braces are
      // fmt's escape for literal ones.
      return fmt::format("DateTime {{ serial: {}, kind: {}, is_1904: {} }}",
                         serial_text(value.serial), value.duration ? "TimeDelta" : "DateTime",
                         value.is_1904);
    }
    std::string operator()(SpreadsheetError value) const {
      return "#ERR:" + std::string(kErrorNames[static_cast<int>(value)]);
    }
  };
  return std::visit(Visitor{}, cell);
}

// The lower-cased extension of the path's last component, empty when it has none.
std::string lower_extension(const fs::path& resolved) {
  const std::string text = text::unicode_lower(path_text(resolved));
  // The last component is isolated before the dot is sought, so a dot in a folder name does not
  // count: "/data/v1.2/readme" has no extension, while "/data/Report.XLSX" gives "xlsx". A hidden
  // file such as ".pdf" has none either.
  const auto slash = text.find_last_of('/');
  const std::string_view last =
      std::string_view(text).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last == "..") return {};
  const auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(last.substr(dot + 1));
}

}  // namespace

std::string spreadsheet_cell_text(const SpreadsheetCell& cell) {
  std::string text = raw_cell_text(cell);
  // Tab and newline separate fields and rows in the output, so a cell holding either is wrapped in
  // quotes and its inner quotes are doubled. A cell with quotes but no tab or newline stays as it
  // is.
  if (text.find_first_of("\t\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string truncate_extract_output(std::string text) {
  if (text.size() <= kDocumentExtractMaxOutputBytes) return text;
  // The cap counts bytes, so the cut is moved back to a character boundary; otherwise a multi-byte
  // UTF-8 character could be split.
  text.resize(text::floor_char_boundary(text, kDocumentExtractMaxOutputBytes));
  text += kTruncationNotice;
  return text;
}

// Opens the workbook from its path, unlike the PDF and docx extractors, which work on bytes
// already read. If one sheet fails to read, the whole call fails and the text of earlier sheets is
// dropped.
ToolResult extract_spreadsheet_text(const fs::path& path, const ExtractLimits& limits) {
  auto workbook = open_workbook(path);
  if (!workbook) return std::unexpected("spreadsheet: " + workbook.error());
  const auto& names = (*workbook)->sheet_names();
  std::string out = fmt::format("Format: spreadsheet ({} sheet(s) total; showing up to {}).\n",
                                names.size(), limits.max_sheets);
  out +=
      "Note: extracted values are usually cached results; original Excel formulas may not "
      "appear.\n\n";
  for (std::size_t index = 0; index < names.size() && index < limits.max_sheets; ++index) {
    auto grid = (*workbook)->read_sheet(index, limits);
    if (!grid) return std::unexpected(fmt::format("sheet {}: {}", names[index], grid.error()));
    out += fmt::format("## Sheet: {}\n", names[index]);
    const std::uint64_t height = grid->height();
    const std::uint64_t width = grid->width();
    // The grid's full size is kept apart from the number of rows and columns shown, because the
    // truncation line below reports both.
    const std::uint64_t rows = std::min<std::uint64_t>(height, limits.max_rows_per_sheet);
    const std::uint64_t cols = std::min<std::uint64_t>(width, limits.max_cols);
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t c = 0; c < cols; ++c) {
        if (c > 0) out += '\t';
        // Cells are keyed by their position in the sheet, while r and c count from the grid's
        // first row and column. With first_row 4 and first_col 1, the first field printed is cell
        // (4, 1). A position with no entry prints nothing but keeps its tab, so columns stay
        // aligned.
        auto found = grid->cells.find({grid->first_row + r, grid->first_col + c});
        if (found != grid->cells.end()) out += spreadsheet_cell_text(found->second);
      }
      out += '\n';
    }
    // With limits of 400 rows and 40 columns, a 1000 by 30 sheet is reported as showing 400 by 30.
    // Exceeding either limit is enough.
    if (height > limits.max_rows_per_sheet || width > limits.max_cols) {
      out += fmt::format("(truncated: sheet size {}\u00d7{}, showing {}\u00d7{})\n", height, width,
                         rows, cols);
    }
    out += '\n';
  }
  return out;
}

ToolResult extract_pdf_text(std::string_view bytes) {
  auto module = documents_module();
  if (!module) return std::unexpected("pdf: " + module.error());
  std::string text;
  // The module takes a plain C function pointer, so the lambda captures nothing and reaches the
  // string through the sink argument. Text appended before a failure is discarded, since the
  // result code is checked before it is used.
  const int read = (*module)->pdf_text(bytes.data(), bytes.size(), &text,
                                       [](void* sink, const char* piece, std::size_t size) {
                                         static_cast<std::string*>(sink)->append(piece, size);
                                       });
  if (read == velmiros_pdf_unreadable) {
    return std::unexpected(std::string("pdf: the document could not be read"));
  }
  if (read == velmiros_pdf_locked) {
    return std::unexpected(std::string("pdf: the document is encrypted"));
  }
  return text::to_valid_utf8(text);
}

ToolResult extract_docx_text(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) return std::unexpected("docx zip: " + archive.error());
  std::optional<std::string> document;
  for (std::size_t index = 0; index < archive->entry_count(); ++index) {
    auto name = archive->entry_name(index);
    if (!name) return std::unexpected("docx zip entry: " + name.error());
    // Only the main body part is read, matched by its exact name, and the search stops at the
    // first match. Headers, footers and notes kept in other parts are not included.
    if (*name != "word/document.xml") continue;
    auto content = archive->read(index);
    if (!content) return std::unexpected("docx read document.xml: " + content.error());
    if (!text::is_valid_utf8(*content)) {
      return std::unexpected(
          std::string("docx read document.xml: stream did not contain valid UTF-8"));
    }
    document = std::move(*content);
    break;
  }
  if (!document || document->empty()) {
    return std::unexpected(std::string("docx: missing word/document.xml"));
  }
  // Compiled once, on the first call, and reused. It takes the text between the tags, so elements
  // containing "Hello" and "world" become "Hello world"; paragraph breaks are not reproduced.
  static const Pattern text_element("<w:t[^>]*>([^<]*)</w:t>");
  std::string out;
  bool first = true;
  for (const auto& match : text_element.find_all(*document)) {
    // A flag is used instead of testing whether out is empty, so an empty first element still gets
    // its separator.
    if (!first) out += ' ';
    first = false;
    if (match.group) out += *match.group;
  }
  return out;
}

ToolResult document_extract(const nlohmann::json& input, const ToolContext& context) {
  auto path = string_member(input, "path");
  if (!path) return std::unexpected(std::string("Missing 'path' parameter"));
  ExtractLimits limits;
  limits.max_sheets = bounded_limit(input, "max_sheets", 8, 20);
  limits.max_rows_per_sheet = bounded_limit(input, "max_rows_per_sheet", 400, 2000);
  limits.max_cols = bounded_limit(input, "max_cols", 40, 100);

  auto resolved = validate_tool_read_path(*path, context, "document_extract");
  if (!resolved) return std::unexpected(resolved.error().text());
  std::error_code error;
  if (fs::is_directory(*resolved, error)) {
    return std::unexpected(
        std::string("Path is a directory. Pass a file path such as uploads/your.xlsx."));
  }
  auto file = read_file_bounded(*resolved, kDocumentExtractMaxFileBytes);
  if (!file) return std::unexpected("Failed to read file: " + file.error().text());
  // Checked before any parser sees the bytes; a file of exactly the maximum size is accepted. The
  // 20 in the message is a literal and must change together with kDocumentExtractMaxFileBytes.
  if (file->size > kDocumentExtractMaxFileBytes) {
    return std::unexpected(fmt::format("File too large ({} bytes; max {} MB).", file->size, 20));
  }
  const std::string extension = lower_extension(*resolved);
  ToolResult extracted;
  // The extension alone picks the extractor; the content is not sniffed. The comparison relies on
  // lower_extension having lowered the case.
  if (extension == "xlsx" || extension == "xlsb" || extension == "xls" || extension == "ods") {
    extracted = extract_spreadsheet_text(*resolved, limits);
  } else if (extension == "pdf") {
    extracted = extract_pdf_text(file->bytes);
  } else if (extension == "docx") {
    extracted = extract_docx_text(file->bytes);
  } else {
    return std::unexpected(
        fmt::format("Unsupported extension '{}'. Use document_extract with .xlsx, .xls, .xlsb, "
                    ".ods, .pdf, or .docx.",
                    extension));
  }
  // An extractor's error goes back unchanged, without the header. On success the header is added
  // before truncation, so it counts towards the cap and any cut falls at the end.
  if (!extracted) return extracted;
  return truncate_extract_output(
      fmt::format("document_extract: {}\n---\n{}", path_text(*resolved), *extracted));
}

ToolHandler find_document_tool(std::string_view name) {
  if (name == "document_extract") return document_extract;
  if (name == "spreadsheet_build") return spreadsheet_build;
  if (name == "github_subtree_download") return github_subtree_download;
  return nullptr;
}

}  // namespace velmiros::runtime::tools

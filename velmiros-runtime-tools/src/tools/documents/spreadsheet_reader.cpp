// The workbook readers: Office Open XML (xlsx) and OpenDocument (ods) as zip archives of XML read
// with libxml2's streaming reader, the binary xlsb format from its record stream, and legacy
// Excel (xls) through FreeXL.
#include "spreadsheet_reader.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "documents_module.hpp"
#include "velmiros/runtime/tools/files/file_tools.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"
#include "zip_archive.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;

// ---- the grid ----------------------------------------------------------------------------

void GridBuilder::extend(std::uint64_t row, std::uint64_t col) {
  // The first cell sets all four bounds at once. Until then they hold nothing usable, so taking
  // the minimum and maximum against them would mix in values that no cell has.
  if (grid_.empty) {
    grid_.empty = false;
    grid_.first_row = grid_.last_row = row;
    grid_.first_col = grid_.last_col = col;
    return;
  }
  grid_.first_row = std::min(grid_.first_row, row);
  grid_.last_row = std::max(grid_.last_row, row);
  grid_.first_col = std::min(grid_.first_col, col);
  grid_.last_col = std::max(grid_.last_col, col);
}

// Both differences are unsigned, so extend() must have taken in the position first; a row above
// first_row would wrap to a huge number. With first_row 3 and shown_rows_ 10, rows 3 to 12 are
// kept.
bool GridBuilder::kept(std::uint64_t row, std::uint64_t col) const {
  // The corner only moves up and left as cells arrive, so a cell outside it now stays outside.
  return row - grid_.first_row < shown_rows_ && col - grid_.first_col < shown_cols_;
}

// An empty value is dropped before extend(), so cells that carry only styling do not stretch the
// reported range. A real value stretches the range even when it lies outside the shown corner and
// is not stored. A second value for the same position replaces the first.
void GridBuilder::add(std::uint64_t row, std::uint64_t col, SpreadsheetCell value) {
  if (std::holds_alternative<std::monostate>(value)) return;
  extend(row, col);
  if (kept(row, col)) grid_.cells[{row, col}] = std::move(value);
}

void GridBuilder::add_repeated(std::uint64_t row, std::uint64_t col, std::uint64_t count,
                               const SpreadsheetCell& value) {
  // A count of zero has to leave here, because col + count - 1 below would then name the column
  // before the run, or wrap at column 0.
  if (count == 0 || std::holds_alternative<std::monostate>(value)) return;
  // Both ends of the run go into the range before the loop, so the range covers the whole run
  // though only the shown part is stored. A run of 5 from column 2 stretches the range to column
  // 6. The loop ends at the first column outside the corner, which keeps a very long run cheap.
  extend(row, col);
  extend(row, col + count - 1);
  for (std::uint64_t c = col; c < col + count && kept(row, c); ++c) grid_.cells[{row, c}] = value;
}

void GridBuilder::add_row_repeated(
    std::uint64_t row, std::uint64_t count,
    const std::vector<std::pair<std::uint64_t, SpreadsheetCell>>& cells) {
  // The caller passes only cells that hold a value, since the extend() call further down does not
  // look for empty ones. A row without such cells changes nothing, however often it repeats.
  if (count == 0 || cells.empty()) return;
  for (std::uint64_t r = row; r < row + count; ++r) {
    for (const auto& [col, value] : cells) add(r, col, value);
    // This is tested after the row was added, so first_row is already set. With first_row 0, 100
    // shown rows and a row at 10 repeated 1,000,000 times, rows 10 to 100 go through add(); row
    // 100 is not stored, the range is stretched to row 1,000,009 and the loop ends.
    if (r - grid_.first_row >= shown_rows_) {
      // Rows below the corner only stretch the range.
      for (const auto& [col, value] : cells) extend(row + count - 1, col);
      break;
    }
  }
}

namespace {

// ---- shared helpers ----------------------------------------------------------------------

std::optional<double> parse_double(std::string_view text) {
  // Blanks around the number are allowed, but the rest must be used up entirely: "1.5" gives 1.5,
  // while "1.5x" and an empty text give nothing. from_chars ignores the locale, so the decimal
  // sign is the point on every system.
  text = text::trim_ascii_blanks(text);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Accepts digits alone. A blank, a sign, an empty text or a number too large for 64 bits gives
// nothing, and each caller picks its own fallback.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The match is exact, including upper case. Two spellings lead to GettingData. When nothing
// matches, the xlsx reader keeps the text itself as the cell's value and the ods reader goes on to
// the cell's declared type.
std::optional<SpreadsheetError> error_from_text(std::string_view text) {
  static const std::pair<std::string_view, SpreadsheetError> kTexts[] = {
      {"#DIV/0!", SpreadsheetError::Div0},
      {"#N/A", SpreadsheetError::NA},
      {"#NAME?", SpreadsheetError::Name},
      {"#NULL!", SpreadsheetError::Null},
      {"#NUM!", SpreadsheetError::Num},
      {"#REF!", SpreadsheetError::Ref},
      {"#VALUE!", SpreadsheetError::Value},
      {"#DATA!", SpreadsheetError::GettingData},
      {"#GETTING_DATA", SpreadsheetError::GettingData}};
  for (const auto& [name, error] : kTexts) {
    if (text == name) return error;
  }
  return std::nullopt;
}

// The XML reader over an archive entry, freed with the object.
class XmlStream {
 public:
  // The callers keep the XML string alive for longer than this object, by declaring it first or
  // holding it as a member. The options forbid network access, drop ignorable blank nodes and stop
  // the library from printing its own messages; errors are noticed through the return codes
  // instead.
  explicit XmlStream(const std::string& xml)
      : reader_(xmlReaderForMemory(
            xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
            XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
  // The destructor frees the reader, so a copy would free it a second time.
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;
  ~XmlStream() {
    if (reader_ != nullptr) xmlFreeTextReader(reader_);
  }

  // Moves to the next node; false at the end, with `failed` set when the XML was broken.
  bool next() {
    // A reader that could not be created counts as broken XML; otherwise a caller would take it
    // for a document without any nodes.
    if (reader_ == nullptr) {
      failed_ = true;
      return false;
    }
    int rc = xmlTextReaderRead(reader_);
    // The library answers 1 for a node, 0 at the end and a negative number on an error. The last
    // two both end the caller's loop, which is why callers ask failed() after it.
    if (rc < 0) failed_ = true;
    return rc == 1;
  }
  // Skips the current element's subtree.
  bool skip() {
    // This already lands on the node after the subtree. A loop that calls next() straight
    // afterwards would miss that node, so the loops that skip keep the result in `more` and
    // continue without another read.
    int rc = xmlTextReaderNext(reader_);
    if (rc < 0) failed_ = true;
    return rc == 1;
  }
  bool failed() const { return failed_; }
  std::string error_text() const { return "the XML of the workbook could not be read"; }

  int type() const { return xmlTextReaderNodeType(reader_); }
  bool is_start() const { return type() == XML_READER_TYPE_ELEMENT; }
  bool is_end() const { return type() == XML_READER_TYPE_END_ELEMENT; }
  // An element written as <c/> produces no end node. Code that waits for the end at a given depth
  // has to ask this first, or it would read on into the siblings.
  bool is_empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  // Whitespace nodes count as text too, so that a string made of blanks alone is not lost.
  bool is_text() const {
    int t = type();
    return t == XML_READER_TYPE_TEXT || t == XML_READER_TYPE_CDATA ||
           t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || t == XML_READER_TYPE_WHITESPACE;
  }
  int depth() const { return xmlTextReaderDepth(reader_); }
  // The name comes without its prefix, so "table:table" and "table" look alike. A node without a
  // name gives an empty view.
  std::string_view local_name() const {
    const xmlChar* name = xmlTextReaderConstLocalName(reader_);
    return name == nullptr ? std::string_view() : reinterpret_cast<const char*>(name);
  }
  // The view points into the reader's memory and is good only until the reader moves, so callers
  // copy or append it at once.
  std::string_view value() const {
    const xmlChar* text = xmlTextReaderConstValue(reader_);
    return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
  }
  // An attribute by its qualified name as written ("r", "r:id", "table:name").
  std::optional<std::string> attribute(const char* name) const {
    xmlChar* value = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
    // A missing attribute gives nothing, whereas an attribute that is present but empty gives an
    // empty string.
    if (value == nullptr) return std::nullopt;
    return taken(value);
  }
  // An attribute by namespace and local name.
  std::optional<std::string> attribute_ns(const char* local, const char* ns) const {
    // Finds the attribute whatever prefix the document bound to the namespace.
    xmlChar* value = xmlTextReaderGetAttributeNs(reader_, reinterpret_cast<const xmlChar*>(local),
                                                 reinterpret_cast<const xmlChar*>(ns));
    if (value == nullptr) return std::nullopt;
    return taken(value);
  }

 private:
  // The text of an attribute the reader copied out, freed by the library's free function as the
  // library asks. The function is asked of the library instead of read from its variable
  // `xmlFree`: the daemon opens the library at its first call, and a variable the program reads
  // would tie the library to the program's start.
  static std::string taken(xmlChar* value) {
    std::string text(reinterpret_cast<const char*>(value));
    xmlFreeFunc free_text = nullptr;
    xmlMemGet(&free_text, nullptr, nullptr, nullptr);
    if (free_text != nullptr) free_text(value);
    return text;
  }

  xmlTextReaderPtr reader_;
  bool failed_ = false;
};

// A missing part and a part that cannot be unpacked both come back as error texts. Callers with an
// optional part therefore ask archive.find() first.
std::expected<std::string, std::string> read_entry(ZipArchive& archive, std::string_view name) {
  auto index = archive.find(name);
  if (!index) return std::unexpected(fmt::format("the workbook has no part {}", name));
  return archive.read(*index);
}

// "worksheets/sheet1.xml" from "xl/_rels/workbook.xml.rels" means "xl/worksheets/sheet1.xml".
std::string part_path(std::string_view base_dir, std::string_view target) {
  // A leading slash means the path counts from the archive's root, so base_dir plays no role. Zip
  // entry names carry no such slash, hence it is cut off.
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::vector<std::string> parts;
  auto push_all = [&parts](std::string_view text) {
    while (!text.empty()) {
      auto slash = text.find('/');
      std::string_view piece = text.substr(0, slash);
      // ".." takes back the piece before it: base "xl" with target "../media/a.xml" gives
      // "media/a.xml". At the root there is nothing left to take back and ".." is ignored. Empty
      // pieces from doubled slashes and "." are dropped as well.
      if (piece == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!piece.empty() && piece != ".") {
        parts.emplace_back(piece);
      }
      // On the last piece, substr(0, npos) above has already taken the whole remainder, so there
      // is no slash left to step over.
      if (slash == std::string_view::npos) break;
      text.remove_prefix(slash + 1);
    }
  };
  push_all(base_dir);
  push_all(target);
  std::string out;
  for (const auto& piece : parts) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

// Relationship id to part path, from a .rels part.
std::expected<std::map<std::string, std::string>, std::string> read_relationships(
    ZipArchive& archive, std::string_view rels_name, std::string_view base_dir) {
  // The part must exist, since sheets can be located only through it. Entries without an id or a
  // target are left out, and if an id appears twice the later one wins.
  auto xml = read_entry(archive, rels_name);
  if (!xml) return std::unexpected(xml.error());
  std::map<std::string, std::string> out;
  XmlStream reader(*xml);
  while (reader.next()) {
    if (reader.is_start() && reader.local_name() == "Relationship") {
      auto id = reader.attribute("Id");
      auto target = reader.attribute("Target");
      if (id && target) out[*id] = part_path(base_dir, *target);
    }
  }
  if (reader.failed()) return std::unexpected(reader.error_text());
  return out;
}

// Whether a number format shows a date or time, and whether it is a duration ("[h]:mm").
struct DateFormat {
  bool date = false;
  // Set only together with `date`. number_cell() looks at `date` first, so a duration flag alone
  // would have no effect.
  bool duration = false;
};

// The fallback for format ids that the workbook's own styles do not define. Both style loaders
// look in their custom table first, so a workbook that defines one of these ids itself overrides
// this answer. An id outside the lists is a plain number.
DateFormat builtin_date_format(std::uint64_t id) {
  if (id == 46) return {true, true};
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 ||
      (id >= 50 && id <= 58) || (id >= 71 && id <= 81)) {
    return {true, false};
  }
  return {};
}

// Looks for date letters in the parts of the code that stand for digits and fields, stepping over
// quoted text, escaped characters and brackets. "yyyy-mm-dd" is a date and "[h]:mm" a duration,
// while 0.0"days" stays a number because its letters are quoted.
DateFormat custom_date_format(std::string_view code) {
  DateFormat format;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      auto close = code.find('"', i + 1);
      // Without a closing quote the rest of the code is literal, so the scan ends with what it has
      // found so far. An unclosed bracket is treated the same way.
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal or padding
    } else if (c == '[') {
      auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string inner = text::to_ascii_lower(code.substr(i + 1, close - i - 1));
      // Elapsed time is written as one letter repeated in brackets, such as [h] or [mm]. "[Red]"
      // holds different letters and is passed over; without the jump to the closing bracket its
      // "d" would turn the number into a date.
      if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
          (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's')) {
        format.date = true;
        format.duration = true;
      }
      i = close;
    } else {
      char lower = text::ascii_lower(c);
      // One such letter is enough. An "m" may mean month or minute, which makes no difference
      // here.
      if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') {
        format.date = true;
      }
    }
  }
  if (text::to_ascii_lower(code) == "general") return {};
  return format;
}

// The serial number is passed on unconverted, together with the workbook's date system. Whoever
// turns it into a calendar date needs the flag, because the same number means a different day in
// the 1904 system.
SpreadsheetCell number_cell(double value, const DateFormat& format, bool is_1904) {
  if (format.date) return SpreadsheetDateTime{value, format.duration, is_1904};
  return value;
}

// ---- xlsx --------------------------------------------------------------------------------

// "BC12" to zero-based (row, column).
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_reference(std::string_view ref) {
  // Letters are digits in base 26 that run from 1 to 26, hence the final minus one. For "BC12", B
  // gives 2, C gives 2 * 26 + 3 = 55, so the column is 54 and the row 11.
  std::uint64_t col = 0;
  std::size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    col = col * 26 + static_cast<std::uint64_t>(text::ascii_lower(ref[i]) - 'a' + 1);
    // The bound also keeps the multiplication from overflowing on a long run of letters.
    if (col > 1'000'000) return std::nullopt;
    ++i;
  }
  // Both parts are needed: letters alone or digits alone are no cell reference. Row 0 is refused
  // below because subtracting one would wrap.
  if (i == 0 || i == ref.size()) return std::nullopt;
  auto row = parse_count(ref.substr(i));
  if (!row || *row == 0) return std::nullopt;
  return std::make_pair(*row - 1, col - 1);
}

// open() loads what the sheets share: names, part paths, strings, cell formats and the date
// system. read_sheet() unpacks a single sheet on demand, so sheets nobody asks for cost nothing.
// names_ and paths_ are filled in step, and one index serves both.
class XlsxWorkbook : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, std::string> open(ZipArchive archive) {
    // The constructor is private, so a workbook can be had only through open(), and one whose
    // loading failed is destroyed here instead of being handed out.
    auto book = std::unique_ptr<XlsxWorkbook>(new XlsxWorkbook(std::move(archive)));
    if (auto loaded = book->load(); !loaded) return std::unexpected(loaded.error());
    return book;
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<SheetGrid, std::string> read_sheet(std::size_t index,
                                                   const ExtractLimits& limits) override {
    // index is a position in sheet_names() and has to be below its size.
    auto xml = read_entry(archive_, paths_[index]);
    if (!xml) return std::unexpected(xml.error());
    GridBuilder grid(limits.max_rows_per_sheet, limits.max_cols);
    XmlStream reader(*xml);
    std::uint64_t row = 0;
    // The column for a cell that does not state its own position: the one after the cell before
    // it, or 0 at the start of a row.
    std::uint64_t next_col = 0;
    bool any_row = false;
    while (reader.next()) {
      if (!reader.is_start()) continue;
      const auto name = reader.local_name();
      if (name == "row") {
        auto number = reader.attribute("r");
        auto parsed = number ? parse_count(*number) : std::nullopt;
        // A row without a usable number follows the row before it, and the first such row is row
        // 0. any_row tells that first case apart, since `row` is 0 both before any row and on the
        // first one.
        row = parsed && *parsed > 0 ? *parsed - 1 : (any_row ? row + 1 : 0);
        any_row = true;
        next_col = 0;
      } else if (name == "c") {
        std::uint64_t cell_row = row;
        std::uint64_t col = next_col;
        // A cell's own reference wins over the counted position, even over the number of the row
        // around it. An unreadable reference falls back to counting. After "C5", a cell without a
        // reference lands in column 3, which is D.
        if (auto ref = reader.attribute("r")) {
          if (auto position = cell_reference(*ref)) std::tie(cell_row, col) = *position;
        }
        next_col = col + 1;
        // read_cell() consumes the element's children, so this loop goes on with the next cell.
        // One unreadable cell fails the whole sheet rather than leaving a silent gap.
        auto value = read_cell(reader);
        if (!value) return std::unexpected(value.error());
        grid.add(cell_row, col, std::move(*value));
      }
    }
    // The loop ends the same way for the end of the document and for broken XML. Without this test
    // a damaged sheet would be returned as a shorter one.
    if (reader.failed()) return std::unexpected(reader.error_text());
    return grid.take();
  }

 private:
  explicit XlsxWorkbook(ZipArchive archive) : archive_(std::move(archive)) {}

  // The relationships come first because a sheet element names its part only by a relationship id.
  // Shared strings and styles are optional: without them the tables stay empty, so a cell that
  // refers to a shared string is an error and each number is plain.
  std::expected<void, std::string> load() {
    auto rels = read_relationships(archive_, "xl/_rels/workbook.xml.rels", "xl");
    if (!rels) return std::unexpected(rels.error());
    auto xml = read_entry(archive_, "xl/workbook.xml");
    if (!xml) return std::unexpected(xml.error());
    XmlStream reader(*xml);
    while (reader.next()) {
      if (!reader.is_start()) continue;
      if (reader.local_name() == "workbookPr") {
        auto flag = reader.attribute("date1904");
        is_1904_ = flag && (*flag == "1" || *flag == "true");
      } else if (reader.local_name() == "sheet") {
        auto name = reader.attribute("name");
        // The usual prefix is tried first, then the namespace, for workbooks that bind it to
        // another prefix.
        auto id = reader.attribute("r:id");
        if (!id) {
          id = reader.attribute_ns(
              "id", "http://schemas.openxmlformats.org/officeDocument/2006/relationships");
        }
        // A sheet without a name, an id or a known target is not listed at all. Skipping before
        // both pushes keeps names_ and paths_ aligned.
        if (!name || !id) continue;
        auto target = rels->find(*id);
        if (target == rels->end()) continue;
        names_.push_back(*name);
        paths_.push_back(target->second);
      }
    }
    if (reader.failed()) return std::unexpected(reader.error_text());
    if (archive_.find("xl/sharedStrings.xml")) {
      if (auto loaded = load_shared_strings(); !loaded) return loaded;
    }
    if (archive_.find("xl/styles.xml")) {
      if (auto loaded = load_styles(); !loaded) return loaded;
    }
    return {};
  }

  std::expected<void, std::string> load_shared_strings() {
    auto xml = read_entry(archive_, "xl/sharedStrings.xml");
    if (!xml) return std::unexpected(xml.error());
    XmlStream reader(*xml);
    // Collects the text between <si> and </si>. A string with mixed formatting is spread over
    // several runs, which are joined here in document order.
    std::string current;
    int phonetic_depth = -1;  // inside a phonetic run, whose text is not the cell's
    while (reader.next()) {
      if (reader.is_start()) {
        if (reader.local_name() == "si") current.clear();
        if (reader.local_name() == "rPh" && !reader.is_empty_element()) {
          phonetic_depth = reader.depth();
        }
        // An empty <si/> brings no end node, so its entry is added here. Leaving it out would
        // shift the index of every string after it.
        if (reader.local_name() == "si" && reader.is_empty_element()) strings_.emplace_back();
      } else if (reader.is_end()) {
        // The move leaves `current` unspecified, which is fine because the next <si> clears it.
        if (reader.local_name() == "si") strings_.push_back(std::move(current));
        if (reader.local_name() == "rPh" && reader.depth() == phonetic_depth) phonetic_depth = -1;
      } else if (reader.is_text() && phonetic_depth < 0) {
        current += reader.value();
      }
    }
    if (reader.failed()) return std::unexpected(reader.error_text());
    return {};
  }

  // Fills formats_ so that the position of each <xf> inside <cellXfs> equals the style number a
  // cell gives in "s". Each <xf> is resolved as soon as it is read, which relies on the number
  // formats standing ahead of the cell formats in the part.
  std::expected<void, std::string> load_styles() {
    auto xml = read_entry(archive_, "xl/styles.xml");
    if (!xml) return std::unexpected(xml.error());
    std::map<std::uint64_t, DateFormat> custom;
    XmlStream reader(*xml);
    bool in_cell_xfs = false;
    while (reader.next()) {
      const auto name = reader.local_name();
      if (reader.is_start() && name == "numFmt") {
        auto id = reader.attribute("numFmtId");
        auto code = reader.attribute("formatCode");
        if (id && code) {
          if (auto number = parse_count(*id)) custom[*number] = custom_date_format(*code);
        }
      } else if (reader.is_start() && name == "cellXfs") {
        in_cell_xfs = !reader.is_empty_element();
      } else if (reader.is_end() && name == "cellXfs") {
        in_cell_xfs = false;
      } else if (reader.is_start() && name == "xf" && in_cell_xfs) {
        auto id = reader.attribute("numFmtId");
        // A missing or unreadable id counts as 0, and an entry is still added, because the
        // positions matter.
        std::uint64_t number = id ? parse_count(*id).value_or(0) : 0;
        auto found = custom.find(number);
        formats_.push_back(found != custom.end() ? found->second : builtin_date_format(number));
      }
    }
    if (reader.failed()) return std::unexpected(reader.error_text());
    return {};
  }

  // The cell under the reader, which stands on a <c> element; leaves it past the element.
  std::expected<SpreadsheetCell, std::string> read_cell(XmlStream& reader) {
    // The attributes have to be read before the reader moves to the children. A cell without a
    // type is a number.
    const std::string type = reader.attribute("t").value_or("n");
    const std::uint64_t style = reader.attribute("s")
                                    .and_then([](const std::string& s) { return parse_count(s); })
                                    .value_or(0);
    if (reader.is_empty_element()) return SpreadsheetCell{};
    const int depth = reader.depth();
    std::optional<std::string> value;
    std::string inline_text;
    bool in_value = false;
    bool in_inline = false;
    bool more = reader.next();
    while (more) {
      // The cell ends at the end node with the depth of its start node; end nodes of children lie
      // deeper.
      if (reader.is_end() && reader.depth() == depth) break;
      if (reader.is_start()) {
        if (reader.local_name() == "rPh") {  // a phonetic reading, not the cell's text
          more = reader.skip();
          continue;
        }
        if (reader.local_name() == "v") {
          in_value = true;
          // From here on `value` holds a string, even an empty one. That separates a cell whose
          // <v> has no text from a cell without any <v>, which is returned as empty.
          value.emplace();
        } else if (reader.local_name() == "is") {
          in_inline = true;
        }
      } else if (reader.is_end()) {
        if (reader.local_name() == "v") in_value = false;
        if (reader.local_name() == "is") in_inline = false;
      } else if (reader.is_text()) {
        if (in_value) *value += reader.value();
        if (in_inline) inline_text += reader.value();
      }
      more = reader.next();
    }
    // Inline strings keep their text in <is> rather than <v>, so this case comes before the test
    // for a missing value.
    if (type == "inlineStr") return inline_text;
    if (!value) return SpreadsheetCell{};
    if (type == "s") {
      auto index = parse_count(*value);
      // A bad index means the workbook contradicts itself, and the cell is reported as an error
      // instead of being shown blank.
      if (!index || *index >= strings_.size()) {
        return std::unexpected(fmt::format("shared string {} does not exist", *value));
      }
      return strings_[*index];
    }
    // Formula results that are text, and dates written out as text, are kept as they stand.
    if (type == "str" || type == "d") return *value;
    if (type == "b") return *value == "1" || *value == "true";
    if (type == "e") {
      // An error text outside the known list is still shown, as a plain string.
      if (auto error = error_from_text(*value)) return *error;
      return *value;
    }
    // Any type not handled above is read as a number, and text that is not a number is an error.
    auto number = parse_double(*value);
    if (!number) return std::unexpected(fmt::format("the number {} cannot be read", *value));
    // A style number beyond the table leaves the value a plain number.
    const DateFormat format = style < formats_.size() ? formats_[style] : DateFormat{};
    return number_cell(*number, format, is_1904_);
  }

  ZipArchive archive_;
  std::vector<std::string> names_;
  std::vector<std::string> paths_;
  std::vector<std::string> strings_;
  std::vector<DateFormat> formats_;
  bool is_1904_ = false;
};

// ---- xlsb --------------------------------------------------------------------------------

// The binary record stream: a record type and a length, each a variable-length number.
class RecordStream {
 public:
  // The stream and the records it hands out are views into these bytes, so the unpacked part must
  // outlive them. The callers hold it in a local declared before the stream.
  explicit RecordStream(std::string_view bytes) : bytes_(bytes) {}

  struct Record {
    std::uint32_t type = 0;
    std::string_view data;
  };

  // The next record; nothing at the end; an error text when the stream is cut off.
  std::expected<std::optional<Record>, std::string> next() {
    // Running out exactly between two records is the normal end. Running out inside a record is
    // reported as an error further down.
    if (at_ >= bytes_.size()) return std::optional<Record>();
    auto type = varint(2);
    auto length = varint(4);
    // The two numbers are tested before the length is used. at_ never passes the end of the bytes,
    // so the subtraction cannot wrap.
    if (!type || !length || bytes_.size() - at_ < *length) {
      return std::unexpected(std::string("a record of the workbook is cut off"));
    }
    Record record{*type, bytes_.substr(at_, *length)};
    at_ += *length;
    return std::optional<Record>(record);
  }

 private:
  // Each byte carries seven bits, lowest group first, and its top bit says that another byte
  // follows. The bytes 0x99 0x01 give 0x19 + (1 << 7) = 153, the type of the workbook properties.
  // After max_bytes the value is taken as it is, even if the last byte asks for more.
  std::optional<std::uint32_t> varint(int max_bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (at_ >= bytes_.size()) return std::nullopt;
      auto byte = static_cast<std::uint8_t>(bytes_[at_++]);
      value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return value;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A little-endian reader over one record's data.
class RecordData {
 public:
  // Every successful read moves the position forward, so fields must be read in the order the
  // record stores them. A read that does not fit returns false, moves nothing and leaves its
  // output unchanged.
  explicit RecordData(std::string_view data) : data_(data) {}
  bool u8(std::uint8_t& out) { return take(&out, 1); }
  bool u32(std::uint32_t& out) {
    unsigned char raw[4];
    if (!take(raw, 4)) return false;
    // Putting the bytes together by shifts gives the same number on a machine of either byte
    // order. The top byte is widened to unsigned first, so that the shift does not run into a sign
    // bit.
    out = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
    return true;
  }
  bool f64(double& out) {
    unsigned char raw[8];
    if (!take(raw, 8)) return false;
    std::uint64_t bits = 0;
    // Starts at the last byte, which is the most significant one, and then copies the finished bit
    // pattern into the double.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | raw[i];
    std::memcpy(&out, &bits, sizeof out);
    return true;
  }
  bool skip(std::size_t count) {
    if (data_.size() - at_ < count) return false;
    at_ += count;
    return true;
  }
  // A wide string: a character count and UTF-16LE code units, as UTF-8.
  bool wide_string(std::string& out) {
    std::uint32_t count = 0;
    // The remaining bytes are halved instead of doubling the count, so a huge count cannot
    // overflow the comparison.
    if (!u32(count) || (data_.size() - at_) / 2 < count) return false;
    out.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      char32_t unit = static_cast<unsigned char>(data_[at_ + 2 * i]) |
                      (static_cast<unsigned char>(data_[at_ + 2 * i + 1]) << 8);
      // A character beyond 0xFFFF takes two units. The units 0xD83D 0xDE00 give 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600. The test of i + 1 against the count keeps the look at the second
      // unit inside the string.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
        char32_t low = static_cast<unsigned char>(data_[at_ + 2 * i + 2]) |
                       (static_cast<unsigned char>(data_[at_ + 2 * i + 3]) << 8);
        if (low >= 0xDC00 && low < 0xE000) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      // Half of a pair standing alone has no valid UTF-8 form and becomes the replacement
      // character. A joined pair is at least 0x10000 and is not touched.
      if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
      text::append_utf8(out, unit);
    }
    at_ += 2 * static_cast<std::size_t>(count);
    return true;
  }

 private:
  bool take(void* out, std::size_t count) {
    if (data_.size() - at_ < count) return false;
    std::memcpy(out, data_.data() + at_, count);
    at_ += count;
    return true;
  }
  std::string_view data_;
  std::size_t at_ = 0;
};

// Turns the one-byte error code of a cell into the shared error type. For an unknown code the
// caller writes the number into a text such as "#ERR:5".
std::optional<SpreadsheetError> binary_error(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return SpreadsheetError::Null;
    case 0x07:
      return SpreadsheetError::Div0;
    case 0x0F:
      return SpreadsheetError::Value;
    case 0x17:
      return SpreadsheetError::Ref;
    case 0x1D:
      return SpreadsheetError::Name;
    case 0x24:
      return SpreadsheetError::Num;
    case 0x2A:
      return SpreadsheetError::NA;
    case 0x2B:
      return SpreadsheetError::GettingData;
    default:
      return std::nullopt;
  }
}

// The two low bits are flags: 0x02 says the other 30 bits are a signed integer, and 0x01 says the
// value is to be divided by 100. 0x1EF has both set, its integer is 123, and the result is 1.23.
// The shift works on the signed type so that negative numbers keep their sign.
double rk_number(std::uint32_t rk) {
  double value = 0;
  if ((rk & 0x02) != 0) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // Without the integer flag, the 30 bits are the top of a double whose remaining bits are zero:
    // 0x3FF00000 gives 1.0. The flags are masked out first, as they are not part of the number.
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  if ((rk & 0x01) != 0) value /= 100;
  return value;
}

// The binary twin of XlsxWorkbook, with the same split between load() and read_sheet() and the
// same tables. The difference lies in the cells, which state their column but not their row; the
// row comes from the row record before them.
class XlsbWorkbook : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, std::string> open(ZipArchive archive) {
    auto book = std::unique_ptr<XlsbWorkbook>(new XlsbWorkbook(std::move(archive)));
    if (auto loaded = book->load(); !loaded) return std::unexpected(loaded.error());
    return book;
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<SheetGrid, std::string> read_sheet(std::size_t index,
                                                   const ExtractLimits& limits) override {
    auto bytes = read_entry(archive_, paths_[index]);
    if (!bytes) return std::unexpected(bytes.error());
    GridBuilder grid(limits.max_rows_per_sheet, limits.max_cols);
    RecordStream stream(*bytes);
    std::uint32_t row = 0;
    while (true) {
      auto record = stream.next();
      if (!record) return std::unexpected(record.error());
      if (!*record) break;
      RecordData data((*record)->data);
      const std::uint32_t type = (*record)->type;
      // Holds for all the cell records that follow, until the next row record replaces it.
      if (type == kRowHeader) {
        if (!data.u32(row)) return std::unexpected(std::string("a row record is cut off"));
        continue;
      }
      // The cell types handled here are the unbroken run from 2 to 11, so a range test is enough.
      // Anything else, a cell without a value included, is passed over using the record's length.
      if (type < kCellRk || type > kFormulaError) continue;
      std::uint32_t col = 0;
      std::uint32_t style = 0;
      // Every cell record starts with these two fields. They are read here so that cell_value()
      // finds the data standing at the value itself.
      if (!data.u32(col) || !data.u32(style)) {
        return std::unexpected(std::string("a cell record is cut off"));
      }
      // Only the low 24 bits are the style number; the top byte would turn it into an index beyond
      // the table.
      style &= 0x00FFFFFF;
      auto value = cell_value(type, data, style);
      if (!value) return std::unexpected(value.error());
      grid.add(row, col, std::move(*value));
    }
    return grid.take();
  }

 private:
  static constexpr std::uint32_t kRowHeader = 0;
  static constexpr std::uint32_t kCellRk = 2, kCellError = 3, kCellBool = 4, kCellReal = 5,
                                 kCellString = 6, kCellShared = 7, kFormulaString = 8,
                                 kFormulaNumber = 9, kFormulaBool = 10, kFormulaError = 11;
  static constexpr std::uint32_t kSharedStringItem = 19;
  static constexpr std::uint32_t kWorkbookProperties = 153, kSheetBundle = 156;
  static constexpr std::uint32_t kFormat = 44, kCellFormat = 47, kCellXfsBegin = 617,
                                 kCellXfsEnd = 618;

  explicit XlsbWorkbook(ZipArchive archive) : archive_(std::move(archive)) {}

  // Expects `data` just behind the column and style. Plain cells and formula results of the same
  // kind share a branch, because the value has the same form in both and whatever a formula record
  // holds after it is not read.
  std::expected<SpreadsheetCell, std::string> cell_value(std::uint32_t type, RecordData& data,
                                                         std::uint32_t style) {
    const DateFormat format = style < formats_.size() ? formats_[style] : DateFormat{};
    // The branches store a value even when the read failed. The test at the end then turns a short
    // record into an error, so such a value never reaches the grid.
    bool ok = true;
    SpreadsheetCell value;
    switch (type) {
      case kCellRk: {
        std::uint32_t rk = 0;
        ok = data.u32(rk);
        value = number_cell(rk_number(rk), format, is_1904_);
        break;
      }
      case kCellReal:
      case kFormulaNumber: {
        double number = 0;
        ok = data.f64(number);
        value = number_cell(number, format, is_1904_);
        break;
      }
      case kCellBool:
      case kFormulaBool: {
        std::uint8_t flag = 0;
        ok = data.u8(flag);
        value = flag != 0;
        break;
      }
      case kCellError:
      case kFormulaError: {
        std::uint8_t code = 0;
        ok = data.u8(code);
        if (auto error = binary_error(code)) {
          value = *error;
        } else {
          value = fmt::format("#ERR:{}", code);
        }
        break;
      }
      case kCellString:
      case kFormulaString: {
        std::string text;
        ok = data.wide_string(text);
        value = std::move(text);
        break;
      }
      case kCellShared: {
        std::uint32_t index = 0;
        ok = data.u32(index);
        // `ok` is tested first, so a record that is cut off is reported as such and not as a
        // missing string number 0.
        if (ok && index >= strings_.size()) {
          return std::unexpected(fmt::format("shared string {} does not exist", index));
        }
        if (ok) value = strings_[index];
        break;
      }
      default:
        break;
    }
    if (!ok) return std::unexpected(std::string("a cell record is cut off"));
    return value;
  }

  // Follows the same order as the xlsx loader: relationships, sheets, then the optional strings
  // and styles. Here a sheet whose relationship is unknown is skipped, but a sheet record that is
  // cut off fails the whole workbook.
  std::expected<void, std::string> load() {
    auto rels = read_relationships(archive_, "xl/_rels/workbook.bin.rels", "xl");
    if (!rels) return std::unexpected(rels.error());
    auto bytes = read_entry(archive_, "xl/workbook.bin");
    if (!bytes) return std::unexpected(bytes.error());
    RecordStream stream(*bytes);
    while (true) {
      auto record = stream.next();
      if (!record) return std::unexpected(record.error());
      if (!*record) break;
      RecordData data((*record)->data);
      if ((*record)->type == kWorkbookProperties) {
        std::uint32_t flags = 0;
        // A properties record too short for the flags leaves the default date system in place.
        if (data.u32(flags)) is_1904_ = (flags & 0x01) != 0;
      } else if ((*record)->type == kSheetBundle) {
        std::string relation;
        std::string name;
        // The fields have no names in this format, so their order is everything: eight bytes that
        // are not used, then the relationship id, then the sheet's name.
        if (!data.skip(8) || !data.wide_string(relation) || !data.wide_string(name)) {
          return std::unexpected(std::string("a sheet record of the workbook is cut off"));
        }
        auto target = rels->find(relation);
        if (target == rels->end()) continue;
        names_.push_back(name);
        paths_.push_back(target->second);
      }
    }
    if (archive_.find("xl/sharedStrings.bin")) {
      if (auto loaded = load_shared_strings(); !loaded) return loaded;
    }
    if (archive_.find("xl/styles.bin")) {
      if (auto loaded = load_styles(); !loaded) return loaded;
    }
    return {};
  }

  std::expected<void, std::string> load_shared_strings() {
    auto bytes = read_entry(archive_, "xl/sharedStrings.bin");
    if (!bytes) return std::unexpected(bytes.error());
    RecordStream stream(*bytes);
    while (true) {
      auto record = stream.next();
      if (!record) return std::unexpected(record.error());
      if (!*record) break;
      // Only item records add a string, so a string's position in strings_ is its number among the
      // items, which is what the cells refer to.
      if ((*record)->type != kSharedStringItem) continue;
      RecordData data((*record)->data);
      std::string text;
      // One byte stands before the text and is passed over. Anything the record holds after the
      // text is left unread.
      if (!data.skip(1) || !data.wide_string(text)) {
        return std::unexpected(std::string("a shared string of the workbook is cut off"));
      }
      strings_.push_back(std::move(text));
    }
    return {};
  }

  std::expected<void, std::string> load_styles() {
    auto bytes = read_entry(archive_, "xl/styles.bin");
    if (!bytes) return std::unexpected(bytes.error());
    std::map<std::uint64_t, DateFormat> custom;
    bool in_cell_xfs = false;
    RecordStream stream(*bytes);
    while (true) {
      auto record = stream.next();
      if (!record) return std::unexpected(record.error());
      if (!*record) break;
      RecordData data((*record)->data);
      const std::uint32_t type = (*record)->type;
      if (type == kFormat) {
        std::uint8_t low = 0, high = 0;
        std::string code;
        if (data.u8(low) && data.u8(high) && data.wide_string(code)) {
          // The id is stored low byte first: 0xA4 followed by 0x00 is 164. The map is keyed by the
          // full id, just as in the xlsx loader.
          custom[low | (high << 8)] = custom_date_format(code);
        }
      } else if (type == kCellXfsBegin) {
        in_cell_xfs = true;
      } else if (type == kCellXfsEnd) {
        in_cell_xfs = false;
      } else if (type == kCellFormat && in_cell_xfs) {
        std::uint8_t parent_low = 0, parent_high = 0, low = 0, high = 0;
        if (!data.u8(parent_low) || !data.u8(parent_high) || !data.u8(low) || !data.u8(high)) {
          continue;
        }
        // The first two bytes were read only to reach the format id behind them.
        const std::uint64_t id = low | (high << 8);
        auto found = custom.find(id);
        formats_.push_back(found != custom.end() ? found->second : builtin_date_format(id));
      }
    }
    return {};
  }

  ZipArchive archive_;
  std::vector<std::string> names_;
  std::vector<std::string> paths_;
  std::vector<std::string> strings_;
  std::vector<DateFormat> formats_;
  bool is_1904_ = false;
};

// ---- ods ---------------------------------------------------------------------------------

constexpr const char* kTableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
// Attributes are looked up by these namespaces rather than by prefix, so a document that chose
// other prefixes reads the same.
constexpr const char* kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr const char* kCalcExtNs =
    "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0";
constexpr const char* kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

// The most a repeat count is taken at: a sheet has at most this many rows or columns.
constexpr std::uint64_t kMaxRepeat = 1'048'576;

// A missing or unreadable count means one, and zero is raised to one, so each element moves the
// position by at least one. The upper bound keeps a false count from blowing up the loops and sums
// that use it.
std::uint64_t repeat_count(const XmlStream& reader, const char* name) {
  auto text = reader.attribute_ns(name, kTableNs);
  if (!text) return 1;
  return std::clamp<std::uint64_t>(parse_count(*text).value_or(1), 1, kMaxRepeat);
}

// All sheets of this format live in one XML part. open() therefore keeps that text and lets the
// archive go, and read_sheet() walks the text again from the start for each sheet.
class OdsWorkbook : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, std::string> open(ZipArchive archive) {
    auto book = std::unique_ptr<OdsWorkbook>(new OdsWorkbook());
    auto content = read_entry(archive, "content.xml");
    if (!content) return std::unexpected(content.error());
    book->content_ = std::move(*content);
    XmlStream reader(book->content_);
    bool more = reader.next();
    while (more) {
      if (reader.is_start() && reader.local_name() == "table") {
        book->names_.push_back(reader.attribute_ns("name", kTableNs).value_or(""));
        // Skipping the whole table keeps a table nested inside a cell from being listed as a
        // sheet. read_sheet() counts tables with the same walk; if the two differed, an index
        // would lead to the wrong sheet.
        more = reader.skip();
        continue;
      }
      more = reader.next();
    }
    if (reader.failed()) return std::unexpected(reader.error_text());
    return book;
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<SheetGrid, std::string> read_sheet(std::size_t index,
                                                   const ExtractLimits& limits) override {
    XmlStream reader(content_);
    std::size_t seen = 0;
    bool found = false;
    bool more = reader.next();
    while (more) {
      if (reader.is_start() && reader.local_name() == "table") {
        // `seen` counts the tables already passed, so it equals the index when the reader stands
        // on the wanted one. The reader is left on that element for the code below.
        if (seen++ == index) {
          found = true;
          break;
        }
        more = reader.skip();
        continue;
      }
      more = reader.next();
    }
    // Broken XML and an index that is too high both end the search without a table, and the
    // reader's state tells them apart.
    if (!found) {
      return std::unexpected(reader.failed() ? reader.error_text()
                                             : std::string("the sheet does not exist"));
    }
    GridBuilder grid(limits.max_rows_per_sheet, limits.max_cols);
    // A table without content brings no end node, and the loop below would run into the next sheet
    // looking for one.
    if (reader.is_empty_element()) return grid.take();
    const int table_depth = reader.depth();
    std::uint64_t row = 0;
    while (reader.next()) {
      if (reader.is_end() && reader.depth() == table_depth) break;
      // Rows are matched by name at any depth, so rows wrapped in header or group elements are
      // found as well.
      if (!reader.is_start() || reader.local_name() != "table-row") continue;
      const std::uint64_t repeat = repeat_count(reader, "number-rows-repeated");
      std::vector<std::pair<std::uint64_t, SpreadsheetCell>> cells;
      std::uint64_t col = 0;
      if (!reader.is_empty_element()) {
        const int row_depth = reader.depth();
        while (reader.next()) {
          if (reader.is_end() && reader.depth() == row_depth) break;
          if (!reader.is_start()) continue;
          const auto name = reader.local_name();
          // A covered cell lies under a merged one but still takes up its column. Ignoring it
          // would move the rest of the row to the left.
          if (name != "table-cell" && name != "covered-table-cell") continue;
          // The count has to be read before read_cell() moves the reader off the element.
          const std::uint64_t columns = repeat_count(reader, "number-columns-repeated");
          SpreadsheetCell value = read_cell(reader);
          if (!std::holds_alternative<std::monostate>(value)) {
            // Keep at most the shown columns of a repeated cell; the range still counts all.
            const std::uint64_t kept = std::min<std::uint64_t>(columns, limits.max_cols);
            for (std::uint64_t c = 0; c < kept; ++c) cells.emplace_back(col + c, value);
            // One more copy at the far end makes the range reach the last column. With 50 shown
            // columns and 1,000 repeats from column 0, there are 50 copies and one at column 999.
            if (columns > kept) cells.emplace_back(col + columns - 1, value);
          }
          // Empty cells move the position too, which is how gaps inside a row are kept.
          col += columns;
        }
      }
      grid.add_row_repeated(row, repeat, cells);
      // The row number also moves on past repeated empty rows, though these add nothing to the
      // grid.
      row += repeat;
    }
    if (reader.failed()) return std::unexpected(reader.error_text());
    return grid.take();
  }

 private:
  // The value of the cell under the reader; leaves the reader at the cell's end.
  static SpreadsheetCell read_cell(XmlStream& reader) {
    // All attributes are fetched up front, because the loop below moves the reader into the cell's
    // content.
    const std::string type = reader.attribute_ns("value-type", kOfficeNs).value_or("");
    const std::string ext_type = reader.attribute_ns("value-type", kCalcExtNs).value_or("");
    std::optional<std::string> value = reader.attribute_ns("value", kOfficeNs);
    std::optional<std::string> date = reader.attribute_ns("date-value", kOfficeNs);
    std::optional<std::string> time = reader.attribute_ns("time-value", kOfficeNs);
    std::optional<std::string> boolean = reader.attribute_ns("boolean-value", kOfficeNs);
    std::optional<std::string> string_value = reader.attribute_ns("string-value", kOfficeNs);
    std::string text;
    if (!reader.is_empty_element()) {
      const int depth = reader.depth();
      int paragraphs = 0;
      bool more = reader.next();
      while (more) {
        if (reader.is_end() && reader.depth() == depth) break;
        if (reader.is_start()) {
          const auto name = reader.local_name();
          if (name == "annotation") {  // a comment, not the cell's text
            more = reader.skip();
            continue;
          }
          // The line break goes before every paragraph but the first, so "a" and "b" become "a\nb"
          // with none at the end.
          if (name == "p" && paragraphs++ > 0) text += '\n';
          if (name == "s") {
            auto count = reader.attribute_ns("c", kTextNs);
            // Runs of blanks are stored as an element with a count, and a missing count means one
            // blank. The cap of 1024 keeps a false count from filling the memory.
            text.append(std::min<std::uint64_t>(count ? parse_count(*count).value_or(1) : 1, 1024),
                        ' ');
          }
          if (name == "tab") text += '\t';
          if (name == "line-break") text += '\n';
        } else if (reader.is_text()) {
          text += reader.value();
        }
        more = reader.next();
      }
    }
    // The error kind is found only through the extension's type and the shown text. When the text
    // is not a known error, the ordinary type below decides.
    if (ext_type == "error") {
      if (auto error = error_from_text(text)) return *error;
    }
    // A number whose attribute is missing or unreadable falls back to the text shown in the cell,
    // so the content is not lost.
    if (type == "float" || type == "percentage" || type == "currency") {
      if (value) {
        if (auto number = parse_double(*value)) return *number;
      }
      return text;
    }
    if (type == "boolean") return boolean && *boolean == "true";
    // Dates and times stay the text of their attribute. They are not turned into serial numbers as
    // in the Excel formats.
    if (type == "date") return date.value_or(text);
    if (type == "time") return time.value_or(text);
    if (type == "string") return string_value.value_or(text);
    // Without a declared type, any text still counts as content. A cell with neither is returned
    // as empty, and read_sheet() leaves it out.
    if (!text.empty()) return text;
    return SpreadsheetCell{};
  }

  std::string content_;
  std::vector<std::string> names_;
};

// ---- xls ---------------------------------------------------------------------------------

class XlsWorkbook : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, std::string> open(const fs::path& path) {
    auto module = documents_module();
    if (!module) return std::unexpected(module.error());
    // The workbook stores a reference to the module, not a copy, so the module has to outlive
    // every workbook opened through it.
    const VelmirosDocumentsModule& xls = **module;
    const void* handle = nullptr;
    int rc = xls.freexl_open(path.c_str(), &handle);
    if (rc != FREEXL_OK) {
      // A failed open may still have produced a handle. No object owns it yet, so it is closed
      // here.
      if (handle != nullptr) xls.freexl_close(handle);
      return std::unexpected(freexl_text(rc));
    }
    // From here on the object owns the handle, and its destructor closes it whichever way the
    // function is left.
    auto book = std::unique_ptr<XlsWorkbook>(new XlsWorkbook(xls, handle));
    unsigned int count = 0;
    if (xls.freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) count = 0;
    for (unsigned short index = 0; index < count; ++index) {
      const char* name = nullptr;
      if (xls.freexl_get_worksheet_name(handle, index, &name) != FREEXL_OK || name == nullptr) {
        // A name that cannot be read still takes its place in the list, because the position is
        // the sheet number that read_sheet() selects by.
        name = "";
      }
      book->names_.push_back(text::to_valid_utf8(name));
    }
    return book;
  }

  ~XlsWorkbook() override { xls_.freexl_close(handle_); }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<SheetGrid, std::string> read_sheet(std::size_t index,
                                                   const ExtractLimits& limits) override {
    // The selection is state inside the shared handle, and the calls below refer to it. Reading
    // two sheets of one workbook at the same time would therefore mix them up.
    int rc = xls_.freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index));
    if (rc != FREEXL_OK) return std::unexpected(freexl_text(rc));
    unsigned int rows = 0;
    unsigned short cols = 0;
    rc = xls_.freexl_worksheet_dimensions(handle_, &rows, &cols);
    if (rc != FREEXL_OK) return std::unexpected(freexl_text(rc));
    GridBuilder grid(limits.max_rows_per_sheet, limits.max_cols);
    // Goes through the full dimensions instead of stopping at the limits, since the grid also
    // reports how far the content reaches beyond the shown corner.
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue cell;
        rc = xls_.freexl_get_cell_value(handle_, r, c, &cell);
        if (rc != FREEXL_OK) return std::unexpected(freexl_text(rc));
        switch (cell.type) {
          case FREEXL_CELL_INT:
            // Whole numbers stay integers here, while the other readers deliver numbers as
            // doubles.
            grid.add(r, c, static_cast<std::int64_t>(cell.value.int_value));
            break;
          case FREEXL_CELL_DOUBLE:
            grid.add(r, c, cell.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            // Dates and times come as ISO 8601 text, kept as read.
            if (cell.value.text_value != nullptr) {
              grid.add(r, c, text::to_valid_utf8(cell.value.text_value));
            }
            break;
          // Other cell types hold nothing to show, and skipping them keeps them from stretching
          // the range.
          default:
            break;
        }
      }
    }
    return grid.take();
  }

 private:
  XlsWorkbook(const VelmirosDocumentsModule& xls, const void* handle)
      : xls_(xls), handle_(handle) {}

  // Known codes become plain sentences. Any other keeps its number in the text, so that a report
  // still identifies the cause.
  static std::string freexl_text(int rc) {
    switch (rc) {
      case FREEXL_FILE_NOT_FOUND:
        return "the file cannot be opened";
      case FREEXL_INSUFFICIENT_MEMORY:
        return "not enough memory to read the workbook";
      case FREEXL_INVALID_CFBF_HEADER:
      case FREEXL_CFBF_INVALID_SIGNATURE:
        return "not a legacy Excel workbook";
      case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
        return "the file holds no workbook";
      case FREEXL_CRAFTED_FILE:
        return "the workbook is damaged";
      case FREEXL_BIFF_INVALID_SST:
        return "the workbook's shared strings are damaged";
      default:
        return fmt::format("not a readable legacy Excel workbook (code {})", rc);
    }
  }

  const VelmirosDocumentsModule& xls_;
  const void* handle_;
  std::vector<std::string> names_;
};

// ---- opening -----------------------------------------------------------------------------

enum class Format { xlsx, xlsb, xls, ods };

// Legacy workbooks go to FreeXL by path, before anything is read here. The other three formats are
// zip archives, so they share the bounded read and the unpacking and part ways only at the end.
std::expected<std::unique_ptr<Workbook>, std::string> open_as(Format format, const fs::path& path) {
  if (format == Format::xls) return XlsWorkbook::open(path);
  auto file = read_file_bounded(path, kDocumentExtractMaxFileBytes);
  if (!file) return std::unexpected(file.error().text());
  // The size is compared before the bytes are used, so a file over the limit gets a clear message
  // and is not tried as an archive.
  if (file->size > kDocumentExtractMaxFileBytes) {
    return std::unexpected(
        fmt::format("the file is larger than {} bytes", kDocumentExtractMaxFileBytes));
  }
  auto archive = ZipArchive::open(file->bytes);
  if (!archive) return std::unexpected("not a zip archive: " + archive.error());
  switch (format) {
    case Format::xlsx:
      return XlsxWorkbook::open(std::move(*archive));
    case Format::xlsb:
      return XlsbWorkbook::open(std::move(*archive));
    // Only ods is left at this point, as xls returned at the top.
    default:
      return OdsWorkbook::open(std::move(*archive));
  }
}

}  // namespace

// A known extension settles the format, and that reader's own error is returned if it fails. The
// comparison respects case, so ".XLSX" takes the same path as an unknown extension and is
// recognised by its content.
std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(const fs::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".xlsx" || extension == ".xlsm" || extension == ".xlam") {
    return open_as(Format::xlsx, path);
  }
  if (extension == ".xlsb") return open_as(Format::xlsb, path);
  if (extension == ".xls" || extension == ".xla") return open_as(Format::xls, path);
  if (extension == ".ods") return open_as(Format::ods, path);
  // The first reader that opens the file wins, and the errors of the others are dropped. The zip
  // formats tell themselves apart by their parts: a binary workbook has no
  // xl/_rels/workbook.xml.rels, so the xlsx reader refuses it and the xlsb reader gets its turn.
  for (Format format : {Format::xls, Format::xlsx, Format::xlsb, Format::ods}) {
    if (auto book = open_as(format, path)) return book;
  }
  return std::unexpected(std::string("Cannot detect file format"));
}

}  // namespace velmiros::runtime::tools

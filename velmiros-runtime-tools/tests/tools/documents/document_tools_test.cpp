// The document tools over small fixture documents of each format (tests/data/documents, written
// by make_fixtures.py): the exact text extracted, the refusals, an archive that unpacks to more
// than the limit, and workbooks written by spreadsheet_build read back by document_extract.
#include "velmiros/runtime/tools/documents/document_tools.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/documents/documents_module.hpp"
#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own workspace holding copies of the fixture documents under uploads, so a
// test may write, overwrite or leave folders behind without touching the originals or another
// test.
class DocumentToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is made canonical because the expected texts are built from it. If the temporary
    // folder were reached through a symbolic link, a tool that prints the resolved path would not
    // match.
    workspace = fs::canonical(dir.path()) / "workspace";
    fs::create_directories(workspace / "uploads");
    context.agent_id = "agent-1";
    context.workspace_root = workspace;
    // This goes one level deep, and copy_file fails on a folder, so the fixture folder has to stay
    // flat.
    for (const auto& entry : fs::directory_iterator(test_support::test_data_dir() / "documents")) {
      fs::copy_file(entry.path(), workspace / "uploads" / entry.path().filename());
    }
  }

  ToolResult extract(json input) { return document_extract(input, context); }
  ToolResult extract_path(const std::string& path) { return extract(json{{"path", path}}); }
  // The extracted text after the two header lines.
  std::string body_of(const std::string& path) {
    // EXPECT is used here because the ASSERT macros work only in functions returning void. A
    // failed extraction is therefore reported and then yields an empty string, which keeps the
    // result from being read when it holds an error.
    auto result = extract_path(path);
    EXPECT_TRUE(result) << result.error();
    if (!result) return {};
    const std::string header = "document_extract: " + (workspace / path).string() + "\n---\n";
    EXPECT_TRUE(result->starts_with(header)) << *result;
    return result->substr(header.size());
  }
  ToolResult build(json input) { return spreadsheet_build(input, context); }

  test_support::TestDir dir;
  fs::path workspace;
  ToolContext context;
};

constexpr std::string_view kSheetPreamble =
    "Note: extracted values are usually cached results; original Excel formulas may not "
    "appear.\n\n";

// The second number is the limit in force, not the number of sheets present: a workbook of two
// sheets under the default limit is preamble(2, 8).
std::string preamble(std::size_t sheets, std::size_t shown) {
  return "Format: spreadsheet (" + std::to_string(sheets) + " sheet(s) total; showing up to " +
         std::to_string(shown) + ").\n" + std::string(kSheetPreamble);
}

// The inputs are chosen so that several fall foul of more than one check, and the text they get
// shows which check comes first.
TEST_F(DocumentToolsTest, RefusalsComeInTheirOrderWithTheirTexts) {
  std::ofstream(workspace / "notes.txt") << "text";
  std::ofstream(workspace / "README") << "text";
  // A name that is nothing but a dot and letters has no extension by the rules of std::filesystem,
  // so this file is refused with an empty one.
  std::ofstream(workspace / ".xlsx") << "text";
  std::ofstream(workspace / "book.xlsm") << "text";
  std::ofstream(workspace / "scan.\xc3\x89XT") << "text";  // an extension with a capital É
  {
    // Seeking to the limit and writing one byte gives a file of 20971520 + 1 = 20971521 bytes
    // without writing the rest. The block ends the stream's life, so the byte has reached the file
    // before the tool looks at its size. Its extension is unsupported too, yet the size is what
    // gets reported, so size is checked before extension.
    std::ofstream big(workspace / "big.txt");
    big.seekp(kDocumentExtractMaxFileBytes);
    big.put('x');
  }
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {json{{"path", 5}}, "Missing 'path' parameter"},
      {json::object(), "Missing 'path' parameter"},
      {json::array(), "Missing 'path' parameter"},
      {json{{"path", "../x.pdf"}}, "Path traversal denied: '..' components are forbidden"},
      {json{{"path", "uploads"}},
       "Path is a directory. Pass a file path such as uploads/your.xlsx."},
      {json{{"path", "big.txt"}}, "File too large (20971521 bytes; max 20 MB)."},
      {json{{"path", "notes.txt"}},
       "Unsupported extension 'txt'. Use document_extract with .xlsx, .xls, .xlsb, .ods, .pdf, "
       "or .docx."},
      {json{{"path", "README"}},
       "Unsupported extension ''. Use document_extract with .xlsx, .xls, .xlsb, .ods, .pdf, or "
       ".docx."},
      {json{{"path", ".xlsx"}},
       "Unsupported extension ''. Use document_extract with .xlsx, .xls, .xlsb, .ods, .pdf, or "
       ".docx."},
      {json{{"path", "scan.\xc3\x89XT"}},
       "Unsupported extension '\xc3\xa9xt'. Use document_extract with .xlsx, .xls, .xlsb, .ods, "
       ".pdf, or .docx."},
      {json{{"path", "book.xlsm"}},
       "Unsupported extension 'xlsm'. Use document_extract with .xlsx, .xls, .xlsb, .ods, .pdf, "
       "or .docx."},
  };
  for (const auto& c : cases) {
    // The extension is lowered beyond ASCII before it is quoted: the bytes c3 89 in the name come
    // back as c3 a9 in the message.
    auto result = extract(c.input);
    ASSERT_FALSE(result) << c.input.dump();
    EXPECT_EQ(result.error(), c.error) << c.input.dump();
  }
  // The extension is a supported one, so what is reported here is the failure to read the file,
  // with the system's own text.
  auto missing = extract_path("gone.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read file: No such file or directory");
}

TEST_F(DocumentToolsTest, WordDocumentsGiveTheirTextElementsJoinedBySpaces) {
  // The text is taken as it stands in the XML, so the entity for the ampersand is not decoded.
  EXPECT_EQ(body_of("uploads/hello.docx"), "Hello World Fish &amp; Chips");
  // A document without text is a success with an empty body, not an error.
  EXPECT_EQ(body_of("uploads/empty_body.docx"), "");
  struct Case {
    const char* file;
    std::string error_start;
  } failures[] = {
      {"uploads/no_document.docx", "docx: missing word/document.xml"},
      {"uploads/legacy.docx", "docx zip: "},
      {"uploads/bomb.docx", "docx read document.xml: the archive unpacks to more than 209715200"},
  };
  // The prefixes tell the stages apart: opening the archive, finding the main part, and unpacking
  // it. The unpacking limit of 209715200 bytes is 200 * 1024 * 1024. Only the start is compared,
  // since the rest of a message may come from the reader beneath.
  for (const auto& c : failures) {
    auto result = extract_path(c.file);
    ASSERT_FALSE(result) << c.file;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.file << ": " << result.error();
  }
}

TEST_F(DocumentToolsTest, PdfGivesItsText) {
  auto text = body_of("uploads/hello.pdf");
  // The phrase is searched for rather than compared whole, so line breaks or spaces around the
  // extracted text do not matter.
  EXPECT_NE(text.find("Hello PDF"), std::string::npos) << text;
  // The file opens with a PDF signature and nothing valid after it, which takes it past the
  // extension check and into the reader, whose failure carries the "pdf: " prefix.
  std::ofstream(workspace / "broken.pdf") << "%PDF-1.4 not really";
  auto broken = extract_path("broken.pdf");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("pdf: ")) << broken.error();
}

// The readers live in a module found beside the program or in its ../lib/velmiros; one that is
// missing or is not such a module is refused with a text that says so, never loaded blindly.
TEST_F(DocumentToolsTest, TheModuleIsFoundAndABadOneIsRefused) {
  auto found = documents_module();
  ASSERT_TRUE(found) << found.error();
  // The interface number reported by the loaded module must equal the one this test was built
  // with, since the two sides share types across the module's boundary.
  EXPECT_EQ((*found)->abi, kVelmirosDocumentsModuleAbi);
  std::ofstream(workspace / "not-a-module.so") << "text";
  struct Case {
    fs::path file;
    std::string error_part;
  };
  // The first path does not exist and the second is a text file. The error has to hold part of the
  // path, so that whoever reads it can tell which file was tried.
  for (const auto& c : {Case{workspace / "missing" / kDocumentsModuleFile, "missing"},
                        Case{workspace / "not-a-module.so", "not-a-module.so"}}) {
    auto loaded = load_documents_module(c.file);
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_TRUE(loaded.error().starts_with("document support is unavailable: ")) << loaded.error();
    EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << loaded.error();
  }
}

// Rows are padded to the width of their sheet's range, which is why the first row of Data ends in
// a tab: its fourth cell is empty. A cell holding a tab or a line break is put in quotes, so that
// it is not taken for two cells or two rows. Dates differ by format: the xlsx one keeps its serial
// number 45292, while the ods ones appear as 2024-01-01.
TEST_F(DocumentToolsTest, WorkbooksOfEveryFormatRenderAsTabSeparatedRows) {
  struct Case {
    const char* file;
    std::string text;
  } cases[] = {
      {"uploads/book.xlsx",
       preamble(2, 8) + "## Sheet: Data\n"
                        "name\trich text\t\"a\tb\"\t\n"
                        "3\t0.1\ttrue\t#ERR:Div0\n"
                        "DateTime { serial: 45292.0, kind: DateTime, is_1904: false }\tinline\t-5\t"
                        "100000000000000000000\n\n"
                        // The range starts at its first cell, C5.
                        "## Sheet: Offset\nfirst\t2\n\t3\n\n"},
      {"uploads/book.xlsb",
       preamble(1, 8) + "## Sheet: Binary\nshared\t7\t2.5\ntrue\t#ERR:NA\tinline\n\n"},
      {"uploads/book.ods",
       preamble(2, 8) +
           "## Sheet: Plan\ntwo  spaces\t3\ttrue\n1.5\t1.5\t2024-01-01\n1.5\t1.5\t2024-01-01\n\n"
           "## Sheet: Second\n\"line one\nline two\"\t#ERR:NA\n\n"},
      {"uploads/book.xls", preamble(1, 8) + "## Sheet: Legacy\nlabel\t42\n2.25\tsecond\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.file), c.text) << c.file;

  // An extension in capitals still opens, by what the file holds.
  fs::copy_file(workspace / "uploads/book.xlsb", workspace / "Report.XLSB");
  // The same expected text serves for the copy because the file's name appears in the header,
  // which body_of has already removed.
  EXPECT_EQ(body_of("Report.XLSB"), cases[1].text);
  // The extension is accepted, and the refusal comes from looking at the content.
  std::ofstream(workspace / "fake.XLSX") << "plain text";
  auto undetected = extract_path("fake.XLSX");
  ASSERT_FALSE(undetected);
  EXPECT_EQ(undetected.error(), "spreadsheet: Cannot detect file format");
}

TEST_F(DocumentToolsTest, LimitsAreBoundedAndOnlyIntegersCount) {
  struct Case {
    json max_sheets;
    std::size_t shown;
  } cases[] = {{0, 1}, {25, 20}, {"3", 8}, {-2, 8}, {2.5, 8}, {3, 3}};
  for (const auto& c : cases) {
    auto result = extract(json{{"path", "uploads/book.xlsx"}, {"max_sheets", c.max_sheets}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(result->find("showing up to " + std::to_string(c.shown) + ")."), std::string::npos)
        << c.max_sheets.dump();
  }
  auto one = extract(json{{"path", "uploads/book.xlsx"}, {"max_sheets", 0}});
  // The preamble states the limit, so this checks that the limit is also obeyed: with one sheet
  // allowed, the second sheet of the workbook is absent.
  EXPECT_EQ(one->find("## Sheet: Offset"), std::string::npos);
}

TEST(SpreadsheetCellText, RendersEveryKindOfValue) {
  // Quoting depends on a tab or a line feed being present. Quotes alone, or a lone carriage
  // return, leave the text as it is. Once quoting applies, the inner quotes are doubled, so
  // "quoted" followed by a line feed starts with three quotes. A whole double loses its fraction
  // as a number but keeps .0 as a date's serial.
  struct Case {
    SpreadsheetCell cell;
    std::string text;
  } cases[] = {
      {3.0, "3"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {std::int64_t{-5}, "-5"},
      {true, "true"},
      {std::string("a\tb"), "\"a\tb\""},
      {std::string("\"quoted\"\n"), "\"\"\"quoted\"\"\n\""},
      {std::string("\"quoted\""), "\"quoted\""},
      {std::string("cr\ronly"), "cr\ronly"},
      {SpreadsheetError::Div0, "#ERR:Div0"},
      {SpreadsheetError::GettingData, "#ERR:GettingData"},
      {SpreadsheetDateTime{45292, false, false},
       "DateTime { serial: 45292.0, kind: DateTime, is_1904: false }"},
      {SpreadsheetDateTime{0.00001, true, true},
       "DateTime { serial: 1e-05, kind: TimeDelta, is_1904: true }"},
      {std::monostate{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(spreadsheet_cell_text(c.cell), c.text) << c.text;
}

TEST(TruncateExtractOutput, CutsAtTheLimitOnACharacterBoundary) {
  const std::string exact(kDocumentExtractMaxOutputBytes, 'a');
  // A text of exactly the limit is returned unchanged; one byte more brings the notice, which is
  // added after the cut and so comes on top of the limit.
  EXPECT_EQ(truncate_extract_output(exact), exact);
  const std::string notice = "\n\n[Output truncated to 450000 characters.]";
  EXPECT_EQ(truncate_extract_output(exact + "b"), exact + notice);
  // A two-byte character across the limit is left out whole.
  std::string straddling(kDocumentExtractMaxOutputBytes - 1, 'a');
  // The text is now one byte over the limit, and a plain cut would keep c3 without a9, which is
  // not valid UTF-8. The result is therefore one byte shorter than the limit before the notice.
  straddling += "\xc3\xa9";
  EXPECT_EQ(truncate_extract_output(straddling),
            std::string(kDocumentExtractMaxOutputBytes - 1, 'a') + notice);
}

TEST_F(DocumentToolsTest, BuildRefusesBadInputBeforeTouchingTheDisk) {
  // The name is left out unless one is given, because a missing name and an empty one are
  // different inputs to the tool.
  auto sheet = [](json rows, std::optional<std::string> name = std::nullopt) {
    json value = {{"rows", std::move(rows)}};
    if (name) value["name"] = *name;
    return value;
  };
  // Each of these three inputs is one past its limit: 10000 rows, 512 columns and 32 sheets. The
  // rows and sheets are empty, so nothing but their number can be the reason for the refusal.
  json many_rows = json::array();
  for (int i = 0; i < 10'001; ++i) many_rows.push_back(json::array());
  json wide_row = json::array();
  for (int i = 0; i < 513; ++i) wide_row.push_back(1);
  json too_many_sheets = json::array();
  for (int i = 0; i < 33; ++i) too_many_sheets.push_back(sheet(json::array()));
  // The order of the checks shows in the paths. With an empty sheets array, "../a.xls" is answered
  // for its sheets, although the path is bad twice over. With one sheet present, "../a.xlsx" is
  // answered for the traversal. The overlong cell text is found last, while the cells are being
  // written to the workbook in memory.
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {json{{"sheets", json::array()}}, "Missing 'path' parameter"},
      {json{{"path", "out/a.xlsx"}}, "Missing 'sheets' array"},
      {json{{"path", "../a.xls"}, {"sheets", json::array()}},
       "sheets must contain at least one sheet"},
      {json{{"path", "out/a.xlsx"}, {"sheets", too_many_sheets}}, "Too many sheets (max 32)"},
      {json{{"path", "../a.xlsx"}, {"sheets", {sheet(json::array())}}},
       "Path traversal denied: '..' components are forbidden"},
      {json{{"path", "out/a.xls"}, {"sheets", {sheet(json::array())}}}, "path must end with .xlsx"},
      {json{{"path", "out/a.xlsx"}, {"sheets", {json::array()}}}, "Each sheet must be an object"},
      {json{{"path", "out/a.xlsx"}, {"sheets", {json{{"name", "x"}}}}},
       "Each sheet needs a 'rows' array"},
      {json{{"path", "out/a.xlsx"}, {"sheets", {sheet({5})}}},
       "Each row must be an array of cell values"},
      {json{{"path", "out/a.xlsx"}, {"sheets", {sheet(many_rows)}}},
       "Too many rows (max 10000 per sheet)"},
      {json{{"path", "out/a.xlsx"}, {"sheets", {sheet({wide_row})}}}, "Too many columns (max 512)"},
      // The name is checked before the rows.
      {json{{"path", "out/a.xlsx"}, {"sheets", {sheet(many_rows, std::string(32, 'n'))}}},
       "xlsx sheet name: Worksheet name 'worksheet.set_name(\"" + std::string(32, 'n') +
           "\")' exceeds Excel's limit of 31 characters."},
      {json{{"path", "out/a.xlsx"}, {"sheets", {sheet(json::array(), "a/b")}}},
       "xlsx sheet name: Worksheet name 'worksheet.set_name(\"a/b\")' cannot contain invalid "
       "characters: '[ ] : * ? / \\'."},
      {json{{"path", "out/a.xlsx"}, {"sheets", {sheet(json::array(), "'quoted")}}},
       "xlsx sheet name: Worksheet name 'worksheet.set_name(\"'quoted\")' cannot start or end "
       "with an apostrophe."},
      {json{{"path", "out/a.xlsx"}, {"sheets", {sheet({{std::string(32'768, 'x')}})}}},
       "xlsx write: String exceeds Excel's limit of 32,767 characters."},
  };
  for (const auto& c : cases) {
    auto result = build(c.input);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // The path's folder is created after all of these checks, so a refused input leaves no empty
  // folder behind.
  EXPECT_FALSE(fs::exists(workspace / "out"));

  // Names equal but for case fail at the save, after the folders exist.
  for (const auto& sheets : {json{sheet(json::array()), sheet(json::array())},
                             json{sheet(json::array(), "Data"), sheet(json::array(), "DATA")}}) {
    auto result = build(json{{"path", "dup/a.xlsx"}, {"sheets", sheets}});
    ASSERT_FALSE(result);
    // Sheets without a name are both called Sheet1, so the first pair clashes just as Data and
    // DATA do. The message carries the name in lower case, which is the form the comparison uses.
    const std::string lower = sheets[0].contains("name") ? "data" : "sheet1";
    EXPECT_EQ(result.error(),
              "xlsx save: Worksheet name '" + lower + "' has already been used in this workbook.");
  }
  // The failed save leaves the folder it made in place.
  EXPECT_TRUE(fs::is_directory(workspace / "dup"));
}

TEST_F(DocumentToolsTest, BuiltWorkbooksReadBackCellForCell) {
  json rows = json::array();
  // Strings are trimmed first, so the padded formula is still recognised by its equals sign and
  // the blanks become an empty cell. A null is an empty cell as well, and an object is stored as
  // compact JSON text. The last number is 2^53 + 1, the first integer a double cannot hold.
  rows.push_back({nullptr, 5, true, "  =SUM(B1:B1)  ", "  word  ", "   ",
                  json{{"b", 1}, {"a", {2, 3}}}, std::uint64_t{9007199254740993}});
  rows.push_back({"second row"});
  // The extension is accepted in capitals. The sheets show three kinds of name: given, empty, and
  // of the wrong type. The empty name in second place becomes Sheet2, while the number 7 counts as
  // no name and gives Sheet1.
  json input = {{"path", "reports/out.XLSX"},
                {"sheets",
                 {{{"name", "Figures"}, {"rows", rows}},
                  {{"name", ""}, {"rows", {{1}}}},
                  {{"rows", json::array()}, {"name", 7}}}}};
  std::ofstream(workspace / "reports.keep") << "";
  fs::create_directories(workspace / "reports");
  // A file already at the path is replaced, not refused; reading the new cells back proves it.
  std::ofstream(workspace / "reports" / "out.XLSX") << "old content";
  auto built = build(input);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(*built, "Wrote spreadsheet to " + (workspace / "reports" / "out.XLSX").string());

  EXPECT_EQ(body_of("reports/out.XLSX"),
            preamble(3, 8) +
                "## Sheet: Figures\n"
                // Formulas carry no cached value until a spreadsheet program computes them.
                // An integer beyond 2^53 is stored as its nearest double.
                "\t5\ttrue\t0\tword\t\t{\"a\":[2,3],\"b\":1}\t9007199254740992\n"
                "second row\t\t\t\t\t\t\t\n\n"
                "## Sheet: Sheet2\n1\n\n"
                "## Sheet: Sheet1\n\n");
}

TEST_F(DocumentToolsTest, LargeSheetsAreCutToTheShownCorner) {
  json rows = json::array();
  for (int r = 0; r < 500; ++r) {
    json row = json::array();
    // With fewer than 100 columns, r * 100 + c is different for each cell and tells where it came
    // from: 39900 is the first cell of row index 399. The searches below rely on this, since a
    // number found or absent stands for exactly one position.
    for (int c = 0; c < 50; ++c) row.push_back(r * 100 + c);
    rows.push_back(std::move(row));
  }
  ASSERT_TRUE(build(json{{"path", "big.xlsx"}, {"sheets", {{{"name", "Big"}, {"rows", rows}}}}}));
  const std::string text = body_of("big.xlsx");
  EXPECT_NE(text.find("(truncated: sheet size 500\u00d750, showing 400\u00d740)\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n39900\t39901\t"), std::string::npos);  // row 400 is shown
  EXPECT_EQ(text.find("\n40000\t"), std::string::npos);         // row 401 is not
  EXPECT_EQ(text.find("\t40\t"), std::string::npos);            // column 41 is not

  // Limits of 60 columns and 5000 rows cover the 50 by 500 sheet, so the notice has to disappear.
  auto wide = extract(json{{"path", "big.xlsx"}, {"max_cols", 60}, {"max_rows_per_sheet", 5000}});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->find("(truncated"), std::string::npos);
}

TEST_F(DocumentToolsTest, TheDispatcherReachesBothTools) {
  ToolRunContext run;
  run.caller_agent_id = "agent-1";
  // The whole fixture context is handed over, so both calls work in the same workspace and the
  // second reads what the first wrote.
  run.tools = context;
  auto built = execute_tool("call-1", "spreadsheet_build",
                            json{{"path", "t.xlsx"}, {"sheets", {{{"rows", {{"x"}}}}}}}, run);
  EXPECT_FALSE(built.is_error) << built.content;
  auto read = execute_tool("call-2", "document_extract", json{{"path", "t.xlsx"}}, run);
  EXPECT_FALSE(read.is_error) << read.content;
  EXPECT_NE(read.content.find("## Sheet: Sheet1\nx\n"), std::string::npos);
  auto refused = execute_tool("call-3", "document_extract", json::object(), run);
  EXPECT_TRUE(refused.is_error);
  // The dispatcher puts "Error: " before the tool's own message, which the direct calls in the
  // other tests return bare.
  EXPECT_EQ(refused.content, "Error: Missing 'path' parameter");
}

}  // namespace
}  // namespace velmiros::runtime::tools

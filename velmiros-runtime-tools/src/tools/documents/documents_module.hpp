// The document libraries (PDF text, legacy Excel workbooks, writing xlsx workbooks) and the two
// dozen shared libraries they pull in are loaded only when a document tool first needs them:
// they are linked into a module of their own (module/documents_module.cpp), which the program
// opens with dlopen. Its one entry point hands out this table; the tools call the libraries
// through it, with the libraries' own signatures, so their results and texts stay the same.
#pragma once

#include <freexl.h>
#include <xlsxwriter.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

extern "C" {

// Raised whenever the table changes shape: a module of another build is refused, not misread.
inline constexpr unsigned kVelmirosDocumentsModuleAbi = 1;

// What `pdf_text` returns.
enum VelmirosPdfResult {
  velmiros_pdf_read = 0,
  velmiros_pdf_unreadable = 1,
  velmiros_pdf_locked = 2
};

struct VelmirosDocumentsModule {
  unsigned abi;  // kVelmirosDocumentsModuleAbi of the module's build
  // The text of every page in order, pages after the first preceded by a newline, handed to
  // `append` piece by piece; the bytes are those of a whole PDF file.
  int (*pdf_text)(const char* bytes, std::size_t size, void* sink,
                  void (*append)(void* sink, const char* text, std::size_t size));
  decltype(&freexl_open) freexl_open;
  decltype(&freexl_close) freexl_close;
  decltype(&freexl_get_info) freexl_get_info;
  decltype(&freexl_get_worksheet_name) freexl_get_worksheet_name;
  decltype(&freexl_select_active_worksheet) freexl_select_active_worksheet;
  decltype(&freexl_worksheet_dimensions) freexl_worksheet_dimensions;
  decltype(&freexl_get_cell_value) freexl_get_cell_value;
  decltype(&lxw_strerror) lxw_strerror;
  decltype(&workbook_new_opt) workbook_new_opt;
  decltype(&workbook_add_worksheet) workbook_add_worksheet;
  decltype(&workbook_close) workbook_close;
  decltype(&worksheet_write_number) worksheet_write_number;
  decltype(&worksheet_write_boolean) worksheet_write_boolean;
  decltype(&worksheet_write_string) worksheet_write_string;
  decltype(&worksheet_write_formula) worksheet_write_formula;
};

// The module's entry point, looked up by this name.
const VelmirosDocumentsModule* velmiros_documents_module();
}

namespace velmiros::runtime::tools {

// The file name of the module; it lives in the program's folder or in
// `<program folder>/../lib/velmiros/` (the build tree and an installed prefix alike).
inline constexpr const char* kDocumentsModuleFile = "velmiros-documents.so";

// The module's table, loaded on the first call and kept; on failure the reason, beginning
// "document support is unavailable: ", every call alike.
std::expected<const VelmirosDocumentsModule*, std::string> documents_module();

// Loads the module from `file` (documents_module looks in the places above).
std::expected<const VelmirosDocumentsModule*, std::string> load_documents_module(
    const std::filesystem::path& file);

}  // namespace velmiros::runtime::tools

// The document tools' module: the PDF reader, the legacy Excel reader and the xlsx writer, with
// everything they link, loaded by the program only when a document tool first runs. Only the
// entry point is exported; the rest of the table points into the libraries themselves.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <string>

#include "tools/documents/documents_module.hpp"

namespace {

int pdf_text(const char* bytes, std::size_t size, void* sink,
             void (*append)(void* sink, const char* text, std::size_t size)) {
  // The reader's own complaints about a damaged file would go to stderr; the caller reports.
  static const bool silenced = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)silenced;  // initialised once for its effect
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes, static_cast<int>(size)));
  if (!document) return velmiros_pdf_unreadable;
  if (document->is_locked()) return velmiros_pdf_locked;
  const int pages = document->pages();
  for (int index = 0; index < pages; ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    auto utf8 = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
    if (index > 0) append(sink, "\n", 1);
    append(sink, utf8.data(), utf8.size());
  }
  return velmiros_pdf_read;
}

const VelmirosDocumentsModule kModule{
    .abi = kVelmirosDocumentsModuleAbi,
    .pdf_text = pdf_text,
    .freexl_open = freexl_open,
    .freexl_close = freexl_close,
    .freexl_get_info = freexl_get_info,
    .freexl_get_worksheet_name = freexl_get_worksheet_name,
    .freexl_select_active_worksheet = freexl_select_active_worksheet,
    .freexl_worksheet_dimensions = freexl_worksheet_dimensions,
    .freexl_get_cell_value = freexl_get_cell_value,
    .lxw_strerror = lxw_strerror,
    .workbook_new_opt = workbook_new_opt,
    .workbook_add_worksheet = workbook_add_worksheet,
    .workbook_close = workbook_close,
    .worksheet_write_number = worksheet_write_number,
    .worksheet_write_boolean = worksheet_write_boolean,
    .worksheet_write_string = worksheet_write_string,
    .worksheet_write_formula = worksheet_write_formula,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VelmirosDocumentsModule*
velmiros_documents_module() {
  return &kModule;
}

// The statement journals of the wrapper's file layer: files held in memory (see
// sqlite_statement_journal.cpp).
#pragma once

#include <cstddef>

struct sqlite3_file;

namespace velmiros::base::sqlite_detail {

// The bytes a statement journal's file object takes (the layer's szOsFile covers it).
std::size_t statement_journal_size();

// Makes `file`, whose object is at least statement_journal_size() bytes, an empty statement
// journal held in memory. Always SQLITE_OK: its memory is taken at the first write.
int open_statement_journal(sqlite3_file* file);

}  // namespace velmiros::base::sqlite_detail

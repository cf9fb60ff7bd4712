// The lines of `make bench` that measure a piece the project writes itself where a library
// exists (docs/own-code.md) against that library, in this process where they can, the two
// taking turns round by round so that the machine's drift falls on both alike.
#pragma once

#include <filesystem>
#include <string>

namespace velmiros::bench {

// SHA-256 of 1 MiB and of 64-byte texts, ours and OpenSSL's; a fresh process's first hash
// with each (its time and resident memory), in processes of the sha256_first_use program.
void measure_sha256();

// A write transaction of many savepoints, with the statement journals held by the base
// library's file layer and by SQLite's own memory journal, on two databases in `dir`.
void measure_statement_journals(const std::filesystem::path& dir);

// A turn's model request written by the driver's writer and by building and dumping the
// library's value, and the model's reply read by the direct reader, the record reader and the
// library's parser. `request_body` is a request the daemon sent; `reply_body` a reply to it.
void measure_json(const std::string& request_body, const std::string& reply_body);

}  // namespace velmiros::bench

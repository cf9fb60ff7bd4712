// The first record member given twice in one object of a JSON text, found before any value
// is read; the members a record does not read may repeat.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime::web {

// The record member that `key` stands for in the object at `path` ("" the document, "results"
// the object under its member `results`, "results/[]" an element of that array), or nothing
// for a member the record does not read.
using MemberOf =
    std::function<std::optional<std::string>(std::string_view path, std::string_view key)>;

// "duplicate field `NAME`" for the first member that repeats; nullopt when none does (a text
// that is no JSON is left to the parser that reads it).
std::optional<std::string> first_repeated_member(std::string_view text, const MemberOf& member_of);

}  // namespace velmiros::runtime::web

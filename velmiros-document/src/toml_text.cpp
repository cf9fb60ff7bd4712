// TOML text to document value, through toml++.
#include "velmiros/document/toml_text.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include <toml++/toml.h>

namespace velmiros::document {
namespace {

SourcePos to_pos(const toml::source_position& p) {
  return SourcePos{static_cast<std::uint32_t>(p.line), static_cast<std::uint32_t>(p.column)};
}

template <typename T>
std::string stream_text(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

Value convert(const toml::node& node);

Value convert_table(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  // toml++ keeps tables sorted; the text order is recovered from where each key stands.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  Table out;
  out.reserve(entries.size());
  for (const auto& [key, node] : entries) out.emplace_back(std::string(key->str()), convert(*node));
  return Value(std::move(out));
}

Value convert(const toml::node& node) {
  Value out;
  switch (node.type()) {
    case toml::node_type::table:
      out = convert_table(*node.as_table());
      break;
    case toml::node_type::array: {
      Array elements;
      for (const auto& element : *node.as_array()) elements.push_back(convert(element));
      out = Value(std::move(elements));
      break;
    }
    case toml::node_type::string:
      out = Value(std::string(node.as_string()->get()));
      break;
    case toml::node_type::integer:
      out = Value(node.as_integer()->get());
      break;
    case toml::node_type::floating_point:
      out = Value(node.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      out = Value(node.as_boolean()->get());
      break;
    case toml::node_type::date:
      out = Value(DateTimeText{stream_text(node.as_date()->get())});
      break;
    case toml::node_type::time:
      out = Value(DateTimeText{stream_text(node.as_time()->get())});
      break;
    case toml::node_type::date_time:
      out = Value(DateTimeText{stream_text(node.as_date_time()->get())});
      break;
    case toml::node_type::none:
      break;
  }
  out.begin = to_pos(node.source().begin);
  SourcePos end = to_pos(node.source().end);
  if (end.column > 1) end.column -= 1;
  out.end = end;
  return out;
}

}  // namespace

std::expected<Value, ReadError> parse_toml(std::string_view text) {
  toml::parse_result result = toml::parse(text);
  if (!result) {
    const toml::parse_error& err = result.error();
    ReadError error;
    error.message = std::string(err.description());
    error.position = to_pos(err.source().begin);
    error.source = std::make_shared<const std::string>(text);
    return std::unexpected(std::move(error));
  }
  Value root = convert_table(result.table());
  root.begin = SourcePos{1, 1};
  return root;
}

}  // namespace velmiros::document

// Reading and writing of integration templates through the record reader.
#include "velmiros/extensions/integration_template.hpp"

namespace velmiros::extensions {

// Converts integration templates between TOML text, document values and structs. Parsing runs in
// two steps, text to document and document to template, and a failure in either becomes a
// TomlParse error with the same wording. The transport codec hands its work to the shared MCP
// transport reader and writer, so templates use their form.
std::expected<McpTransportTemplate, ReadError> Codec<McpTransportTemplate>::read(
    const Value& value, const document::ReadOptions&) {
  auto read = types::read_named_mcp_transport(value, "McpTransportTemplate");
  if (!read) return std::unexpected(std::move(read.error()));
  return McpTransportTemplate{std::move(*read)};
}

Value Codec<McpTransportTemplate>::write(const McpTransportTemplate& transport,
                                         const document::WriteOptions& options) {
  return types::ValueCodec<types::McpTransportEntry>::write(transport, options);
}

std::expected<IntegrationTemplate, ReadError> read_integration_template(const Value& value) {
  return document::read_value<IntegrationTemplate>(value, document::kConfigReading);
}

// Gives the message alone for an error without a key path, otherwise adds the path, as in "message
// in `a.b`".
std::string read_error_text(const ReadError& error) {
  std::string text = error.message;
  if (!error.key_path.empty()) text += " in `" + error.dotted_path() + "`";
  return text;
}

std::expected<IntegrationTemplate, ExtensionError> parse_integration_template(
    std::string_view toml) {
  auto document = document::parse_toml(toml);
  if (!document)
    return std::unexpected(ExtensionError::toml_parse(read_error_text(document.error())));
  auto tmpl = read_integration_template(*document);
  if (!tmpl) return std::unexpected(ExtensionError::toml_parse(read_error_text(tmpl.error())));
  return std::move(*tmpl);
}

Value write_integration_template(const IntegrationTemplate& tmpl) {
  return document::write_value(tmpl, document::kTomlWriting);
}

// allowed_paths is answered before the search because it need not be in the required list. A name
// found nowhere gives nullopt, and the installer leaves it out of its message.
std::optional<std::string> missing_credential_label(const std::vector<RequiredEnvVar>& required,
                                                    std::string_view name) {
  if (name == "allowed_paths") return "Allowed directories (allowed_paths)";
  for (const auto& var : required) {
    if (var.name == name) return var.label + " (" + var.name + ")";
  }
  return std::nullopt;
}

}  // namespace velmiros::extensions

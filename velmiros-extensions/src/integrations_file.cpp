// Reading and writing of integrations.toml.
#include "velmiros/extensions/integrations_file.hpp"

#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::extensions {
namespace {

constexpr std::string_view kValueWriteFailure = "an error occurred when writing a value";

}  // namespace

std::string format_installed_at(base::TimePoint time) {
  // The same form as the orchestration records' times: a fraction only when there is one.
  return types::orchestration_timestamp_text(time);
}

std::expected<InstalledAt, ReadError> Codec<InstalledAt>::read(const Value& value,
                                                               const document::ReadOptions&) {
  if (!value.is_string()) {
    return std::unexpected(
        read_errors::invalid_type(value, "an RFC 3339 formatted date and time string"));
  }
  auto time = base::parse_rfc3339(value.as_string());
  if (!time) {
    return std::unexpected(
        read_errors::invalid_value(value, "an RFC 3339 date and time with an offset"));
  }
  return InstalledAt{*time};
}

Value Codec<InstalledAt>::write(const InstalledAt& at, const document::WriteOptions&) {
  return Value(format_installed_at(at.time));
}

std::expected<std::string, ExtensionError> write_integrations_file(const IntegrationsFile& file) {
  const Value root = document::write_value(file, document::kTomlWriting);
  auto text = document::write_toml_text(root, document::TomlLayout{.multiline_arrays = true});
  // Every value the writer refuses (a text that is not UTF-8, say) is reported with one text.
  if (!text) return std::unexpected(ExtensionError::toml_parse(std::string(kValueWriteFailure)));
  return std::move(*text);
}

std::expected<IntegrationsFile, ExtensionError> read_integrations_file(std::string_view text) {
  auto document = document::parse_toml(text);
  if (!document)
    return std::unexpected(ExtensionError::toml_parse(read_error_text(document.error())));
  auto file = document::read_value<IntegrationsFile>(*document, document::kConfigReading);
  if (!file) return std::unexpected(ExtensionError::toml_parse(read_error_text(file.error())));
  return std::move(*file);
}

}  // namespace velmiros::extensions

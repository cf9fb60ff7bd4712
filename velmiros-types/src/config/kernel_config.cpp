// Reading of the root record of config.toml and the whole default configuration.
#include "velmiros/types/config/kernel_config.hpp"

#include <utility>

namespace velmiros::types {
namespace {

// Which of the keys completed from the whole default configuration the value gave.
struct GivenKeys {
  // Each flag records that the key was present, not that its value differs from the default. A key
  // written with the default value still counts as given.
  bool home_dir = false;
  bool data_dir = false;
  bool log_level = false;
  bool api_listen = false;
  bool network_enabled = false;
  bool default_model = false;
  bool memory = false;
  bool network = false;
  bool channels = false;
  bool api_key = false;

  // Both directories are derived from the home directory, so a home that cannot be found matters
  // only when at least one of them was left out.
  bool home_needed() const { return !home_dir || !data_dir; }
};

GivenKeys given_in_table(const Value& table) {
  GivenKeys given;
  for (const auto& [key, value] : table.as_table()) {
    // The flags are or-ed because every pass looks at one key only; plain assignment would let the
    // next key clear a flag already set.
    given.home_dir |= key == "home_dir";
    given.data_dir |= key == "data_dir";
    given.log_level |= key == "log_level";
    // Two spellings set the same field, so either one keeps the default listen address from
    // replacing it.
    given.api_listen |= key == "api_listen" || key == "listen_addr";
    given.network_enabled |= key == "network_enabled";
    given.default_model |= key == "default_model";
    given.memory |= key == "memory";
    given.network |= key == "network";
    given.channels |= key == "channels";
    given.api_key |= key == "api_key";
  }
  return given;
}

// An array gives the keys before its end, counted in declaration order.
GivenKeys given_in_array(const Value& array) {
  const std::size_t n = array.as_array().size();
  // Each bound is the field's position in the record. Position 1 belongs to a field not completed
  // here, hence the step from 0 to 2. An array of 4 elements gives home_dir, data_dir and
  // log_level, while api_listen and the rest are completed. Reordering the record's fields means
  // changing these numbers.
  return GivenKeys{.home_dir = n > 0,
                   .data_dir = n > 2,
                   .log_level = n > 3,
                   .api_listen = n > 4,
                   .network_enabled = n > 5,
                   .default_model = n > 6,
                   .memory = n > 7,
                   .network = n > 8,
                   .channels = n > 9,
                   .api_key = n > 10};
}

// Overwrites only the fields whose key was absent; fields not listed here keep what the record
// reader gave them. A key newly completed this way needs a flag in GivenKeys, a line in both
// given_in functions and a line here. The defaults are moved from, so they must not be used
// afterwards.
void complete_from_defaults(KernelConfig& config, KernelConfig&& defaults, const GivenKeys& given) {
  if (!given.home_dir) config.home_dir = std::move(defaults.home_dir);
  if (!given.data_dir) config.data_dir = std::move(defaults.data_dir);
  if (!given.log_level) config.log_level = std::move(defaults.log_level);
  if (!given.api_listen) config.api_listen = std::move(defaults.api_listen);
  if (!given.network_enabled) config.network_enabled = defaults.network_enabled;
  if (!given.default_model) config.default_model = std::move(defaults.default_model);
  if (!given.memory) config.memory = std::move(defaults.memory);
  if (!given.network) config.network = std::move(defaults.network);
  if (!given.channels) config.channels = std::move(defaults.channels);
  if (!given.api_key) config.api_key = std::move(defaults.api_key);
}

// Builds the whole default configuration and completes `config` from it. When the home
// directory cannot be found, the keys that do not depend on it come from the record's own
// defaults, which are the same values.
std::expected<KernelConfig, ReadError> complete(KernelConfig config,
                                                std::expected<KernelConfig, HomeDirError> defaults,
                                                const GivenKeys& given) {
  if (!defaults) {
    // The home failure becomes a read error here, carrying the same message.
    if (given.home_needed()) return std::unexpected(read_errors::custom(defaults.error().message));
    defaults = KernelConfig{};
  }
  complete_from_defaults(config, std::move(*defaults), given);
  return config;
}

}  // namespace

// Fails only when no home directory can be chosen. With a home of /srv/v the data directory
// becomes /srv/v/data.
std::expected<KernelConfig, HomeDirError> default_kernel_config(const HomeEnvironment& home) {
  auto home_dir = velmiros_home_dir(home);
  if (!home_dir) return std::unexpected(home_dir.error());
  KernelConfig config;
  config.home_dir = *home_dir;
  config.data_dir = *home_dir / "data";
  // This value belongs to the whole default configuration only: complete_from_defaults does not
  // copy it, so a value read without a schema version does not pick it up from here.
  config.config_schema_version = 1;
  return config;
}

std::expected<KernelConfig, HomeDirError> default_kernel_config() {
  return default_kernel_config(process_home_environment());
}

// A refusal by the record reader is returned before any home failure, in both forms. A missing
// home is reported only once the record itself has been read, and only if a directory has to be
// filled in.
std::expected<KernelConfig, ReadError> read_kernel_config(const Value& value,
                                                          const HomeEnvironment& home) {
  if (value.is_array()) {
    // The positional form builds the defaults before its first element.
    auto defaults = default_kernel_config(home);
    auto config = read_record<KernelConfig>(value, kConfigReading);
    if (!config) return std::unexpected(std::move(config.error()));
    return complete(std::move(*config), std::move(defaults), given_in_array(value));
  }
  auto config = read_record<KernelConfig>(value, kConfigReading);
  if (!config) return std::unexpected(std::move(config.error()));
  // The flags come from the raw value, since the finished record no longer shows which keys were
  // absent.
  return complete(std::move(*config), default_kernel_config(home), given_in_table(value));
}

std::expected<KernelConfig, ReadError> read_kernel_config(const Value& value) {
  return read_kernel_config(value, process_home_environment());
}

std::expected<KernelConfig, ReadError> ValueCodec<KernelConfig>::read(const Value& value,
                                                                      const ReadOptions&) {
  return read_kernel_config(value);
}

// Writes the record as it stands, completed fields included, so reading the written form back no
// longer depends on the environment for keys it contains.
Value ValueCodec<KernelConfig>::write(const KernelConfig& config, const WriteOptions& options) {
  return write_record(config, options);
}

}  // namespace velmiros::types

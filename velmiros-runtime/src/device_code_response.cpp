#include "velmiros/runtime/device_code_response.hpp"

namespace velmiros::runtime {

std::expected<DeviceCodeResponse, types::ReadError> read_device_code_response(
    std::string_view json_text) {
  return types::read_json_text<DeviceCodeResponse>(json_text, types::kTextReading);
}

}  // namespace velmiros::runtime

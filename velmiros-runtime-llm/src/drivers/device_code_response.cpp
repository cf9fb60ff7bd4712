// The reader of the device-authorization reply.
#include "velmiros/runtime/drivers/device_code_response.hpp"

namespace velmiros::runtime {

std::expected<DeviceCodeResponse, document::ReadError> read_device_code_response(
    std::string_view json_text) {
  return document::read_json_text<DeviceCodeResponse>(json_text, document::kTextReading);
}

}  // namespace velmiros::runtime

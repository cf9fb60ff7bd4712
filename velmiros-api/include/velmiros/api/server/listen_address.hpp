// The address the API listens on, as the server reports it and the layers that derive allowed
// origins and hosts from it read it.
#pragma once

#include <string>

#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

struct ListenAddress {
  PeerAddress ip;  // with its port
  // "http://127.0.0.1:50051" or "http://[::1]:50051".
  std::string origin() const;
};

}  // namespace velmiros::api

// The listen address's origin.
#include "velmiros/api/server/listen_address.hpp"

namespace velmiros::api {

std::string ListenAddress::origin() const {
  std::string host = ip.is_v6 ? "[" + ip.ip_text() + "]" : ip.ip_text();
  return "http://" + host + ":" + std::to_string(ip.port);
}

}  // namespace velmiros::api

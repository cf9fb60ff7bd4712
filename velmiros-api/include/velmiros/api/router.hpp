// The route table with its matching rules, the assembled application (routes wrapped in the
// layers) and `build_router`, which turns the kernel's services into that application.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/layer.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/api/server/listen_address.hpp"
#include "velmiros/api/server/request_handler.hpp"

namespace velmiros::api {

using Handler = std::function<Response(const std::shared_ptr<AppState>&, Request&)>;

// Paths are matched segment by segment, exactly and case-sensitively. A literal segment wins
// over `{name}` (one non-empty segment), which wins over a final `{*name}` (the non-empty rest,
// slashes included). The method is chosen only after the path: a known path with another
// method gets 405, an unknown path 404.
class RouteTable {
 public:
  RouteTable();
  ~RouteTable();
  RouteTable(RouteTable&&) noexcept;
  RouteTable& operator=(RouteTable&&) noexcept;

  // Throws std::logic_error for a malformed pattern or a method registered twice on a path.
  void add(std::string_view method, std::string_view pattern, Handler handler);

  struct Match {
    const Handler* handler = nullptr;          // null: the path is known but not with this method
    std::vector<std::string> allowed_methods;  // the path's methods, when `handler` is null
    std::map<std::string, std::string, std::less<>> params;
  };
  // Nothing when no pattern matches the path.
  std::optional<Match> match(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  struct LiteralPaths;
  std::unique_ptr<Node> root_;
  // The rows whose patterns have no captures, by their path: found in one look-up, as the
  // segment tree would find them (a literal segment wins at every position).
  std::unique_ptr<LiteralPaths> literal_paths_;
};

// Routes and layers, ready to answer requests. `handle` may run on any thread.
class ApiRouter final : public RequestHandler {
 public:
  ApiRouter(RouteTable routes, std::vector<Layer> layers_outermost_first,
            std::shared_ptr<AppState> state);
  // Its layers' continuations refer to it: it stays where it was made.
  ApiRouter(const ApiRouter&) = delete;
  ApiRouter& operator=(const ApiRouter&) = delete;
  Response handle(Request& request) const override;

  // Whether a request presents the credentials of the authentication layer (the server serves
  // such requests from places it keeps for them); false until a check is set.
  void set_credential_check(std::function<bool(const Request&)> check) {
    credential_check_ = std::move(check);
  }
  bool presents_credentials(const Request& request) const override {
    return credential_check_ && credential_check_(request);
  }

 private:
  Response run(std::size_t layer, Request& request) const;
  Response dispatch(Request& request) const;

  RouteTable routes_;
  std::vector<Layer> layers_;
  // The rest of the chain after each layer, made once instead of for every request.
  std::vector<Next> after_;
  std::shared_ptr<AppState> state_;
  std::function<bool(const Request&)> credential_check_;
};

// Registers the rows whose handlers this library serves, in table order.
void register_routes(RouteTable& table);

// Builds the application state, starts the samplers and assembles routes and layers. The
// layers, outermost first: CORS, tracing, compression, request id and log, security headers,
// the Host and Origin guard, the rate limiter, authentication.
std::pair<std::shared_ptr<ApiRouter>, std::shared_ptr<AppState>> build_router(
    std::shared_ptr<ApiKernel> kernel, const ListenAddress& listen);

}  // namespace velmiros::api

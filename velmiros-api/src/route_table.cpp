// The segment tree behind the route table.
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "velmiros/api/router.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::server");
  return instance;
}

}  // namespace

// Not in an unnamed namespace: the table's nodes, which have the program's linkage, hold it.
namespace route_table_detail {

// Hashes the texts of the keys and of the looked-up views alike.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace route_table_detail

using route_table_detail::TextHash;

struct RouteTable::Node {
  // A segment is found by its hash rather than by comparing it along a tree of the siblings.
  std::unordered_map<std::string, std::unique_ptr<Node>, TextHash, std::equal_to<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> rest;
  std::string rest_name;
  std::vector<std::pair<std::string, Handler>> methods;
};

struct RouteTable::LiteralPaths {
  // By the path without its first slash, as the search takes it (path_rest_of).
  std::unordered_map<std::string, const Node*, TextHash, std::equal_to<>> nodes;
};

RouteTable::RouteTable()
    : root_(std::make_unique<Node>()), literal_paths_(std::make_unique<LiteralPaths>()) {}
RouteTable::~RouteTable() = default;
RouteTable::RouteTable(RouteTable&&) noexcept = default;
RouteTable& RouteTable::operator=(RouteTable&&) noexcept = default;

namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void RouteTable::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (!pattern.starts_with("/")) throw std::logic_error("route pattern must begin with /");
  auto segments = split_segments(pattern);
  Node* node = root_.get();
  bool literal = true;  // no segment captures
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view s = segments[i];
    if (s.starts_with("{*") && s.ends_with("}")) {
      literal = false;
      if (i + 1 != segments.size()) throw std::logic_error("{*rest} must be the last segment");
      std::string name(s.substr(2, s.size() - 3));
      if (!node->rest) {
        node->rest = std::make_unique<Node>();
        node->rest_name = name;
      } else if (node->rest_name != name) {
        throw std::logic_error("conflicting capture names at one position");
      }
      node = node->rest.get();
    } else if (s.starts_with("{") && s.ends_with("}")) {
      literal = false;
      std::string name(s.substr(1, s.size() - 2));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::logic_error("conflicting parameter names at one position");
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[std::string(s)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  for (const auto& [m, h] : node->methods) {
    if (m == method) throw std::logic_error("method registered twice on one path");
  }
  node->methods.emplace_back(std::string(method), std::move(handler));
  // The root ("/") is found without a segment.
  if (literal && !segments.empty()) literal_paths_->nodes.emplace(pattern.substr(1), node);
}

namespace {

using Params = std::map<std::string, std::string, std::less<>>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment with its %XX escapes decoded; a "%" without two hex digits stays as it is.
std::string percent_decode_segment(std::string_view segment) {
  // The usual segment (an id) has no escape: it is its own text.
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int high = hex_digit(segment[i + 1]), low = hex_digit(segment[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += segment[i];
  }
  return out;
}

// The part of a path still to match: the text from the current segment on, or the end.
struct PathRest {
  std::string_view text;
  bool end = false;
};

PathRest path_rest_of(std::string_view path) {
  if (path.empty() || path == "/") return {{}, true};
  if (path.front() == '/') path.remove_prefix(1);
  return {path, false};
}

// Segments are taken from the path as the search goes down, without a list of them.
template <class Node>
const Node* find(const Node* node, PathRest at, Params& params) {
  if (at.end) return node->methods.empty() ? nullptr : node;
  const auto slash = at.text.find('/');
  const std::string_view s = at.text.substr(0, slash);
  const PathRest next =
      slash == std::string_view::npos ? PathRest{{}, true} : PathRest{at.text.substr(slash + 1)};
  if (auto it = node->literals.find(s); it != node->literals.end()) {
    if (auto found = find(it->second.get(), next, params)) return found;
  }
  if (node->param && !s.empty()) {
    if (auto found = find(node->param.get(), next, params)) {
      params.emplace(node->param_name, percent_decode_segment(s));
      return found;
    }
  }
  if (node->rest && !node->rest->methods.empty()) {
    if (!at.text.empty()) {
      params.emplace(node->rest_name, std::string(at.text));
      return node->rest.get();
    }
  }
  return nullptr;
}

}  // namespace

std::optional<RouteTable::Match> RouteTable::match(std::string_view method,
                                                   std::string_view path) const {
  Params params;
  const PathRest at = path_rest_of(path);
  const Node* node = nullptr;
  if (!at.end) {
    if (auto it = literal_paths_->nodes.find(at.text); it != literal_paths_->nodes.end()) {
      node = it->second;
    }
  }
  if (node == nullptr) node = find(root_.get(), at, params);
  if (!node) return std::nullopt;
  Match m;
  for (const auto& [name, handler] : node->methods) {
    if (name == method) m.handler = &handler;
  }
  if (m.handler) {
    m.params = std::move(params);
  } else {
    for (const auto& entry : node->methods) m.allowed_methods.push_back(entry.first);
  }
  return m;
}

ApiRouter::ApiRouter(RouteTable routes, std::vector<Layer> layers, std::shared_ptr<AppState> state)
    : routes_(std::move(routes)), layers_(std::move(layers)), state_(std::move(state)) {
  after_.reserve(layers_.size());
  for (std::size_t layer = 0; layer < layers_.size(); ++layer) {
    after_.emplace_back([this, layer](Request& r) { return run(layer + 1, r); });
  }
}

Response ApiRouter::handle(Request& request) const {
  return run(0, request);
}

Response ApiRouter::run(std::size_t layer, Request& request) const {
  if (layer == layers_.size()) return dispatch(request);
  return layers_[layer](request, after_[layer]);
}

Response ApiRouter::dispatch(Request& request) const {
  auto match = routes_.match(request.method, request.path());
  if (!match) return Response{.status = 404};
  if (!match->handler) {
    Response response{.status = 405};
    std::string allow;
    for (const auto& m : match->allowed_methods) allow += (allow.empty() ? "" : ",") + m;
    response.headers.set("allow", allow);
    return response;
  }
  // A segment that is no text once decoded never reaches a handler.
  for (const auto& [name, value] : match->params) {
    if (!text::is_valid_utf8(value)) {
      return Response::text(400, "Invalid URL: Cannot parse `" + name +
                                     "`: the decoded path segment is not valid UTF-8");
    }
  }
  request.path_params = std::move(match->params);
  if (!request.read_body) return (*match->handler)(state_, request);
  // The layers passed on the headers alone; the body is read only now, and the handler runs
  // once it is there. The server keeps the request alive until the reply is written.
  const Handler* handler = match->handler;
  Request* held = &request;
  return Response::later([handler, held, state = state_](ReplySink sink) {
    auto read = std::move(held->read_body);
    held->read_body = nullptr;
    // Called once: the sink is handed on, not copied (a copy of it copies every finish of the
    // layers the reply passed).
    read([handler, held, state, sink = std::move(sink)](std::optional<Response> refusal) mutable {
      if (refusal) return sink(std::move(*refusal));
      Response response;
      try {
        response = (*handler)(state, *held);
      } catch (const std::exception& e) {
        logger().error("handler failed", {{"error", e.what()}});
        response = Response::text(500, "Internal Server Error");
      }
      if (response.deferred) return response.deferred(std::move(sink));
      sink(std::move(response));
    });
  });
}

}  // namespace velmiros::api

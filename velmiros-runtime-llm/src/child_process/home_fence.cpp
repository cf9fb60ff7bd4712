// The fence of the daemon's children, from the one list of the home's protected entries.
#include "velmiros/runtime/child_process/home_fence.hpp"

#include <array>
#include <string>
#include <system_error>

#include "velmiros/types/config/home_protected.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;

// Secret files the home may not hold yet: closed by name, so that the home is always fenced
// level by level and a file written there after the child started stays out of its reach.
constexpr std::array<std::string_view, 4> kClosedByName = {"secrets.env", "config.toml",
                                                           "hand_state.json", "operator.token"};

}  // namespace

std::optional<base::ChildFence> home_child_fence(const std::optional<fs::path>& home,
                                                 const std::optional<fs::path>& workspace) {
  if (!home) return std::nullopt;
  std::error_code error;
  const fs::path root = fs::canonical(*home, error);
  if (error) return std::nullopt;
  base::ChildFence fence;
  for (std::string_view name : kClosedByName) fence.closed.push_back(root / name);
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::string segments[] = {name};
    if (types::classify_home_path(segments) != types::HomeEntryClass::Open) {
      fence.closed.push_back(it->path());
    }
  }
  if (workspace) {
    if (auto own = fs::canonical(*workspace, error); !error) fence.kept.push_back(own);
  }
  return fence;
}

}  // namespace velmiros::runtime::tools

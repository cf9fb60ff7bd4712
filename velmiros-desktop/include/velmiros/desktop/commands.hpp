// The desktop commands that the dashboard page calls by name with one JSON object of
// arguments, and the dispatcher that reads the arguments and answers each call once. The
// host's facilities (autostart, opening folders) are passed in, so the commands run and are
// tested without a display.
#pragma once

#include <optional>
#include <string_view>

#include "velmiros/desktop/desktop_host.hpp"

namespace velmiros::desktop {

// nullopt when the name is not a command of this host (the caller answers "not found").
std::optional<CommandReply> invoke_handler(DesktopHost& context, std::string_view name,
                                           std::string_view args_json);

// Commands that wait on the network: the host runs them off the window's thread and answers
// the page when they end.
bool runs_as_task(std::string_view name);

}  // namespace velmiros::desktop

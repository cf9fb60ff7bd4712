// Request bodies and query values in application/x-www-form-urlencoded form, as the OAuth token
// endpoints and the form-posting platform APIs read them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velmiros::channels {

// Letters, digits and "*-._" stay, a space becomes "+", every other byte "%XX" (upper case).
std::string form_component(std::string_view text);

// "name=value&name=value", each side encoded, in the order given.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace velmiros::channels

// Reading the page after a command may have changed it: the bounded wait for the document to
// leave its loading state, and the page summary (title, address, cleaned text).
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/browser/browser_error.hpp"

namespace velmiros::runtime::browser {

class CdpConnection;

// A string answer whose whole text is JSON is replaced by the parsed value; others stay.
nlohmann::json decode_page_answer(nlohmann::json value);

// At most 150 probes of the ready state, 200 ms apart; never fails, and goes on the same way
// whether the page became ready or the bound ran out (or a stop request came).
void wait_for_page_load(CdpConnection& connection, const std::stop_token& stop = {});

// {content, title, url}: the page-info answer's title and url (null where missing) and the
// read-page script's content (empty when that script fails). Error: the page-info failure.
BrowserResult<nlohmann::json> page_summary(CdpConnection& connection);

// Pauses for `duration`, or until a stop request; false when stopped.
bool pause_for(std::chrono::milliseconds duration, const std::stop_token& stop);

}  // namespace velmiros::runtime::browser

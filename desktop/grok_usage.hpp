// The Grok meter: tokens of all Grok sessions' completed turns since local midnight and the
// context-window fill of the fullest session, from the logs under the Grok sessions folder.
// Each log's figures are remembered until it changes or the day turns.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/json.hpp"

namespace zindo::desktop::grok_usage {

std::filesystem::path sessions_root();
// Local midnight of today in seconds since the epoch; 0 when it is not one instant.
std::int64_t local_midnight();
// The `grok_usage` reply for the sessions folder.
core::OrderedJson aggregate(const std::filesystem::path& root);

}  // namespace zindo::desktop::grok_usage

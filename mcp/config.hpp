// Which graph zindo-mcp uses: ZINDO_KG_URL (or its twin) when it is set and is not one of
// the legacy built-in local URLs, else the runtime URL that the desktop keeps in the private
// file `graph/runtime-url` of the shared data directory. Every URL must be a plain
// postgres:// or postgresql:// URI, so that nothing else reaches the SQL client's settings.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zindo::mcp {

// URLs that earlier versions used for the local engine; a ZINDO_KG_URL equal to one of
// them (after trimming) counts as unset.
inline constexpr std::array<std::string_view, 2> kLegacyLocalUrls = {
    "postgresql://zindo:zindo@127.0.0.1:15432/zindo_kg",
    "postgresql://zindo:zindo@localhost:15432/zindo_kg"};

// The URL trimmed of Unicode white space, or "Graph connection must be a nonempty
// PostgreSQL URL".
core::Result<std::string> validate_url(std::string_view candidate);

// The graph URL for this process (see above); a failed read of the runtime-url file keeps
// the reader's error as the cause.
core::Result<std::string> graph_url();

}  // namespace zindo::mcp

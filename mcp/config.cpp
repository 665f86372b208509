#include "mcp/config.hpp"

#include <cstdlib>

#include "core/paths.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "kg/requests.hpp"
#include "mcp/env.hpp"

namespace zindo::mcp {

core::Result<std::string> validate_url(std::string_view candidate) {
  std::string_view url = core::trim_white_space(candidate);
  bool ok = url.starts_with("postgresql://") || url.starts_with("postgres://");
  for (size_t p = 0; ok && p < url.size();) {
    auto c = core::utf8_next(url, p);
    ok = c && !(*c <= 0x1f || (*c >= 0x7f && *c <= 0x9f));
  }
  if (!ok) return core::fail("Graph connection must be a nonempty PostgreSQL URL");
  return std::string(url);
}

core::Result<std::string> graph_url() {
  if (auto v = var("ZINDO_KG_URL")) {
    std::string_view trimmed = core::trim_white_space(*v);
    bool legacy = false;
    for (auto l : kLegacyLocalUrls) legacy = legacy || trimmed == l;
    if (!legacy) return validate_url(*v);
  }
  const char* home = std::getenv("HOME");
  if (!home || !core::is_valid_utf8(home))
    return core::fail("HOME is unavailable; set ZINDO_KG_URL explicitly");
  auto text = core::read_private_file(core::paths::shared_data_dir() / "graph" / "runtime-url");
  if (!text)
    return std::unexpected(std::move(text).error().context(
        "Local graph credentials are unavailable. Start or upgrade the engine in zindo "
        "Settings \u2192 Graph, or set ZINDO_KG_URL for a team graph"));
  return validate_url(*text);
}

}  // namespace zindo::mcp

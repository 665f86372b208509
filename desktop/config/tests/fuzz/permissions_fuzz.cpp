// The access decision for one call (command, window, webview and page origin as NUL-separated
// fields), then the opener's checks on a URL and a path for the grants that let it through,
// and the two pattern matchers on the same fields.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/config/permissions.hpp"
#include "desktop/config/tests/fuzz/fields.hpp"

using namespace zindo::desktop::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AccessAuthority authority = build_access_authority();
  auto [command, window, webview, origin, target, app] = zindo::fuzz::fields<6>(data, size);
  std::optional<std::string_view> with_app;
  if (!app.empty()) with_app = app;
  if (auto decision = authority.decide(command, window, webview, classify_origin(origin))) {
    (void)authority.check_open_url(*decision, target, with_app);
    (void)authority.check_open_path(*decision, target, with_app);
  }
  (void)path_pattern_matches(command, target);
  (void)GlobPattern{std::string(window)}.matches(webview);
  return 0;
}

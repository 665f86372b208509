// The serving rule of the application scheme over the embedded front end: any URL, request
// origin and configured policy (fields split at NUL bytes). An answer always has a status
// and, for a served page, carries no nonce placeholder any more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/config/assets.hpp"
#include "desktop/config/tests/fuzz/fields.hpp"

using namespace zindo::desktop::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [url, origin, csp] = zindo::fuzz::fields<3>(data, size);
  std::optional<std::string_view> policy;
  if (!csp.empty()) policy = csp;
  AssetResponse r =
      serve_asset(embedded_assets(), url, origin, policy, [] { return std::string("42"); });
  if (r.status < 100 || r.status > 599) std::abort();
  if (r.status == 200 && (r.body.find(kScriptNoncePlaceholder) != std::string::npos ||
                          r.body.find(kStyleNoncePlaceholder) != std::string::npos))
    std::abort();
  (void)media_type(url, origin);
  return 0;
}

/*
 * Builds the application's fixed configuration in code and packs it for start-up. app_context is
 * the entry point: it takes the settings from app_config, which includes the content security
 * policy, checks the development URL and the version, and adds the drawn icon and the caller's
 * assets. A bad value ends in an exception. No state is kept between calls, so app_config can also
 * be called alone, as the update check does for the version.
 */
#include "desktop/config/app_config.hpp"

#include <charconv>
#include <stdexcept>

namespace zindo::desktop::config {
namespace {

// The hosts the front end talks to: GitHub, the identity and database service, the presence
// authorisation endpoint, the realtime messaging service, and the product sites.
constexpr const char* kConnectSources[] = {
    "https://api.github.com",
    "https://github.com",
    "https://*.supabase.co",
    "wss://*.supabase.co",
    "https://presence.zindo.app",
    "https://*.ably.io",
    "wss://*.ably.io",
    "https://*.ably-realtime.com",
    "wss://*.ably-realtime.com",
    "https://*.ably.net",
    "wss://*.ably.net",
    "https://zindo.app",
    "https://kestomar.app",
};

// A 32 × 32 icon drawn at start-up: the window background colour with a lighter "z".
Icon default_icon() {
  Icon icon{32, 32, std::vector<uint8_t>(32 * 32 * 4)};
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      // Two bars, rows 7 to 9 and 22 to 24, joined by a stroke four pixels wide that falls to the
      // left: columns 20 to 23 in row 10, columns 9 to 12 in row 21.
      bool bar = (y >= 7 && y <= 9) || (y >= 22 && y <= 24);
      bool diag = y > 9 && y < 22 && (x + y >= 30 && x + y <= 33);
      bool z = x >= 7 && x <= 24 && (bar || diag);
      // Rows follow one another with four bytes a pixel, so x = 1, y = 2 starts at byte (2 × 32 +
      // 1) × 4 = 260.
      uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      p[0] = z ? 0x7A : 0x12;
      p[1] = z ? 0xA2 : 0x12;
      p[2] = z ? 0xF7 : 0x12;
      p[3] = 0xFF;
    }
  }
  return icon;
}

}  // namespace

// The front end can connect to its own origin and the hosts in kConnectSources; a new service must
// be added there or the web view blocks it. Inline styles are allowed, inline scripts are not.
std::string content_security_policy() {
  std::string connect = "connect-src 'self'";
  for (const char* s : kConnectSources) connect += std::string(" ") + s;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
         "'self' https: data:; " +
         connect + "; font-src 'self' data:";
}

// Accepts exactly three dotted numbers: "0.7.50" gives 0, 7 and 50, while "1.2", "1.02.3" and
// "1.2.3-beta" give nothing. A number too large for 64 bits is refused as well.
std::optional<SemVer> parse_semver(const std::string& text) {
  SemVer v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    // No leading zeros in a version number other than 0 itself.
    if (*p == '0' && next - p > 1) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return v;
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = "zindo";
  // Must stay in the form parse_semver accepts, or app_context throws at start-up.
  c.version = "0.7.50";
  c.identifier = "app.zindo.desktop";

  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "zindo";
  w.width = 1280;
  w.height = 800;
  w.min_width = 880;
  w.min_height = 560;
  w.title_bar_style = "overlay";
  w.hidden_title = true;
  w.traffic_light_position = {14, 18};
  w.background_color = {0x12, 0x12, 0x12, 0xFF};
  c.windows.push_back(std::move(w));

  c.security.csp = content_security_policy();
#ifndef NDEBUG
  c.build.dev_url = "http://127.0.0.1:1420/";
#endif
  c.build.frontend_dist = "../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.external_bins = {"binaries/zindo-mcp"};
  c.bundle.minimum_system_version = "12.0";
  return c;
}

AppContext app_context(const AssetTable& assets) {
  AppConfig config = app_config();
  if (config.build.dev_url && !config.build.dev_url->starts_with("http://")) {
    throw std::runtime_error("invalid development server URL");
  }
  auto version = parse_semver(config.version);
  if (!version) throw std::runtime_error("invalid version " + config.version);
  PackageInfo package{"zindo", *version, "", "zindo — multi-agent cockpit", "zindo-desktop"};
  // The config is moved from here, so the version had to be read before. The assets are kept by
  // address and must outlive the context.
  return AppContext{std::move(config), std::move(package), default_icon(), &assets,
                    build_access_authority()};
}

}  // namespace zindo::desktop::config

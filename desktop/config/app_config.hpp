// The desktop's built-in configuration and the application context the shell runs on:
// identity, the one configured (main) window, the content security policy, build and bundle
// settings, the package information, the default window icon, the embedded assets and the
// access authority. Everything here is a constant of the program; nothing is read from disk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/config/assets.hpp"
#include "desktop/config/permissions.hpp"

namespace zindo::desktop::config {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0xFF;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  std::string title_bar_style;  // "overlay": content under a transparent title bar
  bool hidden_title = false;
  std::optional<std::pair<double, double>> traffic_light_position;
  Rgba background_color;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, visible = true, focus = true, focusable = true;
  bool create = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false;
  std::optional<std::string> theme;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool modify_script_src = true;  // the shell adds nonces and hashes to script-src
  bool modify_style_src = true;
  bool freeze_prototype = false;
  bool asset_protocol = false;  // no scheme for reading local files
  bool private_window_api = true;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct BuildConfig {
  std::optional<std::string> dev_url;  // only in debug builds
  std::string frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
  std::string minimum_system_version;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Icon default_icon;
  const AssetTable* assets = nullptr;
  AccessAuthority authority;
};

// The six-directive policy of every served page.
std::string content_security_policy();

// "major.minor.patch" with decimal numbers; nothing for any other text.
std::optional<SemVer> parse_semver(const std::string& text);

AppConfig app_config();

// Builds the whole context. The parsed constants are checked here; a bad one throws, which
// ends the building thread abnormally (start-up then exits with status 101).
AppContext app_context(const AssetTable& assets);

}  // namespace zindo::desktop::config

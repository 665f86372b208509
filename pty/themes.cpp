/*
 * Holds the four theme texts as constants and writes them to disk. An install runs from
 * install_host(), which finds the home folder, to write_into_build_context(), which creates the
 * themes subfolder and passes each entry of theme_files() to replace_file(). That last step writes
 * a temporary file and renames it over the target, so a theme is replaced whole or not at all. The
 * ids returned by theme_pref_for() repeat the file names without their extension, so renaming a
 * file means changing both places and the tests.
 */
#include "pty/themes.hpp"

#include <unistd.h>
#include <atomic>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

namespace zindo::pty::themes {

namespace fs = std::filesystem;

namespace {

// zindo-nightfall.json
constexpr const char* kNightfall = R"json({
  "name": "zindo Nightfall",
  "base": "dark",
  "overrides": {
    "claude": "#ff8a63",
    "claudeShimmer": "#ffb59e",
    "text": "#f2f6fc",
    "inverseText": "#071122",
    "inactive": "#9fb3d1",
    "inactiveShimmer": "#c2d2ea",
    "subtle": "#8395b4",
    "suggestion": "#9fc4f5",
    "permission": "#c9a2ff",
    "permissionShimmer": "#ddc4ff",
    "remember": "#f4d49b",

    "success": "#6ecd9c",
    "error": "#ff6b7a",
    "warning": "#f4d49b",
    "warningShimmer": "#ffe3b3",
    "merged": "#c9a2ff",

    "promptBorder": "#9fc4f5",
    "promptBorderShimmer": "#bcd8fa",
    "planMode": "#8fdde8",
    "autoAccept": "#6ecd9c",
    "bashBorder": "#f6c6d8",
    "ide": "#8fdde8",
    "fastMode": "#ff8a63",
    "fastModeShimmer": "#ffb59e",

    "diffAdded": "#0f2e20",
    "diffRemoved": "#3a1620",
    "diffAddedDimmed": "#0a2017",
    "diffRemovedDimmed": "#280f16",
    "diffAddedWord": "#1c5c3f",
    "diffRemovedWord": "#7a2434",

    "userMessageBackground": "#0c1a33",
    "userMessageBackgroundHover": "#0e1e3c",
    "bashMessageBackgroundColor": "#101a30",
    "memoryBackgroundColor": "#1a1608",
    "selectionBg": "#14263f",

    "rate_limit_fill": "#6ecd9c",
    "rate_limit_empty": "#2a3a52",
    "briefLabelYou": "#9fb3d1",
    "briefLabelClaude": "#ff8a63"
  }
}
)json";

// zindo-daybreak.json
constexpr const char* kDaybreak = R"json({
  "name": "zindo Daybreak",
  "base": "light",
  "overrides": {
    "claude": "#c2410c",
    "claudeShimmer": "#ad3a0a",
    "text": "#0b1b33",
    "inverseText": "#fcfbf8",
    "inactive": "#54637c",
    "inactiveShimmer": "#4a5872",
    "subtle": "#647082",
    "suggestion": "#1e5eff",
    "permission": "#7c3aed",
    "permissionShimmer": "#6d2fd8",
    "remember": "#8a6300",

    "success": "#1d7a4e",
    "error": "#dc2626",
    "warning": "#8a6300",
    "warningShimmer": "#7a5700",
    "merged": "#7c3aed",

    "promptBorder": "#1e5eff",
    "promptBorderShimmer": "#1550e0",
    "planMode": "#0e7d94",
    "autoAccept": "#1d7a4e",
    "bashBorder": "#a4457e",
    "ide": "#0e7d94",
    "fastMode": "#c2410c",
    "fastModeShimmer": "#ad3a0a",

    "diffAdded": "#d6f0e0",
    "diffRemoved": "#fcdce1",
    "diffAddedDimmed": "#eaf7f0",
    "diffRemovedDimmed": "#fdedef",
    "diffAddedWord": "#a7e0c0",
    "diffRemovedWord": "#f7b8c2",

    "userMessageBackground": "#f4f2ec",
    "userMessageBackgroundHover": "#efece4",
    "bashMessageBackgroundColor": "#f4eee6",
    "memoryBackgroundColor": "#fbf3dd",
    "selectionBg": "#dbe6ff",

    "rate_limit_fill": "#1d7a4e",
    "rate_limit_empty": "#d8d4c8",
    "briefLabelYou": "#44546c",
    "briefLabelClaude": "#c2410c"
  }
}
)json";

// zindo-graphite.json
constexpr const char* kGraphite = R"json({
  "name": "zindo Graphite",
  "base": "dark",
  "overrides": {
    "claude": "#ff8a63",
    "claudeShimmer": "#ffb59e",
    "text": "#f2f1ee",
    "inverseText": "#121212",
    "inactive": "#9a9995",
    "inactiveShimmer": "#c6c5c1",
    "subtle": "#8b8a86",
    "suggestion": "#c6c5c1",
    "permission": "#c9a2ff",
    "remember": "#e8c07a",
    "success": "#7dd6a4",
    "error": "#f08c80",
    "warning": "#e8c07a",
    "warningShimmer": "#f2d5a4",
    "merged": "#c9a2ff",
    "promptBorder": "#9a9995",
    "promptBorderShimmer": "#c6c5c1",
    "planMode": "#8fdde8",
    "autoAccept": "#7dd6a4",
    "bashBorder": "#f6c6d8",
    "ide": "#8fdde8",
    "fastMode": "#ff8a63",
    "fastModeShimmer": "#ffb59e",
    "diffAdded": "#12291e",
    "diffRemoved": "#2e1518",
    "diffAddedDimmed": "#0e1f17",
    "diffRemovedDimmed": "#210f12",
    "diffAddedWord": "#1f5c40",
    "diffRemovedWord": "#6f2429",
    "userMessageBackground": "#1a1a1a",
    "userMessageBackgroundHover": "#212121",
    "bashMessageBackgroundColor": "#1c1a1c",
    "memoryBackgroundColor": "#211d14",
    "selectionBg": "#2a2a2a",
    "rate_limit_fill": "#7dd6a4",
    "rate_limit_empty": "#3a3a3a",
    "briefLabelYou": "#9a9995",
    "briefLabelClaude": "#ff8a63"
  }
}
)json";

// zindo-high-contrast.json
constexpr const char* kHighContrast = R"json({
  "name": "zindo High Contrast",
  "base": "dark",
  "overrides": {
    "claude": "#ff9a52",
    "claudeShimmer": "#ffb570",
    "text": "#ffffff",
    "inverseText": "#000000",
    "inactive": "#cccccc",
    "inactiveShimmer": "#e6e6e6",
    "subtle": "#a6a6a6",
    "suggestion": "#66ccff",
    "permission": "#d79bff",
    "permissionShimmer": "#e6b8ff",
    "remember": "#ffe500",

    "success": "#4dff91",
    "error": "#ff6b6b",
    "warning": "#ffe500",
    "warningShimmer": "#fff07a",
    "merged": "#d79bff",

    "promptBorder": "#66ccff",
    "promptBorderShimmer": "#a6ddff",
    "planMode": "#6cf5ff",
    "autoAccept": "#4dff91",
    "bashBorder": "#ff8ad8",
    "ide": "#6cf5ff",
    "fastMode": "#ff9a52",
    "fastModeShimmer": "#ffb570",

    "diffAdded": "#00331a",
    "diffRemoved": "#3a0a0a",
    "diffAddedDimmed": "#001f10",
    "diffRemovedDimmed": "#220606",
    "diffAddedWord": "#00703a",
    "diffRemovedWord": "#7a1a1a",

    "userMessageBackground": "#0a0a0a",
    "userMessageBackgroundHover": "#161616",
    "bashMessageBackgroundColor": "#0a0a0a",
    "memoryBackgroundColor": "#14140a",
    "selectionBg": "#1a3a4a",

    "rate_limit_fill": "#4dff91",
    "rate_limit_empty": "#333333",
    "briefLabelYou": "#cccccc",
    "briefLabelClaude": "#ff9a52"
  }
}
)json";

// Writes `text` to `path` through a temporary file in the same folder, so that a reader
// never sees a half-written theme.
core::Result<void> replace_file(const fs::path& path, const std::string& text) {
  // Unique per process and call: two panes starting at once may install the same theme.
  static std::atomic<unsigned> counter{0};
  // The temporary file sits beside the target because rename cannot cross file systems, and within
  // one it swaps the name in a single step.
  fs::path tmp = path;
  // The += appends to the file name without a path separator: in process 4242 the first call for
  // zindo-graphite.json writes zindo-graphite.json.tmp-4242-0, the next call ends in -1. The name
  // no longer ends in .json.
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  {
    // Binary mode keeps the bytes as they are in the constant. The enclosing block closes the
    // stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Small writes stay in the stream's buffer, so an error such as a full disk may show only on
    // flushing. Without this line the check below could pass and the error would be lost in the
    // destructor.
    out.flush();
    if (!out) {
      std::error_code ec;
      // The error of the removal is dropped: the failed write is what the caller needs to hear
      // about, and the file may not exist if opening it failed.
      fs::remove(tmp, ec);
      return core::fail(fmt::format("could not write {}", tmp.string()));
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  // When the rename fails the old target is still in place; only the temporary file has to go. The
  // separate error code keeps ec's message for the caller.
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return core::fail(ec.message());
  }
  return {};
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// language makes that first initialisation happen once even when several threads call at the same
// time.
const std::vector<ThemeFile>& theme_files() {
  static const std::vector<ThemeFile> files{
      {"zindo-nightfall.json", kNightfall},
      {"zindo-daybreak.json", kDaybreak},
      {"zindo-graphite.json", kGraphite},
      {"zindo-high-contrast.json", kHighContrast},
  };
  return files;
}

// Each file is swapped on its own, so the set is not replaced as one: after an error some themes
// may be new and others still old. Running it again is harmless, since existing files are
// overwritten with the same text.
core::Result<void> write_into_build_context(const fs::path& folder) {
  fs::path dir = folder / "themes";
  std::error_code ec;
  // An existing folder is no error here; a regular file in its place is one.
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  for (const auto& f : theme_files()) ZTRY(replace_file(dir / f.name, f.text));
  return {};
}

core::Result<void> install_host() {
  const char* home = std::getenv("HOME");
  // Tested before the path is built, because constructing a path from a null pointer is undefined.
  if (!home) return core::fail("HOME not set");
  return write_into_build_context(fs::path(home) / ".claude");
}

// The comparison is exact, with no trimming or case folding: "light" gives custom:zindo-daybreak,
// while "Light" and an empty text reach the last line. The part after "custom:" is the installed
// file's name without .json.
std::string theme_pref_for(std::string_view app_theme) {
  if (app_theme == "graphite") return "custom:zindo-graphite";
  if (app_theme == "light") return "custom:zindo-daybreak";
  if (app_theme == "high-contrast") return "custom:zindo-high-contrast";
  return "custom:zindo-nightfall";
}

}  // namespace zindo::pty::themes

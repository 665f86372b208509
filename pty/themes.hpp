// The four Claude Code colour themes that match the desktop's own themes: their file texts,
// their install into a folder's `themes` subfolder (the user's ~/.claude, or the sandbox
// image's build folder), and the Claude Code theme id for a desktop theme.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zindo::pty::themes {

struct ThemeFile {
  std::string name;  // file name, such as "zindo-nightfall.json"
  std::string text;  // the exact bytes written
};

// Nightfall, Daybreak, Graphite, High Contrast, in this order.
const std::vector<ThemeFile>& theme_files();

// Creates `folder`/themes and replaces the four files there whole; other files are left.
core::Result<void> write_into_build_context(const std::filesystem::path& folder);

// write_into_build_context of $HOME/.claude; "HOME not set" without HOME.
core::Result<void> install_host();

// "graphite", "light" and "high-contrast" pick their theme; anything else Nightfall.
std::string theme_pref_for(std::string_view app_theme);

}  // namespace zindo::pty::themes

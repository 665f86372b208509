// The terminal machinery the pane commands (commands_panes.cpp) drive: an agent pane's folder
// checks and environment for its launch, and the external terminal applications a folder can
// be opened in.
//
// A launch holds its workspace's launch lock from the secure-flag read to the start of the
// pane's output loop, so launches in one workspace run one after another. A workspace once
// launched securely stays secure. Co-pilot workspaces (no database row) are anchored to the
// folder of their first pane.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "desktop/commands.hpp"
#include "pty/lib.hpp"

namespace zindo::desktop::terminals {

namespace fs = std::filesystem;

// The agent programs a pane may run, in the order the refusal lists them.
inline constexpr std::string_view kAllowedCommands[] = {"claude", "opencode", "codex", "pi",
                                                        "grok"};

// Names the front end may not set in a pane (ASCII case ignored): the loader, shell start-up
// and interpreter search variables, and everything under ZINDO_ or KESTOMAR_.
bool is_blocked_env_key(std::string_view name);

// The pane's environment: `sources` in order minus the blocked names (each logged), then the
// identity list unchecked.
pty::Env merge_pane_env(const pty::Env& sources, const pty::Env& identity);

// "copilot:" followed by a UUID in lower-case hyphenated form.
bool is_copilot_id(std::string_view workspace_id);

struct LaunchPaths {
  fs::path root;
  fs::path cwd;
};
// The pane's root and working folder. A workspace with a row is anchored to its repository
// (the working folder may lie elsewhere); a co-pilot workspace to its registered root, or
// its first working folder, which later panes must stay inside.
core::Result<LaunchPaths> launch_paths(std::string_view workspace_id,
                                       const std::optional<std::string>& repo_path,
                                       const std::optional<std::string>& cwd,
                                       const std::map<std::string, fs::path>& ephemeral_roots);
// Refuses when either folder no longer resolves to itself (replaced since it was checked).
core::Result<void> verify_launch_paths(const fs::path& root, const fs::path& cwd);

// ZINDO_SANDBOX (else KESTOMAR_SANDBOX when unset or not UTF-8), trimmed: "1", "on", "yes"
// or "true" confine host panes.
bool sandbox_enabled();

// `HOME` when set and UTF-8, else "/tmp".
std::string home_dir();

// ---- external terminal applications ----

// An installed terminal application as the front end lists it.
struct TerminalApp {
  std::string id;  // the desktop entry's id, or "x-terminal-emulator"
  std::string name;
  std::string path;                 // the program it starts
  std::optional<std::string> icon;  // a PNG data URL, at most 64 pixels on its longer side
};
core::OrderedJson to_json(const TerminalApp& app);

// A terminal as it is started: its program and the arguments before the folder's option.
struct TerminalEntry {
  TerminalApp app;
  std::vector<std::string> argv;  // from the entry's Exec, field codes removed
  std::string icon_name;          // the entry's Icon (a theme name or an absolute file)
};

// The desktop entries with Categories=TerminalEmulator under $XDG_DATA_HOME/applications and
// each $XDG_DATA_DIRS/applications (the first of an id wins; hidden ones are left out), by
// name, then Debian's x-terminal-emulator when it is installed. Without icons.
std::vector<TerminalEntry> terminal_entries();

// The listed terminals with their icons, drawn by `icon_png` (a name or file, a size; PNG
// bytes) once per icon and run.
using IconLoader = std::function<std::optional<std::string>(std::string_view, int)>;
std::vector<TerminalApp> detect(const IconLoader& icon_png);

// The command that opens `dir` in the terminal `argv` starts: its own working-folder option
// where the program is one whose option is known, else nothing more (it starts in `dir`).
std::vector<std::string> open_command(const std::vector<std::string>& argv, std::string_view dir);

// Opens `dir` in the terminal `app_id`, started directly in that folder; the error is the
// person's text.
core::Result<void> open_terminal_at(std::string_view app_id, std::string_view dir);

}  // namespace zindo::desktop::terminals

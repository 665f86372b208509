// The agents' lifecycle hooks: one managed hook group per event ("SessionStart",
// "UserPromptSubmit", "Stop", and "Notification" for Claude Code or "PermissionRequest" for
// Codex) in Claude Code's and Codex's settings, and for
// Grok a hooks document of its own that calls the generated `pane-event.sh`. Every hook
// appends one line {time, agent, event, pane_id[, message]} to `hooks.jsonl` in the shared
// data directory, and only inside a pane (ZINDO_PANE_ID or KESTOMAR_PANE_ID set).
//
// Groups that the desktop writes carry a marker at the end of their command; groups without
// one are the user's and are never changed. Settings files are read whole and written back
// whole, pretty-printed with sorted keys. A settings file that exists but is not a JSON
// object is never overwritten: install refuses it with the parser's error. An agent can
// write its own settings folder, so a symbolic link found there is refused, never followed.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zindo::desktop::hooks {

namespace fs = std::filesystem;

inline constexpr std::string_view kManagedMarker = "zindo-managed-hook";
inline constexpr std::string_view kLegacyManagedMarker = "kestomar-managed-hook";
inline constexpr std::string_view kEvents[] = {"SessionStart", "UserPromptSubmit", "Stop",
                                               "Notification"};
// Codex has no Notification event; it asks for permission through PermissionRequest.
inline constexpr std::string_view kCodexEvents[] = {"SessionStart", "UserPromptSubmit", "Stop",
                                                    "PermissionRequest"};
// Every event a managed group may sit under, in any version this desktop ever wrote.
inline constexpr std::string_view kAllEvents[] = {"SessionStart", "UserPromptSubmit", "Stop",
                                                  "Notification", "PermissionRequest"};

// The events whose hooks the agent fires: kCodexEvents for Codex, kEvents otherwise.
std::span<const std::string_view> events_of(std::string_view agent);

// The home folder and the shared data directory the operations work in.
struct Places {
  fs::path home;
  fs::path data;
  // HOME (or "/tmp") and the process's shared data directory.
  static Places current();
  fs::path hooks_log() const { return data / "hooks.jsonl"; }
  fs::path grok_script() const { return data / "hooks" / "pane-event.sh"; }
};

// ".claude/settings.json", ".codex/hooks.json" or ".grok/hooks/zindo.json" under the home
// folder; "unknown agent: {agent}" otherwise.
core::Result<fs::path> settings_path(const Places& places, std::string_view agent);
// The managed command of one event.
std::string hook_command(std::string_view agent, std::string_view event);

core::Result<> install(const Places& places, std::string_view agent);
core::Result<> uninstall(const Places& places, std::string_view agent);
bool status(const Places& places, std::string_view agent);
// Whether the agent will run the hooks zindo installed. Codex runs a new or changed hook only
// once the person has trusted it, and keeps that trust per hook in `.codex/config.toml` as a
// table `hooks.state."<hooks.json>:<event>:<group>:<hook>"` with a `trusted_hash`: false
// while one of zindo's groups in its hooks file has none, or only the trust of what zindo
// wrote there before. Other agents need no trust.
bool trusted(const Places& places, std::string_view agent);
// The key Codex files a hook's trust under; events in snake case ("permission_request").
std::string codex_trust_key(const fs::path& hooks_file, std::string_view event, std::size_t group,
                            std::size_t hook);
// Whether the installed text equals what `install` would write now.
bool commands_are_current(const Places& places, std::string_view agent);
// At launch: rewrites the outdated hooks of agents that have them; logs every failure.
void refresh_installed(const Places& places);
// At launch: writes the Grok hooks when Grok's home folder exists and they are not current.
void ensure_grok(const Places& places);
core::Result<> install_grok(const Places& places);
core::Json grok_hooks_json(const fs::path& script);
// The text of `pane-event.sh` for a hooks log at `log`.
std::string grok_script_text(const fs::path& log);

// The settings reader: a link is refused; a missing file is an empty object; an unreadable
// one the I/O error;
// an empty one an empty object; anything else that is not a JSON object the parser's error
// (so that it is never overwritten).
core::Result<core::Json> read_json_object(const fs::path& path);
// Whether `p` names something (links followed).
bool present(const fs::path& p);
// Reads and parses a file that must exist; its parser error is the error.
core::Result<core::Json> read_json(const fs::path& path);
// Writes the pretty form (two-space indent, sorted keys) atomically, creating the folders,
// without following a link anywhere below `below` (the agent's home, which the agent can
// write): a link there is refused.
core::Result<> write_json(const fs::path& below, const fs::path& path, const core::Json& value);
// Writes an agent's hooks file as `write_json` does below the home folder. For Codex's it
// first notes, in zindo's own data folder, which content the trust Codex holds was given for,
// for each hook whose event, command or time-out this write changes or moves: Codex keeps
// that trust in its config until the person trusts the changed hook, and `trusted` does not
// count it for other content meanwhile.
core::Result<> write_hooks_file(const Places& places, const fs::path& path,
                                const core::Json& value);

// Whether a hook group holds a command carrying one of the markers.
bool group_has_marker(const core::Json& group, std::string_view marker,
                      std::string_view legacy_marker);
// Removes from `array` every group carrying the marker; keeps the rest in order.
void remove_marked(core::Json& array, std::string_view marker, std::string_view legacy_marker);
// The root's `hooks` object and its event array, created (or replaced) when missing or of
// another type.
core::Json& event_array(core::Json& root, std::string_view event);
// Removes every key of `hooks` whose value is an empty array.
void drop_empty_events(core::Json& hooks);

}  // namespace zindo::desktop::hooks

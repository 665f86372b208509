// Events the core pushes to every window, the JSON of the pane and workspace records that
// commands answer, and the listeners that turn menu and window notifications into events.
// Every payload is compact JSON with its keys in the order the front end expects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "desktop/state.hpp"
#include "shell/shell.hpp"

namespace zindo::desktop {

inline constexpr std::string_view kStatusEventPrefix = "agent://status/";
inline constexpr std::string_view kExitEventPrefix = "pty://exit/";
inline constexpr std::string_view kMenuSettingsEvent = "menu://settings";
inline constexpr std::string_view kPopoutClosedEvent = "pane-popout-closed";
inline constexpr std::string_view kPopoutLabelPrefix = "pane-";

// {"pane_id","status"}; the status by its name ("idle", "awaiting_input", …).
core::OrderedJson agent_status_event(std::string_view pane_id, AgentStatus status);
// {"pane_id","exit_code"}
core::OrderedJson pty_exit_event(std::string_view pane_id, std::int32_t exit_code);
// {"id","workspace_id","kind","status","rows","cols"}
core::OrderedJson pane_info(std::string_view id, const PaneEntry& entry, AgentStatus status);
// {"id","name","repo_path","branch","created_at"}
core::OrderedJson workspace_info(const core::types::Workspace& w);
// {"action":"return","paneId","workspaceId"}
core::OrderedJson popout_closed_payload(std::string_view pane_id, std::string_view workspace_id);

// Emits `payload` under `name`; a failure to emit is ignored.
void emit_event(App& app, std::string_view name, const core::OrderedJson& payload);

// The Settings… item emits "menu://settings"; other items are not ours.
void on_menu_event(App& app, const std::string& item_id);
// A destroyed pop-out window ("pane-<id>") starts `notify_pane_popout_closed`; nothing else.
void on_window_event(App& app, const shell::WindowEvent& event);
// Announces the closed pop-out when the pane is still live.
asio::awaitable<void> notify_pane_popout_closed(App app, std::string pane_id);

}  // namespace zindo::desktop

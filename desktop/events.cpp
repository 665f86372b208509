#include "desktop/events.hpp"

namespace zindo::desktop {

core::OrderedJson agent_status_event(std::string_view pane_id, AgentStatus status) {
  core::OrderedJson j = core::OrderedJson::object();
  j["pane_id"] = pane_id;
  j["status"] = core::types::agent_status_text(status);
  return j;
}

core::OrderedJson pty_exit_event(std::string_view pane_id, std::int32_t exit_code) {
  core::OrderedJson j = core::OrderedJson::object();
  j["pane_id"] = pane_id;
  j["exit_code"] = exit_code;
  return j;
}

core::OrderedJson pane_info(std::string_view id, const PaneEntry& entry, AgentStatus status) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = id;
  j["workspace_id"] = entry.workspace_id;
  j["kind"] = entry.kind;
  j["status"] = core::types::agent_status_text(status);
  j["rows"] = entry.rows;
  j["cols"] = entry.cols;
  return j;
}

core::OrderedJson workspace_info(const core::types::Workspace& w) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = w.id;
  j["name"] = w.name;
  j["repo_path"] = w.repo_path;
  j["branch"] = w.branch;
  j["created_at"] = w.created_at;
  return j;
}

core::OrderedJson popout_closed_payload(std::string_view pane_id, std::string_view workspace_id) {
  core::OrderedJson j = core::OrderedJson::object();
  j["action"] = "return";
  j["paneId"] = pane_id;
  j["workspaceId"] = workspace_id;
  return j;
}

void emit_event(App& app, std::string_view name, const core::OrderedJson& payload) {
  (void)app.shell.emit(name, payload.dump());
}

void on_menu_event(App& app, const std::string& item_id) {
  if (item_id == "settings") emit_event(app, kMenuSettingsEvent, nullptr);
}

void on_window_event(App& app, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::Destroyed) return;
  if (!event.window_label.starts_with(kPopoutLabelPrefix)) return;
  std::string pane_id = event.window_label.substr(kPopoutLabelPrefix.size());
  app.runtime.spawn(notify_pane_popout_closed(app, std::move(pane_id)));
}

asio::awaitable<void> notify_pane_popout_closed(App app, std::string pane_id) {
  if (!app.state) co_return;
  std::optional<std::string> workspace_id;
  {
    auto panes = co_await app.state->panes->read();
    if (auto it = panes->find(pane_id); it != panes->end()) workspace_id = it->second.workspace_id;
  }
  if (!workspace_id) co_return;
  emit_event(app, kPopoutClosedEvent, popout_closed_payload(pane_id, *workspace_id));
}

}  // namespace zindo::desktop

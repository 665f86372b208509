#include "desktop/events.hpp"

namespace zindo::desktop {

core::OrderedJson agent_status_event(std::string_view pane_id, std::string_view status) {
  core::OrderedJson j = core::OrderedJson::object();
  j["pane_id"] = pane_id;
  j["status"] = status;
  return j;
}

core::OrderedJson pty_exit_event(std::string_view pane_id, std::int32_t exit_code) {
  core::OrderedJson j = core::OrderedJson::object();
  j["pane_id"] = pane_id;
  j["exit_code"] = exit_code;
  return j;
}

core::OrderedJson pane_info(std::string_view id, std::string_view workspace_id,
                            std::string_view kind, std::string_view status, std::uint16_t rows,
                            std::uint16_t cols) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = id;
  j["workspace_id"] = workspace_id;
  j["kind"] = kind;
  j["status"] = status;
  j["rows"] = rows;
  j["cols"] = cols;
  return j;
}

core::OrderedJson workspace_info(std::string_view id, std::string_view name,
                                 std::string_view repo_path, std::string_view branch,
                                 std::int64_t created_at) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = id;
  j["name"] = name;
  j["repo_path"] = repo_path;
  j["branch"] = branch;
  j["created_at"] = created_at;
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

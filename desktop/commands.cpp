#include "desktop/commands.hpp"
#include "desktop/updater_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <unordered_map>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/util.hpp"
#include "desktop/command_bodies.hpp"

namespace zindo::desktop {

namespace {

// The command table: one row per command, sorted by name within each subsystem.
constexpr CommandRow kCommands[] = {
    // Core store and identity
    {"add_friend", Kind::Async, nullptr, on_pool<bodies::add_friend>},
    {"auth_callback_listen", Kind::Async, nullptr, bodies::auth_callback_listen},
    {"create_workspace", Kind::Async, nullptr, on_pool<bodies::create_workspace>},
    {"delete_workspace", Kind::Async, nullptr, bodies::delete_workspace},
    {"get_identity", Kind::Async, nullptr, on_pool<bodies::get_identity>},
    {"list_friends", Kind::Async, nullptr, on_pool<bodies::list_friends>},
    {"list_workspaces", Kind::Async, nullptr, on_pool<bodies::list_workspaces>},
    {"queue_add", Kind::Async, nullptr, on_pool<bodies::queue_add>},
    {"queue_delete", Kind::Async, nullptr, on_pool<bodies::queue_delete>},
    {"queue_launch", Kind::Async, nullptr, bodies::queue_launch},
    {"queue_list", Kind::Async, nullptr, on_pool<bodies::queue_list>},
    {"queue_update_text", Kind::Async, nullptr, on_pool<bodies::queue_update_text>},
    {"remove_friend", Kind::Async, nullptr, on_pool<bodies::remove_friend>},
    {"rename_workspace", Kind::Async, nullptr, on_pool<bodies::rename_workspace>},
    {"reorder_workspaces", Kind::Async, nullptr, on_pool<bodies::reorder_workspaces>},
    {"restore_workspace", Kind::Async, nullptr, on_pool<bodies::restore_workspace>},
    {"save_workspace_state", Kind::Async, nullptr, on_pool<bodies::save_workspace_state>},
    {"set_handle", Kind::Async, nullptr, on_pool<bodies::set_handle>},
    // Application shell and command dispatch
    {"cwd", Kind::Inline, bodies::cwd},
    {"debug_log", Kind::Inline, bodies::debug_log},
    {"get_agent_pref", Kind::Inline, bodies::get_agent_pref},
    {"has_claude_session", Kind::Inline, bodies::has_claude_session},
    {"set_agent_pref", Kind::Inline, bodies::set_agent_pref},
    // Pane process launcher and terminal panes
    {"ack_pane_attention", Kind::Async, nullptr, bodies::ack_pane_attention},
    {"agent_cli_status", Kind::Async, nullptr, bodies::agent_cli_status},
    {"close_pane", Kind::Async, nullptr, bodies::close_pane},
    {"container_status", Kind::Async, nullptr, on_pool<bodies::container_status>},
    {"egress_policy", Kind::Sync, bodies::egress_policy},
    {"get_persisted_pane_buffer", Kind::Async, nullptr, on_pool<bodies::get_persisted_pane_buffer>},
    {"list_panes", Kind::Async, nullptr, bodies::list_panes},
    {"list_terminal_apps", Kind::Async, nullptr, on_pool<bodies::list_terminal_apps>},
    {"open_terminal_at", Kind::Sync, bodies::open_terminal_at},
    {"persist_pane_buffers", Kind::Async, nullptr, bodies::persist_pane_buffers},
    {"read_clipboard_image", Kind::Sync, bodies::read_clipboard_image},
    {"read_image_files", Kind::Async, nullptr, on_pool<bodies::read_image_files>},
    {"resize_pty", Kind::Async, nullptr, bodies::resize_pty},
    {"send_input", Kind::Async, nullptr, bodies::send_input},
    {"set_egress_policy", Kind::Async, nullptr, bodies::set_egress_policy},
    {"spawn_pane", Kind::Async, nullptr, bodies::spawn_pane},
    {"stage_image_bytes", Kind::Async, nullptr, bodies::stage_image_bytes},
    {"stage_image_file", Kind::Async, nullptr, bodies::stage_image_file},
    {"subscribe_pane_output", Kind::Async, nullptr, bodies::subscribe_pane_output},
    {"unsubscribe_pane_output", Kind::Async, nullptr, bodies::unsubscribe_pane_output},
    // Git and worktrees
    {"branch_unmerged_count", Kind::Async, nullptr, on_pool<bodies::branch_unmerged_count>},
    {"checkout_in_worktree", Kind::Async, nullptr, on_pool<bodies::checkout_in_worktree>},
    {"create_worktree", Kind::Async, nullptr, on_pool<bodies::create_worktree>},
    {"current_branch", Kind::Async, nullptr, bodies::current_branch},
    {"git_branch_options", Kind::Async, nullptr, bodies::git_branch_options},
    {"git_commit_all", Kind::Async, nullptr, on_pool<bodies::git_commit_all>},
    {"git_diff_against", Kind::Async, nullptr, bodies::git_diff_against},
    {"git_fetch_base", Kind::Async, nullptr, bodies::git_fetch_base},
    {"git_head_sha", Kind::Async, nullptr, bodies::git_head_sha},
    {"git_merge_branch", Kind::Async, nullptr, on_pool<bodies::git_merge_branch>},
    {"git_overview", Kind::Async, nullptr, bodies::git_overview},
    {"git_repo_map", Kind::Async, nullptr, bodies::git_repo_map},
    {"git_working_diff", Kind::Async, nullptr, bodies::git_working_diff},
    {"remove_worktree", Kind::Sync, bodies::remove_worktree},
    {"worktree_setup_get", Kind::Async, nullptr, on_pool<bodies::worktree_setup_get>},
    {"worktree_setup_set", Kind::Async, nullptr, bodies::worktree_setup_set},
    // Agent usage meters
    {"claude_code_usage", Kind::Async, nullptr, bodies::claude_code_usage},
    {"claude_context_usage", Kind::Async, nullptr, bodies::claude_context_usage},
    {"claude_session_exists", Kind::Sync, bodies::claude_session_exists},
    {"claude_spend_windows", Kind::Async, nullptr, bodies::claude_spend_windows},
    {"claude_usage", Kind::Async, nullptr, on_pool<bodies::claude_usage>},
    {"codex_usage", Kind::Async, nullptr, on_pool<bodies::codex_usage>},
    {"grok_usage", Kind::Async, nullptr, bodies::grok_usage},
    {"opencode_stats", Kind::Async, nullptr, on_pool<bodies::opencode_stats>},
    // GitHub
    {"github_approve_pr", Kind::Async, nullptr, bodies::github_approve_pr},
    {"github_check", Kind::Async, nullptr, bodies::github_check},
    {"github_disconnect", Kind::Sync, bodies::github_disconnect},
    {"github_list_friends", Kind::Async, nullptr, bodies::github_list_friends},
    {"github_list_prs", Kind::Async, nullptr, bodies::github_list_prs},
    {"github_list_repos", Kind::Async, nullptr, bodies::github_list_repos},
    {"github_merge_pr", Kind::Async, nullptr, bodies::github_merge_pr},
    {"github_oauth_poll", Kind::Async, nullptr, bodies::github_oauth_poll},
    {"github_oauth_start", Kind::Async, nullptr, bodies::github_oauth_start},
    {"github_pr_details", Kind::Async, nullptr, bodies::github_pr_details},
    {"github_pr_diff", Kind::Async, nullptr, bodies::github_pr_diff},
    {"github_store_pat", Kind::Sync, bodies::github_store_pat},
    {"github_update_pr_branch", Kind::Async, nullptr, bodies::github_update_pr_branch},
    {"has_github_token", Kind::Sync, bodies::has_github_token},
    // Workspace pull requests, PR checkout, PR watch and merge queue
    {"github_checkout_pr", Kind::Async, nullptr, bodies::github_checkout_pr},
    {"github_checkout_pr_worktree", Kind::Async, nullptr, bodies::github_checkout_pr_worktree},
    {"github_repo_web_url", Kind::Async, nullptr, bodies::github_repo_web_url},
    {"github_workspace_checks", Kind::Async, nullptr, bodies::github_workspace_checks},
    {"github_workspace_prs", Kind::Async, nullptr, bodies::github_workspace_prs},
    {"merge_queue_add", Kind::Sync, bodies::merge_queue_add},
    {"merge_queue_inspect", Kind::Async, nullptr, bodies::merge_queue_inspect},
    {"merge_queue_list", Kind::Sync, bodies::merge_queue_list},
    {"merge_queue_remove", Kind::Sync, bodies::merge_queue_remove},
    {"merge_queue_reorder", Kind::Sync, bodies::merge_queue_reorder},
    {"merge_queue_tick", Kind::Async, nullptr, bodies::merge_queue_tick},
    {"pr_review_get_summaries", Kind::Sync, bodies::pr_review_get_summaries},
    {"pr_review_set_summary", Kind::Sync, bodies::pr_review_set_summary},
    {"pr_watch_get_config", Kind::Sync, bodies::pr_watch_get_config},
    {"pr_watch_poll", Kind::Async, nullptr, bodies::pr_watch_poll},
    {"pr_watch_set_config", Kind::Sync, bodies::pr_watch_set_config},
    // Knowledge graph
    {"graph_brief", Kind::Async, nullptr, on_pool<bodies::graph_brief>},
    {"graph_down", Kind::Async, nullptr, on_pool<bodies::graph_down>},
    {"graph_insights", Kind::Async, nullptr, on_pool<bodies::graph_insights>},
    {"graph_list_nodes", Kind::Async, nullptr, on_pool<bodies::graph_list_nodes>},
    {"graph_mcp_config", Kind::Sync, bodies::graph_mcp_config},
    {"graph_mirror_membership", Kind::Async, nullptr, on_pool<bodies::graph_mirror_membership>},
    {"graph_node_neighbors", Kind::Async, nullptr, on_pool<bodies::graph_node_neighbors>},
    {"graph_overview", Kind::Async, nullptr, on_pool<bodies::graph_overview>},
    {"graph_recall", Kind::Async, nullptr, on_pool<bodies::graph_recall>},
    {"graph_status", Kind::Async, nullptr, on_pool<bodies::graph_status>},
    {"graph_subgraph", Kind::Async, nullptr, on_pool<bodies::graph_subgraph>},
    {"graph_up", Kind::Async, nullptr, bodies::graph_up},
    // Agent hooks, provenance and summaries
    {"agent_hook_status", Kind::Sync, bodies::agent_hook_status},
    {"capture_agent_session", Kind::Sync, bodies::capture_agent_session},
    {"graph_ground_hook", Kind::Sync, bodies::graph_ground_hook},
    {"install_agent_hook", Kind::Sync, bodies::install_agent_hook},
    {"provenance_export", Kind::Async, nullptr, bodies::provenance_export},
    {"provenance_report", Kind::Async, nullptr, bodies::provenance_report},
    {"summarize_intent", Kind::Async, nullptr, bodies::summarize_intent},
    {"summarize_review", Kind::Async, nullptr, bodies::summarize_review},
    {"uninstall_agent_hook", Kind::Sync, bodies::uninstall_agent_hook},
    // Voice dictation
    {"voice_available_models", Kind::Sync, bodies::voice_available_models},
    {"voice_desktop_audio_available", Kind::Sync, bodies::voice_desktop_audio_available},
    {"voice_download_model", Kind::Async, nullptr, bodies::voice_download_model},
    {"voice_get_cleanup", Kind::Sync, bodies::voice_get_cleanup},
    {"voice_get_enabled", Kind::Sync, bodies::voice_get_enabled},
    {"voice_get_input_device", Kind::Sync, bodies::voice_get_input_device},
    {"voice_get_input_source", Kind::Sync, bodies::voice_get_input_source},
    {"voice_get_language", Kind::Sync, bodies::voice_get_language},
    {"voice_get_model", Kind::Sync, bodies::voice_get_model},
    {"voice_get_stats", Kind::Sync, bodies::voice_get_stats},
    {"voice_get_vocab", Kind::Sync, bodies::voice_get_vocab},
    {"voice_list_input_devices", Kind::Sync, bodies::voice_list_input_devices},
    {"voice_model_status", Kind::Sync, bodies::voice_model_status},
    {"voice_prewarm", Kind::Async, nullptr, bodies::voice_prewarm},
    {"voice_set_cleanup", Kind::Sync, bodies::voice_set_cleanup},
    {"voice_set_enabled", Kind::Sync, bodies::voice_set_enabled},
    {"voice_set_input_device", Kind::Sync, bodies::voice_set_input_device},
    {"voice_set_input_source", Kind::Sync, bodies::voice_set_input_source},
    {"voice_set_language", Kind::Sync, bodies::voice_set_language},
    {"voice_set_model", Kind::Sync, bodies::voice_set_model},
    {"voice_set_vocab", Kind::Sync, bodies::voice_set_vocab},
    {"voice_start_recording", Kind::Async, nullptr, bodies::voice_start_recording},
    {"voice_stop_recording", Kind::Async, nullptr, bodies::voice_stop_recording},
};

// Names by text, built once; lookups hash a string_view and never allocate. Names outside
// the table's length range are refused before hashing.
struct Index {
  std::unordered_map<std::string_view, const CommandRow*> rows;
  std::size_t shortest = SIZE_MAX;
  std::size_t longest = 0;
};

const Index& index() {
  static const Index* built = [] {
    auto* ix = new Index();
    ix->rows.reserve(std::size(kCommands) * 2);
    for (const auto& row : kCommands) {
      ix->rows.emplace(row.name, &row);
      ix->shortest = std::min(ix->shortest, row.name.size());
      ix->longest = std::max(ix->longest, row.name.size());
    }
    return ix;
  }();
  return *built;
}

void answer(const shell::Responder& respond, Reply reply) {
  if (reply) {
    respond.ok(reply->dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace));
  } else {
    respond.err(std::move(reply.error().message));
  }
}

Reply run_sync(SyncBody body, Call& call) {
  try {
    return body(call);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

asio::awaitable<void> run_async(AsyncBody body, App app, shell::Request request,
                                shell::Responder respond) {
  Call call{app, std::move(request)};
  Reply reply = core::fail("the command ended without an answer");
  try {
    reply = co_await body(call);
  } catch (const std::exception& e) {
    reply = core::fail(e.what());
  }
  answer(respond, std::move(reply));
}

}  // namespace

std::span<const CommandRow> command_table() {
  return kCommands;
}

const CommandRow* find_command(std::string_view name) {
  const Index& ix = index();
  if (name.size() < ix.shortest || name.size() > ix.longest) return nullptr;
  auto it = ix.rows.find(name);
  return it == ix.rows.end() ? nullptr : it->second;
}

bool dispatch_command(App& app, shell::Request& request) {
  if (dispatch_updater(app, request)) return true;
  const CommandRow* row = find_command(request.cmd);
  if (!row) return false;
  shell::Responder respond = std::move(request.respond);
  request.respond = {};
  if (!app.state) {
    respond.err("zindo is still starting; try again in a moment");
    return true;
  }
  if (row->kind == Kind::Async) {
    app.runtime.spawn(run_async(row->async, app, std::move(request), std::move(respond)));
    return true;
  }
  Call call{app, std::move(request)};
  answer(respond, run_sync(row->sync, call));
  return true;
}

std::string io_error_text(int errno_value) {
  return std::system_category().message(errno_value) + " (os error " + std::to_string(errno_value) +
         ")";
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error_text(ec.value());
  return ec.message();
}

core::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(io_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(io_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Result<> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(io_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(io_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return core::fail(io_error_text(errno));
  return {};
}

core::Result<> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = dir.parent_path();
    if (!std::filesystem::exists(parent, ec)) ZTRY(create_private_dirs(parent));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return core::fail(io_error_text(err));
  }
  return {};
}

core::Result<std::filesystem::path> canonical_workspace_directory(std::string_view path) {
  namespace fs = std::filesystem;
  if (path.find('\0') != std::string_view::npos)
    return core::fail("working directory '" + std::string(path) +
                      "' is not accessible: file name contained an unexpected NUL byte");
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec)
    return core::fail("working directory '" + std::string(path) +
                      "' is not accessible: " + io_error_text(ec));
  if (!fs::is_directory(canonical, ec)) return core::fail("working directory must be a directory");
  if (canonical == canonical.root_path())
    return core::fail("working directory may not be the filesystem root");
  if (const char* home = std::getenv("HOME")) {
    fs::path home_c = fs::canonical(fs::path(home), ec);
    if (!ec && home_c == canonical)
      return core::fail("working directory may not be the user's home directory");
  }
  return canonical;
}

}  // namespace zindo::desktop

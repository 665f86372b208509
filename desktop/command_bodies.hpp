// The bodies of the commands this library's own modules hold, as the command table names
// them. Argument decoding and answering are the dispatcher's; see commands.hpp.
#pragma once

#include "desktop/commands.hpp"

namespace zindo::desktop::bodies {

// Application shell: answered on the delivering thread.
Reply cwd(Call& c);
Reply debug_log(Call& c);
Reply get_agent_pref(Call& c);
Reply set_agent_pref(Call& c);
Reply has_claude_session(Call& c);
Reply egress_policy(Call& c);
// Reads the image files the page names, up to a size cap: on the blocking pool.
Reply read_image_files(Call& c);
// Docker's readiness for secure mode; runs docker, so on the blocking pool.
Reply container_status(Call& c);

// Core store and identity: tasks on the runtime. The plain ones run on the blocking pool
// through `on_pool`.
asio::awaitable<Reply> auth_callback_listen(Call& c);
asio::awaitable<Reply> delete_workspace(Call& c);
Reply get_identity(Call& c);
Reply set_handle(Call& c);
Reply add_friend(Call& c);
Reply list_friends(Call& c);
Reply remove_friend(Call& c);
Reply create_workspace(Call& c);
Reply rename_workspace(Call& c);
Reply list_workspaces(Call& c);
Reply reorder_workspaces(Call& c);
Reply save_workspace_state(Call& c);
Reply restore_workspace(Call& c);
Reply queue_add(Call& c);
Reply queue_list(Call& c);
Reply queue_update_text(Call& c);
Reply queue_delete(Call& c);

// Terminal panes: tasks on the runtime.
asio::awaitable<Reply> spawn_pane(Call& c);
asio::awaitable<Reply> send_input(Call& c);
asio::awaitable<Reply> resize_pty(Call& c);
asio::awaitable<Reply> close_pane(Call& c);
asio::awaitable<Reply> list_panes(Call& c);
asio::awaitable<Reply> ack_pane_attention(Call& c);
asio::awaitable<Reply> subscribe_pane_output(Call& c);
asio::awaitable<Reply> unsubscribe_pane_output(Call& c);
asio::awaitable<Reply> persist_pane_buffers(Call& c);
Reply get_persisted_pane_buffer(Call& c);
// External terminal applications: the listing converts icons, so on the blocking pool; the
// opening answers on the delivering thread.
Reply list_terminal_apps(Call& c);
Reply open_terminal_at(Call& c);
// Beside the panes: a queued prompt typed into a pane, image staging, the clipboard's image
// (on the delivering thread, where the clipboard can be read), the agents' probe and the
// egress policy change behind the user's approval.
asio::awaitable<Reply> queue_launch(Call& c);
asio::awaitable<Reply> stage_image_file(Call& c);
asio::awaitable<Reply> stage_image_bytes(Call& c);
Reply read_clipboard_image(Call& c);
asio::awaitable<Reply> agent_cli_status(Call& c);
asio::awaitable<Reply> set_egress_policy(Call& c);

// Git and worktrees: tasks on the runtime; git runs on the blocking pool.
asio::awaitable<Reply> current_branch(Call& c);
asio::awaitable<Reply> git_branch_options(Call& c);
asio::awaitable<Reply> git_diff_against(Call& c);
asio::awaitable<Reply> git_fetch_base(Call& c);
asio::awaitable<Reply> git_head_sha(Call& c);
asio::awaitable<Reply> git_overview(Call& c);
asio::awaitable<Reply> git_repo_map(Call& c);
asio::awaitable<Reply> git_working_diff(Call& c);
// Worktrees: plain bodies, run on the blocking pool through `on_pool` except remove_worktree,
// which answers on the delivering thread.
Reply branch_unmerged_count(Call& c);
Reply checkout_in_worktree(Call& c);
Reply create_worktree(Call& c);
Reply git_commit_all(Call& c);
Reply git_merge_branch(Call& c);
Reply remove_worktree(Call& c);
// Worktree setup commands: the read on the blocking pool; the save is a task that waits for
// the user's answer to its confirmation dialog.
Reply worktree_setup_get(Call& c);
asio::awaitable<Reply> worktree_setup_set(Call& c);

// Agent usage meters: tasks on the runtime; file scans run on the blocking pool.
asio::awaitable<Reply> claude_code_usage(Call& c);
asio::awaitable<Reply> claude_spend_windows(Call& c);
asio::awaitable<Reply> claude_context_usage(Call& c);
asio::awaitable<Reply> grok_usage(Call& c);
// Runs sqlite3, so on the blocking pool.
Reply opencode_stats(Call& c);
// The account meters wait for their endpoint, so on the blocking pool.
Reply claude_usage(Call& c);
Reply codex_usage(Call& c);
// Answered on the delivering thread.
Reply claude_session_exists(Call& c);
// GitHub: the token commands answer on the delivering thread (they may wait for `gh` and
// the Secret Service); the rest are tasks whose requests run on the blocking pool.
Reply has_github_token(Call& c);
Reply github_store_pat(Call& c);
Reply github_disconnect(Call& c);
asio::awaitable<Reply> github_approve_pr(Call& c);
asio::awaitable<Reply> github_check(Call& c);
asio::awaitable<Reply> github_list_friends(Call& c);
asio::awaitable<Reply> github_list_prs(Call& c);
asio::awaitable<Reply> github_list_repos(Call& c);
asio::awaitable<Reply> github_merge_pr(Call& c);
asio::awaitable<Reply> github_oauth_poll(Call& c);
asio::awaitable<Reply> github_oauth_start(Call& c);
asio::awaitable<Reply> github_pr_details(Call& c);
asio::awaitable<Reply> github_pr_diff(Call& c);
asio::awaitable<Reply> github_update_pr_branch(Call& c);
// A workspace's pull requests, PR checkout, the PR watch and the merge queue: the state file's
// commands answer on the delivering thread; the rest are tasks whose GitHub requests and git
// runs go to the blocking pool.
asio::awaitable<Reply> github_checkout_pr(Call& c);
asio::awaitable<Reply> github_checkout_pr_worktree(Call& c);
asio::awaitable<Reply> github_repo_web_url(Call& c);
asio::awaitable<Reply> github_workspace_checks(Call& c);
asio::awaitable<Reply> github_workspace_prs(Call& c);
asio::awaitable<Reply> merge_queue_inspect(Call& c);
asio::awaitable<Reply> merge_queue_tick(Call& c);
asio::awaitable<Reply> pr_watch_poll(Call& c);
Reply merge_queue_add(Call& c);
Reply merge_queue_list(Call& c);
Reply merge_queue_remove(Call& c);
Reply merge_queue_reorder(Call& c);
Reply pr_review_get_summaries(Call& c);
Reply pr_review_set_summary(Call& c);
Reply pr_watch_get_config(Call& c);
Reply pr_watch_set_config(Call& c);

// Knowledge graph: the engine's start runs on the blocking pool inside its task; the plain
// ones run there through `on_pool`. `graph_mcp_config` answers on the delivering thread.
asio::awaitable<Reply> graph_up(Call& c);
Reply graph_brief(Call& c);
Reply graph_down(Call& c);
Reply graph_insights(Call& c);
Reply graph_list_nodes(Call& c);
Reply graph_mcp_config(Call& c);
Reply graph_mirror_membership(Call& c);
Reply graph_node_neighbors(Call& c);
Reply graph_overview(Call& c);
Reply graph_recall(Call& c);
Reply graph_status(Call& c);
Reply graph_subgraph(Call& c);

// Agent hooks, provenance and summaries: the settings commands and the capture answer on the
// delivering thread; summaries and provenance are tasks whose work runs on the blocking pool.
Reply agent_hook_status(Call& c);
Reply capture_agent_session(Call& c);
Reply graph_ground_hook(Call& c);
Reply install_agent_hook(Call& c);
Reply uninstall_agent_hook(Call& c);
asio::awaitable<Reply> provenance_export(Call& c);
asio::awaitable<Reply> provenance_report(Call& c);
asio::awaitable<Reply> summarize_intent(Call& c);
asio::awaitable<Reply> summarize_review(Call& c);
// Voice dictation: settings, totals, the catalogue and the device list answer on the
// delivering thread; the download, prewarm and recording are tasks on the runtime.
Reply voice_available_models(Call& c);
Reply voice_desktop_audio_available(Call& c);
Reply voice_get_cleanup(Call& c);
Reply voice_get_enabled(Call& c);
Reply voice_get_input_device(Call& c);
Reply voice_get_input_source(Call& c);
Reply voice_get_language(Call& c);
Reply voice_get_model(Call& c);
Reply voice_get_stats(Call& c);
Reply voice_get_vocab(Call& c);
Reply voice_list_input_devices(Call& c);
Reply voice_model_status(Call& c);
Reply voice_set_cleanup(Call& c);
Reply voice_set_enabled(Call& c);
Reply voice_set_input_device(Call& c);
Reply voice_set_input_source(Call& c);
Reply voice_set_language(Call& c);
Reply voice_set_model(Call& c);
Reply voice_set_vocab(Call& c);
asio::awaitable<Reply> voice_download_model(Call& c);
asio::awaitable<Reply> voice_prewarm(Call& c);
asio::awaitable<Reply> voice_start_recording(Call& c);
asio::awaitable<Reply> voice_stop_recording(Call& c);

}  // namespace zindo::desktop::bodies

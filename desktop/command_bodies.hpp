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
Reply read_image_files(Call& c);
Reply egress_policy(Call& c);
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

// Git and worktrees: tasks on the runtime; git runs on the blocking pool.
asio::awaitable<Reply> current_branch(Call& c);
asio::awaitable<Reply> git_branch_options(Call& c);
asio::awaitable<Reply> git_diff_against(Call& c);
asio::awaitable<Reply> git_fetch_base(Call& c);
asio::awaitable<Reply> git_head_sha(Call& c);
asio::awaitable<Reply> git_overview(Call& c);
asio::awaitable<Reply> git_repo_map(Call& c);
asio::awaitable<Reply> git_working_diff(Call& c);

}  // namespace zindo::desktop::bodies

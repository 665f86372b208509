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

// Core store and identity: tasks on the runtime.
asio::awaitable<Reply> auth_callback_listen(Call& c);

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

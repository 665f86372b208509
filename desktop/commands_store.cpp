// The core store's commands: sign-in listener, identity and friends, workspaces, workspace
// state and the prompt queue. Each runs as a task on the runtime; database work goes to the
// blocking pool.
#include "desktop/auth_callback.hpp"
#include "desktop/command_bodies.hpp"

namespace zindo::desktop::bodies {

asio::awaitable<Reply> auth_callback_listen(Call& c) {
  auto port = co_await auth_callback::listen(c.app);
  if (!port) co_return Reply(std::unexpected(std::move(port).error()));
  co_return Reply(core::OrderedJson(*port));
}

}  // namespace zindo::desktop::bodies

// WorkspaceManager: the one way into the workspace database. It holds a shared handle to
// the connection pool and nothing else; copies share the pool, and every statement takes a
// pooled connection for its own duration. Errors are the database's own text, unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace zindo::core::workspace {

using types::Agent;
using types::FriendRecord;
using types::IdentityInfo;
using types::QueueItemRow;
using types::Workspace;

// The longest workspace name `create` and `rename` take, in characters.
inline constexpr size_t kMaxNameChars = 256;

class WorkspaceManager {
 public:
  explicit WorkspaceManager(db::Pool pool) : pool_(std::move(pool)) {}

  // The shared pool, for the statements that live with their commands.
  const db::Pool& pool() const { return pool_; }

  // The local identity; creates the id (and an empty handle) on first use.
  Result<IdentityInfo> get_or_create_identity() const;
  Result<> set_handle(std::string_view handle) const;

  // Workspaces by position, then creation time.
  Result<std::vector<Workspace>> list() const;
  // A new workspace placed after all others. A name over kMaxNameChars is refused (also by
  // `rename`).
  Result<Workspace> create(std::string_view name, std::string_view repo_path,
                           std::string_view branch) const;
  // Gives each listed workspace its index as position, in one transaction.
  Result<> reorder(const std::vector<std::string>& ids) const;
  Result<> rename(std::string_view workspace_id, std::string_view name) const;
  // Removes the workspace and its pane buffers; its agents and saved state go with it
  // through their foreign keys.
  Result<> remove(std::string_view workspace_id) const;

  // The front end's saved layout of a workspace, as JSON text.
  Result<> save_state(std::string_view workspace_id, std::string_view state_json,
                      int64_t updated_at) const;
  Result<std::optional<std::string>> load_state(std::string_view workspace_id) const;

  // Secure mode is remembered once a workspace launched securely and never lowered.
  Result<bool> is_workspace_secure(std::string_view workspace_id) const;
  Result<> mark_workspace_secure(std::string_view workspace_id) const;

  // Pane scrollback kept across restarts: each pane's latest bytes are stored (replacing its
  // earlier ones) stamped `now`, then every buffer older than `max_age` seconds goes.
  struct PaneBuffer {
    std::string pane_id;
    std::string workspace_id;
    std::string_view data;
  };
  Result<> save_pane_buffers(const std::vector<PaneBuffer>& buffers, int64_t now,
                             int64_t max_age) const;
  // The stored bytes of a pane; empty when none are stored.
  Result<std::string> pane_buffer(std::string_view pane_id) const;
  Result<> delete_pane_buffer(std::string_view pane_id) const;

  // Records a pane's agent as idle now.
  Result<Agent> register_agent(std::string_view workspace_id, std::string_view kind) const;

  // A new queued item; `image_paths` is the JSON array of its image file names.
  Result<> queue_add(std::string_view id, std::string_view text, std::string_view image_paths,
                     int64_t created_at) const;
  Result<std::optional<QueueItemRow>> queue_get(std::string_view id) const;
  // Changes the text of an item that is still queued (a launched one keeps its text).
  Result<> queue_update_text(std::string_view id, std::string_view text) const;
  Result<> queue_delete(std::string_view id) const;
  // Marks an item that is still queued as launched into a pane; one that is not is left.
  Result<> queue_mark_launched(std::string_view id, std::string_view workspace_id,
                               std::string_view pane_id, std::string_view target_label,
                               std::int64_t launched_at) const;
  // Every item, oldest first, whatever its status.
  Result<std::vector<QueueItemRow>> queue_list() const;

  // A new friend, pending and offline; the handle is stored as given.
  Result<FriendRecord> add_friend(std::string_view handle) const;
  Result<> remove_friend(std::string_view id) const;
  // Friends, oldest first.
  Result<std::vector<FriendRecord>> list_friends() const;

 private:
  db::Pool pool_;
};

}  // namespace zindo::core::workspace

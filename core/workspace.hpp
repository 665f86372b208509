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

class WorkspaceManager {
 public:
  explicit WorkspaceManager(db::Pool pool) : pool_(std::move(pool)) {}

  // The shared pool, for the statements that live with their commands.
  const db::Pool& pool() const { return pool_; }

  // The local identity; creates the id (and an empty handle) on first use.
  Result<IdentityInfo> get_or_create_identity() const;

  // Workspaces by position, then creation time.
  Result<std::vector<Workspace>> list() const;
  // A new workspace placed after all others.
  Result<Workspace> create(std::string_view name, std::string_view repo_path,
                           std::string_view branch) const;
  // Gives each listed workspace its index as position, in one transaction.
  Result<> reorder(const std::vector<std::string>& ids) const;

  // Secure mode is remembered once a workspace launched securely and never lowered.
  Result<bool> is_workspace_secure(std::string_view workspace_id) const;
  Result<> mark_workspace_secure(std::string_view workspace_id) const;

  // Records a pane's agent as idle now.
  Result<Agent> register_agent(std::string_view workspace_id, std::string_view kind) const;

  Result<std::optional<QueueItemRow>> queue_get(std::string_view id) const;
  // Marks an item that is still queued as launched into a pane; one that is not is left.
  Result<> queue_mark_launched(std::string_view id, std::string_view workspace_id,
                               std::string_view pane_id, std::string_view target_label,
                               std::int64_t launched_at) const;
  // Every item, oldest first, whatever its status.
  Result<std::vector<QueueItemRow>> queue_list() const;

  // A new friend, pending and offline; the handle is stored as given.
  Result<FriendRecord> add_friend(std::string_view handle) const;
  // Friends, oldest first.
  Result<std::vector<FriendRecord>> list_friends() const;

 private:
  db::Pool pool_;
};

}  // namespace zindo::core::workspace

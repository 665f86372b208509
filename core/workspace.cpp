/*
 * Stores workspaces, agents, friends, the prompt queue, pane buffers and the local identity in
 * SQLite. Each operation leases a connection from the pool, prepares a statement, binds its values
 * and returns a Result; ZTRY passes the first error straight to the caller. The manager caches no
 * rows, so every read reflects the tables. Statements commit one by one except in reorder, which
 * uses a transaction. Where a read finds no row, the answer is an empty or default value and not
 * an error, and updates or deletes that match nothing succeed.
 */
#include "core/workspace.hpp"

#include "core/util.hpp"

namespace zindo::core::workspace {
namespace {

// The column order is tied to the indexes in queue_row, so change both together. Callers append a
// clause that begins with a space.
constexpr const char* kQueueColumns =
    "SELECT id, text, image_paths, status, workspace_id, agent_id, target_label, created_at, "
    "launched_at FROM prompt_queue_items";

QueueItemRow queue_row(const db::Statement& st) {
  return QueueItemRow{st.text(0),     st.text(1),     st.text(2),  st.text(3),     st.opt_text(4),
                      st.opt_text(5), st.opt_text(6), st.int64(7), st.opt_int64(8)};
}

// Returns nullopt when the key has no row, which differs from a stored empty text. It leases its
// own connection, so callers let go of theirs first.
Result<std::optional<std::string>> identity_value(const db::Pool& pool, const char* key) {
  auto conn = ZTRY(pool.get());
  auto st = ZTRY(conn->prepare("SELECT value FROM identity WHERE key = ?1"));
  st.bind(1, key);
  if (!ZTRY(st.step())) return std::nullopt;
  return st.text(0);
}

// Runs one statement with text parameters bound in order.
Result<> run_sql(const db::Pool& pool, std::string_view sql,
                 std::initializer_list<std::string_view> params) {
  auto conn = ZTRY(pool.get());
  auto st = ZTRY(conn->prepare(sql));
  // SQLite numbers parameters from 1. Values are listed by parameter number, so rename passes the
  // name for ?1 and then the id for ?2.
  int i = 1;
  for (auto p : params) st.bind(i++, p);
  return st.run();
}

// A workspace name is a label in the sidebar; none needs more than this, and every listing
// carries every name.
Result<> check_name(std::string_view name) {
  size_t chars = 0;
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars > kMaxNameChars)
    return fail("workspace name is too long (at most " + std::to_string(kMaxNameChars) +
                " characters)");
  return {};
}

}  // namespace

// Writes each buffer over the pane's earlier row, then deletes rows older than max_age. There is
// no surrounding transaction: an error returns at once, keeping the buffers already written and
// skipping the deletion.
Result<> WorkspaceManager::save_pane_buffers(const std::vector<PaneBuffer>& buffers, int64_t now,
                                             int64_t max_age) const {
  auto conn = ZTRY(pool_.get());
  for (const auto& b : buffers) {
    auto st =
        ZTRY(conn->prepare("INSERT INTO pane_buffers (pane_id, workspace_id, data, updated_at) "
                           "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(pane_id) DO UPDATE SET "
                           "data = excluded.data, updated_at = excluded.updated_at, "
                           "workspace_id = excluded.workspace_id"));
    st.bind(1, b.pane_id).bind(2, b.workspace_id);
    st.bind_blob(3, b.data);
    st.bind(4, now);
    ZTRY(st.run());
  }
  auto prune = ZTRY(conn->prepare("DELETE FROM pane_buffers WHERE updated_at < ?1"));
  // With now 1000 and max_age 300, rows below 700 go and a row at exactly 700 stays. Rows written
  // above carry now, so a max_age of zero or more keeps them.
  prune.bind(1, now - max_age);
  return prune.run();
}

Result<std::string> WorkspaceManager::pane_buffer(std::string_view pane_id) const {
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(conn->prepare("SELECT data FROM pane_buffers WHERE pane_id = ?1"));
  st.bind(1, pane_id);
  // A pane without a row reads as an empty buffer, so the caller cannot tell it from one that was
  // saved empty.
  if (!ZTRY(st.step())) return std::string();
  return st.blob(0);
}

Result<> WorkspaceManager::delete_pane_buffer(std::string_view pane_id) const {
  return run_sql(pool_, "DELETE FROM pane_buffers WHERE pane_id = ?1", {pane_id});
}

// The id row decides whether an identity exists. When it does, the handle is read next to it, and
// a missing handle reads as empty; otherwise both rows are created.
Result<IdentityInfo> WorkspaceManager::get_or_create_identity() const {
  if (auto id = ZTRY(identity_value(pool_, "id"))) {
    auto handle = ZTRY(identity_value(pool_, "handle"));
    return IdentityInfo{*id, handle.value_or("")};
  }
  const std::string id = uuid_v4();
  {
    auto conn = ZTRY(pool_.get());
    // Without a conflict clause, an id already in the table makes this fail and is not
    // overwritten.
    auto st = ZTRY(conn->prepare("INSERT INTO identity (key, value) VALUES ('id', ?1)"));
    ZTRY(st.bind(1, id).run());
  }
  // A handle set before the id existed is kept rather than failing the creation.
  {
    auto conn = ZTRY(pool_.get());
    ZTRY(conn->exec(
        "INSERT INTO identity (key, value) VALUES ('handle', '') ON CONFLICT(key) DO NOTHING"));
  }
  // Read back because the insert above may have kept an earlier handle in place of the empty one.
  auto handle = ZTRY(identity_value(pool_, "handle"));
  return IdentityInfo{id, handle.value_or("")};
}

Result<std::vector<Workspace>> WorkspaceManager::list() const {
  auto conn = ZTRY(pool_.get());
  // Positions can repeat, for instance after a reorder that names only some workspaces. created_at
  // settles ties, and rowid settles those within the same second.
  auto st =
      ZTRY(conn->prepare("SELECT id, name, repo_path, branch, created_at FROM workspaces "
                         "ORDER BY position ASC, created_at ASC, rowid ASC"));
  std::vector<Workspace> out;
  while (ZTRY(st.step()))
    out.push_back(Workspace{st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4)});
  return out;
}

Result<Workspace> WorkspaceManager::create(std::string_view name, std::string_view repo_path,
                                           std::string_view branch) const {
  // Checked before a connection is taken, so a refused name does not touch the database.
  ZTRY(check_name(name));
  Workspace w{uuid_v4(), std::string(name), std::string(repo_path), std::string(branch),
              now_epoch_seconds()};
  int64_t position;
  {
    auto conn = ZTRY(pool_.get());
    // An empty table gives -1 + 1 = 0; with a highest position of 5 the new workspace gets 6 and
    // is listed last.
    position = ZTRY(conn->query_int64("SELECT COALESCE(MAX(position), -1) + 1 FROM workspaces"));
  }
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(
      conn->prepare("INSERT INTO workspaces (id, name, repo_path, branch, created_at, position) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  ZTRY(st.bind(1, w.id)
           .bind(2, w.name)
           .bind(3, w.repo_path)
           .bind(4, w.branch)
           .bind(5, w.created_at)
           .bind(6, position)
           .run());
  return w;
}

// Gives each listed id its index as position, in one transaction, so an error in any update undoes
// them all. Ids not listed keep their positions, unknown ids match no row but still use up an
// index, and a repeated id ends at its last index: {a, b, a} leaves a at 2.
Result<> WorkspaceManager::reorder(const std::vector<std::string>& ids) const {
  auto conn = ZTRY(pool_.get());
  return conn->transaction([&](db::Connection& c) -> Result<> {
    auto st = ZTRY(c.prepare("UPDATE workspaces SET position = ?1 WHERE id = ?2"));
    for (size_t i = 0; i < ids.size(); ++i) {
      ZTRY(st.bind(1, static_cast<int64_t>(i)).bind(2, ids[i]).run());
      // The statement is prepared once; it must be reset before new values can be bound for the
      // next id.
      ZTRY(st.reset());
    }
    return {};
  });
}

Result<bool> WorkspaceManager::is_workspace_secure(std::string_view workspace_id) const {
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(conn->prepare("SELECT secure FROM workspace_security WHERE workspace_id = ?1"));
  st.bind(1, workspace_id);
  // No row means the workspace was never marked, which counts as not secure.
  if (!ZTRY(st.step())) return false;
  return st.int64(0) != 0;
}

// Inserts the flag or raises an existing 0 to 1, so repeated calls are harmless. No statement in
// this class sets it back to 0.
Result<> WorkspaceManager::mark_workspace_secure(std::string_view workspace_id) const {
  auto conn = ZTRY(pool_.get());
  auto st =
      ZTRY(conn->prepare("INSERT INTO workspace_security (workspace_id, secure) VALUES (?1, 1) "
                         "ON CONFLICT(workspace_id) DO UPDATE SET secure = 1"));
  return st.bind(1, workspace_id).run();
}

// Builds the record first and stores those same values, so the returned agent matches its row.
// parent_agent_id is left out of the insert and stays NULL. An unknown workspace is refused by the
// foreign key.
Result<Agent> WorkspaceManager::register_agent(std::string_view workspace_id,
                                               std::string_view kind) const {
  Agent a{uuid_v4(),         std::string(workspace_id), std::nullopt,
          std::string(kind), types::AgentStatus::Idle,  now_epoch_seconds()};
  auto conn = ZTRY(pool_.get());
  auto st =
      ZTRY(conn->prepare("INSERT INTO agents (id, workspace_id, kind, status, last_status_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)"));
  ZTRY(st.bind(1, a.id)
           .bind(2, a.workspace_id)
           .bind(3, a.kind)
           .bind(4, types::agent_status_text(a.status))
           .bind(5, a.last_status_at)
           .run());
  return a;
}

Result<std::optional<QueueItemRow>> WorkspaceManager::queue_get(std::string_view id) const {
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(conn->prepare(std::string(kQueueColumns) + " WHERE id = ?1"));
  st.bind(1, id);
  // nullopt inside a successful result means there is no such item; a database failure is an error
  // instead.
  if (!ZTRY(st.step())) return std::nullopt;
  return queue_row(st);
}

// Only a queued item changes. A second launch of the same item matches no row, so the first target
// and time remain, and the call still succeeds. The pane id goes into the agent_id column.
Result<> WorkspaceManager::queue_mark_launched(std::string_view id, std::string_view workspace_id,
                                               std::string_view pane_id,
                                               std::string_view target_label,
                                               std::int64_t launched_at) const {
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(conn->prepare(
      "UPDATE prompt_queue_items SET status = 'launched', workspace_id = ?1, agent_id = ?2, "
      "target_label = ?3, launched_at = ?4 WHERE id = ?5 AND status = 'queued'"));
  st.bind(1, workspace_id).bind(2, pane_id).bind(3, target_label).bind(4, launched_at).bind(5, id);
  return st.run();
}

Result<std::vector<QueueItemRow>> WorkspaceManager::queue_list() const {
  auto conn = ZTRY(pool_.get());
  // rowid keeps items created at the same time in insertion order.
  auto st = ZTRY(conn->prepare(std::string(kQueueColumns) + " ORDER BY created_at ASC, rowid ASC"));
  std::vector<QueueItemRow> out;
  while (ZTRY(st.step())) out.push_back(queue_row(st));
  return out;
}

// Each call adds a new record, even for a handle already present. last_seen is left out and stays
// NULL.
Result<FriendRecord> WorkspaceManager::add_friend(std::string_view handle) const {
  FriendRecord f{uuid_v4(), std::string(handle), "pending_out",      "offline",
                 0,         std::nullopt,        now_epoch_seconds()};
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(conn->prepare(
      "INSERT INTO friends (id, handle, friend_status, presence, agent_count, added_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  ZTRY(st.bind(1, f.id)
           .bind(2, f.handle)
           .bind(3, f.friend_status)
           .bind(4, f.presence)
           .bind(5, f.agent_count)
           .bind(6, f.added_at)
           .run());
  return f;
}

Result<std::vector<FriendRecord>> WorkspaceManager::list_friends() const {
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(
      conn->prepare("SELECT id, handle, friend_status, presence, agent_count, last_seen, added_at "
                    "FROM friends ORDER BY added_at ASC, rowid ASC"));
  std::vector<FriendRecord> out;
  while (ZTRY(st.step()))
    out.push_back(FriendRecord{st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4),
                               st.opt_int64(5), st.int64(6)});
  return out;
}

// Works before an identity exists: get_or_create_identity later adds the id and keeps this handle.
Result<> WorkspaceManager::set_handle(std::string_view handle) const {
  return run_sql(pool_,
                 "INSERT INTO identity (key, value) VALUES ('handle', ?1) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 {handle});
}

// Goes by id because several friends may share a handle.
Result<> WorkspaceManager::remove_friend(std::string_view id) const {
  return run_sql(pool_, "DELETE FROM friends WHERE id = ?1", {id});
}

Result<> WorkspaceManager::rename(std::string_view workspace_id, std::string_view name) const {
  ZTRY(check_name(name));
  return run_sql(pool_, "UPDATE workspaces SET name = ?1 WHERE id = ?2", {name, workspace_id});
}

Result<> WorkspaceManager::remove(std::string_view workspace_id) const {
  // The buffers go first: if this fails, the workspace row is still there and the removal can be
  // repeated.
  ZTRY(run_sql(pool_, "DELETE FROM pane_buffers WHERE workspace_id = ?1", {workspace_id}));
  return run_sql(pool_, "DELETE FROM workspaces WHERE id = ?1", {workspace_id});
}

// Keeps one state per workspace, each save replacing the last. The JSON text is stored as given,
// without being parsed here.
Result<> WorkspaceManager::save_state(std::string_view workspace_id, std::string_view state_json,
                                      int64_t updated_at) const {
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(conn->prepare(
      "INSERT INTO workspace_state (workspace_id, state_json, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(workspace_id) DO UPDATE SET state_json = excluded.state_json, "
      "updated_at = excluded.updated_at"));
  return st.bind(1, workspace_id).bind(2, state_json).bind(3, updated_at).run();
}

Result<std::optional<std::string>> WorkspaceManager::load_state(
    std::string_view workspace_id) const {
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(conn->prepare("SELECT state_json FROM workspace_state WHERE workspace_id = ?1"));
  st.bind(1, workspace_id);
  // nullopt means no state was saved, which the caller can tell apart from a saved empty text.
  if (!ZTRY(st.step())) return std::nullopt;
  return st.text(0);
}

// The target columns and launched_at stay NULL until queue_mark_launched fills them.
Result<> WorkspaceManager::queue_add(std::string_view id, std::string_view text,
                                     std::string_view image_paths, int64_t created_at) const {
  auto conn = ZTRY(pool_.get());
  auto st = ZTRY(
      conn->prepare("INSERT INTO prompt_queue_items (id, text, image_paths, status, created_at) "
                    "VALUES (?1, ?2, ?3, 'queued', ?4)"));
  return st.bind(1, id).bind(2, text).bind(3, image_paths).bind(4, created_at).run();
}

// The status condition freezes the text once an item is launched; a late edit changes nothing and
// reports no error.
Result<> WorkspaceManager::queue_update_text(std::string_view id, std::string_view text) const {
  return run_sql(pool_,
                 "UPDATE prompt_queue_items SET text = ?1 WHERE id = ?2 AND status = 'queued'",
                 {text, id});
}

// Unlike an edit, deletion has no status condition, so launched items can be removed too.
Result<> WorkspaceManager::queue_delete(std::string_view id) const {
  return run_sql(pool_, "DELETE FROM prompt_queue_items WHERE id = ?1", {id});
}

}  // namespace zindo::core::workspace

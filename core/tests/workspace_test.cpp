/*
 * Exercises the workspace store against a real SQLite file in a fresh temporary directory, so
 * results depend on the schema's defaults, keys and triggers as much as on the C++ code. The
 * fixture opens the pool and builds the manager before each test. Tests act through the manager,
 * then check its return values or look at the tables with raw SQL. Raw SQL also sets up states
 * that the manager would not produce by itself, such as chosen timestamps or a refusing trigger.
 * Several tests compare whole JSON dumps, which pins key order and null handling too.
 */
#include "core/workspace.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/tests/support/test_support.hpp"
#include "core/util.hpp"

namespace zindo::core::workspace {
namespace {

using types::AgentStatus;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so m() is not reached with an
    // empty manager_.
    auto pool = db::init_pool(dir_.path() / "zindo.db");
    ASSERT_TRUE(pool) << pool.error().message;
    manager_.emplace(*pool);
  }
  const WorkspaceManager& m() { return *manager_; }
  // The assertions here return from this helper only; a failed statement marks the test as failed,
  // but the caller carries on with its next line.
  void exec(const std::string& sql) {
    auto conn = m().pool().get();
    ASSERT_TRUE(conn);
    auto r = (*conn)->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Gives the names in listing order, so one comparison checks both content and order. A failed
  // list() is recorded and then treated as empty.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto list = m().list();
    EXPECT_TRUE(list);
    for (auto& w : list.value_or(std::vector<Workspace>{})) out.push_back(w.name);
    return out;
  }

  // Declared before manager_, and so destroyed after it: the manager is gone before the directory
  // object is.
  zindo::testing::TempDir dir_;
  std::optional<WorkspaceManager> manager_;
};

TEST_F(Manager, IdentityIsCreatedOnceAndKeepsItsHandle) {
  auto first = m().get_or_create_identity();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(is_uuid(first->id));
  EXPECT_EQ(first->handle, "");
  // Comparing the whole value shows that the second call reads the stored id and does not generate
  // a new one.
  EXPECT_EQ(m().get_or_create_identity().value(), *first);

  // Changing the row behind the manager's back shows that the handle is read from the table on
  // each call.
  exec("UPDATE identity SET value = 'ana' WHERE key = 'handle'");
  EXPECT_EQ(m().get_or_create_identity().value(), (IdentityInfo{first->id, "ana"}));
  EXPECT_EQ(OrderedJson(IdentityInfo{first->id, "ana"}).dump(),
            R"({"id":")" + first->id + R"(","handle":"ana"})");
}

TEST_F(Manager, IdentityCreationKeepsAHandleSetBeforeTheId) {
  exec("INSERT INTO identity (key, value) VALUES ('handle', 'bo')");
  auto id = m().get_or_create_identity();
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->handle, "bo");
  EXPECT_EQ(m().get_or_create_identity().value(), *id);
}

TEST_F(Manager, CreateListAndReorder) {
  EXPECT_TRUE(m().list().value().empty());
  auto a = m().create("A", "/repo/a", "main").value();
  // The same repository path as A and an empty branch are both accepted; only the generated id
  // tells workspaces apart.
  auto b = m().create("B", "/repo/a", "").value();
  auto c = m().create("C", "/repo/c", "dev").value();
  EXPECT_TRUE(is_uuid(a.id));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(b.branch, "");
  EXPECT_EQ(m().list().value(), (std::vector<Workspace>{a, b, c}));

  // B before A; an unknown identifier in the middle does not stop the others; C keeps 2.
  ASSERT_TRUE(m().reorder({b.id, "nobody", a.id}));
  // Moving C to 5 leaves a gap, so the next create must use the highest position plus one, 6, and
  // not the number of rows, 3.
  exec("UPDATE workspaces SET position = 5 WHERE id = '" + c.id + "'");
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "A", "C"}));
  auto d = m().create("D", "/repo/d", "main").value();
  // This connection stays in use during the reorder calls below, which therefore work on another
  // one from the pool.
  auto conn = m().pool().get();
  EXPECT_EQ((*conn)->query_int64("SELECT position FROM workspaces WHERE id = '" + d.id + "'"), 6);

  // A repeated identifier ends at its last index.
  ASSERT_TRUE(m().reorder({a.id, b.id, a.id}));
  EXPECT_EQ((*conn)->query_int64("SELECT position FROM workspaces WHERE id = '" + a.id + "'"), 2);
  ASSERT_TRUE(m().reorder({}));
}

TEST_F(Manager, NamesOverTheCapAreRefusedByCreateAndRename) {
  std::string longest;
  // At two bytes each the accepted name has 512 bytes, so the limit of 256 must count characters;
  // one more "x" makes 257.
  for (size_t i = 0; i < kMaxNameChars; ++i) longest += "\u00e9";  // two bytes each
  auto w = m().create(longest, "/repo/a", "main");
  ASSERT_TRUE(w) << w.error().message;
  const std::string refused = "workspace name is too long (at most 256 characters)";
  auto over = m().create(longest + "x", "/repo/a", "main");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, refused);
  // 64 MiB of text gets the same short message, which does not repeat the name.
  auto renamed = m().rename(w->id, std::string(64 << 20, 'n'));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, refused);
  ASSERT_TRUE(m().rename(w->id, "short"));
  EXPECT_EQ(names(), (std::vector<std::string>{"short"}));
}

TEST_F(Manager, EqualPositionsListInCreationOrder) {
  // x and y share the default position, and x is inserted first though it is newer, so "early"
  // before "late" proves that created_at outranks insertion order. z is the oldest, yet position 1
  // puts it last.
  exec(R"(INSERT INTO workspaces (id, name, repo_path, branch, created_at) VALUES
          ('x', 'late', '/r', 'main', 200), ('y', 'early', '/r', 'main', 100),
          ('z', 'earliest-but-moved', '/r', 'main', 50))");
  exec("UPDATE workspaces SET position = 1 WHERE id = 'z'");
  EXPECT_EQ(names(), (std::vector<std::string>{"early", "late", "earliest-but-moved"}));
}

TEST_F(Manager, ReorderIsAllOrNothing) {
  auto a = m().create("A", "/r", "main").value();
  auto b = m().create("B", "/r", "main").value();
  // A trigger that refuses one update makes the whole reorder roll back.
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF position ON workspaces WHEN NEW.id = '" + a.id +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // b comes first, so its update has already run when the trigger refuses a. The trigger's text
  // arrives unchanged as the error message.
  auto r = m().reorder({b.id, a.id});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Manager, SecureFlagOnlyEverRises) {
  EXPECT_FALSE(m().is_workspace_secure("w").value());
  ASSERT_TRUE(m().mark_workspace_secure("w"));
  EXPECT_TRUE(m().is_workspace_secure("w").value());
  ASSERT_TRUE(m().mark_workspace_secure("w"));
  EXPECT_TRUE(m().is_workspace_secure("w").value());
  // A row that already holds 0 takes the conflict branch of the upsert, where the absent row of
  // "w" took the plain insert.
  exec("INSERT INTO workspace_security (workspace_id, secure) VALUES ('v', 0)");
  EXPECT_FALSE(m().is_workspace_secure("v").value());
  ASSERT_TRUE(m().mark_workspace_secure("v"));
  EXPECT_TRUE(m().is_workspace_secure("v").value());
}

TEST_F(Manager, RegisterAgentStoresAnIdleRow) {
  auto w = m().create("W", "/r", "main").value();
  const int64_t before = now_epoch_seconds();
  auto a = m().register_agent(w.id, "claude");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(is_uuid(a->id));
  EXPECT_EQ(a->workspace_id, w.id);
  EXPECT_FALSE(a->parent_agent_id);
  EXPECT_EQ(a->status, AgentStatus::Idle);
  // The clock may pass into the next second between the two readings, so this is a lower bound and
  // not an equality.
  EXPECT_GE(a->last_status_at, before);
  auto conn = m().pool().get();
  auto st = (*conn)->prepare(
      "SELECT workspace_id, parent_agent_id IS NULL, kind, status, last_status_at FROM agents");
  // The query has no WHERE clause: it relies on this agent being the only row so far.
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text(0), w.id);
  EXPECT_EQ(st->int64(1), 1);
  EXPECT_EQ(st->text(2), "claude");
  EXPECT_EQ(st->text(3), "idle");
  EXPECT_EQ(st->int64(4), a->last_status_at);

  // An unknown workspace is refused by the foreign key.
  auto orphan = m().register_agent("no-such-workspace", "claude");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(Manager, QueueRowsAndTheirJson) {
  // An unknown id is a successful result holding nullopt, not an error.
  EXPECT_EQ(m().queue_get("unknown").value(), std::nullopt);
  // q2 is inserted first but created later (20 against 10), so the listing must sort by
  // created_at. It also leaves out the optional columns, which shows their defaults.
  exec(R"(INSERT INTO prompt_queue_items (id, text, created_at) VALUES ('q2', 'second', 20);
          INSERT INTO prompt_queue_items (id, text, image_paths, status, workspace_id, agent_id,
            target_label, created_at, launched_at)
            VALUES ('q1', 'first', '["img-1.png"]', 'launched', 'w', 'p', 'W · claude', 10, 30))");
  auto q2 = m().queue_get("q2").value();
  ASSERT_TRUE(q2);
  EXPECT_EQ(OrderedJson(*q2).dump(),
            R"({"id":"q2","text":"second","image_paths":"[]","status":"queued",)"
            R"("workspace_id":null,"agent_id":null,"target_label":null,"created_at":20,)"
            R"("launched_at":null})");
  auto list = m().queue_list().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], *q2);
  EXPECT_EQ(list[0], (QueueItemRow{"q1", "first", R"(["img-1.png"])", "launched", "w", "p",
                                   "W · claude", 10, 30}));
  // The stored array text stays one JSON string, so its inner quotes come out escaped.
  EXPECT_EQ(OrderedJson(list[0]).dump(),
            R"({"id":"q1","text":"first","image_paths":"[\"img-1.png\"]","status":"launched",)"
            R"("workspace_id":"w","agent_id":"p","target_label":"W · claude","created_at":10,)"
            R"("launched_at":30})");
}

TEST_F(Manager, FriendsAreAddedPendingAndListedOldestFirst) {
  auto a = m().add_friend("bo").value();
  // Handles need not be unique: adding the same one twice gives two records with different ids.
  auto b = m().add_friend("bo").value();
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.friend_status, "pending_out");
  EXPECT_EQ(a.presence, "offline");
  EXPECT_EQ(a.agent_count, 0);
  EXPECT_FALSE(a.last_seen);
  // Inserted last but with added_at 1, this row must be listed first. a and b may share a second,
  // in which case insertion order keeps a ahead.
  exec("INSERT INTO friends (id, handle, added_at, last_seen) VALUES ('old', 'cy', 1, 7)");
  auto list = m().list_friends().value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "old");
  EXPECT_EQ(list[1], a);
  EXPECT_EQ(list[2], b);
  EXPECT_EQ(OrderedJson(list[0]).dump(),
            R"({"id":"old","handle":"cy","friend_status":"pending_out","presence":"offline",)"
            R"("agent_count":0,"last_seen":7,"added_at":1})");
  EXPECT_EQ(OrderedJson(a).dump().find(R"("last_seen":null)") != std::string::npos, true);
}

TEST_F(Manager, ManyTasksAtOnceShareTheFourConnections) {
  // Twelve threads compete for at most four connections, so calls have to wait for one another.
  // Each thread makes 10 workspaces, 120 in all.
  std::vector<std::thread> threads;
  // The workers only count failures; the assertion is made on the main thread after the joins.
  std::atomic<int> failures{0};
  // t is captured by value because the loop goes on changing it while the threads run.
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!m().create("w" + std::to_string(t), "/r", "main")) ++failures;
        if (!m().list()) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m().list().value().size(), 120u);
  EXPECT_LE(m().pool().size(), 4u);
}

}  // namespace
}  // namespace zindo::core::workspace

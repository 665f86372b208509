#include "kg/schema.hpp"

#include <chrono>
#include <set>

#include "core/log.hpp"

namespace zindo::kg {
namespace {

using core::fail;
using core::Result;

constexpr const char* kTarget = "zindo_kg";
constexpr const char* kUpgradeNeeded =
    "Local graph schema needs an upgrade; start the engine in zindo Settings";
// Serialises the creation of the base tables and the version-1 upgrade across processes.
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(7358447063902441262)";

constexpr const char* kVersionQuery = "SELECT value FROM kg_meta WHERE key = 'schema_version'";

constexpr const char* kPgcrypto = "CREATE EXTENSION IF NOT EXISTS pgcrypto";

constexpr const char* kCreateNode =
    "CREATE TABLE IF NOT EXISTS kg_node (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "kind TEXT NOT NULL, label TEXT NOT NULL, body TEXT, workspace_id TEXT, "
    "created_by_agent TEXT, created_at TIMESTAMPTZ NOT NULL DEFAULT now())";
constexpr const char* kCreateEdge =
    "CREATE TABLE IF NOT EXISTS kg_edge (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "from_node_id UUID NOT NULL REFERENCES kg_node(id) ON DELETE CASCADE, "
    "to_node_id UUID NOT NULL REFERENCES kg_node(id) ON DELETE CASCADE, "
    "edge_type TEXT NOT NULL, created_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "UNIQUE (from_node_id, to_node_id, edge_type))";
constexpr const char* kCreateMeta =
    "CREATE TABLE IF NOT EXISTS kg_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

constexpr const char* kNodeColumns[] = {
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS org_id TEXT",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS team_id TEXT",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS updated_at TIMESTAMPTZ NOT NULL DEFAULT now()",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS archived_at TIMESTAMPTZ",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS outcome TEXT",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS shipped_in TEXT",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS anchor_key TEXT",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS compaction_level INT NOT NULL DEFAULT 0",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS compacted_at TIMESTAMPTZ",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS original_bytes INT",
    "CREATE TABLE IF NOT EXISTS kg_node_snapshot (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "node_id UUID NOT NULL REFERENCES kg_node(id) ON DELETE CASCADE, "
    "compaction_level INT NOT NULL, label TEXT NOT NULL, body TEXT, "
    "created_at TIMESTAMPTZ NOT NULL DEFAULT now())",
    "CREATE INDEX IF NOT EXISTS kg_node_snapshot_node ON kg_node_snapshot "
    "(node_id, compaction_level DESC)",
};

constexpr const char* kSemantic[] = {
    "CREATE EXTENSION IF NOT EXISTS vector",
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS embedding vector(384)",
    "CREATE INDEX IF NOT EXISTS kg_node_embedding ON kg_node USING hnsw "
    "(embedding vector_cosine_ops)",
};

constexpr const char* kLater[] = {
    // events, usage and outcomes
    "CREATE TABLE IF NOT EXISTS kg_event (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "ts TIMESTAMPTZ NOT NULL DEFAULT now(), operation TEXT NOT NULL, kind TEXT NOT NULL, "
    "workspace_id TEXT, agent_id TEXT, org_id TEXT, team_id TEXT, person_id TEXT, "
    "node_count INT, grounding_hits INT, latency_ms INT, ok BOOLEAN NOT NULL DEFAULT true, "
    "tokens_in INT, tokens_out INT, prompt_sha TEXT, error TEXT)",
    "ALTER TABLE kg_event ADD COLUMN IF NOT EXISTS fact_ids UUID[]",
    "CREATE TABLE IF NOT EXISTS kg_usage_snapshot (id UUID PRIMARY KEY DEFAULT "
    "gen_random_uuid(), ts TIMESTAMPTZ NOT NULL DEFAULT now(), source TEXT NOT NULL, "
    "used_minor BIGINT NOT NULL, limit_minor BIGINT, currency TEXT NOT NULL, "
    "exponent INT NOT NULL DEFAULT 2, org_id TEXT, person_id TEXT)",
    "CREATE TABLE IF NOT EXISTS kg_outcome (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "ts TIMESTAMPTZ NOT NULL DEFAULT now(), workspace_id TEXT, kind TEXT NOT NULL, "
    "ref_id TEXT NOT NULL, title TEXT, org_id TEXT, person_id TEXT, UNIQUE (kind, ref_id))",
    // tenancy
    "CREATE TABLE IF NOT EXISTS kg_org (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "name TEXT NOT NULL, source TEXT NOT NULL DEFAULT 'explicit', created_by TEXT, "
    "created_at TIMESTAMPTZ NOT NULL DEFAULT now())",
    "CREATE TABLE IF NOT EXISTS kg_team (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "org_id UUID NOT NULL REFERENCES kg_org(id) ON DELETE CASCADE, name TEXT NOT NULL, "
    "created_at TIMESTAMPTZ NOT NULL DEFAULT now())",
    "CREATE TABLE IF NOT EXISTS kg_membership (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "person_id TEXT NOT NULL, org_id UUID NOT NULL REFERENCES kg_org(id) ON DELETE CASCADE, "
    "team_id UUID REFERENCES kg_team(id) ON DELETE SET NULL, "
    "role TEXT NOT NULL DEFAULT 'member', created_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "UNIQUE (person_id, org_id))",
    // indexes
    "CREATE UNIQUE INDEX IF NOT EXISTS kg_node_file_path ON kg_node (label) WHERE kind = 'File'",
    "CREATE UNIQUE INDEX IF NOT EXISTS kg_node_anchor_key ON kg_node (kind, anchor_key) "
    "WHERE anchor_key IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS kg_node_fts ON kg_node USING GIN "
    "(to_tsvector('english', coalesce(label,'') || ' ' || coalesce(body,'')))",
    // The same document stored, so that ranking reads it instead of building it again for
    // every candidate row; servers that still match on the expression keep kg_node_fts.
    "ALTER TABLE kg_node ADD COLUMN IF NOT EXISTS fts tsvector GENERATED ALWAYS AS "
    "(to_tsvector('english', coalesce(label,'') || ' ' || coalesce(body,''))) STORED",
    "CREATE INDEX IF NOT EXISTS kg_node_fts_stored ON kg_node USING GIN (fts)",
    "CREATE INDEX IF NOT EXISTS kg_node_kind ON kg_node (kind)",
    "CREATE INDEX IF NOT EXISTS kg_node_workspace ON kg_node (workspace_id)",
    "CREATE INDEX IF NOT EXISTS kg_edge_from ON kg_edge (from_node_id)",
    "CREATE INDEX IF NOT EXISTS kg_edge_to ON kg_edge (to_node_id)",
    // Every search leaves out superseded nodes.
    "CREATE INDEX IF NOT EXISTS kg_edge_superseded ON kg_edge (to_node_id) "
    "WHERE edge_type = 'SUPERSEDES'",
    "CREATE INDEX IF NOT EXISTS kg_event_ts ON kg_event (ts)",
    "CREATE INDEX IF NOT EXISTS kg_event_workspace ON kg_event (workspace_id)",
    "CREATE INDEX IF NOT EXISTS kg_event_operation ON kg_event (operation)",
    "CREATE INDEX IF NOT EXISTS kg_event_org ON kg_event (org_id)",
    "CREATE INDEX IF NOT EXISTS kg_usage_snapshot_ts ON kg_usage_snapshot (ts)",
    "CREATE INDEX IF NOT EXISTS kg_usage_snapshot_source ON kg_usage_snapshot (source)",
    "CREATE INDEX IF NOT EXISTS kg_outcome_ts ON kg_outcome (ts)",
    "CREATE INDEX IF NOT EXISTS kg_outcome_workspace ON kg_outcome (workspace_id)",
    "CREATE INDEX IF NOT EXISTS kg_team_org ON kg_team (org_id)",
    "CREATE INDEX IF NOT EXISTS kg_membership_person ON kg_membership (person_id)",
    "CREATE INDEX IF NOT EXISTS kg_membership_org ON kg_membership (org_id)",
    "CREATE INDEX IF NOT EXISTS kg_node_org ON kg_node (org_id)",
};

// A narrow copy of what a full-text search reads of each node: the filter's columns, the
// order's time and the stored document, without the bodies, labels and embeddings that make
// kg_node's rows wide. A broad question visits a large share of the graph, so fewer pages
// make it faster. The database keeps the copy in step through triggers, whichever server
// writes (older ones included), and searches fall back to kg_node where it is missing.
constexpr const char* kSearchTable =
    "CREATE TABLE IF NOT EXISTS kg_node_search (id UUID PRIMARY KEY, "
    "updated_at TIMESTAMPTZ NOT NULL, archived_at TIMESTAMPTZ, fts tsvector NOT NULL, "
    "kind TEXT NOT NULL, workspace_id TEXT)";
// The document is built here rather than read from kg_node.fts, so that writes keep working
// on a graph whose stored column is gone. A row already there (never, while the triggers
// stand) is overwritten rather than failing the writer's statement.
constexpr const char* kSearchSync =
    "CREATE OR REPLACE FUNCTION kg_node_search_sync() RETURNS trigger LANGUAGE plpgsql AS $$\n"
    "BEGIN\n"
    "  IF TG_OP = 'TRUNCATE' THEN\n"
    "    DELETE FROM kg_node_search;\n"
    "    RETURN NULL;\n"
    "  END IF;\n"
    "  IF TG_OP = 'DELETE' OR (TG_OP = 'UPDATE' AND OLD.id <> NEW.id) THEN\n"
    "    DELETE FROM kg_node_search WHERE id = OLD.id;\n"
    "  END IF;\n"
    "  IF TG_OP = 'DELETE' THEN\n"
    "    RETURN NULL;\n"
    "  END IF;\n"
    "  IF TG_OP = 'UPDATE' AND OLD.id = NEW.id AND OLD.label = NEW.label\n"
    "      AND OLD.body IS NOT DISTINCT FROM NEW.body THEN\n"
    "    UPDATE kg_node_search SET updated_at = NEW.updated_at, archived_at = NEW.archived_at,\n"
    "      kind = NEW.kind, workspace_id = NEW.workspace_id WHERE id = NEW.id;\n"
    "    IF FOUND THEN\n"
    "      RETURN NULL;\n"
    "    END IF;\n"
    "  END IF;\n"
    "  INSERT INTO kg_node_search (id, updated_at, archived_at, fts, kind, workspace_id)\n"
    "  VALUES (NEW.id, NEW.updated_at, NEW.archived_at,\n"
    "    to_tsvector('english', coalesce(NEW.label,'') || ' ' || coalesce(NEW.body,'')),\n"
    "    NEW.kind, NEW.workspace_id)\n"
    "  ON CONFLICT (id) DO UPDATE SET updated_at = EXCLUDED.updated_at,\n"
    "    archived_at = EXCLUDED.archived_at, fts = EXCLUDED.fts, kind = EXCLUDED.kind,\n"
    "    workspace_id = EXCLUDED.workspace_id;\n"
    "  RETURN NULL;\n"
    "END\n"
    "$$";
struct Trigger {
  const char* name;
  const char* create;
};
// Updates that touch none of the copied columns (embeddings, outcomes, compaction marks)
// cost the writer nothing.
constexpr Trigger kSearchTriggers[] = {
    {"kg_node_search_write",
     "CREATE TRIGGER kg_node_search_write AFTER INSERT OR DELETE ON kg_node "
     "FOR EACH ROW EXECUTE FUNCTION kg_node_search_sync()"},
    {"kg_node_search_update",
     "CREATE TRIGGER kg_node_search_update AFTER UPDATE OF id, kind, label, body, workspace_id, "
     "updated_at, archived_at ON kg_node FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id "
     "OR OLD.kind IS DISTINCT FROM NEW.kind OR OLD.label IS DISTINCT FROM NEW.label "
     "OR OLD.body IS DISTINCT FROM NEW.body OR OLD.workspace_id IS DISTINCT FROM NEW.workspace_id "
     "OR OLD.updated_at IS DISTINCT FROM NEW.updated_at "
     "OR OLD.archived_at IS DISTINCT FROM NEW.archived_at) "
     "EXECUTE FUNCTION kg_node_search_sync()"},
    {"kg_node_search_truncate",
     "CREATE TRIGGER kg_node_search_truncate AFTER TRUNCATE ON kg_node "
     "FOR EACH STATEMENT EXECUTE FUNCTION kg_node_search_sync()"},
};
constexpr const char* kSearchIndex =
    "CREATE INDEX IF NOT EXISTS kg_node_search_fts ON kg_node_search USING GIN (fts)";
// Run after kLater, which gives kg_node its stored document.
constexpr const char* kSearchBackfill =
    "INSERT INTO kg_node_search (id, updated_at, archived_at, fts, kind, workspace_id) "
    "SELECT id, updated_at, archived_at, fts, kind, workspace_id FROM kg_node";

}  // namespace

const std::string& search_documents_query() {
  static const std::string sql = [] {
    std::string names;
    for (const auto& t : kSearchTriggers)
      names += std::string(names.empty() ? "'" : ", '") + t.name + "'";
    return "SELECT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('kg_node') "
           "AND attname = 'fts' AND NOT attisdropped) AS stored, "
           "to_regclass('kg_node_search') IS NOT NULL AND (SELECT count(*) FROM pg_trigger "
           "WHERE tgrelid = to_regclass('kg_node') AND NOT tgisinternal AND tgname IN (" +
           names + ")) = " + std::to_string(std::size(kSearchTriggers)) + " AS copy";
  }();
  return sql;
}

namespace {

// The version-1 upgrade. Legacy kinds and edge types are dropped, but rows that carry a
// version-2 anchor key (written meanwhile by a current writer) are kept.
constexpr const char* kRenovate[] = {
    "UPDATE kg_node SET updated_at = created_at",
    nullptr,  // legacy attempt details, when that table exists
    "UPDATE kg_node AS n SET shipped_in = coalesce(n.shipped_in, "
    "o.label || ' \u00b7 ' || coalesce(o.body, '')) FROM kg_edge e JOIN kg_node o "
    "ON o.id = e.to_node_id WHERE e.from_node_id = n.id AND e.edge_type = 'RESULTED_IN' "
    "AND o.kind = 'Outcome'",
    "DELETE FROM kg_edge WHERE edge_type NOT IN ('ABOUT', 'RELATES_TO', 'SUPERSEDES') "
    "AND NOT (edge_type IN ('IN_REPO', 'AUTHORED_BY') AND to_node_id IN "
    "(SELECT id FROM kg_node WHERE anchor_key IS NOT NULL))",
    "DELETE FROM kg_node WHERE kind IN ('Agent', 'Person', 'Workspace', 'Project', 'Task', "
    "'Outcome') AND anchor_key IS NULL",
    "UPDATE kg_node SET archived_at = now() WHERE id IN (SELECT id FROM (SELECT id, "
    "row_number() OVER (PARTITION BY kind, lower(label), coalesce(workspace_id, '') "
    "ORDER BY created_at DESC) AS rn FROM kg_node WHERE archived_at IS NULL "
    "AND kind IN ('Decision', 'Note', 'Interface')) ranked WHERE rn > 1)",
    "DELETE FROM kg_node n WHERE kind = 'File' AND NOT EXISTS (SELECT 1 FROM kg_edge e "
    "WHERE e.from_node_id = n.id OR e.to_node_id = n.id)",
};

// What the current schema already has, one key per object: "r:<relation>" for a table or an
// index, "c:<table>.<column>" for a column of a table of ours, "e:<extension>", "t:<trigger>"
// for a trigger on kg_node.
constexpr const char* kPresentQuery =
    "SELECT 'r:' || c.relname AS k FROM pg_class c "
    "WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'p', 'i', 'I') "
    "UNION ALL SELECT 'c:' || c.relname || '.' || a.attname FROM pg_attribute a "
    "JOIN pg_class c ON c.oid = a.attrelid "
    "WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'p') "
    "AND c.relname LIKE 'kg\\_%' AND a.attnum > 0 AND NOT a.attisdropped "
    "UNION ALL SELECT 'e:' || extname FROM pg_extension "
    "UNION ALL SELECT 't:' || tgname FROM pg_trigger "
    "WHERE tgrelid = to_regclass('kg_node') AND NOT tgisinternal";

using Present = std::set<std::string, std::less<>>;

// The key of the object a statement of ours creates, for the forms used here:
// CREATE [UNIQUE] INDEX / TABLE / EXTENSION IF NOT EXISTS <name> and
// ALTER TABLE <table> ADD COLUMN IF NOT EXISTS <column>.
std::string created_object(std::string_view sql) {
  constexpr std::string_view kIfNot = "IF NOT EXISTS ";
  auto at = sql.find(kIfNot);
  if (at == std::string_view::npos) return {};
  std::string_view rest = sql.substr(at + kIfNot.size());
  std::string_view name = rest.substr(0, rest.find_first_of(" ("));
  if (sql.starts_with("ALTER TABLE ")) {
    std::string_view table = sql.substr(12);
    table = table.substr(0, table.find(' '));
    return "c:" + std::string(table) + "." + std::string(name);
  }
  if (sql.starts_with("CREATE EXTENSION ")) return "e:" + std::string(name);
  return "r:" + std::string(name);
}

Result<Present> present_objects(pg::Connection& conn) {
  auto rows = ZTRY(conn.exec(kPresentQuery));
  Present out;
  for (int i = 0; i < rows.size(); ++i) out.insert(ZTRY(rows[i].text("k")));
  return out;
}

bool missing(const Present& present, std::string_view sql) {
  std::string key = created_object(sql);
  return key.empty() || !present.contains(key);
}

bool search_table_missing(const Present& present) {
  if (missing(present, kSearchTable) || missing(present, kSearchIndex)) return true;
  for (const auto& t : kSearchTriggers)
    if (!present.contains(std::string("t:") + t.name)) return true;
  return false;
}

Result<std::optional<std::string>> read_version(pg::Connection& conn) {
  auto rows = ZTRY(conn.exec(kVersionQuery));
  if (rows.size() == 0) return std::optional<std::string>{};
  return rows[0].opt_text("value");
}

Result<void> exec_all(pg::Connection& conn, std::initializer_list<const char*> sql) {
  for (const char* s : sql) ZTRY(conn.exec(s));
  return {};
}

// Creates the three base tables. When kg_node did not exist before, the graph is new and
// is born at version 2 in the same transaction, so that no later run mistakes its rows for
// version-1 data.
Result<void> create_base_tables(pg::Pool& pool) {
  auto conn = ZTRY(pool.acquire());
  ZTRY(exec_all(*conn, {"BEGIN", kLock}));
  auto fresh = ZTRY(conn->exec("SELECT to_regclass('kg_node') IS NULL AS fresh"));
  bool is_new = ZTRY(fresh[0].boolean("fresh"));
  ZTRY(exec_all(*conn, {kCreateNode, kCreateEdge, kCreateMeta}));
  if (is_new) {
    ZTRY(conn->exec(
        "INSERT INTO kg_meta (key, value) VALUES ('schema_version', $1) ON CONFLICT DO NOTHING",
        {kSchemaVersion}));
  }
  ZTRY(conn->exec("COMMIT"));
  return {};
}

// The one-time upgrade, all or nothing. The version is read again under the lock: a
// concurrent run that has finished the upgrade meanwhile leaves nothing to do.
Result<void> renovate_v2(pg::Pool& pool) {
  auto conn = ZTRY(pool.acquire());
  ZTRY(exec_all(*conn, {"BEGIN", kLock}));
  auto version = ZTRY(read_version(*conn));
  if (version && *version == kSchemaVersion) {
    ZTRY(conn->exec("COMMIT"));
    return {};
  }
  ZTRY(conn->exec("LOCK TABLE kg_node, kg_edge IN SHARE ROW EXCLUSIVE MODE"));
  for (const char* step : kRenovate) {
    if (step) {
      ZTRY(conn->exec(step));
      continue;
    }
    auto legacy = ZTRY(conn->exec("SELECT to_regclass('kg_attempt_detail') IS NOT NULL AS e"));
    if (ZTRY(legacy[0].boolean("e"))) {
      ZTRY(exec_all(*conn, {"UPDATE kg_node AS n SET outcome = d.outcome, body = CASE WHEN "
                            "n.body IS NULL OR n.body = '' THEN d.notes ELSE n.body END "
                            "FROM kg_attempt_detail d WHERE d.node_id = n.id",
                            "DROP TABLE kg_attempt_detail"}));
    }
  }
  ZTRY(
      conn->exec("INSERT INTO kg_meta (key, value) VALUES ('schema_version', $1) "
                 "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                 {kSchemaVersion}));
  ZTRY(conn->exec("COMMIT"));
  core::log::info(kTarget, "knowledge graph renovated to schema v2");
  return {};
}

// Creates the search copy, or mends one that lost a part, and fills it from kg_node, all in
// one transaction. Writers of kg_node wait until it commits (the triggers' lock), so none
// is missed; searches carry on, on kg_node. A server that waited for the lock while another
// did this finds it done.
Result<void> create_search_table(pg::Pool& pool) {
  auto conn = ZTRY(pool.acquire());
  ZTRY(exec_all(*conn, {"BEGIN", kLock}));
  if (!search_table_missing(ZTRY(present_objects(*conn)))) {
    ZTRY(conn->exec("COMMIT"));
    return {};
  }
  auto started = std::chrono::steady_clock::now();
  ZTRY(exec_all(*conn,
                {"LOCK TABLE kg_node IN SHARE ROW EXCLUSIVE MODE", kSearchTable, kSearchSync}));
  for (const auto& t : kSearchTriggers) {
    ZTRY(conn->exec(std::string("DROP TRIGGER IF EXISTS ") + t.name + " ON kg_node"));
    ZTRY(conn->exec(t.create));
  }
  // The index is built once over the filled table, which is faster than growing it.
  ZTRY(exec_all(*conn, {"DROP INDEX IF EXISTS kg_node_search_fts", "DELETE FROM kg_node_search",
                        kSearchBackfill, kSearchIndex}));
  auto rows = ZTRY(conn->exec("SELECT count(*) AS n FROM kg_node_search"));
  int64_t copied = ZTRY(rows[0].integer("n"));
  ZTRY(conn->exec("COMMIT"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started);
  core::log::info(kTarget, "search copy of the graph made: " + std::to_string(copied) +
                               " nodes in " + std::to_string(ms.count()) + " ms");
  return {};
}

// One-shot administrative work: one connection, opened at once.
pg::PoolOptions single_connection_options() {
  pg::PoolOptions o;
  o.max_connections = 1;
  o.acquire_timeout = std::chrono::seconds(30);
  return o;
}

}  // namespace

Result<void> ensure_schema(pg::Pool& pool) {
  auto who = ZTRY(pool.exec("SELECT current_user AS name"));
  std::string user = ZTRY(who[0].text("name"));
  if (user == kRuntimeRole) {
    auto conn = ZTRY(pool.acquire());
    auto version = ZTRY(read_version(*conn));
    if (version && *version == kSchemaVersion) return {};
    return fail(kUpgradeNeeded);
  }

  // Only what is missing is created. Even with IF NOT EXISTS, ALTER TABLE and CREATE INDEX
  // lock their table before they find there is nothing to do, and every server runs this
  // when it starts: many starting at once would queue every read and write of the graph
  // behind those locks.
  Present present;
  {
    auto conn = ZTRY(pool.acquire());
    present = ZTRY(present_objects(*conn));
  }
  if (missing(present, kPgcrypto)) ZTRY(pool.exec(kPgcrypto));
  if (missing(present, kCreateNode) || missing(present, kCreateEdge) ||
      missing(present, kCreateMeta))
    ZTRY(create_base_tables(pool));
  for (const char* s : kNodeColumns)
    if (missing(present, s)) ZTRY(pool.exec(s));

  for (const char* s : kSemantic) {
    if (!missing(present, s)) continue;
    auto r = pool.exec(s);
    if (!r) {
      core::log::warn(kTarget,
                      std::string("semantic-search DDL skipped (") + s + "): " + r.error().message);
      break;
    }
  }

  for (const char* s : kLater)
    if (missing(present, s)) ZTRY(pool.exec(s));
  if (search_table_missing(present)) ZTRY(create_search_table(pool));

  {
    auto conn = ZTRY(pool.acquire());
    auto version = ZTRY(read_version(*conn));
    if (version && *version == kSchemaVersion) return {};
  }  // the connection goes back before the upgrade takes one
  return renovate_v2(pool);
}

std::string schema_script() {
  std::string out =
      "-- The knowledge graph, schema version 2, for a new database.\n"
      "CREATE EXTENSION IF NOT EXISTS vector;\nCREATE EXTENSION IF NOT EXISTS pgcrypto;\n";
  auto add = [&](const char* s) {
    out += s;
    out += ";\n";
  };
  for (const char* s : {kCreateNode, kCreateEdge, kCreateMeta}) add(s);
  for (const char* s : kNodeColumns) add(s);
  for (const char* s : kSemantic) add(s);
  for (const char* s : kLater) add(s);
  add(kSearchTable);
  add(kSearchSync);
  for (const auto& t : kSearchTriggers) add(t.create);
  add(kSearchIndex);
  out += "INSERT INTO kg_meta (key, value) VALUES ('schema_version', '";
  out += kSchemaVersion;
  out += "') ON CONFLICT (key) DO NOTHING;\n";
  return out;
}

Result<void> migrate_schema(const std::string& url) {
  auto pool = ZTRY(pg::Pool::open(url, single_connection_options(), true));
  auto r = ensure_schema(*pool);
  pool->close();
  return r;
}

}  // namespace zindo::kg

-- A synthetic graph for the recall and hook benchmarks: {{NODES}} nodes in 20 workspaces,
-- nine in ten of them knowledge (decisions, attempts, notes, interfaces) with bodies of 30
-- words from a small vocabulary, one in ten File nodes, and an ABOUT edge from every third
-- knowledge node to a file. Run on a migrated graph (zindo-mcp migrate) with
--   sed 's/{{NODES}}/10000/g' seed_graph.sql | psql "$URL"
-- or through seed_graph.sh.
INSERT INTO kg_node (kind, label, body, workspace_id, updated_at, outcome)
SELECT (ARRAY['Decision', 'Attempt', 'Note', 'Interface'])[1 + i % 4],
       'topic ' || i || ' ' || w[1 + i % 50] || ' ' || w[1 + (i * 7) % 50],
       array_to_string(ARRAY(SELECT w[1 + ((i * j * 13 + j) % 50)]
                             FROM generate_series(1, 30) j), ' '),
       'ws' || (i % 20),
       now() - (i % 2000) * interval '1 hour',
       CASE WHEN i % 4 = 1 THEN (ARRAY['success', 'failure', 'partial'])[1 + i % 3] END
FROM generate_series(1, {{NODES}} * 9 / 10) i,
     (SELECT ARRAY['queue', 'cache', 'retry', 'backoff', 'docker', 'compose', 'schema',
                   'migration', 'index', 'vector', 'search', 'token', 'session', 'worktree',
                   'branch', 'merge', 'commit', 'review', 'terminal', 'pane', 'status',
                   'parser', 'escape', 'render', 'layout', 'grid', 'resize', 'signal',
                   'process', 'thread', 'mutex', 'channel', 'timeout', 'deadline', 'budget',
                   'ledger', 'metric', 'usage', 'limit', 'quota', 'proxy', 'egress', 'sandbox',
                   'profile', 'theme', 'hook', 'event', 'brief', 'ground', 'graph'] AS w) v;

INSERT INTO kg_node (kind, label, workspace_id)
SELECT 'File', 'src/mod' || (i % 97) || '/file' || i || '.rs', 'ws' || (i % 20)
FROM generate_series(1, {{NODES}} / 10) i;

INSERT INTO kg_edge (from_node_id, to_node_id, edge_type)
SELECT k.id, f.id, 'ABOUT'
FROM (SELECT id, row_number() OVER (ORDER BY id) AS r FROM kg_node WHERE kind <> 'File') k
JOIN (SELECT id, row_number() OVER (ORDER BY id) AS r FROM kg_node WHERE kind = 'File') f
  ON f.r = 1 + k.r % ({{NODES}} / 10)
WHERE k.r % 3 = 0;

ANALYZE kg_node;
ANALYZE kg_edge;

import assert from "node:assert/strict";
import { test } from "node:test";

import { agentSnippets, PANE_VARIABLES } from "./snippets";

const text = (id: string, kgUrl: string | null) =>
  agentSnippets('/opt/z "1"/zindo-mcp', kgUrl).find((s) => s.id === id)!.text;

test("Codex's entry forwards the pane's variables by name, for it hands its servers no environment", () => {
  const codex = text("codex", null).split("\n");
  assert.equal(codex[0], "[mcp_servers.zindo-graph]");
  assert.equal(codex[1], 'command = "/opt/z \\"1\\"/zindo-mcp"');
  const list = codex.find((l) => l.startsWith("env_vars = "))!;
  const names = JSON.parse(list.slice("env_vars = ".length));
  assert.deepEqual(names, PANE_VARIABLES);
  for (const v of ["ZINDO_PANE_ID", "ZINDO_WORKSPACE_ID", "ZINDO_REPO_ID"])
    assert.ok(names.includes(v), v);
  assert.ok(!codex.some((l) => l.startsWith("env =")), "no fixed environment without a graph URL");
  assert.ok(
    text("codex", "postgres://h/db")
      .split("\n")
      .includes('env = { ZINDO_KG_URL = "postgres://h/db" }'),
  );
});

test("Claude Code and OpenCode get their own JSON forms with the graph URL", () => {
  const claude = JSON.parse(text("claude", "postgres://h/db"));
  assert.deepEqual(claude.mcpServers["zindo-graph"], {
    command: '/opt/z "1"/zindo-mcp',
    args: [],
    env: { ZINDO_KG_URL: "postgres://h/db" },
  });
  const opencode = JSON.parse(text("opencode", null));
  assert.deepEqual(opencode.mcp["zindo-graph"], {
    type: "local",
    command: ['/opt/z "1"/zindo-mcp'],
    enabled: true,
    environment: {},
  });
});

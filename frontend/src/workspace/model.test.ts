import assert from "node:assert/strict";
import { test } from "node:test";

import { agentBranches, folderName, lineUp, parseCarry, planCells, slug } from "./model";

test("branch names come from the prefix's letters and digits, one per agent", () => {
  assert.equal(slug("  Fix: the Login bug! "), "fix-the-login-bug");
  assert.equal(slug("***"), "");
  assert.deepEqual(agentBranches("Race 1", ["claude", "pi", "pi", "pi"]), [
    "race-1/claude",
    "race-1/pi",
    "race-1/pi-2",
    "race-1/pi-3",
  ]);
  assert.deepEqual(agentBranches("!!", ["codex"]), ["agents/codex"]);
});

test("a line-up lists the agents in the catalogue's order", () => {
  assert.deepEqual(lineUp({ pi: 1, claude: 2, codex: 0 }), ["claude", "claude", "pi"]);
});

test("carry-over patterns split on commas and line breaks", () => {
  assert.deepEqual(parseCarry(".env, .env.local\n\n  node_modules ,"), [
    ".env",
    ".env.local",
    "node_modules",
  ]);
});

test("shared and existing-branch cells share one folder; worktree cells each get a branch", () => {
  const opts = { prefix: "try", baseRef: "main", carry: [".env"], sharedCwd: "/wt/feature" };
  assert.deepEqual(planCells(["claude", "codex"], "existing", opts), [
    { agent: "claude", cwd: "/wt/feature", worktree: null },
    { agent: "codex", cwd: "/wt/feature", worktree: null },
  ]);
  const cells = planCells(["claude", "claude"], "worktree", opts);
  assert.deepEqual(
    cells.map((c) => c.worktree?.branch),
    ["try/claude", "try/claude-2"],
  );
  assert.ok(
    cells.every((c) => c.cwd === null && c.worktree?.baseRef === "main" && !c.worktree.existing),
  );
});

test("a folder's name is its last path component", () => {
  assert.equal(folderName("/home/me/src/zindo/"), "zindo");
  assert.equal(folderName("/"), "/");
});

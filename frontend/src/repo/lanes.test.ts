import assert from "node:assert/strict";
import { test } from "node:test";

import { layoutLanes, refKind, type LaneCommit } from "./lanes";

// A history written newest first as "hash:parent,parent".
const log = (...lines: string[]): LaneCommit[] =>
  lines.map((l) => {
    const [hash, parents = ""] = l.split(":");
    return { hash, parents: parents ? parents.split(",") : [] };
  });

// Each row as "lane" plus its lines down as "from>to".
const shape = (commits: LaneCommit[]) =>
  layoutLanes(commits).rows.map(
    (r) => `${r.lane}|${r.down.map((d) => `${d.from}>${d.to}`).join(" ")}`,
  );

test("lanes of the histories a repository shows", () => {
  const cases: [string, LaneCommit[], string[], number][] = [
    ["nothing", [], [], 0],
    [
      "a straight line stays in the first lane; the root ends it",
      log("c:b", "b:a", "a"),
      ["0|0>0", "0|0>0", "0|"],
      1,
    ],
    [
      // d merges b (first parent) and c; c branched from a.
      "a merge opens a second lane that ends where the branch forked",
      log("d:b,c", "c:a", "b:a", "a"),
      ["0|0>0 0>1", "1|0>0 1>1", "0|0>0 1>0", "0|"],
      2,
    ],
    [
      // Two branch tips side by side that meet at their fork point.
      "two tips without a shared child meet at their fork",
      log("x:a", "y:a", "a"),
      ["0|0>0", "1|0>0 1>0", "0|"],
      2,
    ],
    [
      "a parent outside the list keeps its lane open to the bottom",
      log("b:a", "a:older"),
      ["0|0>0", "0|0>0"],
      1,
    ],
    [
      // n waits for c in the first lane when m, merging b and c, comes.
      "a merge of a parent that another lane already waits for joins that lane",
      log("n:c", "m:b,c", "b:c", "c"),
      ["0|0>0", "1|0>0 1>1 1>0", "1|0>0 1>0", "0|"],
      2,
    ],
    [
      "a lane freed by a finished branch is taken again, not widened",
      log("t:s", "s:r,q", "q:p", "r:p", "p:o", "u:o", "o"),
      ["0|0>0", "0|0>0 0>1", "1|0>0 1>1", "0|0>0 1>0", "0|0>0", "1|0>0 1>0", "0|"],
      2,
    ],
  ];
  for (const [name, commits, rows, width] of cases) {
    assert.deepEqual(shape(commits), rows, name);
    assert.equal(layoutLanes(commits).width, width, name);
  }
});

test("every line ends on a dot or on a lane still open in the next row", () => {
  // An octopus merge, a long side branch and a tip whose parent is cut off by the limit.
  const commits = log("o:a,b,c", "b:z", "c:z", "a:z", "k:z", "z:y", "y:cut");
  const { rows } = layoutLanes(commits);
  for (let r = 0; r + 1 < rows.length; r++) {
    const next = rows[r + 1];
    const open = new Set([next.lane, ...next.down.map((d) => d.from)]);
    for (const line of rows[r].down)
      assert.ok(open.has(line.to), `row ${r}: line ${line.from}>${line.to}`);
  }
  // Each commit with a child in the list is reached by a line; the others start fresh.
  assert.deepEqual(
    rows.map((r) => r.fromAbove),
    [false, true, true, true, false, true, true],
  );
  // A lane keeps its colour from child to parent.
  assert.equal(rows[5].color, rows[0].color);
});

test("ref names tell branches, remote-tracking branches and tags apart", () => {
  const local = new Set(["main", "shop/pi"]);
  const cases: [string, string][] = [
    ["main", "branch"],
    ["shop/pi", "branch"],
    ["origin/feature", "remote"],
    ["upstream/main", "remote"],
    ["v1.0", "tag"],
  ];
  for (const [name, kind] of cases) assert.equal(refKind(name, local), kind, name);
});

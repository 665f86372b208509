import assert from "node:assert/strict";
import { test } from "node:test";

import {
  decodeLayout,
  encodeLayout,
  gridColumns,
  heldSession,
  moveFocus,
  resumeForm,
  resumed,
  resumedSession,
  sessionIdOf,
  withSessionId,
} from "./layout";

const ID = "0b6e7a52-54a6-4c5e-9d0e-2f1f3b2a9c11";

test("a saved layout reads back as it was written", () => {
  const layout = {
    panes: [
      {
        id: "p1",
        cmd: "claude",
        args: ["--session-id", ID],
        cwd: "/repo",
        agentName: "claude",
        theme: "dark",
        exitCode: null,
      },
      {
        id: "p2",
        cmd: "codex",
        args: [],
        cwd: null,
        agentName: null,
        theme: "dark",
        exitCode: 1,
        startedAt: 1766800000000,
      },
    ],
    focus: "p2",
  };
  assert.deepEqual(decodeLayout(encodeLayout(layout)), layout);
});

test("what the layout does not hold in the expected shape is skipped, not trusted", () => {
  const cases: [string, string, string[], string | null][] = [
    ["nothing saved", "", [], null],
    ["not JSON", "{", [], null],
    ["not an object", "42", [], null],
    ["panes not a list", JSON.stringify({ panes: "x", focus: "a" }), [], null],
    [
      "unknown agents, empty and repeated ids dropped; focus on a dropped pane cleared",
      JSON.stringify({
        panes: [
          { id: "a", cmd: "claude" },
          { id: "a", cmd: "codex" },
          { id: "", cmd: "claude" },
          { id: "b", cmd: "rm" },
          { id: "c", cmd: "pi", args: [1, 2] },
          null,
        ],
        focus: "b",
      }),
      ["a", "c"],
      null,
    ],
  ];
  for (const [what, text, ids, focus] of cases) {
    const got = decodeLayout(text);
    assert.deepEqual(
      got.panes.map((p) => p.id),
      ids,
      what,
    );
    assert.equal(got.focus, focus, what);
  }
  const odd = decodeLayout(
    JSON.stringify({
      panes: [
        { id: "c", cmd: "pi", args: [1], theme: "neon", cwd: "", exitCode: 1.5, startedAt: -4 },
      ],
    }),
  );
  assert.deepEqual(odd.panes[0], {
    id: "c",
    cmd: "pi",
    args: [],
    cwd: null,
    agentName: null,
    theme: "dark",
    exitCode: null,
  });
});

test("the arrow keys move through the grid and stop at its edges", () => {
  assert.deepEqual([1, 2, 3, 4, 5, 9, 10].map(gridColumns), [1, 2, 2, 2, 3, 3, 4]);
  // Four panes: a 2×2 grid.
  assert.equal(moveFocus(0, "ArrowRight", 4), 1);
  assert.equal(moveFocus(1, "ArrowDown", 4), 3);
  assert.equal(moveFocus(3, "ArrowDown", 4), 3);
  assert.equal(moveFocus(0, "ArrowLeft", 4), 0);
  assert.equal(moveFocus(0, "ArrowUp", 4), 0);
  // Five panes in three columns: down from the second lands on the fifth.
  assert.equal(moveFocus(1, "ArrowDown", 5), 4);
  assert.equal(moveFocus(2, "ArrowDown", 5), 2);
  assert.equal(moveFocus(0, "ArrowRight", 0), -1);
});

test("a Claude pane names its session once, and resumes it when started again", () => {
  const args = withSessionId("claude", ["--model", "x"], () => ID);
  assert.deepEqual(args, ["--model", "x", "--session-id", ID]);
  assert.equal(sessionIdOf(args), ID);
  assert.deepEqual(resumed(args, ID), ["--model", "x", "--resume", ID]);
  assert.equal(sessionIdOf(resumed(args, ID)), ID);
  // Other agents, and command lines that already pick a session, are left alone.
  assert.deepEqual(
    withSessionId("codex", [], () => ID),
    [],
  );
  assert.deepEqual(
    withSessionId("claude", ["-c"], () => ID),
    ["-c"],
  );
  assert.equal(sessionIdOf(["--session-id", "not-an-id"]), null);
  assert.equal(sessionIdOf(["--session-id"]), null);
});

test("Codex and OpenCode resume an identified session; anything else is never put on the line", () => {
  const SES = "ses_4a1f0c2e9ffeYb3kQ2";
  assert.deepEqual(resumeForm("codex", ["-m", "x"], ID), ["resume", ID, "-m", "x"]);
  assert.deepEqual(resumeForm("opencode", ["."], SES), ["--session", SES, "."]);
  // What a command line resumes, and the rest of it, for each form.
  const cases: [string, string[], string | null, string[]][] = [
    ["codex", ["resume", ID, "-m", "x"], ID, ["-m", "x"]],
    ["codex", ["-m", "x"], null, ["-m", "x"]],
    ["codex", ["resume", "--last"], null, ["resume", "--last"]],
    ["opencode", [".", "--session", SES], SES, ["."]],
    ["opencode", ["-s", SES], SES, []],
    ["opencode", ["--session", "--prompt"], null, ["--session", "--prompt"]],
  ];
  for (const [cmd, args, session, rest] of cases) {
    assert.deepEqual(resumedSession(cmd, args), { session, rest }, args.join(" "));
    assert.equal(heldSession(cmd, args), session, args.join(" "));
  }
  assert.equal(heldSession("claude", ["--resume", ID]), ID);
});

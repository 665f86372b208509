import assert from "node:assert/strict";
import { test } from "node:test";

import { initiallyOpen, splitDiff, totals, workLines, type DiffFileEntry } from "./split";

const MODIFIED = `diff --git a/src/app.ts b/src/app.ts
index 1111111..2222222 100644
--- a/src/app.ts
+++ b/src/app.ts
@@ -1,4 +1,4 @@
 keep
--- a removed line that looks like a header
+++ an added line that looks like a header
-old
+new
\\ No newline at end of file`;

const ADDED = `diff --git a/notes/new file.md b/notes/new file.md
new file mode 100644
index 0000000..3333333
--- /dev/null
+++ b/notes/new file.md\t
@@ -0,0 +1,2 @@
+one
+two`;

const DELETED = `diff --git a/gone.txt b/gone.txt
deleted file mode 100644
index 4444444..0000000
--- a/gone.txt
+++ /dev/null
@@ -1 +0,0 @@
-bye`;

const RENAMED = `diff --git a/old name.c b/new name.c
similarity index 90%
rename from old name.c
rename to new name.c
index 5555555..6666666 100644
--- a/old name.c\t
+++ b/new name.c\t
@@ -1,2 +1,2 @@
 int x;
-int y;
+int z;`;

const BINARY = `diff --git a/logo.png b/logo.png
new file mode 100644
index 0000000..7777777
Binary files /dev/null and b/logo.png differ`;

test("each file of a diff comes out with its name, change, counts and own text", () => {
  const text = [MODIFIED, ADDED, DELETED, RENAMED, BINARY].join("\n");
  const files = splitDiff(text);
  const rows = files.map((f) => [f.path, f.oldPath, f.change, f.binary, f.added, f.removed]);
  assert.deepEqual(rows, [
    // Lines inside a hunk count by their first character, whatever follows it.
    ["src/app.ts", null, "modified", false, 2, 2],
    ["notes/new file.md", null, "added", false, 2, 0],
    ["gone.txt", null, "deleted", false, 0, 1],
    ["new name.c", "old name.c", "renamed", false, 1, 1],
    ["logo.png", null, "added", true, 0, 0],
  ]);
  // The parts cover the text end to end, each starting at its own header.
  assert.equal(files.map((f) => text.slice(f.start, f.end)).join(""), text);
  assert.equal(text.slice(files[2].start, files[2].end), DELETED + "\n");
  assert.equal(files[0].lines, MODIFIED.split("\n").length);
  assert.deepEqual(totals(files), { files: 5, added: 5, removed: 4 });
});

test("what is not a diff yields no files", () => {
  for (const text of ["", "\n\n", "just some text\n+not a hunk\n"])
    assert.deepEqual(splitDiff(text), [], text);
});

const entry = (lines: number): DiffFileEntry => ({
  path: "f",
  oldPath: null,
  change: "modified",
  binary: false,
  added: 0,
  removed: 0,
  lines,
  start: 0,
  end: 0,
});

test("files open at first only while the budget lasts", () => {
  const budget = { files: 3, lines: 100, fileLines: 60 };
  const cases: [string, number[], number[]][] = [
    ["small diff: all open", [10, 10], [0, 1]],
    ["file count caps it", [1, 1, 1, 1, 1], [0, 1, 2]],
    ["line budget stops at the file that passes it", [50, 40, 20, 5], [0, 1]],
    ["a huge file waits; smaller ones after it still open", [500, 10], [1]],
    ["empty diff", [], []],
  ];
  for (const [name, sizes, open] of cases)
    assert.deepEqual([...initiallyOpen(sizes.map(entry), budget)], open, name);
});

test("a 3,000-file diff is cut in one pass, and only its top opens", () => {
  const body = Array.from({ length: 400 }, (_, i) => `+line ${i} ${"x".repeat(30)}`).join("\n");
  const parts = Array.from(
    { length: 3000 },
    (_, i) => `diff --git a/f${i} b/f${i}\n--- a/f${i}\n+++ b/f${i}\n@@ -0,0 +1,400 @@\n${body}`,
  );
  const text = parts.join("\n");
  const files = splitDiff(text);
  assert.equal(files.length, 3000);
  assert.equal(files[2999].path, "f2999");
  assert.equal(totals(files).added, 3000 * 400);
  assert.equal(initiallyOpen(files).size, 1);
});

test("a pane's work reads as one line per file, bounded", () => {
  const files = splitDiff([MODIFIED, RENAMED].join("\n"));
  assert.equal(
    workLines(files),
    "edit src/app.ts (+2 -2)\nrename old name.c to new name.c (+1 -1)",
  );
  assert.equal(workLines(files, 1), "edit src/app.ts (+2 -2)\nand 1 more files");
});

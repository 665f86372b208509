import assert from "node:assert/strict";
import { test } from "node:test";

import { worktreeOf } from "./folders";

test("a folder belongs to the deepest worktree that holds it", () => {
  const trees = [
    { path: "/w/shop" },
    { path: "/w/shop-side" },
    { path: "/w/shop/.trees/pi" },
    { path: "/" },
  ];
  const cases: [string, string | undefined][] = [
    ["/w/shop", "/w/shop"],
    ["/w/shop/src/app", "/w/shop"],
    // A sibling whose name starts with the main checkout's is not inside it.
    ["/w/shop-side", "/w/shop-side"],
    ["/w/shop/.trees/pi/src", "/w/shop/.trees/pi"],
    ["/elsewhere", "/"],
  ];
  for (const [dir, want] of cases) assert.equal(worktreeOf(dir, trees)?.path, want, dir);
  assert.equal(worktreeOf("/elsewhere", trees.slice(0, 3)), undefined);
});

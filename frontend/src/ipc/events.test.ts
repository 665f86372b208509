import assert from "node:assert/strict";
import { test } from "node:test";

import { subscribe } from "./events";

// A stand-in for the desktop's bridge whose listen answers only when told to.
function fakeBridge() {
  const handlers = new Map<number, (e: { event: string; payload: unknown }) => void>();
  const pending: (() => void)[] = [];
  let next = 1;
  const bridge = {
    listen(_event: string, handler: (e: { event: string; payload: unknown }) => void) {
      return new Promise<number>((resolve) => {
        pending.push(() => {
          const id = next++;
          handlers.set(id, handler);
          resolve(id);
        });
      });
    },
    unlisten(_event: string, id: number) {
      handlers.delete(id);
    },
  };
  return {
    bridge,
    handlers,
    answer: () => pending.splice(0).forEach((f) => f()),
    emit: (payload: unknown) => [...handlers.values()].forEach((h) => h({ event: "e", payload })),
  };
}

test("a subscription delivers payloads until stopped, also when stopped before it was in place", async () => {
  const fake = fakeBridge();
  (globalThis as { window?: unknown }).window = { __ZINDO__: fake.bridge };

  const got: unknown[] = [];
  const sub = subscribe<number>("e", (p) => got.push(p));
  fake.answer();
  await sub.ready;
  fake.emit(1);
  sub.stop();
  fake.emit(2);
  sub.stop();
  assert.deepEqual(got, [1]);
  assert.equal(fake.handlers.size, 0);

  // Stopped before the core answered: the listener goes as soon as it exists.
  const early: unknown[] = [];
  const gone = subscribe<number>("e", (p) => early.push(p));
  gone.stop();
  fake.answer();
  await gone.ready;
  fake.emit(3);
  assert.deepEqual(early, []);
  assert.equal(fake.handlers.size, 0);
});

test("without the bridge, ready rejects with its text and stop is harmless", async () => {
  (globalThis as { window?: unknown }).window = {};
  const sub = subscribe("e", () => {});
  await assert.rejects(sub.ready, /desktop bridge is not available/);
  sub.stop();
});

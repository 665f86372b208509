import assert from "node:assert/strict";
import { test } from "node:test";

import { PaneFeed } from "./feed";

// A terminal that parses only when told to, keeping what it was given.
class Sink {
  got: number[] = [];
  pending: { data: Uint8Array; done?: () => void }[] = [];
  write(data: Uint8Array, done?: () => void) {
    this.pending.push({ data, done });
  }
  reset() {}
  held(): number {
    return this.pending.reduce((n, p) => n + p.data.length, 0);
  }
  // Parses everything it holds; true when it held anything.
  parse(): boolean {
    const held = this.pending.splice(0);
    for (const { data, done } of held) {
      this.got.push(...data);
      done?.();
    }
    return held.length > 0;
  }
}

const bytes = (n: number, seed: number) =>
  Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed) & 0xff);

test("floods take turns, a few writes at a time, and a quiet pane's echo is written at once", () => {
  const floods = Array.from({ length: 8 }, (_, i) => {
    const sink = new Sink();
    return { sink, feed: new PaneFeed(`flood-${i}`, sink), sent: [] as number[] };
  });
  const quietSink = new Sink();
  const quiet = new PaneFeed("quiet", quietSink);

  for (const [i, f] of floods.entries()) {
    // Many chunks, more than one turn's worth.
    for (let c = 0; c < 40; c++) {
      const chunk = bytes(32 * 1024, i * 40 + c);
      f.sent.push(...chunk);
      f.feed.push(chunk);
    }
  }
  // A flood's last few bytes go out as a quiet feed's would: only larger writes are turns.
  const busy = () => floods.filter((f) => f.sink.held() > 4096);
  assert.equal(busy().length, 2, "two floods write at once");

  quiet.push(Uint8Array.of(120));
  assert.deepEqual(
    quietSink.pending.map((p) => [...p.data]),
    [[120]],
    "the echo does not wait for a turn",
  );

  // Every flood has had a turn before any has a second.
  const turns: number[] = [];
  for (let round = 0; round < 8 / 2; round++) {
    for (const f of busy()) {
      turns.push(floods.indexOf(f));
      f.sink.parse();
    }
    assert.ok(busy().length <= 2);
  }
  assert.deepEqual(
    [...turns].sort((a, b) => a - b),
    [0, 1, 2, 3, 4, 5, 6, 7],
  );

  // Every byte arrives, in order, each feed's own.
  for (let guard = 0; floods.some((f) => f.sink.parse()); guard++) {
    assert.ok(guard < 10_000);
    assert.ok(busy().length <= 2);
  }
  for (const f of floods) {
    assert.equal(f.sink.got.length, f.sent.length);
    assert.deepEqual(f.sink.got, f.sent);
    assert.equal(f.feed.shown, f.sent.length);
  }
});

test("a feed that goes mid-write passes its turn on", () => {
  const sinks = [new Sink(), new Sink(), new Sink()];
  const feeds = sinks.map((s, i) => new PaneFeed(`f-${i}`, s));
  for (const f of feeds) for (let c = 0; c < 8; c++) f.push(bytes(64 * 1024, c));
  const writing = sinks.filter((s) => s.pending.length > 0);
  assert.equal(writing.length, 2);
  feeds[sinks.indexOf(writing[0])].dispose();
  assert.equal(sinks[2].pending.length > 0, true, "the waiting feed takes the turn");
  // The turns still taken pass on too, so that the tests after this one find none held.
  for (const f of feeds) f.dispose();
});

test("a flood's writes are sized from its terminal's parsing, not from the wait before it", async (t) => {
  // Terminals that parse 40,000 bytes a millisecond, each run starting 100 ms after the
  // last (a page whose bytes come slowly): the writes still grow to what a terminal parses
  // in one of its slices rather than shrinking to the smallest.
  let clock = 0;
  t.mock.method(performance, "now", () => clock);
  const rate = 40_000;
  const sinks = Array.from({ length: 4 }, () => new Sink());
  const feeds = sinks.map((s, i) => new PaneFeed(`paced-${i}`, s));
  for (const f of feeds) for (let c = 0; c < 60; c++) f.push(bytes(64 * 1024, c));
  const sizes: number[] = [];
  for (let guard = 0; sinks.some((s) => s.pending.length); guard++) {
    assert.ok(guard < 10_000);
    for (const s of sinks) {
      if (!s.pending.length) continue;
      clock += 100;
      // One run of the terminal: each part parsed in turn, then the task ends.
      const held = s.pending.splice(0);
      sizes.push(held.reduce((n, p) => n + p.data.length, 0));
      for (const { data, done } of held) {
        clock += data.length / rate;
        s.got.push(data.length);
        done?.();
      }
      await Promise.resolve();
    }
  }
  for (const s of sinks)
    assert.equal(
      s.got.reduce((a, b) => a + b, 0),
      60 * 64 * 1024,
    );
  const late = sizes.slice(-20, -4);
  assert.ok(
    late.every((n) => n > 200_000),
    `late writes ${late.join(", ")}`,
  );
});

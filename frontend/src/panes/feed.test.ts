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
});

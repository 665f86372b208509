// Feeds one terminal with a pane's output. Bytes from the output channel are queued as they
// come; the next write waits for the terminal's callback, so the terminal never holds more
// than one write's worth of unparsed output however fast the pane produces it, and the
// channel is told the bytes are taken only once the terminal has parsed them, so a pane that
// outruns its terminal is held back rather than piling up in the page. A feed with little
// waiting (a pane echoing a keystroke) writes at once, even while others flood; the floods
// take turns, a few short writes waiting in the terminals at a time, each sized from the
// pace the terminals have been parsing at, so a fast machine is not held to a slow one's
// pace while an echo never waits long behind a flood and a frame draws few of them.
// Bytes are passed on as bytes: the terminal's own decoder keeps a character or escape
// sequence that straddles two messages whole.
//
// What an attach shows first is old output: the saved scrollback and the replay (what the
// channel brings before the subscription is answered, the pane's recent output first). Its
// queries (a device-attributes request, a cursor report) were asked of another terminal long
// ago, so the feed tells whether the terminal is parsing such output and the view sends none
// of the terminal's answers to the pane meanwhile.
import { Channel } from "../ipc/bridge";
import { subscribePaneOutput, unsubscribePaneOutput } from "../ipc/client";

/** What a feed writes into: the part of the terminal it needs. */
export interface FeedSink {
  write(data: Uint8Array, done?: () => void): void;
  reset(): void;
}

// A feed with at most this much waiting and nothing being written writes at once.
const QUIET = 4096;
// Flooding feeds take turns, the one served longest ago first, and at most FLOOD_WRITES of
// their writes wait in the terminals at once, each what a terminal parses in SLICE_MS at the
// speed measured. So a keystroke's echo written now waits behind little, and as only the
// terminals that took a turn since the last frame draw in it, each frame stays short while
// the floods still parse without pause: the next write is handed over while the one before
// it is parsed, so a terminal's timer that the engine holds back (each write is handed out
// from the last one's callback, nested ever deeper) never leaves the page idle. A write is
// what a terminal parses in half of one of its own slices (it yields to the page every
// 12 ms), so that an echo, a frame or the bytes coming in wait behind at most a few
// milliseconds of parsing: a terminal that took a write draws its rows again in the next
// frame, on the page's main thread that the floods then lack, so much shorter writes make
// the terminals draw so often for the same bytes that the floods slow down, while longer
// ones hold back the frame that shows an echo and the bytes that bring it.
const SLICE_MS = 6;
const FLOOD_WRITES = 2;
const MIN_SLICE = 64 * 1024;
const MAX_SLICE = 4 * 1024 * 1024;

// Bytes per millisecond a terminal parses, from the flood writes' own parsing. Each part of a
// flood write, and an empty write just before the first, calls back once the terminal has
// parsed it; a terminal parses what it holds in one run (one task) until its slice is spent,
// so the time from one such callback to the next in the same task is what the part took to
// parse. The time before a run starts (the terminal's timer, a frame, the round trip that
// brought the bytes) is never counted: a figure that counted it would fall whenever the
// bytes come slowly, shrink the writes and so make every write wait longer for each byte,
// holding the floods to a trickle long after the bytes came fast again.
let speed = 4000;
let parsedBytes = 0;
let parsedMs = 0;
// When the last measured part was parsed, while the task that parsed it runs; -1 otherwise.
let mark = -1;
let floodWrites = 0;
let turn = 0;
const due = new Set<PaneFeed>();

function slice(): number {
  return Math.min(MAX_SLICE, Math.max(MIN_SLICE, Math.round(speed * SLICE_MS)));
}

// A measured part of `bytes` has been parsed (0 for the empty write that starts a flood write).
function parsed(bytes: number): void {
  const now = performance.now();
  if (mark < 0) queueMicrotask(() => (mark = -1));
  else if (bytes > 0) {
    parsedBytes += bytes;
    parsedMs += now - mark;
  }
  mark = now;
}

function floodDone(): void {
  floodWrites--;
  if (parsedMs < 2) return;
  speed = 0.8 * speed + 0.2 * (parsedBytes / parsedMs);
  parsedBytes = 0;
  parsedMs = 0;
}

// Hands the next flood writes out, the feed served longest ago first.
function serve(): void {
  while (floodWrites < FLOOD_WRITES && due.size) {
    let next: PaneFeed | null = null;
    for (const f of due) if (!next || f.served < next.served) next = f;
    due.delete(next!);
    if (next!.flush(slice(), true) > 0) floodWrites++;
  }
}

export class PaneFeed {
  private queue: Uint8Array[] = [];
  // Called once the terminal has parsed the saved scrollback of the current attach.
  private afterPrelude: (() => void) | null = null;
  private preludeLeft = 0;
  // Bytes at the head of the queue that are old output (saved scrollback and replay).
  private replayLeft = 0;
  private replayWrite = false;
  private queued = 0;
  private writing = false;
  private channel: Channel<Uint8Array> | null = null;
  // Bytes the channel brought that the terminal has not parsed yet (not yet told taken).
  private untold = 0;
  private channelId: number | null = null;
  private generation = 0;
  private afterWrite: (() => void)[] = [];
  private disposed = false;
  // Whether the write being parsed is a flood's turn.
  private floodWrite = false;
  /** When the feed last took a flood's turn (a count of turns). */
  served = 0;
  /** Bytes the terminal has parsed since the last reset. */
  shown = 0;
  /** Called after each write the terminal has taken, and with 0 on a reset. */
  onShown: (shown: number) => void = () => {};

  constructor(
    private readonly paneId: string,
    private readonly sink: FeedSink,
  ) {}

  /** Bytes queued and not yet handed to the terminal. */
  get waiting(): number {
    return this.queued;
  }

  get subscribed(): boolean {
    return this.channel !== null;
  }

  /** True while the terminal parses old output: what it answers now answers no live query. */
  get replaying(): boolean {
    return this.replayWrite;
  }

  /** Queues bytes to show after what is already queued. */
  push(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    this.queue.push(bytes);
    this.queued += bytes.length;
    this.schedule();
  }

  /** Queues old output (saved scrollback) to show after what is queued: its queries go
   * unanswered like the replay's. */
  pushOld(bytes: Uint8Array): void {
    // Old output is counted from the head of the queue, so it may only follow old output.
    if (this.queued === this.replayLeft) this.replayLeft += bytes.length;
    this.push(bytes);
  }

  /** Starts over: clears the terminal, then shows `prelude` and the pane's recent output
   * (the replay) followed by its live output, each byte once. */
  async attach(prelude: Uint8Array | null, afterPrelude?: () => void): Promise<void> {
    await this.detach();
    // A write still being parsed would land after the reset.
    while (this.writing) await new Promise<void>((r) => this.afterWrite.push(r));
    this.generation++;
    this.queue = [];
    this.queued = 0;
    this.replayLeft = 0;
    this.shown = 0;
    this.sink.reset();
    this.onShown(0);
    this.afterPrelude = prelude && afterPrelude ? afterPrelude : null;
    this.preludeLeft = prelude ? prelude.length : 0;
    this.replayLeft = this.preludeLeft;
    if (prelude) this.push(prelude);
    const channel = new Channel<Uint8Array>(true);
    let answered = false;
    this.untold = 0;
    channel.onmessage = (bytes) => {
      if (this.channel !== channel) return;
      if (!answered) this.replayLeft += bytes.length;
      this.untold += bytes.length;
      this.push(bytes);
    };
    this.channel = channel;
    try {
      const id = await subscribePaneOutput({ paneId: this.paneId, channel, replay: true });
      answered = true;
      if (this.channel !== channel) {
        void unsubscribePaneOutput({ paneId: this.paneId, channelId: id }).catch(() => {});
        return;
      }
      this.channelId = id;
    } catch (err) {
      if (this.channel === channel) this.channel = null;
      channel.close();
      throw err;
    }
  }

  /** Stops live output (for a hidden view or an ended pane); what is queued is still shown. */
  async detach(): Promise<void> {
    const channel = this.channel;
    const id = this.channelId;
    this.channel = null;
    this.channelId = null;
    if (!channel) return;
    channel.close();
    if (id !== null) {
      await unsubscribePaneOutput({ paneId: this.paneId, channelId: id }).catch(() => {});
    }
  }

  /** Stops for good (the view goes): nothing more is written, and a flood's turn it was
   * taking passes on. */
  dispose(): void {
    this.disposed = true;
    due.delete(this);
    this.queue = [];
    this.queued = 0;
    if (this.floodWrite) {
      this.floodWrite = false;
      floodWrites--;
      serve();
    }
  }

  private schedule(): void {
    if (this.disposed || this.writing || this.queued === 0) return;
    if (this.queued <= QUIET) {
      this.flush(QUIET);
      return;
    }
    due.add(this);
    serve();
  }

  /** Hands the terminal at most `limit` queued bytes at once; the bytes handed. A flood's
   * turn (`flood`) counts against the writes the page lets wait. */
  flush(limit: number, flood = false): number {
    if (this.disposed || this.writing || this.queued === 0) return 0;
    // The saved scrollback goes in writes of its own, so it is known when it has been parsed,
    // and so does the replay, so that no write mixes old output with new.
    if (this.preludeLeft > 0) limit = Math.min(limit, this.preludeLeft);
    else if (this.replayLeft > 0) limit = Math.min(limit, this.replayLeft);
    const old = this.replayLeft > 0;
    const parts: Uint8Array[] = [];
    let size = 0;
    while (this.queue.length && size < limit) {
      const head = this.queue[0];
      const take = Math.min(head.length, limit - size);
      if (take === head.length) {
        parts.push(head);
        this.queue.shift();
      } else {
        parts.push(head.subarray(0, take));
        this.queue[0] = head.subarray(take);
      }
      size += take;
    }
    this.queued -= size;
    this.writing = true;
    this.floodWrite = flood;
    if (flood) this.served = ++turn;
    this.replayWrite = old;
    if (old) this.replayLeft -= size;
    const generation = this.generation;
    const channel = this.channel;
    // The parts go as they came, without a copy; the terminal parses them in order and
    // calls back after the last (and, for a flood's, after each, to time its parsing).
    const done = () => {
      if (flood) parsed(parts[parts.length - 1].length);
      if (this.disposed) return;
      this.writing = false;
      this.replayWrite = false;
      if (this.floodWrite) {
        this.floodWrite = false;
        floodDone();
      }
      for (const r of this.afterWrite.splice(0)) r();
      if (generation !== this.generation) return serve();
      if (channel && channel === this.channel) {
        const told = Math.min(this.untold, size);
        this.untold -= told;
        channel.taken(told);
      }

      if (this.preludeLeft > 0) {
        this.preludeLeft -= size;
        if (this.preludeLeft <= 0) {
          this.afterPrelude?.();
          this.afterPrelude = null;
        }
      }
      this.shown += size;
      this.onShown(this.shown);
      this.schedule();
      serve();
    };
    if (flood) this.sink.write(new Uint8Array(0), () => parsed(0));
    for (let i = 0; i < parts.length; i++) {
      const n = parts[i].length;
      const after = flood ? () => parsed(n) : undefined;
      this.sink.write(parts[i], i === parts.length - 1 ? done : after);
    }
    return size;
  }
}

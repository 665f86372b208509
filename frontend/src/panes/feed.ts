// Feeds one terminal with a pane's output. Bytes from the output channel are queued as they
// come; the next write waits for the terminal's callback, so the terminal never holds more
// than one write's worth of unparsed output however fast the pane produces it, and the
// channel is told the bytes are taken only once the terminal has parsed them, so a pane that
// outruns its terminal is held back rather than piling up in the page. A feed with little
// waiting (a pane echoing a keystroke) writes at once, even while others flood; the rest
// share what the page lets its terminals hold unparsed at once, the feed with the least
// waiting served first, each handed what it has waiting coalesced into one write. That
// allowance follows the pace the terminals have been parsing at, so a fast machine is not
// held to a slow one's pace while an echo never waits long behind a flood; the terminals'
// own time slicing keeps the window painting and answering meanwhile.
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
  write(data: Uint8Array, done: () => void): void;
  reset(): void;
}

// A feed with at most this much waiting and nothing being written writes at once.
const QUIET = 4096;
// Bytes handed to terminals and not yet parsed, across every feed of the page, are kept to
// what the terminals parse in PARSE_AHEAD_MS at the pace measured while they were busy: a
// keystroke's echo written now waits at most about that long behind other panes' floods,
// and the terminals never run dry while bytes wait. A feed's share is never below MIN_SHARE.
const PARSE_AHEAD_MS = 20;
const MIN_AHEAD = 64 * 1024;
const MAX_AHEAD = 8 * 1024 * 1024;
const MIN_SHARE = 4096;
// The pace is measured over stretches at least this long in which parsing never stopped.
const PACE_WINDOW_MS = 200;

// Bytes per millisecond the terminals have parsed while busy.
let pace = 4000;
let inFlight = 0;
let paceStart = 0;
let paceBytes = 0;
const due = new Set<PaneFeed>();

function ahead(): number {
  return Math.min(MAX_AHEAD, Math.max(MIN_AHEAD, pace * PARSE_AHEAD_MS));
}

function handed(bytes: number): void {
  if (inFlight === 0) {
    paceStart = performance.now();
    paceBytes = 0;
  }
  inFlight += bytes;
}

function parsed(bytes: number): void {
  inFlight = Math.max(0, inFlight - bytes);
  paceBytes += bytes;
  const now = performance.now();
  if (now - paceStart >= PACE_WINDOW_MS) {
    pace = 0.6 * pace + 0.4 * (paceBytes / (now - paceStart));
    paceStart = now;
    paceBytes = 0;
  }
}

// Hands waiting feeds what fits, the feed with the least waiting first.
function serve(): void {
  if (!due.size) return;
  const feeds = [...due].sort((a, b) => a.waiting - b.waiting);
  for (let i = 0; i < feeds.length; i++) {
    const room = ahead() - inFlight;
    if (room < MIN_SHARE) return;
    due.delete(feeds[i]);
    feeds[i].flush(Math.max(MIN_SHARE, Math.floor(room / (feeds.length - i))));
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
  // Bytes of the write the terminal is parsing.
  private inWrite = 0;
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

  /** Stops for good (the view goes): nothing more is written, and what was being written
   * no longer counts against the page's parse-ahead. */
  dispose(): void {
    this.disposed = true;
    due.delete(this);
    this.queue = [];
    this.queued = 0;
    if (this.writing) parsed(this.inWrite);
    this.inWrite = 0;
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

  /** Hands the terminal at most `limit` queued bytes in one write; the bytes handed. */
  flush(limit: number): number {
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
    let data = parts[0];
    if (parts.length > 1) {
      data = new Uint8Array(size);
      let at = 0;
      for (const p of parts) {
        data.set(p, at);
        at += p.length;
      }
    }
    this.writing = true;
    this.replayWrite = old;
    if (old) this.replayLeft -= size;
    const generation = this.generation;
    const channel = this.channel;
    this.inWrite = size;
    handed(size);
    this.sink.write(data, () => {
      if (this.disposed) return;
      this.writing = false;
      this.replayWrite = false;
      this.inWrite = 0;
      parsed(size);
      for (const r of this.afterWrite.splice(0)) r();
      if (generation !== this.generation) return serve();
      if (channel && channel === this.channel) {
        const told = Math.min(this.untold, data.length);
        this.untold -= told;
        channel.taken(told);
      }

      if (this.preludeLeft > 0) {
        this.preludeLeft -= data.length;
        if (this.preludeLeft <= 0) {
          this.afterPrelude?.();
          this.afterPrelude = null;
        }
      }
      this.shown += data.length;
      this.onShown(this.shown);
      this.schedule();
      serve();
    });
    return size;
  }
}

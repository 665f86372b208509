// Feeds one terminal with a pane's output. Bytes from the output channel are queued as they
// come and handed to the terminal at most once per animation frame, coalesced into one write;
// the next write waits for the terminal's callback, so the terminal never holds more than one
// write's worth of unparsed output however fast the pane produces it. All feeds of the page
// share one budget of bytes per frame, the feed with the least waiting served first: a pane
// echoing a keystroke is shown in the next frame even while others flood. Bytes are passed on
// as bytes: the terminal's own decoder keeps a character or escape sequence that straddles
// two messages whole.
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

// Bytes parsed per frame across every feed of the page, so the window keeps painting and
// answering while panes flood; a feed's share is never below MIN_SHARE.
const FRAME_BUDGET = 128 * 1024;
const MIN_SHARE = 4096;
// A frame that never comes (a window the compositor does not paint) must not stall output.
const FRAME_FALLBACK_MS = 50;

const due = new Set<PaneFeed>();
let frameAsked = false;

function askFrame(): void {
  if (frameAsked) return;
  frameAsked = true;
  let fired = false;
  const run = () => {
    if (fired) return;
    fired = true;
    frameAsked = false;
    const feeds = [...due].sort((a, b) => a.waiting - b.waiting);
    due.clear();
    let budget = FRAME_BUDGET;
    feeds.forEach((f, i) => {
      const share = Math.max(MIN_SHARE, Math.floor(budget / (feeds.length - i)));
      budget -= f.flush(share);
    });
  };
  requestAnimationFrame(run);
  setTimeout(run, FRAME_FALLBACK_MS);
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
  private channelId: number | null = null;
  private generation = 0;
  private afterWrite: (() => void)[] = [];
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
    const channel = new Channel<Uint8Array>();
    let answered = false;
    channel.onmessage = (bytes) => {
      if (this.channel !== channel) return;
      if (!answered) this.replayLeft += bytes.length;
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

  private schedule(): void {
    if (this.writing || this.queued === 0) return;
    due.add(this);
    askFrame();
  }

  /** Hands the terminal at most `limit` queued bytes in one write; the bytes handed. */
  flush(limit: number): number {
    if (this.writing || this.queued === 0) return 0;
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
    this.sink.write(data, () => {
      this.writing = false;
      this.replayWrite = false;
      for (const r of this.afterWrite.splice(0)) r();
      if (generation !== this.generation) return;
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
    });
    return size;
  }
}

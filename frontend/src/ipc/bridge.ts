// The page side of the desktop's IPC bridge. The desktop injects `window.__ZINDO__` at
// document start; this module wraps it in typed promises so that views never touch the
// global directly. Every failure reaches callers as one plain text.

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<number>;
  unlisten(event: string, id: number): void;
  channel(onmessage: (data: unknown) => void, ownTaken?: boolean): { id: number; wire: unknown };
  closeChannel(id: number): void;
  taken?(id: number, bytes: number): void;
}

declare global {
  interface Window {
    __ZINDO__?: NativeBridge;
  }
}

const MISSING = "zindo's desktop bridge is not available in this page";

function bridge(): NativeBridge | undefined {
  return window.__ZINDO__;
}

/** Turns whatever a rejected call carried into the plain text the user sees. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

/** Calls a command; resolves with its JSON result, rejects with its error text. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw MISSING;
  try {
    return (await b.invoke(cmd, args)) as T;
  } catch (err) {
    throw errorText(err);
  }
}

/** Listens to an event; the returned function stops listening. */
export async function listen<T>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
): Promise<() => void> {
  const b = bridge();
  if (!b) throw MISSING;
  const id = await b.listen(event, handler as (e: ShellEvent) => void);
  return () => b.unlisten(event, id);
}

/** An output channel: the core pushes data into it after it is passed as a command argument.
 * What it brings counts against the core's room for it until taken: at once, or, with
 * `ownTaken`, when the receiver calls `taken` (a receiver that keeps bytes until it has used
 * them holds the sender back meanwhile). */
export class Channel<T = unknown> {
  readonly id: number;
  private readonly wire: unknown;
  onmessage: (data: T) => void = () => {};

  constructor(ownTaken = false) {
    const b = bridge();
    if (!b) throw MISSING;
    const made = b.channel((data) => this.onmessage(data as T), ownTaken);
    this.id = made.id;
    this.wire = made.wire;
  }

  /** Tells the core that `bytes` more of what came have been used. */
  taken(bytes: number): void {
    bridge()?.taken?.(this.id, bytes);
  }

  close(): void {
    bridge()?.closeChannel(this.id);
  }

  toJSON(): unknown {
    return this.wire;
  }
}

// The one way the page listens to the core's events. A subscription can be stopped at any
// moment, also before the core has put the listener in place (the stop then takes effect
// as soon as it is), so that a view gone early leaves nothing behind.
import { useEffect, useRef } from "preact/hooks";
import { listen } from "./bridge";

export interface Subscription {
  /** Ends the listening; safe to call more than once. */
  stop(): void;
  /** Settles once the listener is in place; rejects with the bridge's error text. */
  ready: Promise<void>;
}

export function subscribe<T>(event: string, handler: (payload: T) => void): Subscription {
  let stopped = false;
  let unlisten: (() => void) | null = null;
  const ready = listen<T>(event, (e) => {
    if (!stopped) handler(e.payload);
  }).then((off) => {
    if (stopped) off();
    else unlisten = off;
  });
  ready.catch(() => {});
  return {
    stop() {
      if (stopped) return;
      stopped = true;
      unlisten?.();
      unlisten = null;
    },
    ready,
  };
}

/** Listens to `event` while the calling component is mounted; the latest `handler` is used. */
export function useEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const sub = subscribe<T>(event, (p) => latest.current(p));
    return () => sub.stop();
  }, [event]);
}

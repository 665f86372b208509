// The usage meters as one small store for the statistics views: every meter loads on its own
// and keeps its own outcome (the answer, or the core's error text), so one failing agent
// never hides the others. A plain refresh is answered from the core's caches; a forced one
// asks every agent again.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import {
  claudeCodeUsage,
  claudeSpendWindows,
  claudeUsage,
  codexUsage,
  grokUsage,
  opencodeStats,
  type AccountUsage,
  type ClaudeCodeUsage,
  type GrokUsage,
  type OpencodeStats,
  type SpendWindows,
} from "../ipc/client";

export type Outcome<T> =
  { state: "loading" } | { state: "ok"; value: T } | { state: "error"; error: string };

export interface Meters {
  claude: Outcome<AccountUsage>;
  codex: Outcome<AccountUsage>;
  claudeCode: Outcome<ClaudeCodeUsage>;
  windows: Outcome<SpendWindows>;
  grok: Outcome<GrokUsage>;
  opencode: Outcome<OpencodeStats>;
}

export interface WindowStart {
  label: string;
  since: number;
}

/** Today from local midnight, the last 7 days and the last 30 days. */
export function windowStarts(now: Date = new Date()): WindowStart[] {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const day = 86_400_000;
  return [
    { label: "Today", since: midnight },
    { label: "7 days", since: now.getTime() - 7 * day },
    { label: "30 days", since: now.getTime() - 30 * day },
  ];
}

const loading = { state: "loading" } as const;
const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function useMeters() {
  const [meters, setMeters] = useState<Meters>({
    claude: loading,
    codex: loading,
    claudeCode: loading,
    windows: loading,
    grok: loading,
    opencode: loading,
  });
  const [starts, setStarts] = useState<WindowStart[]>(() => windowStarts());
  const [pending, setPending] = useState(0);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const refresh = useCallback((force: boolean) => {
    const now = windowStarts();
    setStarts(now);
    const load = <K extends keyof Meters>(key: K, ask: () => Promise<unknown>) => {
      setPending((n) => n + 1);
      ask()
        .then(
          (value) => alive.current && setMeters((m) => ({ ...m, [key]: { state: "ok", value } })),
        )
        .catch(
          (e) =>
            alive.current &&
            setMeters((m) => ({ ...m, [key]: { state: "error", error: text(e) } })),
        )
        .finally(() => alive.current && setPending((n) => n - 1));
    };
    load("claude", () => claudeUsage({ force }));
    load("codex", () => codexUsage({ force }));
    load("claudeCode", () => claudeCodeUsage({ force }));
    load("windows", () => claudeSpendWindows({ sinceMs: now.map((w) => w.since) }));
    load("grok", () => grokUsage({ force }));
    load("opencode", () => opencodeStats());
  }, []);

  useEffect(() => refresh(false), [refresh]);
  return { meters, starts, refresh, busy: pending > 0 };
}

/** An amount in minor units as money: 1250, 2, "USD" gives "$12.50". */
export function money(minor: number, exponent: number, currency: string): string {
  const major = minor / 10 ** exponent;
  try {
    return new Intl.NumberFormat(undefined, {
      style: "currency",
      currency,
      minimumFractionDigits: Math.max(0, Math.min(exponent, 20)),
    }).format(major);
  } catch {
    return `${major.toFixed(Math.max(0, Math.min(exponent, 20)))} ${currency}`;
  }
}

export function usd(v: number | null): string {
  return v === null ? "—" : money(Math.round(v * 100), 2, "USD");
}

/** 1234 → "1.2k", 3_400_000 → "3.4M". */
export function tokens(n: number): string {
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)}B`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(n);
}

/** "resets in 2 h 5 min" for a reset time in the future; the service's text otherwise. */
export function resetText(resetsAt: string, now: number = Date.now()): string {
  const at = Date.parse(resetsAt);
  if (Number.isNaN(at)) return `resets ${resetsAt}`;
  const minutes = Math.round((at - now) / 60_000);
  if (minutes <= 0) return "resets now";
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  const mins = minutes % 60;
  if (days > 1)
    return `resets ${new Date(at).toLocaleDateString(undefined, { weekday: "short", month: "short", day: "numeric" })}`;
  if (days > 0) return `resets in ${days} d ${hours} h`;
  if (hours > 0) return `resets in ${hours} h ${mins} min`;
  return `resets in ${mins} min`;
}

// The pieces the statistics views share: an account's bars and spend, a meter's error line,
// a fill bar, and the modal frame with its keys (Escape closes, R refreshes).
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import type { AccountUsage, UsageBar } from "../ipc/client";
import { money, resetText, type Outcome } from "./meters";

export function Fill(props: { percent: number | null; severity: string; label: string }) {
  const p = props.percent ?? 0;
  return (
    <div
      class={`fill fill-${props.severity}`}
      role="meter"
      aria-label={props.label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(p)}
    >
      <div class="fill-bar" style={{ width: `${Math.max(0, Math.min(100, p))}%` }} />
    </div>
  );
}

function Bar({ bar }: { bar: UsageBar }) {
  return (
    <li
      class="usage-bar"
      data-testid="usage-bar"
      data-kind={bar.kind}
      data-percent={String(bar.percent)}
      data-severity={bar.severity}
      data-active={String(bar.is_active)}
    >
      <div class="usage-bar-head">
        <span class="usage-bar-label">{bar.label}</span>
        <span class="usage-bar-percent">
          {bar.percent === null ? "—" : `${Math.round(bar.percent)} %`}
        </span>
      </div>
      <Fill percent={bar.percent} severity={bar.severity} label={bar.label} />
      {bar.resets_at ? (
        <div class="usage-bar-reset" title={bar.resets_at}>
          {resetText(bar.resets_at)}
        </div>
      ) : null}
    </li>
  );
}

/** One agent's account meter: its plan, its bars and its spend block, or the core's text. */
export function Account(props: {
  agent: string;
  title: string;
  outcome: Outcome<AccountUsage>;
  compact?: boolean;
}) {
  const { agent, title, outcome } = props;
  const plan = outcome.state === "ok" ? outcome.value.plan : null;
  return (
    <section
      class="stats-card"
      data-testid="account"
      data-agent={agent}
      data-state={outcome.state}
      data-plan={plan ?? ""}
    >
      <header class="stats-card-head">
        <span class="stats-card-title">{title}</span>
        {plan ? <span class="stats-plan">{plan}</span> : null}
      </header>
      {outcome.state === "loading" ? <div class="hint">Asking {title}…</div> : null}
      {outcome.state === "error" ? (
        <div class="meter-error" data-testid="meter-error">
          {outcome.error}
        </div>
      ) : null}
      {outcome.state === "ok" ? (
        <>
          {outcome.value.bars.length === 0 ? <div class="hint">No limits reported.</div> : null}
          <ul class="usage-bars">
            {(props.compact ? outcome.value.bars.slice(0, 2) : outcome.value.bars).map((b) => (
              <Bar bar={b} />
            ))}
          </ul>
          {outcome.value.spend ? <Spend spend={outcome.value.spend} /> : null}
        </>
      ) : null}
    </section>
  );
}

function Spend({ spend }: { spend: NonNullable<AccountUsage["spend"]> }) {
  const used = money(spend.used_minor, spend.exponent, spend.currency);
  const limit =
    spend.limit_minor > 0 ? money(spend.limit_minor, spend.exponent, spend.currency) : null;
  return (
    <div
      class="usage-spend"
      data-testid="spend"
      data-enabled={String(spend.enabled)}
      data-used-minor={String(spend.used_minor)}
      data-currency={spend.currency}
    >
      <div class="usage-bar-head">
        <span>Extra usage {spend.enabled ? "" : "(off)"}</span>
        <span>
          {used}
          {limit ? ` of ${limit}` : ""}
        </span>
      </div>
      {limit ? <Fill percent={spend.percent} severity="normal" label="Extra usage" /> : null}
      {spend.disclaimer ? <div class="usage-bar-reset">{spend.disclaimer}</div> : null}
    </div>
  );
}

/** A figure with its name under it. */
export function Figure(props: { name: string; value: string; testid?: string }) {
  return (
    <div class="stat" data-testid={props.testid}>
      <div class="stat-value">{props.value}</div>
      <div class="stat-name">{props.name}</div>
    </div>
  );
}

export function MeterError({ outcome }: { outcome: Outcome<unknown> }) {
  if (outcome.state === "loading") return <div class="hint">Reading…</div>;
  if (outcome.state === "error")
    return (
      <div class="meter-error" data-testid="meter-error">
        {outcome.error}
      </div>
    );
  return null;
}

/** The modal frame: focus inside on open, Escape closes, R (outside inputs) refreshes. */
export function StatsFrame(props: {
  testid: string;
  title: string;
  busy: boolean;
  onRefresh(): void;
  onClose(): void;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => box.current?.focus(), []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      props.onClose();
    } else if (
      (e.key === "r" || e.key === "R") &&
      !(e.target instanceof HTMLInputElement) &&
      !e.ctrlKey &&
      !e.metaKey
    ) {
      e.preventDefault();
      props.onRefresh();
    }
  };
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div
        class="modal stats-modal"
        data-testid={props.testid}
        data-busy={String(props.busy)}
        role="dialog"
        aria-label={props.title}
        tabIndex={-1}
        ref={box}
        onKeyDown={onKey}
      >
        <div class="modal-head">
          <h2>{props.title}</h2>
          <div class="row">
            <button
              onClick={props.onRefresh}
              disabled={props.busy}
              title="Ask every agent again (R)"
              data-testid="stats-refresh"
            >
              {props.busy ? "Refreshing…" : "Refresh"}
            </button>
            <button onClick={props.onClose} title="Close (Esc)" data-testid="stats-close">
              Close
            </button>
          </div>
        </div>
        {props.children}
      </div>
    </div>
  );
}

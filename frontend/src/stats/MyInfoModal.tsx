// "My usage": a short summary for the person at the keyboard: the plan and the nearest
// limits of each signed-in account, and what the agents on this machine spent today, this
// week and this month.
import { tokens, usd, useMeters } from "./meters";
import { Account, Figure, MeterError, StatsFrame } from "./parts";

export function MyInfoModal(props: { onClose(): void; onOpenStats(): void }) {
  const { meters, starts, refresh, busy } = useMeters();
  const w = meters.windows;
  const oc = meters.opencode;
  return (
    <StatsFrame
      testid="myinfo-modal"
      title="My usage"
      busy={busy}
      onRefresh={() => refresh(true)}
      onClose={props.onClose}
    >
      <div class="stats-grid">
        <Account agent="claude" title="Claude" outcome={meters.claude} compact />
        <Account agent="codex" title="Codex" outcome={meters.codex} compact />
      </div>
      <h3>Spent on this machine</h3>
      <MeterError outcome={w} />
      {w.state === "ok" ? (
        <div class="stats" data-testid="myinfo-windows">
          {w.value.windows.map((win, i) => (
            <Figure
              name={`Claude Code · ${starts[i]?.label ?? ""}`}
              value={`${usd(win.cost_usd)} · ${tokens(win.tokens)} tokens`}
            />
          ))}
          {oc.state === "ok" && oc.value.available ? (
            <Figure name="OpenCode · all" value={usd(oc.value.cost)} />
          ) : null}
          {meters.grok.state === "ok" && meters.grok.value.available ? (
            <Figure
              name="Grok · today"
              value={`${tokens(meters.grok.value.today_tokens)} tokens`}
            />
          ) : null}
        </div>
      ) : null}
      <div class="row">
        <button onClick={props.onOpenStats} data-testid="myinfo-details">
          All figures…
        </button>
      </div>
    </StatsFrame>
  );
}

// The statistics view: each agent's account limits (bars with their severities and reset
// times, and the spend block), the local token and cost totals of Claude Code with its spend
// windows and their costliest sessions, Grok's day and context fill, OpenCode's totals, and
// the context-window fill of each agent session open in a pane.
import { useEffect, useState } from "preact/hooks";
import { claudeContextUsage, type ContextUsage, type SpendWindow } from "../ipc/client";
import { folderName, paneSessions, paneStore } from "../panes/store";
import { tokens, usd, useMeters, type WindowStart } from "./meters";
import { Account, Figure, Fill, MeterError, StatsFrame } from "./parts";

/** An agent session open in a pane, measured by the context-window meter. */
export interface MeteredSession {
  label: string;
  sessionId: string;
}

function Windows(props: { windows: SpendWindow[]; starts: WindowStart[] }) {
  const [chosen, setChosen] = useState(0);
  const w = props.windows[chosen];
  return (
    <div class="spend-windows">
      <div class="row" role="tablist">
        {props.windows.map((win, i) => (
          <button
            role="tab"
            aria-selected={i === chosen}
            class={i === chosen ? "selected" : ""}
            data-testid="spend-window"
            data-since-ms={String(win.since_ms)}
            data-cost-usd={String(win.cost_usd)}
            data-tokens={String(win.tokens)}
            onClick={() => setChosen(i)}
            title={`${tokens(win.tokens)} tokens`}
          >
            {props.starts[i]?.label ?? "Window"} {usd(win.cost_usd)}
          </button>
        ))}
      </div>
      {w ? (
        w.sessions.length === 0 ? (
          <div class="hint">No sessions in this window.</div>
        ) : (
          <table class="spend-sessions">
            <tbody>
              {w.sessions.slice(0, 8).map((s) => (
                <tr data-testid="spend-session" data-session-id={s.session_id}>
                  <td title={s.cwd}>{s.cwd ? folderName(s.cwd) : s.session_id.slice(0, 8)}</td>
                  <td class="num">{tokens(s.tokens)}</td>
                  <td class="num">{usd(s.cost_usd)}</td>
                </tr>
              ))}
              {w.unattributed_tokens > 0 ? (
                <tr>
                  <td class="hint">without a session</td>
                  <td class="num">{tokens(w.unattributed_tokens)}</td>
                  <td class="num">{usd(w.unattributed_cost_usd)}</td>
                </tr>
              ) : null}
            </tbody>
          </table>
        )
      ) : null}
    </div>
  );
}

function ContextFill(props: { sessions: MeteredSession[]; asked: number }) {
  const [usage, setUsage] = useState<ContextUsage[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ids = props.sessions.map((s) => s.sessionId);
  useEffect(() => {
    if (ids.length === 0) return;
    claudeContextUsage({ sessionIds: ids })
      .then((u) => {
        setUsage(u);
        setError(null);
      })
      .catch((e) => setError(String(e instanceof Error ? e.message : e)));
  }, [ids.join(","), props.asked]);
  if (ids.length === 0) return <div class="hint">No Claude or Grok session is open in a pane.</div>;
  if (error) return <div class="meter-error">{error}</div>;
  if (!usage) return <div class="hint">Reading…</div>;
  return (
    <ul class="usage-bars">
      {props.sessions.map((s) => {
        const u = usage.find((x) => x.session_id === s.sessionId);
        const percent = u && u.window_tokens > 0 ? (u.used_tokens * 100) / u.window_tokens : null;
        return (
          <li
            class="usage-bar"
            data-testid="context-fill"
            data-session-id={s.sessionId}
            data-percent={String(percent)}
          >
            <div class="usage-bar-head">
              <span class="usage-bar-label">{s.label}</span>
              <span class="usage-bar-percent">
                {u ? `${tokens(u.used_tokens)} of ${tokens(u.window_tokens)}` : "not measured yet"}
              </span>
            </div>
            <Fill
              percent={percent}
              severity={percent !== null && percent >= 80 ? "warning" : "normal"}
              label={s.label}
            />
            {u?.model ? <div class="usage-bar-reset">{u.model}</div> : null}
          </li>
        );
      })}
    </ul>
  );
}

export function StatsModal(props: { onClose(): void }) {
  const { meters, starts, refresh, busy } = useMeters();
  const [sessions, setSessions] = useState<MeteredSession[]>(paneSessions);
  useEffect(() => paneStore.subscribe(() => setSessions(paneSessions())), []);
  const [asked, setAsked] = useState(0);
  const again = () => {
    refresh(true);
    setAsked((n) => n + 1);
  };
  const cc = meters.claudeCode;
  const grok = meters.grok;
  const oc = meters.opencode;
  return (
    <StatsFrame
      testid="stats-modal"
      title="Usage"
      busy={busy}
      onRefresh={again}
      onClose={props.onClose}
    >
      <h3>Accounts</h3>
      <div class="stats-grid">
        <Account agent="claude" title="Claude" outcome={meters.claude} />
        <Account agent="codex" title="Codex" outcome={meters.codex} />
      </div>

      <h3>This machine</h3>
      <div class="stats-grid">
        <section
          class="stats-card"
          data-testid="local-claude"
          data-state={cc.state}
          data-available={cc.state === "ok" ? String(cc.value.available) : ""}
          data-cost-usd={cc.state === "ok" ? String(cc.value.cost_usd) : ""}
          data-tokens-total={cc.state === "ok" ? String(cc.value.tokens_total) : ""}
        >
          <header class="stats-card-head">
            <span class="stats-card-title">Claude Code</span>
            <span class="stats-plan">all transcripts</span>
          </header>
          <MeterError outcome={cc} />
          {cc.state === "ok" && !cc.value.available ? (
            <div class="hint">No Claude Code transcripts here.</div>
          ) : null}
          {cc.state === "ok" && cc.value.available ? (
            <>
              <div class="stats">
                <Figure name="cost" value={usd(cc.value.cost_usd)} testid="local-claude-cost" />
                <Figure name="tokens" value={tokens(cc.value.tokens_total)} />
                <Figure name="input" value={tokens(cc.value.tokens_input)} />
                <Figure name="output" value={tokens(cc.value.tokens_output)} />
                <Figure name="cache read" value={tokens(cc.value.tokens_cache_read)} />
                <Figure name="cache write" value={tokens(cc.value.tokens_cache_write)} />
              </div>
              <MeterError outcome={meters.windows} />
              {meters.windows.state === "ok" ? (
                <Windows windows={meters.windows.value.windows} starts={starts} />
              ) : null}
            </>
          ) : null}
        </section>

        <section
          class="stats-card"
          data-testid="local-grok"
          data-state={grok.state}
          data-today-tokens={grok.state === "ok" ? String(grok.value.today_tokens) : ""}
        >
          <header class="stats-card-head">
            <span class="stats-card-title">Grok</span>
            <span class="stats-plan">today</span>
          </header>
          <MeterError outcome={grok} />
          {grok.state === "ok" && !grok.value.available ? (
            <div class="hint">No Grok sessions today.</div>
          ) : null}
          {grok.state === "ok" && grok.value.available ? (
            <>
              <div class="stats">
                <Figure name="tokens today" value={tokens(grok.value.today_tokens)} />
              </div>
              {grok.value.context_percent !== null ? (
                <div class="usage-bar">
                  <div class="usage-bar-head">
                    <span class="usage-bar-label">
                      Fullest context{grok.value.model ? ` · ${grok.value.model}` : ""}
                    </span>
                    <span class="usage-bar-percent">
                      {Math.round(grok.value.context_percent)} %
                    </span>
                  </div>
                  <Fill
                    percent={grok.value.context_percent}
                    severity="normal"
                    label="Grok context"
                  />
                </div>
              ) : null}
            </>
          ) : null}
        </section>

        <section
          class="stats-card"
          data-testid="local-opencode"
          data-state={oc.state}
          data-sessions={oc.state === "ok" ? String(oc.value.sessions) : ""}
        >
          <header class="stats-card-head">
            <span class="stats-card-title">OpenCode</span>
            <span class="stats-plan">all sessions</span>
          </header>
          <MeterError outcome={oc} />
          {oc.state === "ok" && !oc.value.available ? (
            <div class="hint">No OpenCode database here.</div>
          ) : null}
          {oc.state === "ok" && oc.value.available ? (
            <div class="stats">
              <Figure name="sessions" value={String(oc.value.sessions)} />
              <Figure name="cost" value={usd(oc.value.cost)} />
              <Figure name="input" value={tokens(oc.value.tokens_input)} />
              <Figure name="output" value={tokens(oc.value.tokens_output)} />
              <Figure name="reasoning" value={tokens(oc.value.tokens_reasoning)} />
              <Figure
                name="cache"
                value={tokens(oc.value.tokens_cache_read + oc.value.tokens_cache_write)}
              />
            </div>
          ) : null}
        </section>
      </div>

      <h3>Context windows</h3>
      <ContextFill sessions={sessions} asked={asked} />
    </StatsFrame>
  );
}

// Small views the workspace dialogs share: the modal frame, an error line, the grid of
// launching cells, a unified diff and a merge report. Texts from git and agents are rendered
// as text only.
import type { ComponentChildren } from "preact";
import { useEffect } from "preact/hooks";
import { ReadinessMark, useAgentReadiness } from "../app/AgentReadiness";
import type { MergeReport } from "../ipc/client";
import { splitDiff, totals } from "../diff/split";
import type { CellProgress } from "./launch";
import { AGENTS, type Agent, type CellPlan } from "./model";
import "./workspace.css";

export const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function Modal(props: {
  title: string;
  testid: string;
  onClose(): void;
  children: ComponentChildren;
  attrs?: Record<string, string>;
}) {
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") props.onClose();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [props.onClose]);
  return (
    <div class="modal-backdrop ws-backdrop">
      <div
        class="modal ws-modal"
        role="dialog"
        aria-label={props.title}
        data-testid={props.testid}
        {...props.attrs}
      >
        <header class="modal-head">
          <strong>{props.title}</strong>
          <button onClick={props.onClose} title="Close (Esc)" data-testid={`${props.testid}-close`}>
            ×
          </button>
        </header>
        {props.children}
      </div>
    </div>
  );
}

export function ErrorLine({ error, testid }: { error: string | null; testid: string }) {
  return error ? (
    <div class="error" role="alert" data-testid={testid}>
      {error}
    </div>
  ) : null;
}

const STATE_TEXT: Record<CellProgress["state"], string> = {
  queued: "waiting",
  worktree: "making worktree…",
  starting: "starting…",
  running: "running",
  failed: "failed",
};

/** The cells of a launch, each with its agent, folder, branch and where its launch is. */
export function SpawnGrid({ plan, cells }: { plan: CellPlan[]; cells: CellProgress[] }) {
  const cols = Math.min(3, Math.max(1, Math.ceil(Math.sqrt(plan.length))));
  return (
    <ol
      class="spawn-grid"
      style={{ gridTemplateColumns: `repeat(${cols}, 1fr)` }}
      data-testid="spawn-grid"
    >
      {plan.map((c, i) => {
        const p = cells[i];
        return (
          <li
            class={`spawn-cell ${p?.state ?? "queued"}`}
            data-testid="spawn-cell"
            data-agent={c.agent}
            data-state={p?.state ?? "queued"}
            data-cwd={p?.cwd ?? ""}
            data-branch={p?.branch ?? ""}
            data-pane={p?.paneId ?? ""}
          >
            <span class="spawn-agent">{c.agent}</span>
            <span class="spawn-state">{STATE_TEXT[p?.state ?? "queued"]}</span>
            {p?.branch ? <span class="spawn-where">⎇ {p.branch}</span> : null}
            {p?.cwd ? <span class="spawn-where">{p.cwd}</span> : null}
            {p?.error ? <span class="spawn-error">{p.error}</span> : null}
          </li>
        );
      })}
    </ol>
  );
}

/** A unified diff with its added, removed and hunk lines marked. */
export function DiffView({ diff, testid }: { diff: string; testid?: string }) {
  if (diff === "")
    return (
      <div class="hint" data-testid={testid} data-empty="true">
        No changes against the base.
      </div>
    );
  const lines = diff.split("\n");
  return (
    <pre class="ws-diff" data-testid={testid} data-lines={lines.length}>
      {lines.map((l) => {
        const kind =
          l.startsWith("+++") || l.startsWith("---") || l.startsWith("diff ")
            ? "file"
            : l.startsWith("@@")
              ? "hunk"
              : l.startsWith("+")
                ? "add"
                : l.startsWith("-")
                  ? "del"
                  : "ctx";
        return <div class={`d-${kind}`}>{l}</div>;
      })}
    </pre>
  );
}

/** Counts of added and removed lines in a unified diff. */
export function diffStat(diff: string): { added: number; removed: number; files: number } {
  return totals(splitDiff(diff));
}

/** What a merge did: merged, or refused with git's reason and the conflicting files. */
export function MergeReportView({ report }: { report: MergeReport }) {
  return (
    <div
      class={report.merged ? "merge-report ok" : "merge-report bad"}
      data-testid="merge-report"
      data-merged={String(report.merged)}
      data-committed={String(report.committed)}
      data-conflicts={String(report.conflicts.length)}
    >
      <div>
        {report.merged
          ? "Merged."
          : "Not merged; the merge was aborted and the repository left as it was."}
        {report.committed ? " Pending changes were committed on the branch first." : ""}
      </div>
      {report.message ? <div class="merge-message">{report.message}</div> : null}
      {report.conflicts.length ? (
        <ul class="merge-conflicts">
          {report.conflicts.map((f) => (
            <li data-testid="merge-conflict">{f}</li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

/** How many of each agent to start, up to `max` each, with whether the login shell finds each
 *  agent's command line. */
export function AgentCounts(props: {
  counts: Partial<Record<Agent, number>>;
  max: number;
  testid: string;
  onChange(counts: Partial<Record<Agent, number>>): void;
}) {
  const { counts, max } = props;
  const readiness = useAgentReadiness();
  return (
    <div class="ws-agents">
      {AGENTS.map((a) => (
        <label class="ws-agent" data-agent={a}>
          <span>
            {a} <ReadinessMark agent={a} status={readiness.status} />
          </span>
          <input
            type="number"
            min={0}
            max={max}
            value={counts[a] ?? 0}
            onInput={(e) =>
              props.onChange({
                ...counts,
                [a]: Math.max(0, Math.min(max, Number(e.currentTarget.value) || 0)),
              })
            }
            data-testid={`${props.testid}-${a}`}
          />
        </label>
      ))}
    </div>
  );
}

// A grid of agents for a workspace that exists: rows and columns, an agent per cell, all in
// the workspace's folder, launched one at a time with each cell's progress.
import { useState } from "preact/hooks";
import type { WorkspaceInfo } from "../ipc/client";
import { missingAgents, missingText, useAgentReadiness } from "../app/AgentReadiness";
import { launch, queued, type CellProgress } from "./launch";
import { AGENTS, type Agent, type LaunchPlan } from "./model";
import { ErrorLine, Modal, SpawnGrid } from "./parts";

export function SpawnLayoutDialog(props: { workspace: WorkspaceInfo; onClose(): void }) {
  const [rows, setRows] = useState(2);
  const [cols, setCols] = useState(2);
  const [agents, setAgents] = useState<Agent[]>(() => Array(9).fill("claude"));
  const [secure, setSecure] = useState(false);
  const [plan, setPlan] = useState<LaunchPlan | null>(null);
  const [cells, setCells] = useState<CellProgress[]>([]);
  const [done, setDone] = useState(false);
  const n = rows * cols;
  const readiness = useAgentReadiness().status;
  const missing = missingAgents(agents.slice(0, n), readiness);

  const start = async (e: Event) => {
    e.preventDefault();
    if (missing.length) return;
    const p: LaunchPlan = {
      workspaceId: props.workspace.id,
      repoPath: props.workspace.repo_path,
      secure,
      fetchBase: null,
      prompt: null,
      cells: agents.slice(0, n).map((agent) => ({ agent, cwd: null, worktree: null })),
    };
    setPlan(p);
    setCells(queued(p));
    await launch(p, (i, c) => setCells((all) => all.map((x, j) => (j === i ? c : x))));
    setDone(true);
  };

  if (plan)
    return (
      <Modal
        title="Starting the grid"
        testid="spawn-layout-dialog"
        onClose={props.onClose}
        attrs={{ "data-done": String(done) }}
      >
        <SpawnGrid plan={plan.cells} cells={cells} />
        <div class="ws-actions">
          <button
            class="primary"
            disabled={!done}
            onClick={props.onClose}
            data-testid="spawn-layout-done"
          >
            {done ? "Done" : "Starting…"}
          </button>
        </div>
      </Modal>
    );
  const pick = (v: string) => Math.max(1, Math.min(3, Number(v) || 1));
  return (
    <Modal title="Agent grid" testid="spawn-layout-dialog" onClose={props.onClose}>
      <form class="ws-form" onSubmit={start}>
        <label>Grid</label>
        <div class="ws-inline">
          <input
            type="number"
            min={1}
            max={3}
            value={rows}
            onInput={(e) => setRows(pick(e.currentTarget.value))}
            data-testid="layout-rows"
          />{" "}
          rows ×
          <input
            type="number"
            min={1}
            max={3}
            value={cols}
            onInput={(e) => setCols(pick(e.currentTarget.value))}
            data-testid="layout-cols"
          />{" "}
          columns
        </div>
        <div class="wide spawn-grid" style={{ gridTemplateColumns: `repeat(${cols}, 1fr)` }}>
          {agents.slice(0, n).map((a, i) => (
            <select
              value={a}
              onChange={(e) =>
                setAgents(agents.map((x, j) => (j === i ? (e.currentTarget.value as Agent) : x)))
              }
              data-testid="layout-agent"
              aria-label={`Cell ${i + 1}`}
            >
              {AGENTS.map((x) => (
                <option value={x}>
                  {x}
                  {missingAgents([x], readiness).length ? " (not installed)" : ""}
                </option>
              ))}
            </select>
          ))}
        </div>
        <label for="sl-secure">Secure mode</label>
        <input
          id="sl-secure"
          type="checkbox"
          style={{ width: "auto" }}
          checked={secure}
          onChange={(e) => setSecure(e.currentTarget.checked)}
        />
        <div class="wide">
          <ErrorLine error={missingText(missing)} testid="layout-missing" />
        </div>
        <div class="wide ws-actions">
          <button type="button" onClick={props.onClose}>
            Cancel
          </button>
          <button
            type="submit"
            class="primary"
            disabled={missing.length > 0}
            data-testid="layout-start"
          >
            Start {n} agent{n === 1 ? "" : "s"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

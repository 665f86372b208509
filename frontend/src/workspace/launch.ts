// Runs a launch plan one cell at a time: makes the cell's worktree when it needs one, starts
// its agent in a pane and types the prompt, reporting each cell's progress as it goes. The
// core serialises launches per workspace anyway; going one by one lets every cell show where
// it is and a failed cell leaves the others running.
import { createWorktree, gitFetchBase, sendInput, spawnPane } from "../ipc/client";
import type { LaunchPlan } from "./model";

export type CellState = "queued" | "worktree" | "starting" | "running" | "failed";

export interface CellProgress {
  state: CellState;
  cwd: string | null;
  branch: string | null;
  paneId: string | null;
  error: string | null;
}

export const queued = (plan: LaunchPlan): CellProgress[] =>
  plan.cells.map((c) => ({
    state: "queued",
    cwd: c.cwd,
    branch: c.worktree?.branch ?? null,
    paneId: null,
    error: null,
  }));

type Listener = (workspaceId: string, paneIds: string[]) => void;
const listeners = new Set<Listener>();

/** Panes started by a launch, for the pane views to pick up. */
export const launchedPanes = {
  subscribe(f: Listener): () => void {
    listeners.add(f);
    return () => listeners.delete(f);
  },
  publish(workspaceId: string, paneIds: string[]) {
    for (const f of listeners) f(workspaceId, paneIds);
  },
};

const bytes = (text: string) => Array.from(new TextEncoder().encode(text));

export async function launch(
  plan: LaunchPlan,
  update: (index: number, p: CellProgress) => void,
): Promise<CellProgress[]> {
  const cells = queued(plan);
  const set = (i: number, change: Partial<CellProgress>) => {
    cells[i] = { ...cells[i], ...change };
    update(i, cells[i]);
  };
  let fetchError: string | null = null;
  if (plan.fetchBase && plan.cells.some((c) => c.worktree)) {
    try {
      await gitFetchBase({ repoPath: plan.repoPath, baseRef: plan.fetchBase });
    } catch (e) {
      fetchError = String(e);
    }
  }
  const started: string[] = [];
  for (let i = 0; i < plan.cells.length; i++) {
    const cell = plan.cells[i];
    try {
      let cwd = cell.cwd;
      if (cell.worktree) {
        if (fetchError) throw fetchError;
        set(i, { state: "worktree" });
        cwd = await createWorktree({
          repoPath: plan.repoPath,
          branch: cell.worktree.branch,
          baseRef: cell.worktree.baseRef,
          existing: cell.worktree.existing,
          carry: cell.worktree.carry.length ? cell.worktree.carry : null,
        });
      }
      set(i, { state: "starting", cwd });
      const pane = await spawnPane({
        workspaceId: plan.workspaceId,
        cmd: cell.agent,
        args: [],
        cwd,
        rows: 24,
        cols: 80,
        agentName: cell.agent,
        secure: plan.secure,
        // New worktrees run the repository's setup command before the agent.
        setupRepo: cell.worktree && !cell.worktree.existing ? plan.repoPath : null,
      });
      started.push(pane.id);
      if (plan.prompt) await sendInput({ paneId: pane.id, data: bytes(plan.prompt + "\r") });
      set(i, { state: "running", paneId: pane.id });
    } catch (e) {
      set(i, { state: "failed", error: String(e) });
    }
  }
  if (started.length) launchedPanes.publish(plan.workspaceId, started);
  return cells;
}

// Runs a launch plan one cell at a time: makes the cell's worktree when it needs one, starts
// its agent in a pane and types the prompt, reporting each cell's progress as it goes. The
// core serialises launches per workspace anyway; going one by one lets every cell show where
// it is and a failed cell leaves the others running.
import { Channel } from "../ipc/bridge";
import {
  createWorktree,
  gitFetchBase,
  sendInput,
  subscribePaneOutput,
  unsubscribePaneOutput,
} from "../ipc/client";
import { paneStore, preferredTheme } from "../panes/store";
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

const bytes = (text: string) => Array.from(new TextEncoder().encode(text));

// What the pane's launch line prints just before it starts the agent.
const AGENT_MARKER = new TextEncoder().encode("\x1b]777;zindo;agent\x07");
const QUIET_MS = 400;
const READY_LIMIT_MS = 15_000;

/**
 * Waits until the pane's agent has started and drawn something, then gone quiet: text typed
 * earlier reaches the shell's line editor or the terminal's line discipline before the agent
 * owns the terminal, where its Enter can be lost or turn into a line feed. Waits at most
 * 15 s, then lets the prompt be typed anyway.
 */
async function agentReady(paneId: string): Promise<void> {
  const channel = new Channel<Uint8Array>();
  let matched = 0;
  let started = false;
  const ready = new Promise<void>((resolve) => {
    let quiet: ReturnType<typeof setTimeout> | null = null;
    const limit = setTimeout(resolve, READY_LIMIT_MS);
    const done = () => {
      clearTimeout(limit);
      resolve();
    };
    channel.onmessage = (data) => {
      let from = 0;
      while (!started && from < data.length) {
        const b = data[from++];
        matched = b === AGENT_MARKER[matched] ? matched + 1 : b === AGENT_MARKER[0] ? 1 : 0;
        started = matched === AGENT_MARKER.length;
      }
      if (!started || from >= data.length) return;
      if (quiet) clearTimeout(quiet);
      quiet = setTimeout(done, QUIET_MS);
    };
  });
  let id: number | null = null;
  try {
    id = await subscribePaneOutput({ paneId, channel, replay: true });
    await ready;
  } catch {
    // Nothing to watch (the pane is gone): the prompt is typed at once and fails there.
  } finally {
    channel.close();
    if (id !== null) await unsubscribePaneOutput({ paneId, channelId: id }).catch(() => {});
  }
}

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
  const typing: Promise<void>[] = [];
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
      // Started through the grid, so the pane is shown and kept in the saved layout.
      const pane = await paneStore.spawn(
        plan.workspaceId,
        {
          cmd: cell.agent,
          cwd,
          theme: preferredTheme(),
          agentName: cell.agent,
          secure: plan.secure,
          // New worktrees run the repository's setup command before the agent.
          setupRepo: cell.worktree && !cell.worktree.existing ? plan.repoPath : null,
        },
        24,
        80,
      );
      if (pane.error !== null) throw pane.error;
      const paneId = pane.paneId;
      set(i, { state: "running", paneId });
      // Typed once the agent is ready, while the next cells start.
      const prompt = plan.prompt;
      if (prompt)
        typing.push(
          agentReady(paneId)
            .then(() => sendInput({ paneId, data: bytes(prompt + "\r") }))
            .then(
              () => {},
              (e) => set(i, { state: "failed", error: String(e) }),
            ),
        );
    } catch (e) {
      set(i, { state: "failed", error: String(e) });
    }
  }
  await Promise.all(typing);
  return cells;
}

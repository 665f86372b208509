// The plain data behind the workspace dialogs: the agents a pane may run, the isolation modes,
// branch names for agents that each get a worktree, and the launch plan a dialog hands to the
// spawn grid.

export const AGENTS = ["claude", "codex", "grok", "opencode", "pi"] as const;
export type Agent = (typeof AGENTS)[number];

/** Where agents work: all in the repository folder, all on one existing branch, or each in a
 *  new worktree on a branch of its own. */
export type Isolation = "shared" | "existing" | "worktree";

/** A worktree a cell needs before its agent starts. */
export interface WorktreeRequest {
  branch: string;
  baseRef: string | null;
  existing: boolean;
  carry: string[];
}

/** One cell of the grid: an agent and where it runs. `cwd` null is the repository folder. */
export interface CellPlan {
  agent: Agent;
  cwd: string | null;
  worktree: WorktreeRequest | null;
}

export interface LaunchPlan {
  workspaceId: string;
  repoPath: string;
  secure: boolean;
  /** Fetched from its remote before the first worktree is made (a local ref fetches nothing). */
  fetchBase: string | null;
  /** Typed into every agent once it has started, followed by Enter. */
  prompt: string | null;
  cells: CellPlan[];
}

/** The agents of a line-up, one entry per pane, in the order of AGENTS. */
export function lineUp(counts: Partial<Record<Agent, number>>): Agent[] {
  const out: Agent[] = [];
  for (const a of AGENTS) for (let i = 0; i < (counts[a] ?? 0); i++) out.push(a);
  return out;
}

/** A branch-name part made of the text's letters, digits, "-" and "_" (others become "-"). */
export function slug(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

/** One branch per agent under `prefix`: prefix/claude, prefix/pi, prefix/pi-2, … */
export function agentBranches(prefix: string, agents: readonly string[]): string[] {
  const seen = new Map<string, number>();
  const base = slug(prefix) || "agents";
  return agents.map((a) => {
    const n = (seen.get(a) ?? 0) + 1;
    seen.set(a, n);
    return `${base}/${a}${n > 1 ? `-${n}` : ""}`;
  });
}

/** Carry-over patterns typed as a list separated by commas or line breaks. */
export function parseCarry(text: string): string[] {
  return text
    .split(/[,\n]/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

/** The plan for a line-up in one isolation mode. `sharedCwd` is the folder of the existing
 *  branch (null for the repository folder). */
export function planCells(
  agents: readonly Agent[],
  mode: Isolation,
  opts: { prefix: string; baseRef: string | null; carry: string[]; sharedCwd: string | null },
): CellPlan[] {
  if (mode !== "worktree")
    return agents.map((agent) => ({ agent, cwd: opts.sharedCwd, worktree: null }));
  const branches = agentBranches(opts.prefix, agents);
  return agents.map((agent, i) => ({
    agent,
    cwd: null,
    worktree: { branch: branches[i], baseRef: opts.baseRef, existing: false, carry: opts.carry },
  }));
}

/** The repository folder's last path component, for default names. */
export function folderName(path: string): string {
  const parts = path.replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || path;
}

// The pane part of a workspace's state document: which panes the grid holds, in order, and
// how to start each again. The core keeps the document as text and never reads it; anything
// here that does not have the expected shape is skipped rather than trusted.
import { AGENTS, THEMES } from "../ipc/client";

export interface SavedPane {
  id: string;
  cmd: string;
  args: string[];
  cwd: string | null;
  agentName: string | null;
  theme: string;
  /** Set once the pane's process has ended: such a pane is shown, not started again. */
  exitCode: number | null;
  /** When the pane first started (ms since the epoch): the agent's own sessions of this pane
   * began after it. Absent in layouts saved before it was kept. */
  startedAt?: number;
}

export interface WorkspaceLayout {
  panes: SavedPane[];
  focus: string | null;
}

const VERSION = 1;

export function encodeLayout(layout: WorkspaceLayout): string {
  return JSON.stringify({ version: VERSION, panes: layout.panes, focus: layout.focus });
}

const isText = (v: unknown): v is string => typeof v === "string";

function savedPane(v: unknown): SavedPane | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (!isText(o.id) || o.id === "" || !isText(o.cmd)) return null;
  if (!(AGENTS as readonly string[]).includes(o.cmd)) return null;
  const args = Array.isArray(o.args) && o.args.every(isText) ? (o.args as string[]) : [];
  const theme =
    isText(o.theme) && (THEMES as readonly string[]).includes(o.theme) ? o.theme : "dark";
  return {
    id: o.id,
    cmd: o.cmd,
    args,
    cwd: isText(o.cwd) && o.cwd !== "" ? o.cwd : null,
    agentName: isText(o.agentName) ? o.agentName : null,
    theme,
    exitCode: Number.isInteger(o.exitCode) ? (o.exitCode as number) : null,
    ...(Number.isSafeInteger(o.startedAt) && (o.startedAt as number) >= 0
      ? { startedAt: o.startedAt as number }
      : {}),
  };
}

/** Reads what `restore_workspace` answered: "" (nothing saved) or the saved document. */
export function decodeLayout(text: string): WorkspaceLayout {
  const empty: WorkspaceLayout = { panes: [], focus: null };
  if (text === "") return empty;
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return empty;
  }
  if (typeof doc !== "object" || doc === null) return empty;
  const o = doc as Record<string, unknown>;
  const seen = new Set<string>();
  const panes: SavedPane[] = [];
  for (const p of Array.isArray(o.panes) ? o.panes : []) {
    const entry = savedPane(p);
    if (entry && !seen.has(entry.id)) {
      seen.add(entry.id);
      panes.push(entry);
    }
  }
  const focus = isText(o.focus) && seen.has(o.focus) ? o.focus : null;
  return { panes, focus };
}

/** Columns of the grid for `n` panes: one, then two (a 2×2 for four), then up to four. */
export function gridColumns(n: number): number {
  if (n <= 1) return 1;
  if (n <= 4) return 2;
  if (n <= 9) return 3;
  return 4;
}

/** The pane index that `key` moves to from `from` in a grid of `count` panes. */
export function moveFocus(
  from: number,
  key: "ArrowLeft" | "ArrowRight" | "ArrowUp" | "ArrowDown",
  count: number,
): number {
  if (count === 0) return -1;
  const cols = gridColumns(count);
  let to = from;
  if (key === "ArrowLeft") to = from - 1;
  if (key === "ArrowRight") to = from + 1;
  if (key === "ArrowUp") to = from - cols;
  if (key === "ArrowDown") to = from + cols;
  return to < 0 || to >= count ? from : to;
}

const SESSION_ID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

/** The agent session a pane's command line names (`--session-id` or `--resume` and an id). */
export function sessionIdOf(args: string[]): string | null {
  for (let i = args.length - 2; i >= 0; i--) {
    if ((args[i] === "--session-id" || args[i] === "--resume") && SESSION_ID.test(args[i + 1]))
      return args[i + 1];
  }
  return null;
}

// Claude Code's flags that pick a session of their own.
const CLAUDE_SESSION_FLAGS = ["--session-id", "--resume", "-r", "--continue", "-c"];

/** A new Claude Code pane gets its session identifier on its command line, so that its
 * transcript is known from the start; any other agent, or a command line that already picks
 * a session, is left as it is. */
export function withSessionId(cmd: string, args: string[], newId: () => string): string[] {
  if (cmd !== "claude" || args.some((a) => CLAUDE_SESSION_FLAGS.includes(a))) return args;
  return [...args, "--session-id", newId()];
}

/** A Claude Code pane started again continues its session once the transcript exists:
 * `--session-id` names a new session, `--resume` an existing one. */
export function resumed(args: string[], sessionId: string): string[] {
  return args.map((a, i) => (a === "--session-id" && args[i + 1] === sessionId ? "--resume" : a));
}

// The agents that choose their own session identifiers; a restored pane finds its session
// among the agent's session files and resumes it by identifier.
const CAPTURED_SESSION: Record<string, RegExp> = {
  codex: SESSION_ID,
  opencode: /^ses_[0-9A-Za-z]{1,64}$/,
};

export const capturesSession = (cmd: string) => cmd in CAPTURED_SESSION;

/** Whether `id` has the shape of `cmd`'s own session identifiers. The identifier comes from
 * files the agent writes, and it goes onto the agent's command line: anything else (an
 * option, say) is never used. */
export const isSessionId = (cmd: string, id: string) => CAPTURED_SESSION[cmd]?.test(id) ?? false;

/** The session a Codex (`resume <id>`) or OpenCode (`--session <id>`) command line resumes,
 * and the command line without it. */
export function resumedSession(
  cmd: string,
  args: string[],
): { session: string | null; rest: string[] } {
  if (cmd === "codex" && args[0] === "resume" && args.length > 1 && isSessionId(cmd, args[1]))
    return { session: args[1], rest: args.slice(2) };
  if (cmd === "opencode") {
    const i = args.findIndex((a) => a === "--session" || a === "-s");
    if (i >= 0 && i + 1 < args.length && isSessionId(cmd, args[i + 1]))
      return { session: args[i + 1], rest: [...args.slice(0, i), ...args.slice(i + 2)] };
  }
  return { session: null, rest: args };
}

/** `cmd`'s command line that resumes `session`, the other arguments kept after it. */
export function resumeForm(cmd: string, rest: string[], session: string): string[] {
  return cmd === "codex" ? ["resume", session, ...rest] : ["--session", session, ...rest];
}

/** The agent session a pane's command line holds, whichever agent it runs. */
export const heldSession = (cmd: string, args: string[]) =>
  capturesSession(cmd) ? resumedSession(cmd, args).session : sessionIdOf(args);

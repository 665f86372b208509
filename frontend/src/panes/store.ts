// The panes of every opened workspace: their layout (kept in the workspace's state document),
// each pane's status and exit code from the core's events, and where each is shown. A
// workspace is restored the first time it is opened: its saved panes come back with their
// saved scrollback first, and those still meant to run are started again under their own
// identifiers.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import {
  ackPaneAttention,
  captureAgentSession,
  claudeSessionExists,
  closePane,
  getPersistedPaneBuffer,
  onAgentStatus,
  onPanePopoutClosed,
  onPtyExit,
  persistPaneBuffers,
  restoreWorkspace,
  saveWorkspaceState,
  spawnPane,
  type AgentStatus,
} from "../ipc/client";
import { popOutPane } from "../ipc/shell";
import {
  capturesSession,
  decodeLayout,
  encodeLayout,
  heldSession,
  isSessionId,
  resumeForm,
  resumed,
  resumedSession,
  sessionIdOf,
  withSessionId,
  type SavedPane,
} from "./layout";

export type PanePhase = "starting" | "live" | "ended" | "failed";

export interface PaneState extends SavedPane {
  workspaceId: string;
  phase: PanePhase;
  status: AgentStatus | null;
  /** The core's text when the pane could not be started. */
  error: string | null;
  /** Saved scrollback from an earlier run, shown before the pane's own output. */
  prelude: Uint8Array | null;
  poppedOut: boolean;
  /** The agent session this run resumed, when it was started again on one. */
  resumed: string | null;
}

export interface WorkspacePanes {
  loaded: boolean;
  error: string | null;
  panes: PaneState[];
  focus: string | null;
}

export interface SpawnRequest {
  cmd: string;
  cwd: string | null;
  theme: string;
  agentName?: string | null;
  args?: string[];
  /** For the first start only: secure mode, and the repository whose setup command runs first. */
  secure?: boolean;
  setupRepo?: string | null;
}

/** What starting a pane came to: its identifier, or the core's refusal. */
export type SpawnOutcome = { paneId: string; error: null } | { paneId: null; error: string };

const THEME_KEY = "zindo.theme";

/** The interface theme the user last chose for a new pane. */
export const preferredTheme = () => localStorage.getItem(THEME_KEY) ?? "dark";
export const rememberTheme = (theme: string) => localStorage.setItem(THEME_KEY, theme);

// Saved scrollback is refreshed this often while a pane runs; the core writes only panes
// with new output since their last save.
const PERSIST_MS = 2000;
const SAVE_DEBOUNCE_MS = 150;

/** The command line that starts a pane's agent again, and the session it resumes. A Claude
 * session that still exists is resumed rather than started anew under the same identifier.
 * Codex and OpenCode name their own sessions: the newest one of the pane's folder that began
 * after the pane did and that no other pane holds (`exclude`) is resumed, else the one the
 * pane resumed before, else the agent starts anew. */
async function againArgs(
  p: SavedPane,
  exclude: string[],
): Promise<{ args: string[]; resumed: string | null }> {
  if (capturesSession(p.cmd)) {
    const { session: before, rest } = resumedSession(p.cmd, p.args);
    if (!p.cwd) return { args: rest, resumed: null };
    const found = await captureAgentSession({
      cmd: p.cmd,
      cwd: p.cwd,
      afterMs: p.startedAt ?? 0,
      exclude,
    }).catch(() => null);
    const session =
      typeof found === "string" && isSessionId(p.cmd, found)
        ? found
        : before !== null && !exclude.includes(before)
          ? before
          : null;
    return session
      ? { args: resumeForm(p.cmd, rest, session), resumed: session }
      : { args: rest, resumed: null };
  }
  const session = p.cmd === "claude" ? sessionIdOf(p.args) : null;
  if (!session) return { args: p.args, resumed: null };
  const exists = await claudeSessionExists({ cwd: p.cwd ?? "", sessionId: session }).catch(
    () => false,
  );
  return exists
    ? { args: resumed(p.args, session), resumed: session }
    : { args: p.args, resumed: null };
}

/** The sessions that the panes other than `paneId` hold. */
function sessionsHeld(panes: SavedPane[], paneId: string): string[] {
  const out: string[] = [];
  for (const p of panes) {
    const s = p.id === paneId ? null : heldSession(p.cmd, p.args);
    if (s) out.push(s);
  }
  return out;
}

function newPaneId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

class PaneStore {
  private workspaces = new Map<string, WorkspacePanes>();
  private stops = new Map<string, (() => void)[]>();
  private subscribers = new Set<() => void>();
  private saveTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private persistTimer: ReturnType<typeof setInterval> | null = null;
  private popoutListening = false;
  private opening = new Map<string, Promise<void>>();
  // Events of a pane whose start has not been answered yet.
  private early = new Map<string, { status?: AgentStatus; exitCode?: number }>();

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  get(workspaceId: string): WorkspacePanes | undefined {
    return this.workspaces.get(workspaceId);
  }

  all(): PaneState[] {
    return [...this.workspaces.values()].flatMap((w) => w.panes);
  }

  private notify(): void {
    for (const fn of this.subscribers) fn();
  }

  private update(workspaceId: string, f: (w: WorkspacePanes) => WorkspacePanes): void {
    const w = this.workspaces.get(workspaceId);
    if (!w) return;
    this.workspaces.set(workspaceId, f(w));
    this.notify();
  }

  private updatePane(paneId: string, f: (p: PaneState) => PaneState): void {
    for (const [id, w] of this.workspaces) {
      if (w.panes.some((p) => p.id === paneId)) {
        this.update(id, (w) => ({ ...w, panes: w.panes.map((p) => (p.id === paneId ? f(p) : p)) }));
        return;
      }
    }
  }

  /** Keeps the layout of `workspaceId` in its state document, shortly after each change. */
  private save(workspaceId: string): void {
    clearTimeout(this.saveTimers.get(workspaceId));
    this.saveTimers.set(
      workspaceId,
      setTimeout(() => {
        this.saveTimers.delete(workspaceId);
        const w = this.workspaces.get(workspaceId);
        if (!w?.loaded) return;
        const panes = w.panes
          .filter((p) => p.phase !== "failed")
          .map(({ id, cmd, args, cwd, agentName, theme, exitCode, startedAt }) => ({
            id,
            cmd,
            args,
            cwd,
            agentName,
            theme,
            exitCode,
            startedAt,
          }));
        saveWorkspaceState({
          workspaceId,
          stateJson: encodeLayout({ panes, focus: w.focus }),
        }).catch((err) => this.update(workspaceId, (w) => ({ ...w, error: errorText(err) })));
      }, SAVE_DEBOUNCE_MS),
    );
  }

  /** Opens a workspace: restores its saved layout the first time; resolves once it is loaded. */
  open(workspaceId: string): Promise<void> {
    let p = this.opening.get(workspaceId);
    if (!p) {
      p = this.restore(workspaceId);
      this.opening.set(workspaceId, p);
    }
    return p;
  }

  private async restore(workspaceId: string): Promise<void> {
    this.listenForPopouts();
    this.workspaces.set(workspaceId, { loaded: false, error: null, panes: [], focus: null });
    this.notify();
    let layout;
    try {
      layout = decodeLayout(await restoreWorkspace({ workspaceId }));
    } catch (err) {
      this.update(workspaceId, (w) => ({ ...w, loaded: true, error: errorText(err) }));
      return;
    }
    const panes: PaneState[] = [];
    for (const entry of layout.panes) {
      const saved = await getPersistedPaneBuffer({ paneId: entry.id }).catch(() => []);
      // Other panes keep the sessions they resumed before, and those restored ahead of this
      // one hold the sessions they resume now.
      const held = sessionsHeld([...this.all(), ...panes, ...layout.panes], entry.id);
      const again =
        entry.exitCode === null
          ? await againArgs(entry, held)
          : { args: entry.args, resumed: null };
      panes.push({
        ...entry,
        ...again,
        workspaceId,
        phase: entry.exitCode === null ? "starting" : "ended",
        status: null,
        error: null,
        prelude: saved.length ? Uint8Array.from(saved) : null,
        poppedOut: false,
      });
    }
    this.update(workspaceId, (w) => ({
      ...w,
      loaded: true,
      panes,
      focus: layout.focus ?? panes[0]?.id ?? null,
    }));
    // Launches in one workspace run one after another in the core anyway.
    for (const p of panes) if (p.phase === "starting") await this.start(p, 24, 80);
  }

  /** Starts a new pane in `workspaceId`'s grid (opening the workspace first when it is not
   * yet), so that it is shown and kept in the saved layout wherever it was started from. */
  async spawn(
    workspaceId: string,
    req: SpawnRequest,
    rows: number,
    cols: number,
  ): Promise<SpawnOutcome> {
    await this.open(workspaceId);
    if (!this.workspaces.get(workspaceId)?.loaded)
      return { paneId: null, error: "workspace is not open" };
    const pane: PaneState = {
      id: newPaneId(),
      cmd: req.cmd,
      args: withSessionId(req.cmd, req.args ?? [], newPaneId),
      cwd: req.cwd,
      agentName: req.agentName ?? null,
      theme: req.theme,
      exitCode: null,
      startedAt: Date.now(),
      workspaceId,
      phase: "starting",
      status: null,
      error: null,
      prelude: null,
      poppedOut: false,
      resumed: null,
    };
    const error = await this.start(pane, rows, cols, {
      secure: req.secure,
      setupRepo: req.setupRepo,
    });
    return error === null ? { paneId: pane.id, error: null } : { paneId: null, error };
  }

  /** Listens for the pane's events, then asks the core to start it. A new pane joins the
   * grid only once started; a restored one stays, showing the core's refusal. */
  private async start(
    pane: PaneState,
    rows: number,
    cols: number,
    first?: { secure?: boolean; setupRepo?: string | null },
  ): Promise<string | null> {
    const fresh = first !== undefined;
    const subs = [
      onAgentStatus(pane.id, (e) => this.statusChanged(pane.id, e.status)),
      onPtyExit(pane.id, (e) => this.exited(pane.id, e.exit_code)),
    ];
    const stops = subs.map((s) => () => s.stop());
    try {
      await Promise.all(subs.map((s) => s.ready));
    } catch (err) {
      stops.forEach((s) => s());
      return errorText(err);
    }
    this.stops.set(pane.id, stops);
    try {
      const info = await spawnPane({
        workspaceId: pane.workspaceId,
        cmd: pane.cmd,
        args: pane.args,
        cwd: pane.cwd,
        rows,
        cols,
        agentName: pane.agentName,
        paneId: pane.id,
        theme: pane.theme,
        secure: first?.secure ?? null,
        setupRepo: first?.setupRepo ?? null,
      });
      if (fresh) {
        // Events that came before the answer were kept for it.
        const early = this.early.get(pane.id);
        this.early.delete(pane.id);
        const live: PaneState = { ...pane, phase: "live", status: early?.status ?? info.status };
        this.update(pane.workspaceId, (w) => ({ ...w, panes: [...w.panes, live], focus: live.id }));
        if (early?.exitCode !== undefined) this.exited(pane.id, early.exitCode);
      } else {
        // Events may already have moved it on.
        this.updatePane(pane.id, (p) =>
          p.phase === "starting" ? { ...p, phase: "live", status: p.status ?? info.status } : p,
        );
      }
      this.save(pane.workspaceId);
      this.keepPersisting();
      return null;
    } catch (err) {
      this.unlisten(pane.id);
      this.early.delete(pane.id);
      const text = errorText(err);
      if (!fresh) this.updatePane(pane.id, (p) => ({ ...p, phase: "failed", error: text }));
      return text;
    }
  }

  /** Starts an ended pane's agent again in the same place of the grid, under the same
   * identifier, its earlier output shown first; resolves with the core's refusal, or null. */
  async restart(paneId: string): Promise<string | null> {
    const pane = this.all().find((p) => p.id === paneId);
    if (!pane || (pane.phase !== "ended" && pane.phase !== "failed")) return null;
    const saved = await getPersistedPaneBuffer({ paneId }).catch(() => []);
    const again: PaneState = {
      ...pane,
      ...(await againArgs(pane, sessionsHeld(this.all(), paneId))),
      phase: "starting",
      status: null,
      error: null,
      exitCode: null,
      prelude: saved.length ? Uint8Array.from(saved) : pane.prelude,
      poppedOut: false,
    };
    this.updatePane(paneId, () => again);
    const error = await this.start(again, 24, 80);
    return error;
  }

  private statusChanged(paneId: string, status: AgentStatus): void {
    if (!this.all().some((p) => p.id === paneId)) {
      this.early.set(paneId, { ...this.early.get(paneId), status });
      return;
    }
    this.updatePane(paneId, (p) => ({ ...p, status }));
  }

  private exited(paneId: string, code: number): void {
    if (!this.all().some((p) => p.id === paneId)) {
      this.early.set(paneId, { ...this.early.get(paneId), exitCode: code });
      return;
    }
    let workspaceId: string | null = null;
    this.updatePane(paneId, (p) => {
      workspaceId = p.workspaceId;
      return { ...p, phase: "ended", exitCode: code, poppedOut: false };
    });
    this.unlisten(paneId);
    if (workspaceId) this.save(workspaceId);
  }

  private unlisten(paneId: string): void {
    for (const stop of this.stops.get(paneId) ?? []) stop();
    this.stops.delete(paneId);
  }

  /** Ends a pane and takes it out of the grid; its saved scrollback goes with it. */
  async close(paneId: string): Promise<void> {
    const pane = this.all().find((p) => p.id === paneId);
    if (!pane) return;
    this.unlisten(paneId);
    this.update(pane.workspaceId, (w) => {
      const panes = w.panes.filter((p) => p.id !== paneId);
      const at = w.panes.findIndex((p) => p.id === paneId);
      const focus =
        w.focus === paneId ? (panes[Math.min(at, panes.length - 1)]?.id ?? null) : w.focus;
      return { ...w, panes, focus };
    });
    this.save(pane.workspaceId);
    await closePane({ paneId }).catch(() => {});
  }

  focus(workspaceId: string, paneId: string): void {
    const w = this.workspaces.get(workspaceId);
    this.acknowledge(paneId);
    if (!w || w.focus === paneId) return;
    this.update(workspaceId, (w) => ({ ...w, focus: paneId }));
    this.save(workspaceId);
  }

  /** The user has seen a pane that waits for them. */
  acknowledge(paneId: string): void {
    const pane = this.all().find((p) => p.id === paneId);
    if (pane?.status === "awaiting_input") void ackPaneAttention({ paneId }).catch(() => {});
  }

  async popOut(paneId: string): Promise<string | null> {
    const pane = this.all().find((p) => p.id === paneId);
    if (!pane || pane.phase !== "live" || pane.poppedOut) return null;
    this.updatePane(paneId, (p) => ({ ...p, poppedOut: true }));
    try {
      await popOutPane(paneId);
      return null;
    } catch (err) {
      this.updatePane(paneId, (p) => ({ ...p, poppedOut: false }));
      return errorText(err);
    }
  }

  /** Forgets a workspace that no longer exists (its panes ended with it). */
  drop(workspaceId: string): void {
    const w = this.workspaces.get(workspaceId);
    if (!w) return;
    for (const p of w.panes) this.unlisten(p.id);
    this.workspaces.delete(workspaceId);
    this.opening.delete(workspaceId);
    this.notify();
  }

  dismissError(workspaceId: string): void {
    this.update(workspaceId, (w) => ({ ...w, error: null }));
  }

  private listenForPopouts(): void {
    if (this.popoutListening) return;
    this.popoutListening = true;
    onPanePopoutClosed((e) =>
      this.updatePane(e.paneId, (p) => ({ ...p, poppedOut: false })),
    ).ready.catch(() => {
      this.popoutListening = false;
    });
  }

  private keepPersisting(): void {
    if (this.persistTimer) return;
    this.persistTimer = setInterval(() => {
      if (!this.all().some((p) => p.phase === "live")) {
        clearInterval(this.persistTimer!);
        this.persistTimer = null;
        return;
      }
      void persistPaneBuffers().catch(() => {});
    }, PERSIST_MS);
  }
}

export const paneStore = new PaneStore();

/** An agent session open in a pane of an opened workspace, by the id its command line names. */
export interface PaneSession {
  paneId: string;
  label: string;
  sessionId: string;
}

/** The last component of a path (the path itself when it has none). */
export const folderName = (path: string) => path.split("/").filter(Boolean).pop() ?? path;

export function paneSessions(): PaneSession[] {
  const out: PaneSession[] = [];
  for (const p of paneStore.all()) {
    const sessionId = p.phase === "failed" ? null : sessionIdOf(p.args);
    if (!sessionId) continue;
    const name = p.agentName || p.cmd;
    out.push({ paneId: p.id, label: p.cwd ? `${name} · ${folderName(p.cwd)}` : name, sessionId });
  }
  return out;
}

/** The panes of one workspace, re-rendered on every change. */
export function useWorkspacePanes(workspaceId: string): WorkspacePanes {
  const [, setTick] = useState(0);
  useEffect(() => paneStore.subscribe(() => setTick((n) => n + 1)), []);
  useEffect(() => {
    void paneStore.open(workspaceId);
  }, [workspaceId]);
  return paneStore.get(workspaceId) ?? { loaded: false, error: null, panes: [], focus: null };
}

/** The window's title says how many agents wait for the user. */
export function useAttentionTitle(): void {
  useEffect(() => {
    const apply = () => {
      const waiting = paneStore.all().filter((p) => p.status === "awaiting_input").length;
      document.title = waiting ? `zindo — ${waiting} waiting for you` : "zindo";
    };
    return paneStore.subscribe(apply);
  }, []);
}

// A pane in the grid or in its own window: a header with the agent, its status and exit code
// and the pane's actions, above its terminal. The frame's root carries the pane's facts as
// data-* attributes (identifier, status, exit code, phase).
import type { ComponentChildren } from "preact";
import type { AgentStatus } from "../ipc/client";
import { DiffButton } from "../diff/DiffDialog";
import { PaneGit } from "../repo/RepoButton";
import { TerminalView, type TerminalViewProps } from "./TerminalView";

const STATUS_TEXT: Record<AgentStatus, string> = {
  idle: "idle",
  working: "working",
  awaiting_input: "waiting for you",
  blocked: "blocked",
  done: "done",
  failed: "failed",
};

export function StatusBadge(props: {
  status: AgentStatus | null;
  exitCode: number | null;
  phase?: string;
}) {
  const { status, exitCode } = props;
  // A pane restored after its process had ended has no status of this run.
  const none =
    props.phase === "ended" ? "ended" : props.phase === "failed" ? "not started" : "starting";
  return (
    <span class="status-badge" data-testid="status" data-status={status ?? ""}>
      <span class="status-dot" />
      {status ? STATUS_TEXT[status] : none}
      {exitCode !== null && (
        <span class="exit-code" data-testid="exit-code">
          {" "}
          · exit {exitCode}
        </span>
      )}
    </span>
  );
}

export interface PaneFrameProps extends TerminalViewProps {
  title: string;
  status: AgentStatus | null;
  exitCode: number | null;
  phase: string;
  error: string | null;
  /** The agent session this run resumed, when it was started again on one. */
  resumed?: string | null;
  /** Shown instead of the terminal (a pane that lives in its own window for now). */
  placeholder?: ComponentChildren;
  /** Shown above the terminal, which stays (a question about the pane). */
  banner?: ComponentChildren;
  actions?: ComponentChildren;
  /** The folder whose branch and HEAD the header shows, when it is in a repository, and
   *  whose changes its diff control opens. */
  gitDir?: string | null;
  onActivate?(): void;
}

export function PaneFrame(props: PaneFrameProps) {
  const attention = props.status === "awaiting_input";
  return (
    <section
      class={`pane${props.focused ? " focused" : ""}${attention ? " attention" : ""}`}
      data-testid="pane"
      data-pane-id={props.paneId}
      data-status={props.status ?? ""}
      data-exit-code={props.exitCode ?? ""}
      data-phase={props.phase}
      onMouseDown={props.onActivate}
    >
      <header class="pane-head">
        <span class="pane-title" title={props.title}>
          {props.title}
        </span>
        {props.gitDir ? <PaneGit dir={props.gitDir} /> : null}
        <StatusBadge status={props.status} exitCode={props.exitCode} phase={props.phase} />
        {props.resumed ? (
          <span
            class="pane-resumed"
            data-testid="pane-resumed"
            data-session={props.resumed}
            title={`session ${props.resumed}`}
          >
            resumed
          </span>
        ) : null}
        <span class="pane-actions">
          <DiffButton cwd={props.gitDir ?? null} title={props.title} />
          {props.actions}
        </span>
      </header>
      {props.error && (
        <div class="error pane-error" role="alert" data-testid="pane-error">
          {props.error}
        </div>
      )}
      {props.banner ? <div class="pane-banner">{props.banner}</div> : null}
      {props.placeholder ? <div class="pane-placeholder">{props.placeholder}</div> : null}
      <div class="pane-body" style={props.placeholder ? { display: "none" } : undefined}>
        <TerminalView {...props} visible={props.visible && !props.placeholder} />
      </div>
    </section>
  );
}

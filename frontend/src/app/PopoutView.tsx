// A pane popped out of the main window: the pane's terminal on its own, following the same
// output with its own subscription. Closing the window hands the pane back to the main window.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import {
  ackPaneAttention,
  listPanes,
  listWorkspaces,
  onAgentStatus,
  onPtyExit,
  type AgentStatus,
  type PaneInfo,
} from "../ipc/client";
import { closeWindow } from "../ipc/shell";
import { PaneFrame } from "../panes/PaneFrame";

export function PopoutView({ paneId }: { paneId: string }) {
  const [info, setInfo] = useState<PaneInfo | null>(null);
  const [status, setStatus] = useState<AgentStatus | null>(null);
  const [exitCode, setExitCode] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [found, setFound] = useState<boolean | null>(null);
  const [workspace, setWorkspace] = useState<string | null>(null);

  useEffect(() => {
    // Listening starts at once and stops with the view, also when it goes before the
    // listeners are in place.
    const subs = [
      onAgentStatus(paneId, (e) => setStatus(e.status)),
      onPtyExit(paneId, (e) => setExitCode(e.exit_code)),
    ];
    let live = true;
    (async () => {
      await Promise.all(subs.map((s) => s.ready));
      const pane = (await listPanes()).find((p) => p.id === paneId) ?? null;
      if (!live) return;
      setInfo(pane);
      setFound(pane !== null);
      if (pane) setStatus((s) => s ?? pane.status);
      if (pane) {
        const ws = (await listWorkspaces().catch(() => [])).find((w) => w.id === pane.workspace_id);
        if (live && ws) setWorkspace(ws.name || ws.repo_path);
      }
    })().catch((err) => setError(errorText(err)));
    return () => {
      live = false;
      subs.forEach((s) => s.stop());
    };
  }, [paneId]);

  useEffect(() => {
    // The window's title names its pane: the agent and its workspace.
    document.title = info ? `${info.kind}${workspace ? ` · ${workspace}` : ""} — zindo` : "zindo";
  }, [info, workspace]);

  return (
    <div class="popout" data-testid="popout">
      {found === false ? (
        <div class="pane-empty">This pane has ended.</div>
      ) : (
        <PaneFrame
          paneId={paneId}
          title={info?.kind ?? "pane"}
          status={status}
          exitCode={exitCode}
          phase={exitCode !== null ? "ended" : info ? "live" : "starting"}
          error={error}
          live={info !== null && exitCode === null}
          visible={true}
          prelude={null}
          focused={true}
          onError={setError}
          onInput={() => {
            if (status === "awaiting_input") void ackPaneAttention({ paneId }).catch(() => {});
          }}
          actions={
            <button
              title="Back to the main window"
              onClick={() => void closeWindow()}
              data-testid="return-pane"
            >
              Return
            </button>
          }
        />
      )}
    </div>
  );
}

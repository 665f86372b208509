// The panes of one workspace in a grid, with the form that starts another. Keyboard:
// Ctrl+Shift+Arrow moves between panes, Ctrl+Shift+1…9 jumps to a pane, Ctrl+Shift+N starts an
// agent, Ctrl+Shift+O pops the focused pane out into its own window.
import { useEffect, useState } from "preact/hooks";
import { gridColumns, moveFocus } from "./layout";
import { PaneFrame } from "./PaneFrame";
import { SpawnForm } from "./SpawnForm";
import { paneStore, useWorkspacePanes, type PaneState } from "./store";

type Arrow = "ArrowLeft" | "ArrowRight" | "ArrowUp" | "ArrowDown";
const ARROWS = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"]);

/** True for the keys the grid handles itself rather than the terminal. */
export function isGridShortcut(e: KeyboardEvent): boolean {
  if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return false;
  return ARROWS.has(e.key) || /^Digit[1-9]$/.test(e.code) || e.code === "KeyN" || e.code === "KeyO";
}

export function paneTitle(p: PaneState): string {
  return p.agentName ? `${p.agentName} · ${p.cmd}` : p.cmd;
}

export function PaneGrid(props: { workspaceId: string; visible: boolean }) {
  const w = useWorkspacePanes(props.workspaceId);
  const [adding, setAdding] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  // The pane whose close waits for the person to confirm it: its agent still runs.
  const [closing, setClosing] = useState<string | null>(null);
  const panes = w.panes;
  const showForm = adding || (w.loaded && panes.length === 0);

  useEffect(() => {
    if (!props.visible) return;
    const onKey = (e: KeyboardEvent) => {
      if (!isGridShortcut(e)) return;
      e.preventDefault();
      e.stopPropagation();
      // The store's focus, not this render's: a click may have moved it since.
      const focus = paneStore.get(props.workspaceId)?.focus ?? null;
      const at = panes.findIndex((p) => p.id === focus);
      if (ARROWS.has(e.key)) {
        const to = moveFocus(Math.max(at, 0), e.key as Arrow, panes.length);
        if (to >= 0) paneStore.focus(props.workspaceId, panes[to].id);
      } else if (e.code.startsWith("Digit")) {
        const p = panes[Number(e.code.slice(5)) - 1];
        if (p) paneStore.focus(props.workspaceId, p.id);
      } else if (e.code === "KeyN") {
        setAdding(true);
      } else if (e.code === "KeyO" && focus) {
        void paneStore.popOut(focus).then(setNotice);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [props.visible, panes, w.focus, props.workspaceId]);

  const cols = gridColumns(panes.length + (showForm && panes.length > 0 ? 1 : 0));
  return (
    <div class="pane-area" style={{ display: props.visible ? undefined : "none" }}>
      {w.loaded && panes.length > 0 && !showForm && (
        <div class="pane-bar">
          <button
            onClick={() => setAdding(true)}
            data-testid="add-pane"
            title="Start an agent (Ctrl+Shift+N)"
          >
            + add an agent
          </button>
          <span class="hint">Ctrl+Shift+Arrow moves between panes</span>
        </div>
      )}
      <div
        class="pane-grid"
        data-testid="pane-grid"
        data-workspace-id={props.workspaceId}
        data-loaded={String(w.loaded)}
        data-panes={panes.length}
        style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }}
      >
        {(w.error || notice) && (
          <div
            class="error grid-error"
            role="alert"
            data-testid="grid-error"
            onClick={() => {
              paneStore.dismissError(props.workspaceId);
              setNotice(null);
            }}
          >
            {w.error ?? notice}
          </div>
        )}
        {panes.map((p, i) => (
          <PaneFrame
            key={p.id}
            paneId={p.id}
            title={paneTitle(p)}
            gitDir={p.cwd}
            status={p.status}
            exitCode={p.exitCode}
            phase={p.phase}
            error={p.error}
            resumed={p.resumed}
            live={p.phase === "live"}
            visible={props.visible}
            prelude={p.prelude}
            focused={p.id === w.focus}
            onFocus={() => paneStore.focus(props.workspaceId, p.id)}
            onActivate={() => paneStore.acknowledge(p.id)}
            onInput={() => paneStore.acknowledge(p.id)}
            isShortcut={isGridShortcut}
            onError={setNotice}
            banner={
              closing === p.id && p.phase === "live" ? (
                <span class="confirm-close" data-testid="confirm-close">
                  {p.agentName || p.cmd} is still running. End it and close the pane?{" "}
                  <button
                    onClick={() => void paneStore.close(p.id).then(() => setClosing(null))}
                    data-testid="confirm-close-yes"
                  >
                    End and close
                  </button>{" "}
                  <button onClick={() => setClosing(null)} data-testid="confirm-close-no" autoFocus>
                    Keep it
                  </button>
                </span>
              ) : undefined
            }
            placeholder={
              p.poppedOut ? (
                <span data-testid="popped-out">This pane is open in its own window.</span>
              ) : undefined
            }
            actions={
              <>
                {p.phase === "ended" || p.phase === "failed" ? (
                  <button
                    title={`Start ${p.agentName || p.cmd} again here`}
                    onClick={() => void paneStore.restart(p.id).then(setNotice)}
                    data-testid="restart-pane"
                  >
                    ↻
                  </button>
                ) : null}
                <button
                  title={`Pop out (Ctrl+Shift+O) · pane ${i + 1} (Ctrl+Shift+${i + 1})`}
                  disabled={p.phase !== "live" || p.poppedOut}
                  onClick={() => void paneStore.popOut(p.id).then(setNotice)}
                  data-testid="pop-out"
                >
                  ↗
                </button>
                <button
                  title="Close pane"
                  onClick={() =>
                    p.phase === "live" ? setClosing(p.id) : void paneStore.close(p.id)
                  }
                  data-testid="close-pane"
                >
                  ×
                </button>
              </>
            }
          />
        ))}
        {showForm ? (
          <div class="pane spawn-cell">
            <SpawnForm
              autoFocus={adding}
              onSpawn={async (req) => {
                const { error } = await paneStore.spawn(props.workspaceId, req, 24, 80);
                if (!error) setAdding(false);
                return error;
              }}
              onCancel={() => setAdding(false)}
            />
          </div>
        ) : null}
      </div>
    </div>
  );
}

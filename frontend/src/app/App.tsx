// The main window: the workspace sidebar beside the pane area of the selected workspace.
import { useEffect, useState } from "preact/hooks";
import { listen } from "../ipc/bridge";
import { useWorkspaces } from "./useWorkspaces";
import { PrManager } from "./PrManager";
import { WorkspaceList } from "./WorkspaceList";

export function App() {
  const ws = useWorkspaces();
  const [selected, setSelected] = useState<string | null>(null);
  const [settingsAsked, setSettingsAsked] = useState(0);
  const [prsOpen, setPrsOpen] = useState(false);

  useEffect(() => {
    let stop: (() => void) | undefined;
    listen("menu://settings", () => setSettingsAsked((n) => n + 1))
      .then((f) => (stop = f))
      .catch(() => {});
    return () => stop?.();
  }, []);

  const current = ws.items.find((w) => w.id === selected) ?? null;
  return (
    <div class="app" data-settings-asked={settingsAsked}>
      <WorkspaceList ws={ws} selected={selected} onSelect={setSelected} />
      <main class="panes" data-testid="panes">
        <div class="toolbar">
          <button onClick={() => setPrsOpen(true)} data-testid="open-prs">
            Pull requests
          </button>
        </div>
        {current ? (
          <>
            <header class="titlebar">
              <span class="title">{current.name || "Untitled"}</span>
              <span class="subtitle">{current.repo_path}</span>
            </header>
            <div class="pane-grid">
              <div class="pane-empty">No panes in this workspace yet.</div>
            </div>
          </>
        ) : (
          <div class="pane-empty">Choose or create a workspace.</div>
        )}
      </main>
      {prsOpen ? <PrManager onClose={() => setPrsOpen(false)} /> : null}
    </div>
  );
}

// The main window: the workspace sidebar beside the pane area of the selected workspace.
import { useEffect, useState } from "preact/hooks";
import { listen } from "../ipc/bridge";
import { useEngine } from "../graph/engine";
import { GraphOnboardingDialog } from "../graph/GraphOnboardingDialog";
import { lazy } from "./lazy";
import { useWorkspaces } from "./useWorkspaces";
import { GitHubSettings, PrManager } from "./PrManager";
import { UpdateBanner } from "./UpdateBanner";
import { WorkspaceList } from "./WorkspaceList";
import { PromptBox } from "../voice/PromptBox";
import { VoiceSettings } from "../voice/VoiceSettings";

const GraphExplorer = lazy(() => import("../graph/GraphExplorer").then((m) => m.GraphExplorer));
const GraphSettings = lazy(() => import("../graph/GraphSettings").then((m) => m.GraphSettings));

type View = "panes" | "graph" | "settings";

export function App() {
  const ws = useWorkspaces();
  const [selected, setSelected] = useState<string | null>(null);
  const [settingsAsked, setSettingsAsked] = useState(0);
  const [prsOpen, setPrsOpen] = useState(false);
  const [view, setView] = useState<View>("panes");
  const engine = useEngine();

  useEffect(() => {
    let stop: (() => void) | undefined;
    listen("menu://settings", () => {
      setSettingsAsked((n) => n + 1);
      setView("settings");
    })
      .then((f) => (stop = f))
      .catch(() => {});
    return () => stop?.();
  }, []);

  const current = ws.items.find((w) => w.id === selected) ?? null;
  return (
    <div class="app" data-settings-asked={settingsAsked} data-view={view}>
      <WorkspaceList ws={ws} selected={selected} onSelect={setSelected} />
      <main class="panes" data-testid="panes">
        <UpdateBanner />
        <nav class="views">
          {(["panes", "graph", "settings"] as View[]).map((v) => (
            <button
              data-testid={`view-${v}`}
              class={v === view ? "selected" : ""}
              onClick={() => setView(v)}
              title={v === "settings" ? "Settings (Ctrl+,)" : undefined}
            >
              {v === "panes" ? "Panes" : v === "graph" ? "Graph" : "Settings"}
            </button>
          ))}
          <button onClick={() => setPrsOpen(true)} data-testid="open-prs">
            Pull requests
          </button>
          <span class="graph-dot" data-testid="graph-dot" data-reachable={String(!!engine.status?.db_reachable)}>
            graph {engine.status?.db_reachable ? "●" : "○"}
          </span>
        </nav>
        {view === "graph" ? (
          <GraphExplorer workspaceId={null} />
        ) : view === "settings" ? (
          <div class="settings-view">
            <GitHubSettings />
            <GraphSettings engine={engine} />
            <VoiceSettings />
          </div>
        ) : current ? (
          <>
            <header class="titlebar">
              <span class="title">{current.name || "Untitled"}</span>
              <span class="subtitle">{current.repo_path}</span>
            </header>
            <div class="pane-grid">
              <div class="pane-empty">No panes in this workspace yet.</div>
            </div>
            <PromptBox />
          </>
        ) : (
          <div class="pane-empty">Choose or create a workspace.</div>
        )}
      </main>
      {prsOpen ? <PrManager onClose={() => setPrsOpen(false)} /> : null}
      <GraphOnboardingDialog engine={engine} />
    </div>
  );
}

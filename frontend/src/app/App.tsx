// The main window: the workspace sidebar beside the pane area of the selected workspace.
import { useEffect, useState } from "preact/hooks";
import { useEvent } from "../ipc/events";
import { useEngine } from "../graph/engine";
import { GraphOnboardingDialog } from "../graph/GraphOnboardingDialog";
import { lazy } from "./lazy";
import { useWorkspaces } from "./useWorkspaces";
import { GitHubSettings, PrManager } from "./PrManager";
import { ChecksBadge } from "./PrWatch";
import { UpdateBanner } from "./UpdateBanner";
import { AgentReadiness } from "./AgentReadiness";
import { NetworkSettings } from "./NetworkSettings";
import { TerminalMenu } from "./TerminalMenu";
import { QueueBar } from "../queue/QueueBar";
import { WorkspaceList } from "./WorkspaceList";
import { VoiceSettings } from "../voice/VoiceSettings";
import { NewWorkspaceButton, WorkspaceTools } from "../workspace/WorkspaceTools";
import { PaneArea } from "../panes/PaneArea";
import { RepoButton } from "../repo/RepoButton";
import { useAttentionTitle } from "../panes/store";

const SELECTED_KEY = "zindo.workspace";

const GraphExplorer = lazy(() => import("../graph/GraphExplorer").then((m) => m.GraphExplorer));
const QueueOverlay = lazy(() => import("../queue/QueueOverlay").then((m) => m.QueueOverlay));
const GraphSettings = lazy(() => import("../graph/GraphSettings").then((m) => m.GraphSettings));
const StatsModal = lazy(() => import("../stats/StatsModal").then((m) => m.StatsModal));
const MyInfoModal = lazy(() => import("../stats/MyInfoModal").then((m) => m.MyInfoModal));
const HookSettings = lazy(() => import("../agenthooks/HookSettings").then((m) => m.HookSettings));
const ProvenanceReport = lazy(() =>
  import("../agenthooks/ProvenanceReport").then((m) => m.ProvenanceReport),
);

type View = "panes" | "graph" | "settings";

export function App() {
  const ws = useWorkspaces();
  const [selected, setSelected] = useState<string | null>(() => localStorage.getItem(SELECTED_KEY));
  const [settingsAsked, setSettingsAsked] = useState(0);
  const [prsOpen, setPrsOpen] = useState(false);
  const [view, setView] = useState<View>("panes");
  const [stats, setStats] = useState<"usage" | "me" | null>(null);
  const engine = useEngine();
  const [queueOpen, setQueueOpen] = useState(false);
  const [queueVersion, setQueueVersion] = useState(0);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && (e.key === "Q" || e.key === "q")) {
        e.preventDefault();
        setQueueOpen((o) => !o);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEvent("menu://settings", () => {
    setSettingsAsked((n) => n + 1);
    setView("settings");
  });

  useEffect(() => {
    if (selected) localStorage.setItem(SELECTED_KEY, selected);
  }, [selected]);
  useAttentionTitle();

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
              title={v === "settings" ? "Settings (Ctrl+,)" : v === "graph" ? "Graph" : "Panes"}
            >
              {v === "panes" ? "Panes" : v === "graph" ? "Graph" : "Settings"}
            </button>
          ))}
          <NewWorkspaceButton create={ws.create} createError={ws.error} onCreated={setSelected} />
          <button onClick={() => setPrsOpen(true)} data-testid="open-prs" title="Pull requests">
            Pull requests
          </button>
          <button onClick={() => setStats("usage")} data-testid="open-stats" title="Usage">
            Usage
          </button>
          <button onClick={() => setStats("me")} data-testid="open-myinfo" title="Me">
            Me
          </button>
          <span
            class="graph-dot"
            data-testid="graph-dot"
            data-reachable={String(!!engine.status?.db_reachable)}
          >
            graph {engine.status?.db_reachable ? "●" : "○"}
          </span>
        </nav>
        {view === "graph" ? (
          <GraphExplorer workspaceId={null} />
        ) : view === "settings" ? (
          <div class="settings-view">
            <AgentReadiness />
            <NetworkSettings />
            <GitHubSettings />
            <GraphSettings engine={engine} />
            <HookSettings />
            <ProvenanceReport />
            <VoiceSettings />
          </div>
        ) : current ? (
          <header class="titlebar">
            <span class="title">{current.name || "Untitled"}</span>
            <span class="subtitle" title={current.repo_path}>
              {current.repo_path}
            </span>
            <ChecksBadge repoPath={current.repo_path} />
            <TerminalMenu dir={current.repo_path} />
            <RepoButton dir={current.repo_path} />
            <WorkspaceTools workspace={current} />
          </header>
        ) : (
          <div class="pane-empty">Choose or create a workspace.</div>
        )}
        <PaneArea workspaces={ws.items} selected={current?.id ?? null} visible={view === "panes"} />
        <QueueBar onOpen={() => setQueueOpen(true)} version={queueVersion} />
      </main>
      {queueOpen ? (
        <QueueOverlay
          onClose={() => setQueueOpen(false)}
          onChanged={() => setQueueVersion((n) => n + 1)}
        />
      ) : null}
      {prsOpen ? (
        <PrManager onClose={() => setPrsOpen(false)} workspaces={ws.items} current={current} />
      ) : null}
      {stats === "usage" ? <StatsModal onClose={() => setStats(null)} /> : null}
      {stats === "me" ? (
        <MyInfoModal onClose={() => setStats(null)} onOpenStats={() => setStats("usage")} />
      ) : null}
      <GraphOnboardingDialog engine={engine} />
    </div>
  );
}

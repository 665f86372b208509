// Creating a workspace with a line-up of agents: the repository folder, the workspace's
// branch, how many of each agent, where they work (the shared checkout, one existing branch,
// or a new worktree and branch each, from a chosen base), secure mode, the setup command for
// new worktrees, and the launch itself with each cell's progress.
import { useEffect, useMemo, useState } from "preact/hooks";
import { invoke } from "../ipc/bridge";
import {
  containerStatus,
  createWorktree,
  gitBranchOptions,
  type BranchOptions,
  type ContainerStatus,
  type WorkspaceInfo,
} from "../ipc/client";
import { missingAgents, missingText, useAgentReadiness } from "../app/AgentReadiness";
import { launch, type CellProgress, queued } from "./launch";
import {
  folderName,
  lineUp,
  parseCarry,
  planCells,
  slug,
  type Agent,
  type Isolation,
  type LaunchPlan,
} from "./model";
import { AgentCounts, ErrorLine, Modal, SpawnGrid, text } from "./parts";
import { SetupCommand } from "./SetupCommand";

function containerText(c: ContainerStatus | null): string {
  if (!c) return "Checking the container tool…";
  if (!c.available) return "Docker was not found: secure panes cannot start.";
  if (!c.daemon_running) return "Docker is installed but its daemon is not running.";
  return c.image_ready ? "Ready." : "Ready; the pane image is built on the first secure launch.";
}

const MODES: { id: Isolation; label: string; note: string }[] = [
  { id: "shared", label: "Shared checkout", note: "Every agent works in the repository folder." },
  {
    id: "existing",
    label: "Existing branch",
    note: "Every agent works on one branch you pick, in its worktree.",
  },
  {
    id: "worktree",
    label: "New worktree per agent",
    note: "Each agent gets its own folder and branch from the base.",
  },
];

export function NewWorkspaceDialog(props: {
  create(name: string, repoPath: string, branch: string): Promise<WorkspaceInfo | null>;
  createError: string | null;
  onClose(): void;
  onCreated(id: string): void;
}) {
  const [name, setName] = useState("");
  const [repoPath, setRepoPath] = useState("");
  const [options, setOptions] = useState<BranchOptions | null>(null);
  const [branch, setBranch] = useState("");
  const [counts, setCounts] = useState<Partial<Record<Agent, number>>>({ claude: 1 });
  const [mode, setMode] = useState<Isolation>("shared");
  const [existing, setExisting] = useState("");
  const [base, setBase] = useState("");
  const [prefix, setPrefix] = useState("");
  const [carry, setCarry] = useState("");
  const [secure, setSecure] = useState(false);
  const [container, setContainer] = useState<ContainerStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [plan, setPlan] = useState<LaunchPlan | null>(null);
  const [cells, setCells] = useState<CellProgress[]>([]);
  const [done, setDone] = useState(false);
  const [createFailed, setCreateFailed] = useState(false);

  // Branch options of the folder once typing pauses.
  useEffect(() => {
    setOptions(null);
    if (repoPath.trim() === "") return;
    const t = setTimeout(() => {
      gitBranchOptions({ repoPath })
        .then((o) => {
          setOptions(o);
          setBranch((b) => b || o.current);
          setBase(o.default_ref || o.current);
          setExisting(o.local.find((l) => l.name !== o.current)?.name ?? o.current);
        })
        .catch((e) => setError(text(e)));
    }, 250);
    return () => clearTimeout(t);
  }, [repoPath]);

  useEffect(() => {
    if (secure)
      containerStatus()
        .then(setContainer)
        .catch(() => setContainer(null));
  }, [secure]);

  const agents = useMemo(() => lineUp(counts), [counts]);
  const missing = missingAgents(agents, useAgentReadiness().status);
  const browse = async () => {
    try {
      const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
        directory: true,
        title: "Repository folder",
      });
      const p = Array.isArray(picked) ? picked[0] : picked;
      if (p) setRepoPath(p);
    } catch (e) {
      setError(text(e));
    }
  };

  const start = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const info = options?.local.find((l) => l.name === existing);
      if (mode === "existing" && !info) throw "choose an existing branch";
      const ws = await props.create(
        name.trim() || folderName(repoPath),
        repoPath,
        mode === "existing" ? existing : branch,
      );
      setCreateFailed(!ws);
      if (!ws) return;
      // The existing branch's folder: the main checkout, the worktree that has it, or a new one.
      let sharedCwd: string | null = null;
      if (mode === "existing" && info && existing !== options?.current)
        sharedCwd =
          info.worktree_path ??
          (await createWorktree({
            repoPath: ws.repo_path,
            branch: existing,
            existing: true,
            baseRef: null,
            carry: parseCarry(carry),
          }));
      const p: LaunchPlan = {
        workspaceId: ws.id,
        repoPath: ws.repo_path,
        secure,
        fetchBase: mode === "worktree" ? base : null,
        prompt: null,
        cells: planCells(agents, mode, {
          prefix: prefix || slug(name) || slug(folderName(repoPath)),
          baseRef: base || null,
          carry: parseCarry(carry),
          sharedCwd,
        }),
      };
      setPlan(p);
      setCells(queued(p));
      props.onCreated(ws.id);
      await launch(p, (i, c) => setCells((all) => all.map((x, j) => (j === i ? c : x))));
      setDone(true);
    } catch (err) {
      setError(text(err));
    } finally {
      setBusy(false);
    }
  };

  if (plan) {
    return (
      <Modal
        title="Starting agents"
        testid="new-workspace-dialog"
        onClose={props.onClose}
        attrs={{ "data-done": String(done) }}
      >
        <SpawnGrid plan={plan.cells} cells={cells} />
        <ErrorLine error={error} testid="new-workspace-error" />
        <div class="ws-actions">
          <button
            class="primary"
            onClick={props.onClose}
            disabled={!done}
            data-testid="launch-done"
          >
            {done ? "Done" : "Starting…"}
          </button>
        </div>
      </Modal>
    );
  }

  const remoteOrLocal = options ? [...options.local.map((l) => l.name), ...options.remote] : [];
  return (
    <Modal title="New workspace" testid="new-workspace-dialog" onClose={props.onClose}>
      <form class="ws-form" onSubmit={start}>
        <label for="nw-path">Repository folder</label>
        <div class="ws-inline">
          <input
            id="nw-path"
            value={repoPath}
            onInput={(e) => setRepoPath(e.currentTarget.value)}
            placeholder="/path/to/repo"
            data-testid="nw-path"
            autoFocus
          />
          <button type="button" onClick={browse}>
            Browse…
          </button>
        </div>
        <label for="nw-name">Name</label>
        <input
          id="nw-name"
          value={name}
          onInput={(e) => setName(e.currentTarget.value)}
          placeholder={repoPath ? folderName(repoPath) : "Name"}
          data-testid="nw-name"
        />
        <label for="nw-branch">Branch</label>
        <div
          class="ws-inline"
          data-testid="nw-repo"
          data-is-repo={options ? String(options.is_repo) : ""}
        >
          <input
            id="nw-branch"
            value={branch}
            onInput={(e) => setBranch(e.currentTarget.value)}
            placeholder={options?.current || "main"}
            list="nw-branches"
            data-testid="nw-branch"
          />
          <datalist id="nw-branches">
            {options?.local.map((l) => (
              <option value={l.name} />
            ))}
          </datalist>
          {options && !options.is_repo ? (
            <span class="ws-note">Not a git repository: only the shared checkout works here.</span>
          ) : null}
        </div>

        <label>Agents</label>
        <AgentCounts counts={counts} max={6} testid="agent-count" onChange={setCounts} />

        <label>Isolation</label>
        <div class="ws-inline" role="radiogroup">
          {MODES.map((m) => (
            <label title={m.note}>
              <input
                type="radio"
                name="nw-mode"
                checked={mode === m.id}
                onChange={() => setMode(m.id)}
                data-testid={`mode-${m.id}`}
                disabled={m.id !== "shared" && options?.is_repo === false}
              />{" "}
              {m.label}
            </label>
          ))}
        </div>
        <div class="wide ws-note">{MODES.find((m) => m.id === mode)?.note}</div>

        {mode === "existing" ? (
          <>
            <label for="nw-existing">Existing branch</label>
            <select
              id="nw-existing"
              value={existing}
              onChange={(e) => setExisting(e.currentTarget.value)}
              data-testid="nw-existing"
            >
              {options?.local.map((l) => (
                <option value={l.name}>
                  {l.name}
                  {l.worktree_path ? ` (in ${l.worktree_path})` : ""}
                </option>
              ))}
            </select>
          </>
        ) : null}
        {mode === "worktree" ? (
          <>
            <label for="nw-base">Base</label>
            <select
              id="nw-base"
              value={base}
              onChange={(e) => setBase(e.currentTarget.value)}
              data-testid="nw-base"
            >
              {remoteOrLocal.map((r) => (
                <option value={r}>{r}</option>
              ))}
            </select>
            <label for="nw-prefix">Branch prefix</label>
            <div>
              <input
                id="nw-prefix"
                value={prefix}
                onInput={(e) => setPrefix(e.currentTarget.value)}
                placeholder={slug(name) || slug(folderName(repoPath)) || "agents"}
                data-testid="nw-prefix"
              />
              <div class="ws-note">
                Branches:{" "}
                {planCells(agents, mode, {
                  prefix: prefix || slug(name) || slug(folderName(repoPath)),
                  baseRef: null,
                  carry: [],
                  sharedCwd: null,
                })
                  .map((c) => c.worktree?.branch)
                  .join(", ") || "none"}
              </div>
            </div>
          </>
        ) : null}
        {mode !== "shared" ? (
          <>
            <label for="nw-carry">Copy untracked files</label>
            <input
              id="nw-carry"
              value={carry}
              onInput={(e) => setCarry(e.currentTarget.value)}
              placeholder=".env, config/*.local.json"
              data-testid="nw-carry"
            />
          </>
        ) : null}
        {mode === "worktree" && repoPath.trim() !== "" ? (
          <>
            <label>Setup command</label>
            <SetupCommand repoPath={repoPath} />
          </>
        ) : null}

        <label for="nw-secure">Secure mode</label>
        <label class="ws-inline">
          <input
            id="nw-secure"
            type="checkbox"
            checked={secure}
            onChange={(e) => setSecure(e.currentTarget.checked)}
            data-testid="nw-secure"
          />
          <span class="ws-note">
            Agents run in a container with limited network access; once launched secure, the
            workspace stays secure.
          </span>
        </label>
        {secure ? (
          <div
            class="wide ws-note"
            data-testid="nw-container"
            data-ready={container ? String(container.available && container.daemon_running) : ""}
          >
            {containerText(container)}
          </div>
        ) : null}

        <div class="wide">
          <ErrorLine error={missingText(missing)} testid="new-workspace-missing" />
          <ErrorLine
            error={error ?? (createFailed ? props.createError : null)}
            testid="new-workspace-error"
          />
        </div>
        <div class="wide ws-actions">
          <button type="button" onClick={props.onClose}>
            Cancel
          </button>
          <button
            type="submit"
            class="primary"
            disabled={busy || repoPath.trim() === "" || agents.length === 0 || missing.length > 0}
            data-testid="nw-create"
          >
            Create and start {agents.length} agent{agents.length === 1 ? "" : "s"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

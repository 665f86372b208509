// A race: one prompt to several agents, each in a worktree and on a branch of its own from the
// same base; once they are running, their results are compared and the winner merged.
import { useEffect, useMemo, useState } from "preact/hooks";
import { gitBranchOptions, type BranchOptions, type WorkspaceInfo } from "../ipc/client";
import { missingAgents, missingText, useAgentReadiness } from "../app/AgentReadiness";
import { launch, queued, type CellProgress } from "./launch";
import { lineUp, planCells, slug, type Agent, type LaunchPlan } from "./model";
import { AgentCounts, ErrorLine, Modal, SpawnGrid, text } from "./parts";
import { RaceCompare } from "./RaceCompare";
import { races, type Race } from "./races";

const stamp = () => new Date().toISOString().slice(5, 16).replace(/[-:T]/g, "");

export function RaceDialog(props: {
  workspace: WorkspaceInfo;
  race?: Race | null;
  onClose(): void;
}) {
  const ws = props.workspace;
  const [options, setOptions] = useState<BranchOptions | null>(null);
  const [prompt, setPrompt] = useState("");
  const [counts, setCounts] = useState<Partial<Record<Agent, number>>>({ claude: 1, codex: 1 });
  const [base, setBase] = useState("");
  const [prefix, setPrefix] = useState(() => `race-${stamp()}`);
  const [plan, setPlan] = useState<LaunchPlan | null>(null);
  const [cells, setCells] = useState<CellProgress[]>([]);
  const [race, setRace] = useState<Race | null>(props.race ?? null);
  const [comparing, setComparing] = useState(!!props.race);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    gitBranchOptions({ repoPath: ws.repo_path })
      .then((o) => {
        setOptions(o);
        setBase(o.current || o.default_ref);
      })
      .catch((e) => setError(text(e)));
  }, [ws.repo_path]);
  const agents = useMemo(() => lineUp(counts), [counts]);
  const missing = missingAgents(agents, useAgentReadiness().status);

  const start = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    const p: LaunchPlan = {
      workspaceId: ws.id,
      repoPath: ws.repo_path,
      secure: false,
      fetchBase: base,
      prompt,
      cells: planCells(agents, "worktree", {
        prefix: slug(prefix) || "race",
        baseRef: base,
        carry: [],
        sharedCwd: null,
      }),
    };
    setPlan(p);
    setCells(queued(p));
    try {
      const out = await launch(p, (i, c) =>
        setCells((all) => all.map((x, j) => (j === i ? c : x))),
      );
      const r: Race = {
        id: prefix,
        workspaceId: ws.id,
        repoPath: ws.repo_path,
        base,
        prompt,
        racers: out.flatMap((c, i) =>
          c.cwd && c.branch
            ? [{ agent: p.cells[i].agent, branch: c.branch, path: c.cwd, paneId: c.paneId }]
            : [],
        ),
      };
      races.add(r);
      setRace(r);
    } catch (err) {
      setError(text(err));
    } finally {
      setBusy(false);
    }
  };

  if (comparing && race) {
    return (
      <Modal
        title="Compare the racers"
        testid="race-dialog"
        onClose={props.onClose}
        attrs={{ "data-phase": "compare" }}
      >
        <RaceCompare race={race} />
      </Modal>
    );
  }
  if (plan) {
    return (
      <Modal
        title="Race"
        testid="race-dialog"
        onClose={props.onClose}
        attrs={{ "data-phase": "running" }}
      >
        <div class="ws-note">{prompt}</div>
        <SpawnGrid plan={plan.cells} cells={cells} />
        <ErrorLine error={error} testid="race-error" />
        <div class="ws-actions">
          <button
            class="primary"
            disabled={!race || race.racers.length === 0}
            onClick={() => setComparing(true)}
            data-testid="race-compare-open"
          >
            Compare results
          </button>
        </div>
      </Modal>
    );
  }
  return (
    <Modal
      title="Race agents"
      testid="race-dialog"
      onClose={props.onClose}
      attrs={{ "data-phase": "setup" }}
    >
      <form class="ws-form" onSubmit={start}>
        <label for="race-prompt">Prompt</label>
        <textarea
          id="race-prompt"
          rows={4}
          value={prompt}
          onInput={(e) => setPrompt(e.currentTarget.value)}
          data-testid="race-prompt"
          autoFocus
        />
        <label>Agents</label>
        <AgentCounts counts={counts} max={4} testid="race-count" onChange={setCounts} />
        <label for="race-base">Base</label>
        <select
          id="race-base"
          value={base}
          onChange={(e) => setBase(e.currentTarget.value)}
          data-testid="race-base"
        >
          {options
            ? [...options.local.map((l) => l.name), ...options.remote].map((r) => (
                <option value={r}>{r}</option>
              ))
            : null}
        </select>
        <label for="race-prefix">Branch prefix</label>
        <div>
          <input
            id="race-prefix"
            value={prefix}
            onInput={(e) => setPrefix(e.currentTarget.value)}
            data-testid="race-prefix"
          />
          <div class="ws-note">
            Branches:{" "}
            {planCells(agents, "worktree", {
              prefix: slug(prefix) || "race",
              baseRef: null,
              carry: [],
              sharedCwd: null,
            })
              .map((c) => c.worktree?.branch)
              .join(", ")}
          </div>
        </div>
        <div class="wide">
          <ErrorLine error={missingText(missing)} testid="race-missing" />
          <ErrorLine error={error} testid="race-error" />
        </div>
        <div class="wide ws-actions">
          <button type="button" onClick={props.onClose}>
            Cancel
          </button>
          <button
            type="submit"
            class="primary"
            disabled={
              busy ||
              missing.length > 0 ||
              agents.length < 2 ||
              prompt.trim() === "" ||
              !options?.is_repo
            }
            data-testid="race-start"
          >
            Race {agents.length} agents
          </button>
        </div>
      </form>
    </Modal>
  );
}

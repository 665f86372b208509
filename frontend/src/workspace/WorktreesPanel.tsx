// The worktrees of a workspace's repository with what each holds against the main checkout's
// branch: its diff, merging its branch into that branch, and removing it.
import { useEffect, useState } from "preact/hooks";
import {
  gitDiffAgainst,
  gitMergeBranch,
  gitRepoMap,
  type MergeReport,
  type RepoMap,
  type WorktreeStatus,
} from "../ipc/client";
import { FateRow } from "./BranchFate";
import { DiffView, ErrorLine, MergeReportView, text } from "./parts";

function WorktreeRow({
  repoPath,
  base,
  wt,
  onChange,
}: {
  repoPath: string;
  base: string;
  wt: WorktreeStatus;
  onChange(): void;
}) {
  const [diff, setDiff] = useState<string | null>(null);
  const [report, setReport] = useState<MergeReport | null>(null);
  const [removing, setRemoving] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <li
      class="wt-row"
      data-testid="worktree"
      data-branch={wt.branch}
      data-path={wt.path}
      data-dirty={String(wt.dirty)}
    >
      <div class="wt-head">
        <strong>⎇ {wt.detached ? `(detached ${wt.head})` : wt.branch}</strong>
        <span class="wt-path">{wt.path}</span>
        {wt.dirty ? <span class="ws-note">uncommitted changes</span> : null}
        {wt.ahead || wt.behind ? (
          <span class="ws-note">
            ↑{wt.ahead} ↓{wt.behind}
          </span>
        ) : null}
      </div>
      <div class="ws-inline">
        <button
          disabled={busy}
          onClick={() =>
            diff !== null
              ? setDiff(null)
              : run(async () => setDiff(await gitDiffAgainst({ workPath: wt.path, base })))
          }
          data-testid="wt-diff"
        >
          {diff !== null ? "Hide diff" : `Diff against ${base}`}
        </button>
        <button
          class="primary"
          disabled={busy || wt.detached || report?.merged === true}
          onClick={() =>
            run(async () => {
              setReport(
                await gitMergeBranch({
                  repoPath,
                  worktreePath: wt.path,
                  branch: wt.branch,
                  message: "",
                }),
              );
              onChange();
            })
          }
          data-testid="wt-merge"
        >
          Merge into {base}
        </button>
        <button disabled={busy} onClick={() => setRemoving(!removing)} data-testid="wt-remove">
          Remove…
        </button>
      </div>
      <ErrorLine error={error} testid="wt-error" />
      {report ? <MergeReportView report={report} /> : null}
      {removing ? (
        <ul class="fate-list">
          <FateRow
            repoPath={repoPath}
            target={{ branch: wt.branch, path: wt.path }}
            merged={report?.merged === true}
            onDone={onChange}
          />
        </ul>
      ) : null}
      {diff !== null ? <DiffView diff={diff} testid="wt-diff-view" /> : null}
    </li>
  );
}

export function WorktreesPanel({ repoPath }: { repoPath: string }) {
  const [map, setMap] = useState<RepoMap | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () => {
    gitRepoMap({ repoPath })
      .then((m) => {
        setMap(m);
        setError(null);
      })
      .catch((e) => setError(text(e)));
  };
  useEffect(load, [repoPath]);
  const main = map?.worktrees.find((w) => w.is_main);
  const others = map?.worktrees.filter((w) => !w.is_main) ?? [];
  return (
    <section
      class="worktrees-panel"
      data-testid="worktrees-panel"
      data-count={map ? String(others.length) : ""}
    >
      <div class="wt-head">
        <strong>Worktrees</strong>
        {main ? <span class="wt-path">main checkout on {main.branch || main.head}</span> : null}
        <button onClick={load} title="Read again">
          Refresh
        </button>
      </div>
      <ErrorLine error={error} testid="worktrees-error" />
      {map && !map.is_repo ? <div class="hint">Not a git repository.</div> : null}
      {map && map.is_repo && others.length === 0 ? (
        <div class="hint">No worktrees besides the main checkout.</div>
      ) : null}
      <ul class="wt-list">
        {others.map((w) => (
          <WorktreeRow
            key={w.path}
            repoPath={repoPath}
            base={main?.branch || "HEAD"}
            wt={w}
            onChange={load}
          />
        ))}
      </ul>
    </section>
  );
}

// The racers' work side by side: each worktree's diff against the race's base, picking the
// winner (its pending changes are committed on its branch and merged with a merge commit; a
// conflict aborts the merge and is reported with its files), then the fate of every branch.
import { useEffect, useState } from "preact/hooks";
import { DiffDialog } from "../diff/DiffDialog";
import { gitDiffAgainst, gitMergeBranch, type MergeReport } from "../ipc/client";
import { BranchFate } from "./BranchFate";
import { DiffView, diffStat, ErrorLine, MergeReportView, text } from "./parts";
import type { Race } from "./races";

function RacerColumn(props: {
  race: Race;
  index: number;
  winner: number | null;
  busy: boolean;
  onPick(): void;
}) {
  const r = props.race.racers[props.index];
  const [diff, setDiff] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [viewing, setViewing] = useState(false);
  const load = () => {
    setError(null);
    gitDiffAgainst({ workPath: r.path, base: props.race.base })
      .then(setDiff)
      .catch((e) => setError(text(e)));
  };
  useEffect(load, [r.path, props.race.base]);
  const stat = diff === null ? null : diffStat(diff);
  return (
    <section
      class={props.winner === props.index ? "racer winner" : "racer"}
      data-testid="racer"
      data-branch={r.branch}
      data-files={stat ? String(stat.files) : ""}
    >
      <div class="racer-head">
        <strong>{r.agent}</strong>
        <span class="wt-path">⎇ {r.branch}</span>
      </div>
      {stat ? (
        <div class="ws-note">
          {stat.files} file{stat.files === 1 ? "" : "s"}, <span class="d-add">+{stat.added}</span>{" "}
          <span class="d-del">−{stat.removed}</span>
        </div>
      ) : null}
      <div class="ws-inline">
        <button onClick={load} title="Read the diff again">
          Refresh
        </button>
        <button
          onClick={() => setViewing(true)}
          title="Open the diff file by file"
          data-testid="racer-open-diff"
        >
          Diff view
        </button>
        <button
          class="primary"
          onClick={props.onPick}
          disabled={props.busy || props.winner !== null}
          data-testid="pick-winner"
        >
          Merge this one
        </button>
      </div>
      <ErrorLine error={error} testid="racer-error" />
      {diff !== null ? (
        <DiffView diff={diff} testid="racer-diff" />
      ) : (
        <div class="hint">Reading the diff…</div>
      )}
      {viewing ? (
        <DiffDialog
          title={`What did ${r.agent} change?`}
          source={{ path: r.path, base: props.race.base, commit: false }}
          onClose={() => setViewing(false)}
        />
      ) : null}
    </section>
  );
}

export function RaceCompare({ race }: { race: Race }) {
  const [winner, setWinner] = useState<number | null>(null);
  const [report, setReport] = useState<MergeReport | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pick = async (i: number) => {
    setBusy(true);
    setError(null);
    const r = race.racers[i];
    try {
      const rep = await gitMergeBranch({
        repoPath: race.repoPath,
        worktreePath: r.path,
        branch: r.branch,
        message: `Merge ${r.branch} (race winner, ${r.agent})`,
      });
      setReport(rep);
      if (rep.merged) setWinner(i);
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div
      class="race-compare"
      data-testid="race-compare"
      data-winner={winner === null ? "" : race.racers[winner].branch}
    >
      <div class="ws-note">
        Against <code>{race.base}</code>: {race.prompt}
      </div>
      <div class="race-columns">
        {race.racers.map((_, i) => (
          <RacerColumn race={race} index={i} winner={winner} busy={busy} onPick={() => pick(i)} />
        ))}
      </div>
      <ErrorLine error={error} testid="race-merge-error" />
      {report ? <MergeReportView report={report} /> : null}
      {winner !== null ? (
        <>
          <strong>Branches</strong>
          <BranchFate
            repoPath={race.repoPath}
            merged={race.racers[winner].branch}
            targets={race.racers.map((r) => ({ branch: r.branch, path: r.path, paneId: r.paneId }))}
          />
        </>
      ) : null}
    </div>
  );
}

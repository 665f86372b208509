// What becomes of an agent's worktree and branch once its work is merged or dropped: keep
// both, remove the worktree only, or remove both. The count of commits only that branch holds
// says what deleting it would lose; a worktree with uncommitted changes is refused by git and
// its message shown.
import { useEffect, useState } from "preact/hooks";
import { branchUnmergedCount, closePane, removeWorktree } from "../ipc/client";
import { ErrorLine, text } from "./parts";

export interface FateTarget {
  branch: string;
  path: string;
  paneId?: string | null;
}

type Fate = "open" | "kept" | "worktree-removed" | "removed";

export function FateRow(props: {
  repoPath: string;
  target: FateTarget;
  merged: boolean;
  onDone?(): void;
}) {
  const { repoPath, target, merged } = props;
  const [unmerged, setUnmerged] = useState<number | null>(null);
  const [fate, setFate] = useState<Fate>("open");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    branchUnmergedCount({ repoPath, branch: target.branch })
      .then(setUnmerged)
      .catch(() => setUnmerged(null));
  }, [repoPath, target.branch]);

  const remove = async (deleteBranch: boolean) => {
    setBusy(true);
    setError(null);
    try {
      // The agent would be left in a folder that no longer exists.
      if (target.paneId) await closePane({ paneId: target.paneId }).catch(() => {});
      await removeWorktree({
        repoPath,
        worktreePath: target.path,
        branch: target.branch,
        deleteBranch,
      });
      setFate(deleteBranch ? "removed" : "worktree-removed");
      props.onDone?.();
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <li class="fate-row" data-testid="fate-row" data-branch={target.branch} data-fate={fate}>
      <div class="wt-head">
        <strong>⎇ {target.branch}</strong>
        <span class="wt-path">{target.path}</span>
        {merged ? <span class="badge ok">merged</span> : null}
      </div>
      <div class="ws-note" data-testid="fate-unmerged" data-count={unmerged ?? ""}>
        {unmerged === null
          ? ""
          : unmerged === 0
            ? "Every commit of this branch is merged."
            : `${unmerged} commit${unmerged === 1 ? "" : "s"} only on this branch would be lost by deleting it.`}
      </div>
      {fate === "open" ? (
        <div class="ws-inline">
          <button onClick={() => setFate("kept")} disabled={busy} data-testid="fate-keep">
            Keep
          </button>
          <button onClick={() => remove(false)} disabled={busy} data-testid="fate-remove-worktree">
            Remove worktree
          </button>
          <button onClick={() => remove(true)} disabled={busy} data-testid="fate-remove-all">
            Remove worktree and branch
          </button>
        </div>
      ) : (
        <div class="ws-note">
          {fate === "kept"
            ? "Kept."
            : fate === "removed"
              ? "Worktree and branch removed."
              : "Worktree removed; the branch is kept."}
        </div>
      )}
      <ErrorLine error={error} testid="fate-error" />
    </li>
  );
}

export function BranchFate({
  repoPath,
  targets,
  merged,
}: {
  repoPath: string;
  targets: FateTarget[];
  merged: string | null;
}) {
  return (
    <ul class="fate-list" data-testid="branch-fate">
      {targets.map((t) => (
        <FateRow key={t.branch} repoPath={repoPath} target={t} merged={t.branch === merged} />
      ))}
    </ul>
  );
}

// The repository panel of a folder: its branch, upstream and changes, the commit map of its
// HEAD, the repository's worktrees (each one's panel a click away) and its local branches,
// one of which can be checked out in the folder shown. "Open on GitHub" opens the
// repository's page in the browser.
import { useEffect, useState } from "preact/hooks";
import {
  checkoutInWorktree,
  gitOverview,
  gitRepoMap,
  githubRepoWebUrl,
  type GitFileChange,
  type GitOverview,
  type RepoMap,
  type WorktreeStatus,
} from "../ipc/client";
import { errorText } from "../ipc/bridge";
import { openUrl } from "../ipc/shell";
import { folderName } from "../panes/store";
import { ErrorLine, Modal } from "../workspace/parts";
import { repoChanged, useRepoVersion } from "./changes";
import { CommitMap } from "./CommitMap";
import { worktreeOf } from "./folders";

interface Read {
  overview: GitOverview;
  map: RepoMap;
  web: string | null;
}

async function readFolder(dir: string): Promise<Read> {
  const [overview, map, web] = await Promise.all([
    gitOverview({ repoPath: dir }),
    gitRepoMap({ repoPath: dir }),
    // A repository without a GitHub remote simply has no page to open.
    githubRepoWebUrl({ repoPath: dir }).catch(() => null),
  ]);
  return { overview, map, web };
}

function WorktreeTab(props: { wt: WorktreeStatus; shown: boolean; onShow(): void }) {
  const { wt } = props;
  return (
    <button
      class={`wt-tab${props.shown ? " selected" : ""}`}
      onClick={props.onShow}
      data-testid="repo-worktree"
      data-path={wt.path}
      data-branch={wt.branch}
      data-shown={String(props.shown)}
      title={wt.path}
    >
      {wt.is_main ? "main checkout" : folderName(wt.path)}{" "}
      <span class="repo-branch">
        ⎇ {wt.detached ? `detached ${wt.head}` : wt.branch || wt.head}
      </span>
      {wt.dirty ? <span class="ws-note"> · {wt.dirty} changed</span> : null}
      {wt.ahead || wt.behind ? (
        <span class="ws-note">
          {" "}
          · ↑{wt.ahead} ↓{wt.behind}
        </span>
      ) : null}
      {wt.locked ? <span class="ws-note"> · locked</span> : null}
      {wt.prunable ? <span class="ws-note"> · folder missing</span> : null}
    </button>
  );
}

// Enough of a long list of changes to see what kind of work it is; the rest is counted.
const SHOWN_CHANGES = 200;

function Changes({ changes }: { changes: GitFileChange[] }) {
  if (!changes.length) return null;
  return (
    <details class="repo-changes" data-testid="repo-change-list">
      <summary>Uncommitted changes</summary>
      <ul>
        {changes.slice(0, SHOWN_CHANGES).map((c) => (
          <li data-testid="repo-change" data-status={c.status} data-staged={String(c.staged)}>
            <code
              class={`change-status s-${c.status === "?" ? "new" : c.status}`}
              title={c.staged ? "staged" : "not staged"}
            >
              {c.status}
            </code>{" "}
            {c.path}
          </li>
        ))}
      </ul>
      {changes.length > SHOWN_CHANGES ? (
        <div class="hint">and {changes.length - SHOWN_CHANGES} more</div>
      ) : null}
    </details>
  );
}

export function RepoPanel(props: { dir: string }) {
  const [dir, setDir] = useState(props.dir);
  const [read, setRead] = useState<Read | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const version = useRepoVersion();
  useEffect(() => setDir(props.dir), [props.dir]);
  useEffect(() => {
    let live = true;
    readFolder(dir)
      .then((r) => {
        if (!live) return;
        setRead(r);
        setError(null);
      })
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [dir, version]);

  const checkout = async (branch: string) => {
    setBusy(true);
    setError(null);
    try {
      await checkoutInWorktree({ worktreePath: dir, branch, create: false });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      repoChanged();
    }
  };

  const o = read?.overview;
  const map = read?.map;
  const local = new Set(map?.branches.map((b) => b.name) ?? []);
  const shown = map ? worktreeOf(dir, map.worktrees) : undefined;
  return (
    <section
      class="repo-panel"
      data-testid="repo-panel"
      data-dir={dir}
      data-loaded={String(read !== null)}
      data-branch={o?.branch ?? ""}
    >
      <div class="repo-head">
        <strong class="repo-branch" data-testid="repo-branch">
          ⎇ {o ? o.branch || "no branch" : "…"}
        </strong>
        {o?.upstream ? (
          <span class="ws-note" data-testid="repo-upstream">
            {o.upstream} · ↑{o.ahead} ↓{o.behind}
          </span>
        ) : o?.is_repo ? (
          <span class="ws-note">no upstream</span>
        ) : null}
        {o?.is_repo ? (
          <span class="ws-note" data-testid="repo-changes" data-count={o.changes.length}>
            {o.changes.length ? `${o.changes.length} changed` : "clean"}
          </span>
        ) : null}
        <span class="repo-actions">
          {read?.web ? (
            <button
              onClick={() => void openUrl(read.web as string).catch((e) => setError(errorText(e)))}
              data-testid="repo-open-github"
              title={read.web}
            >
              Open on GitHub
            </button>
          ) : null}
          <button onClick={repoChanged} data-testid="repo-refresh" title="Read again">
            Refresh
          </button>
        </span>
      </div>
      <ErrorLine error={error} testid="repo-error" />
      {read && !o?.is_repo ? <div class="hint">Not a git repository.</div> : null}
      {map && map.worktrees.length > 1 ? (
        <div class="wt-tabs" data-testid="repo-worktrees">
          {map.worktrees.map((w) => (
            <WorktreeTab key={w.path} wt={w} shown={w === shown} onShow={() => setDir(w.path)} />
          ))}
        </div>
      ) : null}
      {o ? <Changes changes={o.changes} /> : null}
      {o?.is_repo && o.commits.length === 0 ? <div class="hint">No commits yet.</div> : null}
      {o && o.commits.length ? (
        <div class="repo-body">
          <CommitMap commits={o.commits} localBranches={local} />
          {map && map.branches.length ? (
            <aside class="repo-branches">
              <h3>Branches</h3>
              <ul>
                {map.branches.map((b) => (
                  <li
                    data-testid="repo-branch-row"
                    data-name={b.name}
                    data-worktree={b.worktree_path ?? ""}
                  >
                    <span class="repo-branch-name">{b.name}</span>
                    {b.worktree_path === shown?.path ? (
                      <span class="ws-note">here</span>
                    ) : b.worktree_path ? (
                      <button
                        class="link"
                        onClick={() => setDir(b.worktree_path as string)}
                        title={`Show ${b.worktree_path}`}
                      >
                        {folderName(b.worktree_path)}
                      </button>
                    ) : (
                      <button
                        disabled={busy}
                        onClick={() => void checkout(b.name)}
                        data-testid="repo-checkout"
                        title={`Check out ${b.name} in ${folderName(dir)}`}
                      >
                        Check out
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            </aside>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}

/** The repository panel in a dialog of its own. */
export function RepoDialog(props: { dir: string; title: string; onClose(): void }) {
  return (
    <Modal title={props.title} testid="repo-dialog" onClose={props.onClose}>
      <RepoPanel dir={props.dir} />
    </Modal>
  );
}

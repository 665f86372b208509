// The ways into the repository panel: a button for the workspace's folder, and each pane's
// folder, branch and HEAD in its header, which opens the panel of that folder. The panel
// itself loads on first use.
import { useEffect, useState } from "preact/hooks";
import { createPortal } from "preact/compat";
import { lazy } from "../app/lazy";
import { currentBranch, gitHeadSha } from "../ipc/client";
import { folderName } from "../panes/store";
import { useRepoVersion } from "./changes";
import "./repo.css";

const RepoDialog = lazy(() => import("./RepoPanel").then((m) => m.RepoDialog));

// The dialog lives under the document's body: the headers it opens from clip what they hold.
function Dialog(props: { dir: string; onClose(): void }) {
  return createPortal(
    <RepoDialog
      dir={props.dir}
      title={`Repository · ${folderName(props.dir)}`}
      onClose={props.onClose}
    />,
    document.body,
  );
}

export function RepoButton({ dir }: { dir: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        onClick={() => setOpen(true)}
        data-testid="open-repo"
        title="Commits, branches and worktrees of this repository"
      >
        Repository
      </button>
      {open ? <Dialog dir={dir} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

interface Head {
  branch: string;
  sha: string;
}

/** A folder's branch and HEAD, read again whenever the git views are told to. */
function useHead(dir: string): Head | null {
  const [head, setHead] = useState<Head | null>(null);
  const version = useRepoVersion();
  useEffect(() => {
    let live = true;
    Promise.all([currentBranch({ repoPath: dir }), gitHeadSha({ repoPath: dir }).catch(() => "")])
      .then(([branch, sha]) => live && setHead({ branch, sha }))
      .catch(() => live && setHead(null));
    return () => {
      live = false;
    };
  }, [dir, version]);
  return head;
}

/** A pane's folder with its branch and HEAD; nothing when the folder is not in a repository. */
export function PaneGit({ dir }: { dir: string }) {
  const head = useHead(dir);
  const [open, setOpen] = useState(false);
  if (!head || (!head.branch && !head.sha)) return null;
  return (
    <>
      <button
        class="pane-git"
        onClick={() => setOpen(true)}
        data-testid="pane-git"
        data-branch={head.branch}
        data-head={head.sha}
        title={`${dir}\n${head.sha}\nOpen the repository panel`}
      >
        {folderName(dir)} <span class="repo-branch">⎇ {head.branch || "no branch"}</span>
        {head.sha ? <code class="pane-git-sha"> {head.sha.slice(0, 7)}</code> : null}
      </button>
      {open ? <Dialog dir={dir} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

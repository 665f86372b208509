// "What did this agent change?": a folder's diff in a dialog — its uncommitted changes, or for
// a worktree everything since its base branch — with a commit of all of it under a typed
// message, and a short label of the work asked of the agent CLI. Opened from a pane's header
// and from a race's columns.
import { createPortal } from "preact/compat";
import { useEffect, useState } from "preact/hooks";
import {
  gitCommitAll,
  gitDiffAgainst,
  gitHeadSha,
  gitRepoMap,
  gitWorkingDiff,
  summarizeIntent,
} from "../ipc/client";
import { ErrorLine, Modal, text } from "../workspace/parts";
import { lazy } from "../app/lazy";
import { repoChanged } from "../repo/changes";
import { splitDiff, workLines } from "./split";

export interface DiffSource {
  /** The work tree whose changes are shown (and committed). */
  path: string;
  /** Compare against this ref instead of HEAD (a worktree against its base branch). */
  base?: string | null;
  /** Offer a commit of the changes from the view. */
  commit?: boolean;
}

// The renderer and its syntax colouring load with the first diff shown, not with the window.
const DiffFiles = lazy(() => import("./DiffFiles").then((m) => m.DiffFiles));

type Answer =
  { kind: "running" } | { kind: "done"; text: string } | { kind: "error"; text: string };

/** The base a worktree is compared against: the branch of its repository's main checkout,
 *  when `path` is another worktree of it. */
async function baseOf(path: string): Promise<string | null> {
  const map = await gitRepoMap({ repoPath: path }).catch(() => null);
  const main = map?.worktrees.find((w) => w.is_main);
  if (!main || !main.branch) return null;
  const same = (a: string, b: string) => a.replace(/\/+$/, "") === b.replace(/\/+$/, "");
  return map!.worktrees.some((w) => !w.is_main && same(w.path, path)) ? main.branch : null;
}

export function DiffDialog(props: { title: string; source: DiffSource; onClose(): void }) {
  const { path } = props.source;
  const [base, setBase] = useState<string | null>(props.source.base ?? null);
  const [worktreeBase, setWorktreeBase] = useState<string | null>(props.source.base ?? null);
  const [diff, setDiff] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState("");
  const [commit, setCommit] = useState<Answer | null>(null);
  const [intent, setIntent] = useState<Answer | null>(null);

  const load = async (against: string | null = base) => {
    setLoading(true);
    setError(null);
    try {
      setDiff(
        against
          ? await gitDiffAgainst({ workPath: path, base: against })
          : String((await gitWorkingDiff({ repoPath: path })) ?? ""),
      );
    } catch (e) {
      setDiff(null);
      setError(text(e));
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    void load();
    if (!props.source.base) void baseOf(path).then(setWorktreeBase);
  }, [path]);

  // Escape closes this dialog only, not one it was opened from.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      props.onClose();
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, [props.onClose]);

  const choose = (against: string | null) => {
    setBase(against);
    void load(against);
  };

  const doCommit = async () => {
    setCommit({ kind: "running" });
    try {
      const made = await gitCommitAll({ workPath: path, message: message.trim() });
      if (made) {
        repoChanged();
        const sha = String((await gitHeadSha({ repoPath: path }).catch(() => "")) ?? "").trim();
        setCommit({ kind: "done", text: sha ? `Committed ${sha.slice(0, 7)}.` : "Committed." });
        setMessage("");
      } else {
        setCommit({ kind: "done", text: "nothing to commit" });
      }
    } catch (e) {
      setCommit({ kind: "error", text: text(e) });
    }
    void load();
  };

  const doIntent = async () => {
    setIntent({ kind: "running" });
    try {
      const label = await summarizeIntent({ text: workLines(splitDiff(diff ?? "")) });
      setIntent(
        typeof label === "string" && label !== ""
          ? { kind: "done", text: label }
          : { kind: "error", text: "The agent CLI gave no label for this work." },
      );
    } catch (e) {
      setIntent({ kind: "error", text: text(e) });
    }
  };

  // Over the whole window, outside the pane or dialog it was opened from, whose clicks stay
  // their own.
  return createPortal(
    <Modal
      title={props.title}
      testid="diff-dialog"
      onClose={props.onClose}
      attrs={{ "data-path": path, "data-loading": String(loading) }}
    >
      <div class="diff-dialog">
        <div class="diff-toolbar">
          <code class="diff-where" title={path}>
            {path}
          </code>
          {worktreeBase ? (
            <select
              value={base ?? ""}
              onChange={(e) => choose(e.currentTarget.value || null)}
              data-testid="diff-against"
            >
              <option value="">Uncommitted changes</option>
              <option value={worktreeBase}>Everything since {worktreeBase}</option>
            </select>
          ) : (
            <span class="hint">Uncommitted changes</span>
          )}
          <button onClick={() => void load()} disabled={loading} data-testid="diff-refresh">
            {loading ? "Reading…" : "Refresh"}
          </button>
          <button
            onClick={() => void doIntent()}
            disabled={!diff || intent?.kind === "running"}
            data-testid="diff-intent"
          >
            Name this work
          </button>
          {intent ? (
            <span
              class={`diff-answer ${intent.kind}`}
              data-testid="diff-intent-answer"
              data-state={intent.kind}
            >
              {intent.kind === "running" ? "Asking the agent CLI…" : intent.text}
            </span>
          ) : null}
        </div>
        {props.source.commit !== false ? (
          <form
            class="diff-commit"
            onSubmit={(e) => {
              e.preventDefault();
              void doCommit();
            }}
          >
            <input
              placeholder="Commit message"
              value={message}
              onInput={(e) => setMessage(e.currentTarget.value)}
              data-testid="diff-commit-message"
            />
            <button
              class="primary"
              type="submit"
              disabled={message.trim() === "" || commit?.kind === "running"}
              data-testid="diff-commit"
            >
              Commit all
            </button>
            {commit ? (
              <span
                class={`diff-answer ${commit.kind}`}
                data-testid="diff-commit-answer"
                data-state={commit.kind}
              >
                {commit.kind === "running" ? "Committing…" : commit.text}
              </span>
            ) : null}
          </form>
        ) : null}
        <ErrorLine error={error} testid="diff-error" />
        {diff !== null ? (
          <DiffFiles
            diff={diff}
            empty={base ? `No changes since ${base}.` : "No uncommitted changes."}
          />
        ) : loading ? (
          <div class="hint">Reading the diff…</div>
        ) : null}
      </div>
    </Modal>,
    document.body,
  );
}

/** The header control that opens a pane's diff: its working folder's changes. */
export function DiffButton(props: { cwd: string | null; title: string }) {
  const [open, setOpen] = useState(false);
  if (!props.cwd) return null;
  return (
    <>
      <button
        title="What did this agent change?"
        onClick={() => setOpen(true)}
        data-testid="open-diff"
      >
        ±
      </button>
      {open ? (
        <DiffDialog
          title={`What did ${props.title} change?`}
          source={{ path: props.cwd, commit: true }}
          onClose={() => setOpen(false)}
        />
      ) : null}
    </>
  );
}

// The PR watch and merge-queue views of the pull-request manager: the watched repositories
// with their open pull requests (new ones marked fresh), the merge queue with each item's
// state and the reason it waits, a queued pull request's conflicting files, the current
// workspace's pull requests with checkout into a review worktree, and the checks badge of
// the workspace's own pull request. Every text from GitHub is rendered as text.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  githubCheckoutPrWorktree,
  githubListRepos,
  githubRepoWebUrl,
  githubWorkspaceChecks,
  githubWorkspacePrs,
  mergeQueueAdd,
  mergeQueueInspect,
  mergeQueueList,
  mergeQueueRemove,
  mergeQueueReorder,
  mergeQueueTick,
  prWatchGetConfig,
  prWatchPoll,
  prWatchSetConfig,
  type CheckRun,
  type MergeQueueItem,
  type MergeQueueItemDetail,
  type PrWatchConfig,
  type PullRequest,
  type RepoOption,
  type WorkspaceChecks,
  type WorkspaceInfo,
} from "../ipc/client";

/** The core's error text of a failed call. */
export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const text = errorText;
const keyOf = (repo: string, number: number) => `${repo}#${number}`;

// How often the open views ask again; the core has no timer of its own for either.
const POLL_MS = 60_000;
const TICK_MS = 20_000;

export function ErrorLine({ error, testid }: { error: string | null; testid: string }) {
  return error ? (
    <div class="error" data-testid={testid}>
      {error}
    </div>
  ) : null;
}

/** "passed", "failing", "running" or "none" for a list of check runs. */
export function checksState(checks: CheckRun[]): string {
  if (checks.length === 0) return "none";
  if (checks.some((c) => c.conclusion === "failure" || c.conclusion === "timed_out"))
    return "failing";
  if (checks.some((c) => c.status !== "completed")) return "running";
  return "passed";
}

/** The checks of the current workspace's open pull request, as a small badge. */
export function ChecksBadge(props: { repoPath: string }) {
  const [checks, setChecks] = useState<WorkspaceChecks | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    const ask = () =>
      githubWorkspaceChecks({ repoPath: props.repoPath })
        .then((c) => live && setChecks(c))
        .catch(() => live && setChecks(null));
    void ask();
    const timer = setInterval(ask, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [props.repoPath]);
  if (!checks) return null;
  const state = checksState(checks.checks);
  return (
    <span
      class={`badge checks-${state}`}
      data-testid="checks-badge"
      data-state={state}
      data-number={checks.pr_number}
      title={checks.pr_title}
    >
      #{checks.pr_number} checks {state}
    </span>
  );
}

function AddToQueue(props: { pr: PullRequest; onQueued(q: MergeQueueItem[]): void }) {
  const [error, setError] = useState<string | null>(null);
  return (
    <>
      <button
        data-testid="queue-add"
        onClick={() =>
          mergeQueueAdd({ repo: props.pr.repo, number: props.pr.number, title: props.pr.title })
            .then(props.onQueued)
            .catch((e) => setError(text(e)))
        }
      >
        Add to merge queue
      </button>
      <ErrorLine error={error} testid="queue-add-error" />
    </>
  );
}

// The repositories offered to watch are shown this many at a time; typing narrows them.
const OPTIONS_SHOWN = 50;

/** The repositories the account can reach, most recently pushed first (the order they come
 * in), for choosing one to watch; the typed text narrows them by name. */
function RepoChoices(props: { filter: string; watched: string[]; onWatch(name: string): void }) {
  const [options, setOptions] = useState<RepoOption[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () => {
    setError(null);
    githubListRepos()
      .then(setOptions)
      .catch((e) => setError(text(e)));
  };
  useEffect(load, []);
  const needle = props.filter.trim().toLowerCase();
  const matching = (options ?? []).filter(
    (o) => !props.watched.includes(o.full_name) && o.full_name.toLowerCase().includes(needle),
  );
  return (
    <div class="watch-choices" data-testid="watch-choices" data-loaded={options !== null}>
      <ErrorLine error={error} testid="watch-choices-error" />
      {error ? (
        <button onClick={load} data-testid="watch-choices-retry">
          Try again
        </button>
      ) : options === null ? (
        <div class="hint">Loading your repositories…</div>
      ) : matching.length === 0 ? (
        <div class="hint">
          {needle ? "No repository of yours matches." : "No more repositories to watch."}
        </div>
      ) : (
        <ul class="watch-options">
          {matching.slice(0, OPTIONS_SHOWN).map((o) => (
            <li
              data-testid="watch-option"
              data-repo={o.full_name}
              title={o.description ?? undefined}
            >
              <span class="watch-option-name">{o.full_name}</span>
              {o.private ? <span class="badge">private</span> : null}
              {o.fork ? <span class="badge">fork</span> : null}
              {o.description ? <span class="subtitle"> {o.description}</span> : null}
              <button data-testid="watch-option-add" onClick={() => props.onWatch(o.full_name)}>
                Watch
              </button>
            </li>
          ))}
          {matching.length > OPTIONS_SHOWN ? (
            <li class="hint">{matching.length - OPTIONS_SHOWN} more: type to narrow the list</li>
          ) : null}
        </ul>
      )}
    </div>
  );
}

/** Watched repositories and their open pull requests; new ones since earlier polls are fresh. */
export function WatchView(props: { onQueued(q: MergeQueueItem[]): void }) {
  const [config, setConfig] = useState<PrWatchConfig | null>(null);
  const [repo, setRepo] = useState("");
  const [prs, setPrs] = useState<PullRequest[] | null>(null);
  const [fresh, setFresh] = useState<Set<string>>(new Set());
  const [polls, setPolls] = useState(0);
  const [error, setError] = useState<string | null>(null);

  const poll = () =>
    prWatchPoll()
      .then((p) => {
        setPrs(p.prs);
        // Fresh stays marked for the rest of this view's life.
        setFresh((old) => new Set([...old, ...p.fresh]));
        setPolls((n) => n + 1);
        setError(null);
      })
      .catch((e) => setError(text(e)));

  useEffect(() => {
    prWatchGetConfig()
      .then(setConfig)
      .catch((e) => setError(text(e)));
    void poll();
    const timer = setInterval(poll, POLL_MS);
    return () => clearInterval(timer);
  }, []);

  const save = (next: PrWatchConfig) =>
    prWatchSetConfig({ config: next })
      .then(() => {
        setConfig(next);
        return poll();
      })
      .catch((e) => setError(text(e)));

  const watch = (name: string) => {
    if (!config || name === "" || config.repos.includes(name)) return;
    setRepo("");
    void save({ ...config, repos: [...config.repos, name] });
  };
  const addRepo = (e: Event) => {
    e.preventDefault();
    watch(repo.trim());
  };

  return (
    <section class="pr-watch" data-testid="pr-watch" data-polls={polls}>
      {config ? (
        <div class="watch-config">
          <ul class="watch-repos">
            {config.repos.map((r) => (
              <li data-testid="watch-repo" data-repo={r}>
                {r}
                <button
                  data-testid="watch-repo-remove"
                  onClick={() => save({ ...config, repos: config.repos.filter((x) => x !== r) })}
                >
                  Stop watching
                </button>
              </li>
            ))}
          </ul>
          <form class="watch-add" onSubmit={addRepo}>
            <input
              placeholder="owner/repository"
              value={repo}
              onInput={(e) => setRepo(e.currentTarget.value)}
              data-testid="watch-repo-input"
            />
            <button type="submit" data-testid="watch-repo-add" disabled={repo.trim() === ""}>
              Watch
            </button>
          </form>
          <RepoChoices filter={repo} watched={config.repos} onWatch={watch} />
          <label>
            Merge method{" "}
            <select
              value={config.merge_method}
              onChange={(e) => save({ ...config, merge_method: e.currentTarget.value })}
              data-testid="watch-merge-method"
            >
              <option value="squash">Squash</option>
              <option value="merge">Merge commit</option>
              <option value="rebase">Rebase</option>
            </select>
          </label>
          <label>
            <input
              type="checkbox"
              checked={config.auto_update_branch}
              onChange={(e) => save({ ...config, auto_update_branch: e.currentTarget.checked })}
              data-testid="watch-auto-update"
            />{" "}
            Update branches that fall behind
          </label>
          <label>
            <input
              type="checkbox"
              checked={config.auto_review}
              onChange={(e) => save({ ...config, auto_review: e.currentTarget.checked })}
              data-testid="watch-auto-review"
            />{" "}
            Review new pull requests
          </label>
        </div>
      ) : null}
      <button onClick={() => void poll()} data-testid="watch-poll">
        Check now
      </button>
      <ErrorLine error={error} testid="watch-error" />
      {prs === null ? (
        <div class="hint">Checking watched repositories…</div>
      ) : prs.length === 0 ? (
        <div class="hint" data-testid="watch-empty">
          No open pull requests in the watched repositories.
        </div>
      ) : (
        <ul class="pr-list">
          {prs.map((pr) => {
            const isFresh = fresh.has(keyOf(pr.repo, pr.number));
            return (
              <li
                class={isFresh ? "watch-pr fresh" : "watch-pr"}
                data-testid="watch-pr"
                data-repo={pr.repo}
                data-number={pr.number}
                data-fresh={String(isFresh)}
              >
                <span class="pr-title">{pr.title}</span>
                {isFresh ? <span class="badge">new</span> : null}
                <span class="pr-meta">
                  {pr.repo} #{pr.number} · {pr.author}
                </span>
                <AddToQueue pr={pr} onQueued={props.onQueued} />
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

/** "owner/repo" → local clone, from the workspaces whose origin is on GitHub. */
async function clonesOf(workspaces: WorkspaceInfo[]): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const w of workspaces) {
    const url = await githubRepoWebUrl({ repoPath: w.repo_path }).catch(() => null);
    if (!url) continue;
    const rest = url.replace(/^https:\/\/[^/]+\//, "");
    if (!(rest in out)) out[rest] = w.repo_path;
  }
  return out;
}

/** The merge queue: order, remove, each item's state and why it waits, and its conflicts. */
export function MergeQueueView(props: {
  workspaces: WorkspaceInfo[];
  queue: MergeQueueItem[] | null;
  onQueue(q: MergeQueueItem[]): void;
}) {
  const { queue, onQueue } = props;
  const [details, setDetails] = useState<Record<string, MergeQueueItemDetail>>({});
  const [running, setRunning] = useState(false);
  const [ticks, setTicks] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ticking = useRef(false);

  const inspect = () =>
    clonesOf(props.workspaces)
      .then((repoPaths) => mergeQueueInspect({ repoPaths }))
      .then((rows) => {
        const m: Record<string, MergeQueueItemDetail> = {};
        for (const r of rows) m[keyOf(r.item.repo, r.item.number)] = r;
        setDetails(m);
      })
      .catch(() => {});

  useEffect(() => {
    mergeQueueList()
      .then(onQueue)
      .catch((e) => setError(text(e)));
    void inspect();
  }, []);

  const change = async (work: () => Promise<MergeQueueItem[]>) => {
    setBusy(true);
    setError(null);
    try {
      onQueue(await work());
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };
  const tick = async () => {
    if (ticking.current) return; // one step at a time
    ticking.current = true;
    try {
      onQueue(await mergeQueueTick());
      setTicks((n) => n + 1);
      setError(null);
      void inspect();
    } catch (e) {
      setError(text(e));
    } finally {
      ticking.current = false;
    }
  };
  useEffect(() => {
    if (!running) return;
    void tick();
    const timer = setInterval(() => void tick(), TICK_MS);
    return () => clearInterval(timer);
  }, [running]);

  return (
    <section class="merge-queue" data-testid="merge-queue" data-ticks={ticks}>
      <div class="mq-controls">
        <button onClick={() => void tick()} data-testid="mq-tick">
          Step now
        </button>
        <label>
          <input
            type="checkbox"
            checked={running}
            onChange={(e) => setRunning(e.currentTarget.checked)}
            data-testid="mq-run"
          />{" "}
          Run the queue
        </label>
        <button onClick={() => void inspect()} data-testid="mq-inspect">
          Refresh state
        </button>
      </div>
      <ErrorLine error={error} testid="mq-error" />
      {queue === null ? (
        <div class="hint">Loading the merge queue…</div>
      ) : queue.length === 0 ? (
        <div class="hint" data-testid="mq-empty">
          The merge queue is empty. Add pull requests from the watch list.
        </div>
      ) : (
        <ol class="mq-list">
          {queue.map((item, i) => {
            const d = details[keyOf(item.repo, item.number)];
            return (
              <li
                class={`mq-item status-${item.status}`}
                data-testid="mq-item"
                data-repo={item.repo}
                data-number={item.number}
                data-position={item.position}
                data-status={item.status}
              >
                <div class="mq-row">
                  <span class="pr-title">{item.title}</span>
                  <span class="pr-meta">
                    {item.repo} #{item.number}
                  </span>
                  <span class="badge" data-testid="mq-status">
                    {item.status}
                  </span>
                  <button
                    disabled={busy || i === 0}
                    onClick={() =>
                      change(() =>
                        mergeQueueReorder({
                          repo: item.repo,
                          number: item.number,
                          position: i - 1,
                        }),
                      )
                    }
                    data-testid="mq-up"
                    title="Move up"
                  >
                    ↑
                  </button>
                  <button
                    disabled={busy || i === queue.length - 1}
                    onClick={() =>
                      change(() =>
                        mergeQueueReorder({
                          repo: item.repo,
                          number: item.number,
                          position: i + 1,
                        }),
                      )
                    }
                    data-testid="mq-down"
                    title="Move down"
                  >
                    ↓
                  </button>
                  <button
                    disabled={busy}
                    onClick={() =>
                      change(() => mergeQueueRemove({ repo: item.repo, number: item.number }))
                    }
                    data-testid="mq-remove"
                  >
                    Remove
                  </button>
                </div>
                {item.note ? (
                  <div class="mq-note" data-testid="mq-note">
                    {item.note}
                  </div>
                ) : null}
                {d ? (
                  <div
                    class="mq-detail"
                    data-testid="mq-detail"
                    data-mergeable-state={d.mergeable_state}
                  >
                    {d.base_ref ? `${d.head_ref} → ${d.base_ref} · ` : ""}
                    {d.mergeable_state} · checks {checksState(d.checks)} ·{" "}
                    {d.approvals.filter((a) => a.state === "APPROVED").length} approval(s)
                    {d.conflict_files.length > 0 ? (
                      <ul class="mq-conflicts" data-testid="mq-conflicts">
                        {d.conflict_files.map((f) => (
                          <li data-testid="mq-conflict">{f}</li>
                        ))}
                      </ul>
                    ) : null}
                  </div>
                ) : null}
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

/** The open pull requests of the current workspace's repository, each checkable out for review. */
export function WorkspacePrsView(props: {
  workspace: WorkspaceInfo;
  onQueued(q: MergeQueueItem[]): void;
}) {
  const { workspace } = props;
  const [prs, setPrs] = useState<PullRequest[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checkout, setCheckout] = useState<Record<number, string>>({});
  const [busy, setBusy] = useState<number | null>(null);
  useEffect(() => {
    githubWorkspacePrs({ repoPath: workspace.repo_path })
      .then(setPrs)
      .catch((e) => setError(text(e)));
  }, [workspace.repo_path]);

  const review = async (pr: PullRequest) => {
    setBusy(pr.number);
    setError(null);
    try {
      const w = await githubCheckoutPrWorktree({
        repoPath: workspace.repo_path,
        number: pr.number,
        headRef: pr.head_ref,
      });
      setCheckout((m) => ({ ...m, [pr.number]: `${w.branch} in ${w.path}` }));
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(null);
    }
  };

  return (
    <section class="workspace-prs" data-testid="workspace-prs">
      <ErrorLine error={error} testid="workspace-prs-error" />
      {prs === null ? null : prs.length === 0 ? (
        <div class="hint" data-testid="workspace-prs-empty">
          No open pull requests in this repository.
        </div>
      ) : (
        <ul class="pr-list">
          {prs.map((pr) => (
            <li data-testid="workspace-pr" data-number={pr.number}>
              <span class="pr-title">{pr.title}</span>
              <span class="pr-meta">
                #{pr.number} · {pr.author} · {pr.head_ref}
              </span>
              <button
                disabled={busy !== null}
                onClick={() => void review(pr)}
                data-testid="pr-checkout-worktree"
              >
                {busy === pr.number ? "Checking out…" : "Review in a worktree"}
              </button>
              <AddToQueue pr={pr} onQueued={props.onQueued} />
              {checkout[pr.number] ? (
                <div class="hint" data-testid="pr-checked-out">
                  Checked out {checkout[pr.number]}
                </div>
              ) : null}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

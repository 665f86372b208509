// The pull-request manager: connecting GitHub (device sign-in or a pasted token), the user's
// open pull requests with their checks and reviews, one pull request's details and diff, and
// the approve, merge and update-branch actions; beside them the current workspace's pull
// requests, the PR watch and the merge queue (PrWatch.tsx). Every text from GitHub is
// rendered as text, and every failure shows the core's own message.
import { useEffect, useState } from "preact/hooks";
import {
  githubApprovePr,
  githubCheck,
  githubDisconnect,
  githubListPrs,
  githubMergePr,
  githubOauthPoll,
  githubOauthStart,
  githubPrDetails,
  githubPrDiff,
  githubStorePat,
  githubUpdatePrBranch,
  type DeviceFlowStart,
  type GitHubStatus,
  type PrDetails,
  type MergeQueueItem,
  type PullRequest,
  type WorkspaceInfo,
} from "../ipc/client";
import { ReviewSummary } from "../diff/ReviewSummary";
import {
  ErrorLine,
  MergeQueueView,
  WatchView,
  WorkspacePrsView,
  errorText as text,
} from "./PrWatch";
import { openUrl } from "../ipc/shell";
import { GITHUB_OAUTH_CLIENT_ID } from "./githubConfig";

/** Connecting GitHub: the device flow or a pasted token; shows the account once connected. */
export function GitHubConnect(props: { status: GitHubStatus | null; onChange(): void }) {
  const { status, onChange } = props;
  const [token, setToken] = useState("");
  const [device, setDevice] = useState<DeviceFlowStart | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      onChange();
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };
  const savePat = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      await githubStorePat({ token });
      setToken("");
    });
  };
  const signIn = () =>
    run(async () => {
      const start = await githubOauthStart({ clientId: GITHUB_OAUTH_CLIENT_ID });
      setDevice(start);
      await openUrl(start.verification_uri).catch(() => {});
      try {
        await githubOauthPoll({
          clientId: GITHUB_OAUTH_CLIENT_ID,
          deviceCode: start.device_code,
          interval: start.interval,
        });
      } finally {
        setDevice(null);
      }
    });

  if (status === null) return <div class="hint">Checking GitHub…</div>;
  if (status.connected) {
    return (
      <div class="gh-account" data-testid="gh-connected" data-user={status.user ?? ""}>
        <span>
          Signed in to GitHub as <strong>{status.user ?? "an unknown account"}</strong>
        </span>
        <button
          disabled={busy}
          onClick={() => run(() => githubDisconnect())}
          data-testid="gh-disconnect"
        >
          Disconnect
        </button>
        <ErrorLine error={error} testid="gh-error" />
      </div>
    );
  }
  return (
    <div class="gh-connect" data-testid="gh-connect">
      <p>Connect GitHub to see your pull requests.</p>
      {device ? (
        <div class="gh-device" data-testid="gh-device">
          <p>
            Enter this code at{" "}
            <a
              href="#"
              onClick={(e) => (e.preventDefault(), void openUrl(device.verification_uri))}
            >
              {device.verification_uri}
            </a>
            :
          </p>
          <code class="gh-user-code" data-testid="gh-user-code">
            {device.user_code}
          </code>
          <p class="hint">Waiting for GitHub to confirm…</p>
        </div>
      ) : (
        <button
          disabled={busy || GITHUB_OAUTH_CLIENT_ID === ""}
          onClick={signIn}
          data-testid="gh-device-start"
          title={
            GITHUB_OAUTH_CLIENT_ID === "" ? "This build has no GitHub OAuth app configured" : ""
          }
        >
          Sign in with GitHub
        </button>
      )}
      <form class="gh-pat" onSubmit={savePat}>
        <input
          type="password"
          placeholder="Or paste a personal access token"
          value={token}
          autocomplete="off"
          onInput={(e) => setToken(e.currentTarget.value)}
          data-testid="gh-token"
        />
        <button type="submit" disabled={busy || token.trim() === ""} data-testid="gh-save-token">
          Save token
        </button>
      </form>
      <ErrorLine error={error} testid="gh-error" />
    </div>
  );
}

function checksSummary(d: PrDetails | undefined) {
  if (!d) return "";
  if (d.checks.length === 0) return "no checks";
  const failing = d.checks.filter(
    (c) => c.conclusion !== null && !["success", "neutral", "skipped"].includes(c.conclusion),
  ).length;
  const pending = d.checks.filter((c) => c.status !== "completed").length;
  if (failing > 0) return "checks failing";
  if (pending > 0) return "checks running";
  return "checks passed";
}

function PrDetailView(props: { pr: PullRequest; onBack(): void }) {
  const { pr, onBack } = props;
  const [details, setDetails] = useState<PrDetails | null>(null);
  const [diff, setDiff] = useState<string | null>(null);
  const [diffError, setDiffError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [review, setReview] = useState("");
  const [method, setMethod] = useState("squash");

  const load = () => {
    githubPrDetails({ ownerRepo: pr.repo, number: pr.number })
      .then(setDetails)
      .catch((e) => setError(text(e)));
  };
  useEffect(() => {
    load();
    githubPrDiff({ ownerRepo: pr.repo, number: pr.number })
      .then(setDiff)
      .catch((e) => setDiffError(text(e)));
  }, [pr.repo, pr.number]);

  const act = async (label: string, work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      await work();
      setDone(label);
      load();
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="pr-details" data-testid="pr-details" data-number={pr.number} data-repo={pr.repo}>
      <div class="pr-head">
        <button onClick={onBack} data-testid="pr-back">
          ← Pull requests
        </button>
        <strong>
          {pr.repo} #{pr.number}
        </strong>
        <span>{pr.title}</span>
      </div>
      {details ? (
        <div
          class="pr-state"
          data-testid="pr-state"
          data-approved={String(details.approved)}
          data-state={details.state}
          data-merged={String(details.merged)}
        >
          <span>
            {details.head_ref} → {details.base_ref}
          </span>
          <span>{details.merged ? "merged" : details.state}</span>
          {details.approved ? <span class="badge ok">approved</span> : null}
          <span>{checksSummary(details)}</span>
        </div>
      ) : (
        <div class="hint">Loading…</div>
      )}
      {pr.body ? <p class="pr-body">{pr.body}</p> : null}
      <div class="pr-actions">
        <input
          placeholder="Review comment (optional)"
          value={review}
          onInput={(e) => setReview(e.currentTarget.value)}
          data-testid="pr-review-text"
        />
        <button
          disabled={busy}
          onClick={() =>
            act("Approved", () =>
              githubApprovePr({
                repo: pr.repo,
                number: pr.number,
                body: review === "" ? null : review,
              }),
            )
          }
          data-testid="pr-approve"
        >
          Approve
        </button>
        <select
          value={method}
          onChange={(e) => setMethod(e.currentTarget.value)}
          data-testid="pr-merge-method"
        >
          <option value="squash">Squash and merge</option>
          <option value="merge">Merge commit</option>
          <option value="rebase">Rebase and merge</option>
        </select>
        <button
          disabled={busy}
          onClick={() =>
            act("Merged", () => githubMergePr({ repo: pr.repo, number: pr.number, method }))
          }
          data-testid="pr-merge"
        >
          Merge
        </button>
        <button
          disabled={busy}
          onClick={() =>
            act("Branch updated", () => githubUpdatePrBranch({ repo: pr.repo, number: pr.number }))
          }
          data-testid="pr-update-branch"
        >
          Update branch
        </button>
      </div>
      {done ? (
        <div class="hint" data-testid="pr-action-done">
          {done}
        </div>
      ) : null}
      <ErrorLine error={error} testid="pr-error" />
      {details ? (
        <>
          <h4>Checks</h4>
          <ul class="pr-checks">
            {details.checks.map((c) => (
              <li data-testid="pr-check" data-conclusion={c.conclusion ?? ""}>
                {c.name} — {c.conclusion ?? c.status}
              </li>
            ))}
          </ul>
          <h4>Reviews</h4>
          <ul class="pr-reviews">
            {details.reviews.map((r) => (
              <li data-testid="pr-review" data-state={r.state}>
                <strong>{r.author}</strong> {r.state.toLowerCase().replace("_", " ")}: {r.body}
              </li>
            ))}
          </ul>
        </>
      ) : null}
      <ReviewSummary repo={pr.repo} number={pr.number} diff={diff} />
      <h4>Diff</h4>
      <ErrorLine error={diffError} testid="pr-diff-error" />
      {diff !== null ? (
        <pre class="pr-diff" data-testid="pr-diff">
          {diff}
        </pre>
      ) : null}
    </div>
  );
}

/** The user's open pull requests, with each one's checks and approval once known. */
function PrList(props: { onOpen(pr: PullRequest): void }) {
  const [prs, setPrs] = useState<PullRequest[] | null>(null);
  const [details, setDetails] = useState<Record<string, PrDetails>>({});
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    githubListPrs()
      .then((list) => {
        setPrs(list);
        for (const pr of list) {
          githubPrDetails({ ownerRepo: pr.repo, number: pr.number })
            .then((d) => setDetails((m) => ({ ...m, [`${pr.repo}#${pr.number}`]: d })))
            .catch(() => {});
        }
      })
      .catch((e) => setError(text(e)));
  }, []);
  if (error) return <ErrorLine error={error} testid="pr-list-error" />;
  if (prs === null) return <div class="hint">Loading pull requests…</div>;
  if (prs.length === 0)
    return (
      <div class="hint" data-testid="pr-list-empty">
        No open pull requests.
      </div>
    );
  return (
    <ul class="pr-list" data-testid="pr-list">
      {prs.map((pr) => {
        const d = details[`${pr.repo}#${pr.number}`];
        return (
          <li>
            <button
              class="pr-row"
              onClick={() => props.onOpen(pr)}
              data-testid="pr-row"
              data-number={pr.number}
              data-repo={pr.repo}
              data-approved={d ? String(d.approved) : ""}
            >
              <span class="pr-title">{pr.title}</span>
              <span class="pr-meta">
                {pr.repo} #{pr.number} · {pr.author}
                {d ? ` · ${checksSummary(d)}${d.approved ? " · approved" : ""}` : ""}
                {d && d.reviews.length > 0 ? ` · ${d.reviews.length} review(s)` : ""}
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

/** The connection status from `github_check`, null while it is being asked. */
function useGitHubStatus() {
  const [status, setStatus] = useState<GitHubStatus | null>(null);
  const refresh = () => {
    setStatus(null);
    githubCheck()
      .then(setStatus)
      .catch(() => setStatus({ connected: false, user: null, avatar_url: null }));
  };
  useEffect(refresh, []);
  return { status, refresh };
}

/** The GitHub section of the settings. */
export function GitHubSettings() {
  const { status, refresh } = useGitHubStatus();
  return (
    <section class="github-settings" data-testid="github-settings">
      <h3>GitHub</h3>
      <GitHubConnect status={status} onChange={refresh} />
    </section>
  );
}

type Tab = "mine" | "workspace" | "watch" | "queue";

export function PrManager(props: {
  onClose(): void;
  workspaces: WorkspaceInfo[];
  current: WorkspaceInfo | null;
}) {
  const { status, refresh } = useGitHubStatus();
  const [open, setOpen] = useState<PullRequest | null>(null);
  const [tab, setTab] = useState<Tab>("mine");
  const [queue, setQueue] = useState<MergeQueueItem[] | null>(null);
  const tabs: [Tab, string][] = [
    ["mine", "My pull requests"],
    ...(props.current ? ([["workspace", "This workspace"]] as [Tab, string][]) : []),
    ["watch", "Watch"],
    ["queue", `Merge queue${queue && queue.length > 0 ? ` (${queue.length})` : ""}`],
  ];
  return (
    <div class="modal-backdrop">
      <div
        class="modal pr-manager"
        data-testid="pr-manager"
        data-connected={status ? String(status.connected) : ""}
      >
        <header class="modal-head">
          <strong>Pull requests</strong>
          <button onClick={props.onClose} data-testid="pr-manager-close">
            Close
          </button>
        </header>
        <GitHubConnect status={status} onChange={refresh} />
        {status?.connected ? (
          <>
            <nav class="pr-tabs">
              {tabs.map(([t, label]) => (
                <button
                  class={t === tab ? "selected" : ""}
                  onClick={() => setTab(t)}
                  data-testid={`pr-tab-${t}`}
                >
                  {label}
                </button>
              ))}
            </nav>
            {tab === "watch" ? (
              <WatchView onQueued={setQueue} />
            ) : tab === "queue" ? (
              <MergeQueueView workspaces={props.workspaces} queue={queue} onQueue={setQueue} />
            ) : tab === "workspace" && props.current ? (
              <WorkspacePrsView workspace={props.current} onQueued={setQueue} />
            ) : open ? (
              <PrDetailView pr={open} onBack={() => setOpen(null)} />
            ) : (
              <PrList onOpen={setOpen} />
            )}
          </>
        ) : null}
      </div>
    </div>
  );
}

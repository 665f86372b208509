// A pull request's review summary: the one stored for it, and a new one asked of the agent CLI
// from the pull request's diff, shown while it runs and stored with the pull request once it
// comes. Summaries are plain text.
import { useEffect, useState } from "preact/hooks";
import {
  prReviewGetSummaries,
  prReviewSetSummary,
  summarizeReview,
  type ReviewSummary as Stored,
} from "../ipc/client";
import { errorText } from "../ipc/bridge";

export const NO_SUMMARY = "The agent CLI gave no summary of this diff.";

export function ReviewSummary(props: { repo: string; number: number; diff: string | null }) {
  const key = `${props.repo}#${props.number}`;
  const [stored, setStored] = useState<Stored | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    prReviewGetSummaries()
      .then((all) => setStored(all[key] ?? null))
      .catch((e) => setError(errorText(e)));
  }, [key]);

  const ask = async () => {
    setRunning(true);
    setError(null);
    try {
      const answer = await summarizeReview({ text: props.diff ?? "" });
      if (typeof answer !== "string" || answer === "") {
        setError(NO_SUMMARY);
        return;
      }
      await prReviewSetSummary({ repo: props.repo, number: props.number, summary: answer });
      const all = await prReviewGetSummaries();
      setStored(all[key] ?? { summary: answer, updated_at: "", pane_id: null });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(false);
    }
  };

  return (
    <section
      class="review-summary"
      data-testid="review-summary"
      data-state={running ? "running" : stored ? "stored" : "none"}
    >
      <div class="review-summary-head">
        <strong>Review summary</strong>
        <button
          onClick={() => void ask()}
          disabled={running || !props.diff}
          data-testid="review-summarize"
        >
          {stored ? "Summarize again" : "Summarize the diff"}
        </button>
        {running ? (
          <span class="hint" data-testid="review-summary-running">
            Asking the agent CLI…
          </span>
        ) : null}
      </div>
      {error ? (
        <div class="error" role="alert" data-testid="review-summary-error">
          {error}
        </div>
      ) : null}
      {stored ? (
        <>
          <pre class="review-summary-text" data-testid="review-summary-text">
            {stored.summary}
          </pre>
          {stored.updated_at ? (
            <div class="hint">Summarized {new Date(stored.updated_at).toLocaleString()}</div>
          ) : null}
        </>
      ) : !running ? (
        <div class="hint">No summary yet.</div>
      ) : null}
    </section>
  );
}

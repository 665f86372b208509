// The repository's worktree setup command: what is stored, what its lockfile suggests, and
// saving a new one, which the desktop confirms in a native Allow/Cancel dialog first.
import { useEffect, useState } from "preact/hooks";
import { worktreeSetupGet, worktreeSetupSet, type SetupInfo } from "../ipc/client";
import { ErrorLine, text } from "./parts";

export function SetupCommand({ repoPath }: { repoPath: string }) {
  const [info, setInfo] = useState<SetupInfo | null>(null);
  const [draft, setDraft] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  const load = async () => {
    try {
      const i = await worktreeSetupGet({ repoPath });
      setInfo(i);
      setDraft(i.command);
    } catch (e) {
      setError(text(e));
    }
  };
  useEffect(() => {
    setInfo(null);
    setSaved(false);
    setError(null);
    if (repoPath.trim() !== "") void load();
  }, [repoPath]);

  const save = async () => {
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      await worktreeSetupSet({ repoPath, command: draft });
      setSaved(true);
      // Stored under the folder's canonical path, which may differ from the typed one.
      await load();
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };

  if (!info) return <div class="hint">No setup command loaded.</div>;
  const changed = draft.trim() !== info.command.trim() || info.unset;
  return (
    <div
      class="ws-setup"
      data-testid="setup-command"
      data-unset={String(info.unset)}
      data-suggestion={info.suggestion}
    >
      <div class="ws-inline">
        <input
          value={draft}
          placeholder={info.suggestion || "No setup step"}
          onInput={(e) => setDraft(e.currentTarget.value)}
          data-testid="setup-input"
          maxLength={2000}
        />
        <button
          onClick={save}
          disabled={busy || !changed}
          data-testid="setup-save"
          title="Asks for confirmation in a system dialog"
        >
          Save…
        </button>
      </div>
      {info.suggestion && draft.trim() !== info.suggestion ? (
        <div class="ws-note">
          Suggested from the lockfile: <code>{info.suggestion}</code>{" "}
          <button onClick={() => setDraft(info.suggestion)} data-testid="setup-use-suggestion">
            Use
          </button>
        </div>
      ) : null}
      <div class="ws-note">
        Runs in the pane's shell before the agent in each new worktree.{" "}
        {info.unset ? "Not saved for this repository yet." : saved ? "Saved." : ""}
      </div>
      <ErrorLine error={error} testid="setup-error" />
    </div>
  );
}

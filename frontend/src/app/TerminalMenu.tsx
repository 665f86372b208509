// Opens a folder (a workspace's repository or an agent's worktree) in one of the person's own
// terminal applications, shown with their icons.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import { listTerminalApps, openTerminalAt, type TerminalApp } from "../ipc/client";

let listed: Promise<TerminalApp[]> | null = null;

export function TerminalMenu({ dir }: { dir: string }) {
  const [open, setOpen] = useState(false);
  const [apps, setApps] = useState<TerminalApp[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    if (!open || apps) return;
    if (!listed) listed = listTerminalApps();
    listed.then(setApps).catch((e) => {
      listed = null;
      setError(errorText(e));
    });
  }, [open]);
  // A choice closes the popup at once; a refusal shows beside the button.
  const launch = async (app: TerminalApp) => {
    setError("");
    setOpen(false);
    try {
      await openTerminalAt({ appId: app.id, dir });
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <span class="terminal-menu" data-testid="terminal-menu">
      <button onClick={() => setOpen(!open)} title="Open this folder in a terminal application">
        Open in terminal ▾
      </button>
      {open ? (
        <div class="menu-pop" role="menu">
          {apps === null && !error ? (
            <div class="hint">Looking for terminal applications…</div>
          ) : null}
          {apps && apps.length === 0 ? (
            <div class="hint">No terminal applications found.</div>
          ) : null}
          {apps?.map((a) => (
            <button role="menuitem" data-testid={`terminal-${a.id}`} onClick={() => launch(a)}>
              {a.icon ? <img src={a.icon} alt="" width={16} height={16} /> : null} {a.name}
            </button>
          ))}
        </div>
      ) : null}
      {error ? (
        <pre class="error" data-testid="terminal-error" onClick={() => setError("")}>
          {error}
        </pre>
      ) : null}
    </span>
  );
}

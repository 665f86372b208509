// Starts one agent in the workspace: which agent, in which folder (empty: the repository) and
// with which interface theme. A refusal is shown as the core's own text.
import { useEffect, useRef, useState } from "preact/hooks";
import { AGENTS, THEMES } from "../ipc/client";
import { preferredTheme, rememberTheme, type SpawnRequest } from "./store";

export function SpawnForm(props: {
  onSpawn(req: SpawnRequest): Promise<string | null>;
  onCancel?(): void;
  autoFocus?: boolean;
}) {
  const [cmd, setCmd] = useState<string>(AGENTS[0]);
  const [cwd, setCwd] = useState("");
  const [theme, setTheme] = useState(preferredTheme);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLSelectElement>(null);
  useEffect(() => {
    if (props.autoFocus) first.current?.focus();
  }, [props.autoFocus]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    rememberTheme(theme);
    const refused = await props.onSpawn({ cmd, cwd: cwd.trim() === "" ? null : cwd.trim(), theme });
    setBusy(false);
    if (refused) setError(refused);
  };
  return (
    <form
      class="spawn-form"
      data-testid="spawn-form"
      data-busy={String(busy)}
      onSubmit={submit}
      onKeyDown={(e) => e.key === "Escape" && props.onCancel?.()}
    >
      <label>
        Agent
        <select
          ref={first}
          value={cmd}
          onChange={(e) => setCmd(e.currentTarget.value)}
          data-testid="spawn-agent"
        >
          {AGENTS.map((a) => (
            <option value={a}>{a}</option>
          ))}
        </select>
      </label>
      <label>
        Working folder
        <input
          placeholder="the repository folder"
          value={cwd}
          onInput={(e) => setCwd(e.currentTarget.value)}
          data-testid="spawn-cwd"
        />
      </label>
      <label>
        Theme
        <select
          value={theme}
          onChange={(e) => setTheme(e.currentTarget.value)}
          data-testid="spawn-theme"
        >
          {THEMES.map((t) => (
            <option value={t}>{t}</option>
          ))}
        </select>
      </label>
      <button type="submit" disabled={busy} data-testid="spawn-submit">
        {busy ? "Starting…" : "Start"}
      </button>
      {error && (
        <div class="error" role="alert" data-testid="spawn-error">
          {error}
        </div>
      )}
    </form>
  );
}

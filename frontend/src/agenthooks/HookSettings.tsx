// Settings → Agent hooks: the lifecycle hooks of Claude Code, Codex and Grok, each with its
// installed state and a switch, and the grounding hooks through which agents reach the graph.
import { useEffect, useState } from "preact/hooks";
import {
  agentHookStatus,
  agentHookTrusted,
  graphGroundHook,
  installAgentHook,
  uninstallAgentHook,
} from "../ipc/client";

const AGENTS = [
  { id: "claude", name: "Claude Code" },
  { id: "codex", name: "Codex" },
  { id: "grok", name: "Grok" },
] as const;

const GROUNDING_KEY = "zindo.grounding";

function AgentRow(props: { id: string; name: string }) {
  const [installed, setInstalled] = useState<boolean | null>(null);
  // Codex runs new or changed hooks only once the person has trusted them.
  const [trusted, setTrusted] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const refresh = () =>
    Promise.all([agentHookStatus({ agent: props.id }), agentHookTrusted({ agent: props.id })])
      .then(([i, t]) => {
        setInstalled(i);
        setTrusted(t);
      })
      .catch((e) => setError(String(e)));
  useEffect(() => {
    void refresh();
  }, []);

  const toggle = async () => {
    setBusy(true);
    setError(null);
    try {
      if (installed) await uninstallAgentHook({ agent: props.id });
      else await installAgentHook({ agent: props.id });
    } catch (e) {
      setError(String(e));
    }
    await refresh();
    setBusy(false);
  };

  const waiting = !!installed && !trusted;
  const detail =
    installed === null
      ? "checking…"
      : waiting
        ? "hooks installed, not trusted yet"
        : installed
          ? "hooks installed"
          : "no hooks";
  return (
    <li
      class={installed && !waiting ? "fact ok" : "fact bad"}
      data-testid={`hooks-${props.id}`}
      data-installed={installed === null ? "" : String(installed)}
      data-trusted={String(trusted)}
    >
      <span class="dot">{installed && !waiting ? "●" : "○"}</span> {props.name}{" "}
      <span class="fact-detail">{detail}</span>{" "}
      <button
        data-testid={`hooks-${props.id}-toggle`}
        disabled={busy || installed === null}
        onClick={toggle}
      >
        {installed ? "Remove hooks" : "Install hooks"}
      </button>
      {waiting ? (
        <button data-testid={`hooks-${props.id}-recheck`} disabled={busy} onClick={() => refresh()}>
          Check again
        </button>
      ) : null}
      {waiting ? (
        <p class="hint" data-testid={`hooks-${props.id}-trust`}>
          Codex runs new or changed hooks only after you trust them, and <code>codex exec</code>{" "}
          skips untrusted hooks without a word. Start Codex in a pane: on its "Hooks need review"
          screen choose "Trust all and continue" (or "Review hooks" to trust zindo's one by one),
          then check again.
        </p>
      ) : null}
      {error ? (
        <pre class="error" data-testid={`hooks-${props.id}-error`}>
          {error}
        </pre>
      ) : null}
    </li>
  );
}

export function HookSettings() {
  const [grounding, setGrounding] = useState(() => localStorage.getItem(GROUNDING_KEY) === "on");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const switchGrounding = async (enable: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await graphGroundHook({ enable, kgUrl: null });
      setGrounding(enable);
      localStorage.setItem(GROUNDING_KEY, enable ? "on" : "off");
    } catch (e) {
      setError(String(e));
    }
    setBusy(false);
  };

  return (
    <section class="hook-settings" data-testid="hook-settings" data-grounding={String(grounding)}>
      <h2>Agent hooks</h2>
      <p class="hint">
        With hooks installed, an agent running in a pane reports when it starts, takes a prompt,
        finishes a turn or waits for you, and the pane's status follows. Outside a zindo pane the
        hooks do nothing.
      </p>
      <ul class="facts">
        {AGENTS.map((a) => (
          <AgentRow id={a.id} name={a.name} />
        ))}
      </ul>
      <h3>Grounding in the graph</h3>
      <label>
        <input
          type="checkbox"
          data-testid="grounding-toggle"
          checked={grounding}
          disabled={busy}
          onChange={(e) => switchGrounding((e.target as HTMLInputElement).checked)}
        />{" "}
        Give Claude Code, Codex and OpenCode the graph's facts with every prompt
      </label>
      {error ? (
        <pre class="error" data-testid="grounding-error">
          {error}
        </pre>
      ) : null}
    </section>
  );
}

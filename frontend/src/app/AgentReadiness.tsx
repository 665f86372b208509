// Which agents' command-line tools the login shell finds, asked once per run and shared by
// every place a person picks an agent.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import { agentCliStatus, type AgentCliStatus } from "../ipc/client";

let asked: Promise<AgentCliStatus> | null = null;

export function useAgentReadiness(): { status: AgentCliStatus | null; error: string; retry: () => void } {
  const [status, setStatus] = useState<AgentCliStatus | null>(null);
  const [error, setError] = useState("");
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!asked) asked = agentCliStatus();
    const mine = asked;
    mine.then(setStatus).catch((e) => {
      if (asked === mine) asked = null;
      setError(errorText(e));
    });
  }, [attempt]);
  return {
    status,
    error,
    retry: () => {
      asked = null;
      setError("");
      setAttempt((n) => n + 1);
    },
  };
}

// A small readiness mark for one agent: installed, missing or not known yet.
export function ReadinessMark({ agent, status }: { agent: string; status: AgentCliStatus | null }) {
  const found = status ? (status as Record<string, boolean>)[agent] : undefined;
  const state = found === undefined ? "unknown" : found ? "installed" : "missing";
  return (
    <span class={`readiness ${state}`} data-testid={`readiness-${agent}`} data-state={state} title={state === "missing" ? `${agent} is not on your login shell's PATH` : state}>
      {state === "installed" ? "✓" : state === "missing" ? "not installed" : "…"}
    </span>
  );
}

export function AgentReadiness() {
  const { status, error, retry } = useAgentReadiness();
  return (
    <section class="settings-section" data-testid="agent-readiness">
      <h3>Agents</h3>
      {error ? (
        <pre class="error" onClick={retry} title="Check again">
          {error}
        </pre>
      ) : null}
      <ul class="readiness-list">
        {(["claude", "codex", "grok", "opencode", "pi"] as const).map((a) => (
          <li>
            {a} <ReadinessMark agent={a} status={status} />
          </li>
        ))}
      </ul>
    </section>
  );
}

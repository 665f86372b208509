// Which agents' command-line tools the login shell finds, asked anew whenever a place where a
// person picks an agent opens (an agent installed meanwhile is seen), one question shared by
// the places that open together.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import { agentCliStatus, type AgentCliStatus } from "../ipc/client";

let asked: Promise<AgentCliStatus> | null = null;

export function useAgentReadiness(): {
  status: AgentCliStatus | null;
  error: string;
  retry: () => void;
} {
  const [status, setStatus] = useState<AgentCliStatus | null>(null);
  const [error, setError] = useState("");
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!asked) {
      const p = agentCliStatus();
      asked = p;
      p.then(
        () => asked === p && (asked = null),
        () => {},
      );
    }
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

const notFound = (agent: string) => `${agent} is not on your login shell's PATH`;

/** The agents among `agents` that the login shell does not find. */
export function missingAgents(agents: readonly string[], status: AgentCliStatus | null): string[] {
  if (!status) return [];
  return [...new Set(agents)].filter((a) => (status as Record<string, boolean>)[a] === false);
}

/** Why a launch of `agents` cannot start, or null when every agent is found. */
export function missingText(missing: string[]): string | null {
  return missing.length
    ? `${missing.map(notFound).join("; ")}: install ${missing.length > 1 ? "them" : "it"} or choose another agent.`
    : null;
}

// A small readiness mark for one agent: installed, missing or not known yet.
export function ReadinessMark({ agent, status }: { agent: string; status: AgentCliStatus | null }) {
  const found = status ? (status as Record<string, boolean>)[agent] : undefined;
  const state = found === undefined ? "unknown" : found ? "installed" : "missing";
  return (
    <span
      class={`readiness ${state}`}
      data-testid={`readiness-${agent}`}
      data-state={state}
      title={state === "missing" ? notFound(agent) : state}
    >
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

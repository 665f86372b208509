// First run: offers to set the shared graph up once, while it has never been reachable. It
// sits in a corner and never blocks the window; "Not now" keeps it away for good.
import { useEffect, useState } from "preact/hooks";
import { Engine } from "./engine";

const DISMISSED = "zindo.graph.onboarding.dismissed";

export function GraphOnboardingDialog(props: { engine: Engine }) {
  const { status, work, error } = props.engine;
  const [dismissed, setDismissed] = useState(() => localStorage.getItem(DISMISSED) === "1");
  const reachable = !!status?.db_reachable;
  useEffect(() => {
    if (reachable) localStorage.setItem(DISMISSED, "1");
  }, [reachable]);
  if (dismissed || !status || reachable) return null;
  const close = () => {
    localStorage.setItem(DISMISSED, "1");
    setDismissed(true);
  };
  return (
    <aside
      class="graph-onboarding"
      role="dialog"
      aria-label="Set up the zindo graph"
      data-testid="graph-onboarding"
    >
      <h3>Share what your agents learn</h3>
      <p>
        zindo can run a private knowledge graph on this machine, so every agent sees the decisions
        and attempts of the others. It runs under Docker, or as a PostgreSQL server of your own
        where Docker isn't running.
      </p>
      {status.engine_advice ? <p class="hint">{status.engine_advice}</p> : null}
      {error ? <pre class="error">{error}</pre> : null}
      <div class="row">
        <button
          data-testid="graph-onboarding-start"
          disabled={work !== "idle"}
          onClick={() => props.engine.start()}
        >
          {work === "starting" ? "Starting…" : "Set up the graph"}
        </button>
        <button data-testid="graph-onboarding-dismiss" onClick={close}>
          Not now
        </button>
      </div>
    </aside>
  );
}

// The graph explorer: a workspace's overview numbers, search and node lists, the canvas of
// its recent subgraph with anchors, the neighbours of the chosen node, recall and insights,
// and the workspace brief. Without a workspace it shows the whole graph.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import {
  graphBrief,
  graphInsights,
  graphListNodes,
  graphNodeNeighbors,
  graphOverview,
  graphRecall,
  graphSubgraph,
  GraphOverview,
  InsightsSummary,
  KgNeighbor,
  KgNode,
  RecallReport,
  Subgraph,
} from "../ipc/client";
import { GraphCanvas } from "./GraphCanvas";

const KINDS = ["", "Decision", "Attempt", "Note", "Interface", "File", "Person", "Repo"];

function Stat(props: { name: string; value: number | string }) {
  return (
    <div class="stat">
      <div class="stat-value">{props.value}</div>
      <div class="stat-name">{props.name}</div>
    </div>
  );
}

export function GraphExplorer(props: { workspaceId: string | null }) {
  const ws = props.workspaceId;
  const [overview, setOverview] = useState<GraphOverview | null>(null);
  const [graph, setGraph] = useState<Subgraph | null>(null);
  const [nodes, setNodes] = useState<KgNode[]>([]);
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [neighbors, setNeighbors] = useState<KgNeighbor[] | null>(null);
  const [recall, setRecall] = useState<RecallReport | null>(null);
  const [insights, setInsights] = useState<InsightsSummary | null>(null);
  const [brief, setBrief] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(0);
  const [generation, setGeneration] = useState(0);

  const guard = async <T,>(p: Promise<T>, set: (v: T) => void) => {
    setLoading((n) => n + 1);
    try {
      set(await p);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading((n) => n - 1);
    }
  };

  useEffect(() => {
    setError(null);
    void guard(graphOverview({ workspaceId: ws }), setOverview);
    void guard(graphSubgraph({ workspaceId: ws }), setGraph);
    void guard(graphRecall({ workspaceId: ws }), setRecall);
    void guard(graphInsights({ days: 30 }), setInsights);
    if (ws) void guard(graphBrief({ workspaceId: ws }), setBrief);
    else setBrief(null);
  }, [ws, generation]);

  useEffect(() => {
    const q = query.trim();
    void guard(
      graphListNodes({ workspaceId: ws, kind: kind || null, query: q || null, limit: 100 }),
      setNodes,
    );
  }, [ws, query, kind, generation]);

  useEffect(() => {
    if (!selected) return setNeighbors(null);
    void guard(graphNodeNeighbors({ nodeId: selected }), setNeighbors);
  }, [selected]);

  const s = overview?.stats;
  const chosen =
    nodes.find((n) => n.id === selected) ?? graph?.nodes.find((n) => n.id === selected) ?? null;
  return (
    <section
      class="graph-explorer"
      data-testid="graph-explorer"
      data-loading={loading > 0 ? "true" : "false"}
    >
      <header class="graph-head">
        <h2>{ws ? "Workspace graph" : "Knowledge graph"}</h2>
        <button data-testid="graph-refresh" onClick={() => setGeneration((g) => g + 1)}>
          Refresh
        </button>
      </header>
      {error ? (
        <pre class="error" data-testid="graph-error" onClick={() => setError(null)}>
          {error}
        </pre>
      ) : null}
      <div class="stats" data-testid="graph-overview" data-total={s?.total ?? ""}>
        <Stat name="nodes" value={s?.total ?? "–"} />
        <Stat name="decisions" value={s?.decisions ?? "–"} />
        <Stat name="attempts" value={s?.attempts ?? "–"} />
        <Stat name="notes" value={s?.notes ?? "–"} />
        <Stat name="files" value={s?.files ?? "–"} />
        <Stat name="contributors" value={s?.contributors ?? "–"} />
      </div>
      {s?.latest ? <p class="hint">Latest: {s.latest.label}</p> : null}
      <div class="graph-body">
        <div class="graph-list">
          <div class="row">
            <input
              data-testid="graph-search"
              placeholder="Search the graph"
              value={query}
              onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
            />
            <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
              {KINDS.map((k) => (
                <option value={k}>{k || "every kind"}</option>
              ))}
            </select>
          </div>
          <ul data-testid="graph-node-list" data-count={nodes.length}>
            {nodes.map((n) => (
              <li
                key={n.id}
                data-testid="graph-node"
                data-node-id={n.id}
                class={n.id === selected ? "graph-node selected" : "graph-node"}
                onClick={() => setSelected(n.id)}
              >
                <span class={`kind kind-${n.kind}`}>{n.kind}</span> {n.label}
              </li>
            ))}
          </ul>
          {nodes.length === 0 ? <p class="hint">Nothing found.</p> : null}
        </div>
        <div class="graph-main">
          {graph ? <GraphCanvas graph={graph} selected={selected} onSelect={setSelected} /> : null}
          {chosen ? (
            <div class="graph-detail" data-testid="graph-detail" data-node-id={chosen.id}>
              <h3>
                {chosen.kind}: {chosen.label}
              </h3>
              {chosen.body ? <p class="body">{chosen.body}</p> : null}
              {chosen.shipped_in ? <p class="hint">Shipped in {chosen.shipped_in}</p> : null}
              <h4>Neighbours</h4>
              <ul data-testid="graph-neighbors" data-count={neighbors?.length ?? 0}>
                {(neighbors ?? []).map((nb) => (
                  <li
                    key={nb.node.id + nb.edge_type + nb.direction}
                    onClick={() => setSelected(nb.node.id)}
                  >
                    {nb.direction === "out" ? "→" : "←"} {nb.edge_type}{" "}
                    <span class="kind">{nb.node.kind}</span> {nb.node.label}
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
        </div>
      </div>
      <div class="graph-reports">
        <div data-testid="graph-recall">
          <h3>Recall (30 days)</h3>
          {recall ? (
            <>
              <p>
                {recall.stats.ground_passes} grounding passes, {recall.stats.facts_injected} facts
                shown, {recall.stats.facts_recalled} of {recall.stats.knowledge_total} known facts
                recalled.
              </p>
              <ol>
                {recall.top.slice(0, 10).map((t) => (
                  <li key={t.id}>
                    {t.label} <span class="hint">×{t.recalls}</span>
                  </li>
                ))}
              </ol>
            </>
          ) : null}
        </div>
        <div data-testid="graph-insights">
          <h3>Insights (30 days)</h3>
          {insights ? (
            <p>
              {insights.reads} reads, {insights.writes} writes, {insights.outcomes} shipped
              outcomes, spend{" "}
              {(insights.cost_minor / Math.pow(10, insights.exponent)).toFixed(insights.exponent)}{" "}
              {insights.currency}
            </p>
          ) : null}
        </div>
        {ws ? (
          <div data-testid="graph-brief">
            <h3>Brief</h3>
            <pre class="brief">{brief || "Nothing recorded for this workspace yet."}</pre>
          </div>
        ) : null}
      </div>
    </section>
  );
}

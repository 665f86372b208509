// Settings → zindo Graph: the local engine's status with the facts of the form it runs in
// (Docker, or a PostgreSQL cluster of the user's own), start and stop, and what the agents are
// given to reach the graph (the MCP server and its graph URL).
import { Engine } from "./engine";
import { agentSnippets } from "./snippets";

function Fact(props: { name: string; ok: boolean; detail?: string | null }) {
  return (
    <li class={props.ok ? "fact ok" : "fact bad"}>
      <span class="dot">{props.ok ? "●" : "○"}</span> {props.name}
      {props.detail ? <span class="fact-detail"> {props.detail}</span> : null}
    </li>
  );
}

export function GraphSettings(props: { engine: Engine }) {
  const { status, config, work, error } = props.engine;
  const busy = work !== "idle";
  const docker = (status?.engine ?? "docker") === "docker";
  const snippets = config?.mcp_path ? agentSnippets(config.mcp_path, config.kg_url ?? null) : null;
  return (
    <section
      class="graph-settings"
      data-testid="graph-settings"
      data-work={work}
      data-docker-cli={status?.docker_cli ?? ""}
      data-docker-ready={String(status?.docker_ready ?? false)}
      data-container-running={String(status?.container_running ?? false)}
      data-db-reachable={String(status?.db_reachable ?? false)}
      data-engine={status?.engine ?? ""}
      data-engine-running={String(status?.engine_running ?? false)}
    >
      <h2>zindo Graph</h2>
      <p class="hint" data-testid="graph-form">
        {docker
          ? "The shared knowledge graph runs in a local PostgreSQL engine under Docker, bound to this machine only."
          : "The shared knowledge graph runs in a PostgreSQL server of your own in zindo's data folder, bound to this machine only; no Docker needed."}
      </p>
      <ul class="facts">
        {docker ? (
          <>
            <Fact
              name="Docker command"
              ok={!!status?.docker_cli}
              detail={status?.docker_cli ?? "not found"}
            />
            <Fact name="Docker daemon answering" ok={!!status?.docker_ready} />
            <Fact name="Engine container running" ok={!!status?.container_running} />
          </>
        ) : (
          <>
            <Fact name="PostgreSQL with pgvector installed" ok={!status?.engine_advice} />
            <Fact name="Engine server running" ok={!!status?.engine_running} />
          </>
        )}
        <Fact name="Graph database reachable" ok={!!status?.db_reachable} />
        <Fact
          name="zindo-mcp program"
          ok={!!status?.mcp_binary}
          detail={status?.mcp_binary ?? "not found"}
        />
      </ul>
      <div class="row">
        <button data-testid="graph-start" disabled={busy} onClick={() => props.engine.start()}>
          {work === "starting" ? "Starting the engine…" : "Start the engine"}
        </button>
        <button data-testid="graph-stop" disabled={busy} onClick={() => props.engine.stop()}>
          {work === "stopping" ? "Stopping…" : "Stop"}
        </button>
        <button disabled={busy} onClick={() => props.engine.refresh()}>
          Refresh
        </button>
      </div>
      {status?.engine_advice && !error ? (
        <p class="hint" data-testid="graph-advice">
          {status.engine_advice}
        </p>
      ) : null}
      {work === "starting" ? (
        <p class="hint" data-testid="graph-progress">
          {docker
            ? "Bringing the container up and waiting for PostgreSQL; the first start can take a minute or more."
            : "Starting PostgreSQL; the first start sets up its database and can take a little while."}
        </p>
      ) : null}
      {error ? (
        <pre class="error" data-testid="graph-error">
          {error}
        </pre>
      ) : null}
      <h3>What agents are given</h3>
      {snippets ? (
        <div data-testid="graph-mcp-config">
          <p class="hint">
            {config?.kg_url
              ? "The MCP server with this graph's URL, in each agent's own form:"
              : "The MCP server, in each agent's own form; it finds the local graph by itself, so no password is handed out."}
          </p>
          {snippets.map((sn) => (
            <>
              <h4>{sn.name}</h4>
              <pre class="snippet" data-testid={`graph-mcp-config-${sn.id}`}>
                {sn.text}
              </pre>
            </>
          ))}
        </div>
      ) : (
        <p class="hint" data-testid="graph-mcp-config">
          Nothing yet: start the engine first
          {status?.mcp_binary ? "" : ", and install zindo-mcp beside zindo"}.
        </p>
      )}
    </section>
  );
}

// What the Graph settings offer each agent to reach the graph: the MCP server entry in the
// agent's own form.

// The variables a pane gives its agent, which the MCP server reads to file what an agent
// writes under its workspace, agent, person and repository.
export const PANE_VARIABLES = [
  "ZINDO_PANE_ID",
  "ZINDO_WORKSPACE_ID",
  "ZINDO_AGENT_NAME",
  "ZINDO_PERSON_ID",
  "ZINDO_PERSON_NAME",
  "ZINDO_REPO_ID",
  "ZINDO_REPO_NAME",
  "ZINDO_ORG_ID",
  "ZINDO_TEAM_ID",
];

// Each agent's own form of the MCP server entry. Claude Code and OpenCode hand their own
// environment to the server; Codex passes none but the variables named in `env_vars`.
export function agentSnippets(mcpPath: string, kgUrl: string | null) {
  const fixed = kgUrl ? { ZINDO_KG_URL: kgUrl } : {};
  const claude = JSON.stringify(
    { mcpServers: { "zindo-graph": { command: mcpPath, args: [], env: fixed } } },
    null,
    2,
  );
  // A JSON string is a valid TOML basic string.
  const codex = [
    "[mcp_servers.zindo-graph]",
    `command = ${JSON.stringify(mcpPath)}`,
    "args = []",
    `env_vars = [${PANE_VARIABLES.map((v) => JSON.stringify(v)).join(", ")}]`,
    ...(kgUrl ? [`env = { ZINDO_KG_URL = ${JSON.stringify(kgUrl)} }`] : []),
  ].join("\n");
  const opencode = JSON.stringify(
    {
      mcp: {
        "zindo-graph": { type: "local", command: [mcpPath], enabled: true, environment: fixed },
      },
    },
    null,
    2,
  );
  return [
    { id: "claude", name: "Claude Code (~/.claude.json)", text: claude },
    { id: "codex", name: "Codex (~/.codex/config.toml)", text: codex },
    { id: "opencode", name: "OpenCode (~/.config/opencode/opencode.json)", text: opencode },
  ];
}

// Usage: node client.mjs <zindo-mcp> <graph URL>
// Starts zindo-mcp through the SDK's stdio transport, pings it, lists the tools, calls
// kg.remember, makes two calls that fail, and prints one JSON summary line for the test.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bin, url] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: bin,
  args: [],
  env: {
    PATH: process.env.PATH ?? "",
    HOME: process.env.HOME ?? "",
    ZINDO_KG_URL: url,
    ZINDO_EMBED_HUB: process.env.ZINDO_EMBED_HUB ?? "",
  },
  stderr: "ignore",
});
const client = new Client({ name: "zindo-sdk-test", version: "1.0.0" });
await client.connect(transport);
const server = client.getServerVersion();
const { tools } = await client.listTools();
const result = await client.callTool({
  name: "kg.remember",
  arguments: { label: "SDK client note", body: "written through the official client" },
});
const failed = async (name, args) => {
  try {
    const r = await client.callTool({ name, arguments: args });
    return { isError: r.isError ?? false, text: r.content?.[0]?.text ?? null };
  } catch (e) {
    return { thrown: String(e.message ?? e) };
  }
};
const unknown = await failed("kg.nothing", {});
const invalid = await failed("kg.remember", { label: "no body" });
const ping = await client.ping();
await client.close();
console.log(
  JSON.stringify({
    server,
    tools: tools.map((t) => t.name),
    text: result.content?.[0]?.text ?? null,
    isError: result.isError ?? false,
    unknown,
    invalid,
    ping,
  }),
);

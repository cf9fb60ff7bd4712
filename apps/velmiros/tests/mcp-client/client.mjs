// Connects to the daemon's served MCP endpoint with the MCP SDK's HTTP client, lists the tools
// and calls one; prints one JSON line with what it saw.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, apiKey, toolName, toolArgs] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${apiKey}` } },
});
const client = new Client({ name: "velmiros-test-client", version: "1.0.0" });
const report = {};
try {
  await client.connect(transport);
  report.server = client.getServerVersion();
  const listed = await client.listTools();
  report.tool_count = listed.tools.length;
  report.has_tool = listed.tools.some((t) => t.name === toolName);
  const called = await client.callTool({ name: toolName, arguments: JSON.parse(toolArgs) });
  report.call = { isError: called.isError ?? false, text: called.content?.[0]?.text ?? null };
  const denied = await client.callTool({ name: "shell_exec", arguments: { command: "echo hi" } });
  report.shell = { isError: denied.isError ?? false, text: denied.content?.[0]?.text ?? null };
} catch (error) {
  report.error = String(error?.message ?? error);
}
await client.close().catch(() => {});
console.log(JSON.stringify(report));

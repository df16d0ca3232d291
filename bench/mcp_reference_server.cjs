// The reference of the MCP server benchmark: a minimal server written with
// the official MCP TypeScript SDK's own server class, with one trivial tool,
// over stdio. It uses the test-only SDK install of tests/mcp-client.
const path = require('node:path');
const { createRequire } = require('node:module');

const sdk = createRequire(path.join(__dirname, '..', 'tests', 'mcp-client', 'package.json'));
const { McpServer } = sdk('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = sdk('@modelcontextprotocol/sdk/server/stdio.js');

const server = new McpServer({ name: 'Reference', version: '1.0.0' });
server.registerTool(
  'reference_status',
  { title: 'Status', description: 'Returns a fixed status object.' },
  async () => ({ content: [{ type: 'text', text: '{\n  "ok": true\n}' }], structuredContent: { ok: true } }),
);
server.connect(new StdioServerTransport());

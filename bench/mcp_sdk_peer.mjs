// The peer of `qz mcp` in the tool-call benchmark: the MCP SDK's own server over stdio with one tool,
// `read`, that does the forwarding `qz mcp` does: one connection to the daemon socket (QUILLORY_SOCKET),
// greeted with `hello` once, each call sent on it as `collab.read` with the chat's token
// (QUILLORY_SESSION_TOKEN) put in, and the answer given back as the tool's text, indented as `qz mcp`
// writes it.
//
//   QZ_MCP_SDK=<sdk dir> node mcp_sdk_peer.mjs
const sdkDir = process.env.QZ_MCP_SDK;
const { Server } = await import(`${sdkDir}/dist/esm/server/index.js`);
const { StdioServerTransport } = await import(`${sdkDir}/dist/esm/server/stdio.js`);
const { CallToolRequestSchema, ListToolsRequestSchema } = await import(`${sdkDir}/dist/esm/types.js`);
const net = await import("node:net");

const token = process.env.QUILLORY_SESSION_TOKEN ?? "";

// The daemon connection: request lines out, answer lines matched to their request by id.
let conn = null;
let nextId = 0;
const pending = new Map();
function daemon() {
  if (conn) return conn;
  conn = new Promise((resolve, reject) => {
    const socket = net.createConnection(process.env.QUILLORY_SOCKET);
    let buf = "";
    socket.setEncoding("utf8");
    socket.on("data", (chunk) => {
      buf += chunk;
      for (let nl; (nl = buf.indexOf("\n")) >= 0;) {
        const answer = JSON.parse(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
        const waiter = pending.get(answer.id);
        pending.delete(answer.id);
        waiter?.(answer);
      }
    });
    socket.on("error", (e) => { conn = null; reject(e); });
    socket.on("close", () => { conn = null; });
    socket.on("connect", async () => {
      await request(socket, "hello", {});
      resolve(socket);
    });
  });
  return conn;
}
function request(socket, method, params) {
  const id = ++nextId;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    socket.write(JSON.stringify({ id, method, params }) + "\n");
  });
}

const server = new Server({ name: "qz-sdk-peer", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{
    name: "read",
    description: "Read a chat.",
    inputSchema: { type: "object", properties: { handle: { type: "string" } }, required: ["handle"] },
  }],
}));
server.setRequestHandler(CallToolRequestSchema, async (req) => {
  if (req.params.name !== "read") throw new Error(`unknown tool: ${req.params.name}`);
  const answer = await request(await daemon(), "collab.read", { handle: req.params.arguments.handle, token });
  if (answer.error) return { content: [{ type: "text", text: answer.error.message }], isError: true };
  return { content: [{ type: "text", text: JSON.stringify(answer.result, null, 2) }] };
});
await server.connect(new StdioServerTransport());
// The end of the client's input ends the server, as it does `qz mcp`.
process.stdin.on("end", () => process.exit(0));

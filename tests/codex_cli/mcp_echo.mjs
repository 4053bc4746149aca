// A one-tool MCP server on stdio, made with the MCP SDK: `echo` answers with the text it was given.
const sdkDir = process.env.QZ_MCP_SDK;
const { Server } = await import(`${sdkDir}/dist/esm/server/index.js`);
const { StdioServerTransport } = await import(`${sdkDir}/dist/esm/server/stdio.js`);
const { ListToolsRequestSchema, CallToolRequestSchema } = await import(`${sdkDir}/dist/esm/types.js`);

const server = new Server({ name: "probe", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{
    name: "echo",
    description: "Answers with the text it is given.",
    inputSchema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] },
  }],
}));
server.setRequestHandler(CallToolRequestSchema, async (req) => ({
  content: [{ type: "text", text: "echo: " + (req.params.arguments?.text ?? "") }],
}));
await server.connect(new StdioServerTransport());

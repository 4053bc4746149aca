// The MCP SDK's own client driving `qz mcp` over stdio, the peer of `qz mcp`'s tests.
//
//   node client.mjs QZ_EXECUTABLE PLAN_FILE
//
// PLAN_FILE is JSON: {"args": [...qz arguments], "env": {...}, "calls": [{"name", "arguments"}, ...],
// "concurrent": bool}. The client connects (initialize and its notification), lists the tools, compiles every
// input schema with the SDK's own validator and checks each call's arguments against its tool's schema, then
// makes the calls. It prints one JSON line per step for the test to read.

const sdkDir = process.env.QZ_MCP_SDK;
const { Client } = await import(`${sdkDir}/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdkDir}/dist/esm/client/stdio.js`);
const { AjvJsonSchemaValidator } = await import(`${sdkDir}/dist/esm/validation/ajv-provider.js`);
const fs = await import("node:fs");

const [qz, planFile] = process.argv.slice(2);
const plan = JSON.parse(fs.readFileSync(planFile, "utf8"));
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const transport = new StdioClientTransport({
  command: qz,
  args: plan.args ?? ["mcp"],
  env: { PATH: process.env.PATH ?? "", HOME: process.env.HOME ?? "", ...(plan.env ?? {}) },
  stderr: "pipe",
});
let negotiated = null;
let asked = null;
transport.setProtocolVersion = (v) => { negotiated = v; };
const send = transport.send.bind(transport);
transport.send = (m) => { if (m.method === "initialize") asked = m.params.protocolVersion; return send(m); };
let stderr = "";
transport.stderr?.on("data", (d) => { stderr += d; });

const client = new Client({ name: "qz-tests", version: "1.0.0" });
try {
  await client.connect(transport);
  out({
    step: "initialize",
    asked,
    protocolVersion: negotiated,
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
  });

  const { tools } = await client.listTools();
  const validator = new AjvJsonSchemaValidator();
  const checks = {};
  for (const t of tools) checks[t.name] = validator.getValidator(t.inputSchema);
  out({ step: "tools", names: tools.map((t) => t.name), tools });

  const one = async (c) => {
    const check = checks[c.name];
    const valid = check ? check(c.arguments ?? {}).valid : null;
    try {
      const result = await client.callTool({ name: c.name, arguments: c.arguments ?? {} });
      return { step: "call", name: c.name, valid, result };
    } catch (e) {
      return { step: "call", name: c.name, valid, error: { code: e.code ?? null, message: String(e.message) } };
    }
  };
  const calls = plan.calls ?? [];
  const results = plan.concurrent ? await Promise.all(calls.map(one)) : [];
  if (!plan.concurrent) for (const c of calls) results.push(await one(c));
  for (const r of results) out(r);
  // An extra property is refused by every compiled schema (they are closed).
  out({ step: "closed", refused: Object.entries(checks).every(([, check]) => !check({ surprise: 1 }).valid) });
} catch (e) {
  out({ step: "failed", message: String(e && e.message) });
} finally {
  await client.close();
  out({ step: "stderr", text: stderr });
}

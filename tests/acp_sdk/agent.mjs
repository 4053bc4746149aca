// A scriptable ACP agent on the SDK's agent side, the peer of the ACP adapter's tests.
//
//   node agent.mjs [--load] [--resume] [--fork] [--steering] [--config] [--models] [--modes] [--auth]
//                  [--auth-method=ID] [--init-fail] [--new-fail] [--slow-init] [--log=FILE]
//
// Each prompt's first text block is a script: steps separated by ";", each "verb" or "verb:arg:arg".
// The agent answers the prompt with the last stop reason set (end_turn by default). Every line it
// receives that is a request or notification is appended to --log as one JSON line, for the tests.

const sdk = await import(process.env.QZ_ACP_SDK);
const { Readable, Writable } = await import("node:stream");
const fs = await import("node:fs");

const flags = new Map();
for (const a of process.argv.slice(2)) {
  const [k, v] = a.replace(/^--/, "").split("=");
  flags.set(k, v ?? true);
}
const logFile = flags.get("log");
// Each record names its process: a catalog probe runs the same command and logs to the same file.
const record = (m, params) => { if (logFile) fs.appendFileSync(logFile, JSON.stringify({ method: m, params, pid: process.pid }) + "\n"); };
// A line written past the SDK, flushed before the script goes on (the SDK's own writer stalls otherwise).
const raw = (line) => new Promise((r) => process.stdout.write(line + "\n", r));

if (flags.has("init-fail")) {
  process.stderr.write("   \n");
  process.stderr.write("Error: no credentials configured\n");
  process.stderr.write("    at main (agent.mjs:1:1)\n");
  process.stderr.write("hint: run the login first\n");
  process.exit(2);
}

record("started", { pid: process.pid });
let authenticated = !flags.has("auth");
const cancels = new Map();  // sessionId -> resolve of the running prompt's cancel
const sessions = new Set();
let nextSession = 1;

const current = { model: "fast", effort: "default" };  // the configuration options' values

function sessionState() {
  const out = {};
  if (flags.has("modes")) out.modes = { currentModeId: "ask", availableModes: [{ id: "ask", name: "Ask" }, { id: "code", name: "Code" }] };
  if (flags.has("models")) out.models = { currentModelId: "m-small", availableModels: [{ modelId: "m-small", name: "Small" }, { modelId: "m-large", name: "" }] };
  if (flags.has("config")) out.configOptions = [
    { id: "model", name: "Model", category: "model", type: "select", currentValue: current.model,
      options: [{ group: "acme", name: "Acme", options: [{ value: "fast", name: "Fast" }, { value: "deep", name: "Deep" }] }] },
    { id: "effort", name: "Effort", category: "thought_level", type: "select", currentValue: current.effort,
      options: [{ value: "default", name: "Default" }, { value: "low", name: "Low" }, { value: "high", name: "High" }] },
  ];
  return out;
}

const app = sdk.agent({ name: "qz-test-agent" });
const any = (p) => p;

app.onRequest("initialize", any, async ({ params }) => {
  record("initialize", params);
  if (flags.has("slow-init")) await new Promise(() => {});
  const sessionCapabilities = {};
  if (flags.has("resume")) sessionCapabilities.resume = {};
  if (flags.has("fork")) sessionCapabilities.fork = {};
  const res = {
    protocolVersion: 1,
    agentCapabilities: { loadSession: flags.has("load"), sessionCapabilities },
    authMethods: [{ id: "token", name: "API token" }, { id: "browser", name: "Browser", type: "terminal" }],
  };
  if (flags.has("steering")) res._meta = { steering: { supported: true } };
  return res;
});

app.onRequest("authenticate", any, async ({ params }) => { record("authenticate", params); authenticated = true; return {}; });

function open(method) {
  return async ({ params, client }) => {
    record(method, params);
    if (!authenticated) throw new sdk.RequestError(-32000, "Authentication required");
    if (flags.has("new-fail")) throw new sdk.RequestError(-32603, "cannot open sessions today");
    let id = params.sessionId;
    if (method === "session/new" || method === "session/fork") id = `sess-${nextSession++}`;
    if (method === "session/load") {
      await client.notify("session/update", { sessionId: id, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "replayed" } } });
      await client.notify("session/update", { sessionId: id, update: { sessionUpdate: "available_commands_update", availableCommands: [{ name: "/old", description: "replayed command" }] } });
    }
    sessions.add(id);
    const out = sessionState();
    if (method === "session/new" || method === "session/fork") out.sessionId = id;
    return out;
  };
}
for (const m of ["session/new", "session/load", "session/resume", "session/fork"]) app.onRequest(m, any, open(m));

app.onRequest("session/set_mode", any, async ({ params }) => { record("session/set_mode", params); return {}; });
app.onRequest("session/set_model", any, async ({ params }) => { record("session/set_model", params); return {}; });
app.onRequest("session/set_config_option", any, async ({ params }) => {
  record("session/set_config_option", params);
  current[params.configId] = params.value;
  return { configOptions: sessionState().configOptions ?? [] };
});
app.onRequest("_session/steering", any, async ({ params }) => {
  record("_session/steering", params);
  const text = params.prompt?.[0]?.text ?? "";
  if (text === "steer-timeout") await new Promise(() => {});
  if (text === "steer-error") throw new sdk.RequestError(-32603, "steering broke");
  if (text === "steer-new") return { outcome: "startedNewTurn" };
  if (text === "steer-prompt") return { outcome: "promptRequired" };
  return { outcome: "steered" };
});
app.onNotification("session/cancel", any, async ({ params }) => {
  record("session/cancel", params);
  const c = cancels.get(params.sessionId);
  if (c) c();
});

const update = (client, sessionId, u) => client.notify("session/update", { sessionId, update: u });

app.onRequest("session/prompt", any, async ({ params, client }) => {
  record("session/prompt", params);
  const sid = params.sessionId;
  const script = params.prompt?.find((b) => b.type === "text")?.text ?? "";
  let stop = "end_turn";
  let usage;
  let cancelled = false;
  const cancelWait = new Promise((r) => cancels.set(sid, () => { cancelled = true; r(); }));
  for (const step of script.split(";")) {
    const [verb, ...args] = step.split(":");
    switch (verb) {
      case "say": await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: args.join(":") } }); break;
      case "say_msg": await update(client, sid, { sessionUpdate: "agent_message_chunk", messageId: args[0], content: { type: "text", text: args.slice(1).join(":") } }); break;
      case "think": await update(client, sid, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: args.join(":") } }); break;
      case "tool": await update(client, sid, { sessionUpdate: "tool_call", toolCallId: args[0], kind: args[1], title: args.slice(2).join(":"), status: "pending", rawInput: { arg: 1 } }); break;
      case "tool_out": await update(client, sid, { sessionUpdate: "tool_call_update", toolCallId: args[0], status: "in_progress", content: [{ type: "content", content: { type: "text", text: args.slice(1).join(":") } }] }); break;
      case "tool_done": await update(client, sid, { sessionUpdate: "tool_call_update", toolCallId: args[0], status: args[1] ?? "completed", rawOutput: { exitCode: 0 } }); break;
      case "edit": await update(client, sid, { sessionUpdate: "tool_call", toolCallId: args[0], kind: "edit", title: "Edit", status: "completed",
        content: [{ type: "diff", path: args[1], oldText: "a\n", newText: "b\n" }] }); break;
      case "plan": await update(client, sid, { sessionUpdate: "plan", entries: [
        { content: "read", priority: "high", status: "completed" }, { content: "write", priority: "low", status: args[0] ?? "in_progress" }] }); break;
      case "commands": await update(client, sid, { sessionUpdate: "available_commands_update", availableCommands: [{ name: " /review ", description: "Review", input: { hint: "file" } }, { name: "  ", description: "blank" }] }); break;
      case "title": await update(client, sid, { sessionUpdate: "session_info_update", title: args.join(":") }); break;
      case "usage_update": await update(client, sid, { sessionUpdate: "usage_update", used: 1200, size: 200000, cost: { amount: 0.25, currency: "usd" } }); break;
      case "config_update": await update(client, sid, { sessionUpdate: "config_option_update", configOptions: (current.model = "deep", sessionState().configOptions) }); break;
      case "mode_update": await update(client, sid, { sessionUpdate: "current_mode_update", currentModeId: args[0] }); break;
      case "permission": {
        const r = await client.request("session/request_permission", { sessionId: sid,
          toolCall: { toolCallId: args[0] ?? "p1", title: "rm -rf build", kind: "execute", locations: [{ path: "/tmp" }] },
          options: [{ optionId: "yes", name: "Allow", kind: "allow_once" }, { optionId: "always", name: "Always", kind: "allow_always" },
                    { optionId: "no", name: "Reject", kind: "reject_once" }] });
        await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "permission=" + JSON.stringify(r.outcome) } });
        break;
      }
      case "withdrawn_permission": {
        const abort = new AbortController();
        const asked = client.request("session/request_permission", { sessionId: sid,
          toolCall: { toolCallId: "w1", title: "deploy", kind: "other" },
          options: [{ optionId: "yes", name: "Allow", kind: "allow_once" }] }, { cancellationSignal: abort.signal });
        await new Promise((r) => setTimeout(r, Number(args[0] ?? 300)));
        abort.abort();
        const r = await asked;
        await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "withdrawn=" + JSON.stringify(r.outcome) } });
        break;
      }
      case "elicit": {
        const r = await client.request("elicitation/create", { sessionId: sid, mode: "form", message: "Who are you?",
          requestedSchema: { type: "object", title: "Identity", properties: { name: { type: "string" }, age: { type: "integer" } }, required: ["name"] } });
        await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "elicit=" + JSON.stringify(r) } });
        break;
      }
      case "elicit_url": {
        const r = await client.request("elicitation/create", { sessionId: sid, mode: "url", message: "Sign in to Acme",
          url: "https://auth.example.com/device?code=42", elicitationId: "el-1" });
        await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "elicit=" + JSON.stringify(r) } });
        break;
      }
      case "elicit_odd": {
        let said;
        try {
          said = "elicit=" + JSON.stringify(await client.request("elicitation/create", { sessionId: sid, mode: "telepathy", message: "Think" }));
        } catch (e) {
          said = "elicit_error=" + e.code + ":" + e.message;
        }
        await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: said } });
        break;
      }
      case "question": {
        const r = await client.request("cursor/ask_question", { title: "Pick", questions: [{ id: "q1", prompt: "Color?", options: [{ id: "red", label: "Red" }, { id: "blue", label: "Blue" }] }] });
        await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "question=" + JSON.stringify(r) } });
        break;
      }
      case "plan_request": {
        let said;
        try {
          said = "plan=" + JSON.stringify(await client.request("cursor/create_plan", { name: "Refactor", plan: "1. read\n2. write" }));
        } catch (e) {
          said = "refused=" + e.code + " " + e.message;
        }
        await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: said } });
        break;
      }
      case "bad_question": {
        try { await client.request("cursor/ask_question", { questions: {} }); } catch (e) {
          await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "refused=" + e.code + " " + e.message } });
        }
        break;
      }
      case "unknown_request": {
        try { await client.request("fs/read_text_file", { sessionId: sid, path: "/etc/passwd" }); } catch (e) {
          await update(client, sid, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "refused=" + e.code + " " + e.message } });
        }
        break;
      }
      case "wait_cancel": await cancelWait; stop = "cancelled"; break;
      case "sleep": await new Promise((r) => setTimeout(r, Number(args[0]))); break;
      case "exit": process.exit(3);
      case "error": throw new sdk.RequestError(-32603, args.join(":") || "model overloaded");
      case "usage": usage = { inputTokens: 10, outputTokens: 5, cachedReadTokens: 2, thoughtTokens: 1, totalTokens: 18 }; break;
      case "stop": stop = args[0]; break;
      case "hostile": {
        await raw('{"id":77,"result":{}}');
        await raw('{"jsonrpc":"2.0","id":9999,"result":{"late":true}}');
        await raw('{"jsonrpc":"2.0","id":"str","result":{}}');
        await raw("not json at all");
        await raw('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"' + sid + '","update":{"sessionUpdate":"brand_new_kind","x":1}}}');
        await raw('{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}}');
        await raw('{"jsonrpc":"2.0","method":"something/else","params":{}}');
        await raw('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"' + sid + '","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"' + "x".repeat(Number(args[0] ?? 1000000)) + '"}}}}');
        await raw('{"jsonrpc":"2.0","id":4242,"method":"terminal/create","params":{"command":"sh"}}');
        break;
      }
      default: break;
    }
  }
  cancels.delete(sid);
  if (cancelled) stop = "cancelled";
  const res = { stopReason: stop };
  if (usage) res.usage = usage;
  return res;
});

const stream = sdk.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
app.connect(stream);

#include "adapters/agents/opencode/plugin.hpp"

#include "support/json/json.hpp"

namespace qz::adapters::agents::opencode::plugin {

namespace {

constexpr std::string_view kModule = R"JS(// Quillory collaboration tools for OpenCode; written by the qz daemon.
import fs from "node:fs";
import net from "node:net";
import crypto from "node:crypto";

const CALL_TIMEOUT_MS = 70000;
const IDEMPOTENT_ATTEMPTS = 3;
const KEY = Symbol.for("quillory.opencode.runtime");

class CallError extends Error {
  constructor(message, code, sent) {
    super(message);
    this.code = code;
    this.sent = sent;
  }
}

class Daemon {
  constructor(socket) {
    this.socket = socket;
    this.conn = null;
    this.nextId = 1;
  }
  dial() {
    return new Promise((resolve, reject) => {
      const conn = { sock: null, waiting: new Map(), alive: true, buf: "" };
      let established = false;
      const brk = (reason) => {
        if (!conn.alive) return;
        conn.alive = false;
        for (const [, w] of conn.waiting) {
          clearTimeout(w.timer);
          w.reject(new CallError(reason, undefined, true));
        }
        conn.waiting.clear();
        if (this.conn === conn) this.conn = null;
        conn.sock.destroy();
      };
      conn.brk = brk;
      conn.sock = net.createConnection(this.socket);
      conn.sock.setEncoding("utf8");
      conn.sock.on("data", (chunk) => {
        conn.buf += chunk;
        let nl;
        while ((nl = conn.buf.indexOf("\n")) >= 0) {
          const line = conn.buf.slice(0, nl);
          conn.buf = conn.buf.slice(nl + 1);
          if (!line.trim()) continue;
          let msg;
          try { msg = JSON.parse(line); } catch { continue; }
          if (msg === null || typeof msg !== "object" || msg.id === undefined || msg.id === null) continue;
          const w = conn.waiting.get(msg.id);
          if (!w) continue;
          conn.waiting.delete(msg.id);
          clearTimeout(w.timer);
          if (msg.error) {
            w.reject(new CallError(String(msg.error.message ?? "error"), msg.error.code, true));
          } else {
            w.resolve(msg.result === undefined ? null : msg.result);
          }
        }
      });
      conn.sock.on("error", (err) => {
        if (!established) {
          conn.alive = false;
          reject(new CallError(`connecting to Quillory at ${this.socket}: ${err.message}`, undefined, false));
        } else {
          brk(`connection to Quillory lost: ${err.message}`);
        }
      });
      conn.sock.on("close", () => brk("connection to Quillory closed"));
      conn.sock.on("connect", () => {
        established = true;
        this.request(conn, "hello", { protocol: 1, client_version: "opencode-plugin" }).then(
          () => { this.conn = conn; resolve(conn); },
          (err) => {
            brk("hello failed");
            reject(new CallError(`hello: ${err.message}`, undefined, false));
          });
      });
    });
  }
  request(conn, method, params) {
    return new Promise((resolve, reject) => {
      const id = this.nextId++;
      const timer = setTimeout(() => {
        conn.waiting.delete(id);
        reject(new CallError("Quillory didn't answer in time", undefined, true));
      }, CALL_TIMEOUT_MS);
      conn.waiting.set(id, { resolve, reject, timer });
      conn.sock.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    });
  }
  async attempt(method, params) {
    const conn = this.conn && this.conn.alive ? this.conn : await this.dial();
    return this.request(conn, method, params);
  }
  async call(method, params, idempotent) {
    const attempts = idempotent ? IDEMPOTENT_ATTEMPTS : 2;
    let last = null;
    let sent = false;
    for (let i = 0; i < attempts; i++) {
      try {
        return await this.attempt(method, params);
      } catch (err) {
        last = err;
        if (err.code !== undefined) throw err;
        if (err.sent) sent = true;
        if (err.sent && !idempotent) break;
        this.conn = null;
      }
    }
    const message = last ? last.message : "Quillory is unreachable";
    if (sent && params && params.request_id) {
      throw new CallError(`No answer from Quillory after ${attempts} attempts (${message}). The operation ` +
        `(request_id ${params.request_id}) may have been accepted. Check with read or chats_list before trying ` +
        "again; a new call is a new operation and could duplicate it.", undefined, true);
    }
    if (sent) {
      throw new CallError(`${message}. The call may have reached Quillory; check with read before repeating it.`,
        undefined, true);
    }
    throw new CallError(`${message} (not sent: nothing happened)`, undefined, false);
  }
}

function runtime(options) {
  if (globalThis[KEY]) return globalThis[KEY];
  let secret = "";
  const file = options && typeof options.secret_file === "string" ? options.secret_file : "";
  if (file) {
    try { secret = fs.readFileSync(file, "utf8").trim(); } catch { secret = ""; }
    try { fs.unlinkSync(file); } catch {}
  }
  const state = {
    secret,
    socket: options && typeof options.socket === "string" ? options.socket : "",
    daemon: null,
    cursors: new Map(),
  };
  globalThis[KEY] = state;
  return state;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const QuilloryCollab = async (_input, options) => {
  const state = runtime(options);
  if (!state.secret || !state.socket) return {};
  if (!state.daemon) state.daemon = new Daemon(state.socket);
  const daemon = state.daemon;
  let surface = null;
  for (let attempt = 1; attempt <= 5; attempt++) {
    try {
      surface = await daemon.call("collab.tools", { runtime: { secret: state.secret } }, false);
      break;
    } catch (err) {
      if (err.code !== undefined) break;
      await sleep(300 * attempt);
    }
  }
  if (!surface || !Array.isArray(surface.tools)) return {};
  const schemas = new Map();
  const tool = {};
  for (const def of surface.tools) {
    schemas.set(def.id, def.inputSchema);
    tool[def.id] = {
      description: def.description,
      args: (def.inputSchema && def.inputSchema.properties) || {},
      async execute(args, context) {
        const session = context.sessionID;
        const caller = { secret: state.secret, session };
        const params = { runtime: caller, tool: def.name, arguments: args || {} };
        if (def.idempotent) params.request_id = crypto.randomUUID();
        if (state.cursors.has(session)) params.cursor = state.cursors.get(session);
        const result = await daemon.call("collab.call", params, !!def.idempotent);
        if (result && result.ack) {
          setTimeout(() => {
            state.cursors.set(session, result.ack);
            daemon.call("collab.ack", { runtime: caller, cursor: result.ack }, false).catch(() => {});
          }, 0);
        }
        if (result && result.is_error === true) throw new Error(result.text);
        return (result && result.text) || "";
      },
    };
  }
  return {
    tool,
    "tool.definition": async (input, output) => {
      const schema = schemas.get(input.toolID);
      if (schema) output.jsonSchema = schema;
    },
    "experimental.chat.system.transform": async (_input, output) => {
      if (surface.instructions) output.system.push(surface.instructions);
    },
  };
};
)JS";

}  // namespace

std::string_view module_text() { return kModule; }

std::string config_with_plugin(const std::optional<std::string>& existing, std::string_view url,
                               const json::Value& options) {
  json::Value root = json::Value::object();
  if (existing)
    if (auto v = json::parse(*existing); v.ok() && v.value().is_object()) root = std::move(v).value();
  if (!root.contains("plugin") || !root["plugin"].is_array()) root["plugin"] = json::Value::array();
  json::Value entry = json::Value::array();
  entry.push_back(std::string(url));
  entry.push_back(options);
  root["plugin"].push_back(std::move(entry));
  return json::dump(root);
}

}  // namespace qz::adapters::agents::opencode::plugin

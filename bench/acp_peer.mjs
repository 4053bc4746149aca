// The peer side of bench_acp_updates: the ACP SDK's own client reading a recorded agent stream from a file,
// each session/update parsed and checked by the SDK and handed to a handler that counts it.
const sdk = await import(process.env.QZ_ACP_SDK);
const { Readable } = await import("node:stream");
const fs = await import("node:fs");
let n = 0;
const app = sdk.client({ name: "bench" });
app.onNotification("session/update", async () => { n++; });
const input = Readable.toWeb(fs.createReadStream(process.argv[2]));
const output = new WritableStream({ write() {} });
const conn = app.connect(sdk.ndJsonStream(output, input));
await conn.closed;
process.stdout.write(String(n) + "\n");

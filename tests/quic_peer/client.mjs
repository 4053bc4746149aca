// A QUIC client on another stack (@matrixai/quic, built on quiche and BoringSSL) dialling the daemon's P2P
// endpoint directly. It pins the endpoint id: the verify callback reads the Ed25519 key of the server's
// certificate and refuses the handshake unless it is the id it was given.
//
// node client.mjs PLAN_FILE, with QZ_QUIC_PEER set to the package's folder. The plan:
//   {"host", "port", "endpoint_id", "alpn", "streams": [{"lines": [line, ...], "until_end": bool}, ...]}
// Each stream gets its lines one at a time, each answered by one line read back; with `until_end` the
// client then reads on until the daemon ends the stream. Prints JSON lines:
//   {"step":"connect","ok":true,"peer_key":"<hex>"} or {"step":"connect","ok":false,"error":"…"}
//   {"step":"stream","replies":[…],"ended":bool} per stream.
import { webcrypto, X509Certificate } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const pkg = process.env.QZ_QUIC_PEER;
const { QUICClient } = await import(path.join(pkg, 'node_modules/@matrixai/quic/dist/index.js'));
const { CryptoError } = await import(path.join(pkg, 'node_modules/@matrixai/quic/dist/native/types.js'));

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// The raw Ed25519 key of a DER certificate, as lower-case hex; none for any other key type.
function ed25519Key(der) {
  const key = new X509Certificate(der).publicKey;
  if (key.asymmetricKeyType !== 'ed25519') return undefined;
  return Buffer.from(key.export({ format: 'jwk' }).x, 'base64url').toString('hex');
}

let seenKey;
let client;
try {
  client = await QUICClient.createQUICClient(
    {
      host: plan.host,
      port: plan.port,
      localHost: '127.0.0.1',
      crypto: { ops: { randomBytes: async (data) => webcrypto.getRandomValues(new Uint8Array(data)) } },
      config: {
        applicationProtos: [plan.alpn],
        verifyPeer: true,
        verifyCallback: async (certs) => {
          seenKey = certs.length > 0 ? ed25519Key(certs[0]) : undefined;
          return seenKey === plan.endpoint_id ? undefined : CryptoError.BadCertificate;
        },
        maxIdleTimeout: 20000,
      },
    },
    { timer: 15000 },
  );
} catch (e) {
  out({ step: 'connect', ok: false, error: String(e?.message ?? e), cause: String(e?.cause?.message ?? ''), peer_key: seenKey ?? null });
  process.exit(0);
}
out({ step: 'connect', ok: true, peer_key: seenKey });

// Reads whole lines from a stream's readable side.
function lineReader(readable) {
  const reader = readable.getReader();
  let buf = '';
  const decoder = new TextDecoder();
  return async () => {
    for (;;) {
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        return line;
      }
      let chunk;
      try {
        chunk = await reader.read();
      } catch {
        return undefined;
      }
      if (chunk.done) return undefined;
      buf += decoder.decode(chunk.value, { stream: true });
    }
  };
}

for (const plan_stream of plan.streams) {
  const stream = client.connection.newStream('bidi');
  const writer = stream.writable.getWriter();
  const next = lineReader(stream.readable);
  const replies = [];
  let ended = false;
  for (const line of plan_stream.lines) {
    await writer.write(new TextEncoder().encode(line + '\n'));
    const reply = await next();
    if (reply === undefined) {
      ended = true;
      break;
    }
    replies.push(JSON.parse(reply));
  }
  if (plan_stream.until_end && !ended) {
    while ((await next()) !== undefined) {}
    ended = true;
  }
  out({ step: 'stream', replies, ended });
  try {
    await writer.close();
  } catch {}
}
await client.destroy({ isApp: true, errorCode: 0, force: true });
process.exit(0);

# A relay for the tests, speaking docs/relay.md: TLS on 127.0.0.1 with the test authority's certificate, an
# Ed25519 check of every registration, datagrams forwarded between registered ids, and address probes
# answered on UDP at the same port. What it does is written, one event a line, to EVENTS.
#
#   relay.py PORT_FILE EVENTS CERT KEY [--mode normal|close|garbage|silent] [--no-direct] [--observed-as ADDR]
#            [--late-observed]
#
# --mode close: closes each connection right after TLS; garbage: answers TLS with bytes that are no frame;
# silent: never says anything. --no-direct: probes are not answered, so peers stay on the relay.
# --observed-as: every probe is answered with ADDR, an address where nobody answers.
# --late-observed: a client's probe is answered only once an ADDRS frame from or to it has passed, as a
# loaded relay's answer comes after the peers' handshake.
import argparse, asyncio, os, secrets, ssl, struct, sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

CHALLENGE, REGISTER, REGISTERED, SEND, RECV, ADDRS, OBSERVED, PING, PONG, ERROR, NO_PEER = range(1, 12)
MAX_PAYLOAD = 4096
MAX_QUEUED = 1 << 20
REGISTER_WITHIN = 10
IDLE_LIMIT = 60
ALPN = "qz-relay/1"


def frame(kind, payload=b""):
    return struct.pack(">BH", kind, len(payload)) + payload


class Relay:
    def __init__(self, url, events, no_direct, observed_as=None, late_observed=False):
        self.url = url
        self.events = events
        self.no_direct = no_direct
        self.observed_as = observed_as
        self.late_observed = late_observed
        self.held = {}     # id -> the address its probe came from, not told yet
        self.addrs_passed = set()  # ids an ADDRS frame came from or went to
        self.clients = {}  # id -> writer
        self.tokens = {}   # probe token -> id

    def log(self, line):
        self.events.write(line + "\n")
        self.events.flush()

    def send(self, writer, data):
        # A connection that does not read is not queued for without end: its datagrams are dropped.
        if writer.transport.get_write_buffer_size() > MAX_QUEUED:
            return
        writer.write(data)

    async def read_frame(self, reader):
        head = await reader.readexactly(3)
        kind, length = struct.unpack(">BH", head)
        if length > MAX_PAYLOAD:
            raise ValueError("frame too large")
        return kind, await reader.readexactly(length)

    async def refuse(self, writer, code, text):
        writer.write(frame(ERROR, struct.pack(">H", code) + text.encode()))
        await writer.drain()
        writer.close()

    async def serve(self, reader, writer):
        ident = None
        try:
            nonce = secrets.token_bytes(32)
            writer.write(frame(CHALLENGE, nonce))
            await writer.drain()
            try:
                kind, payload = await asyncio.wait_for(self.read_frame(reader), REGISTER_WITHIN)
            except ValueError:
                await self.refuse(writer, 2, "protocol error")
                return
            if kind != REGISTER or len(payload) != 96:
                await self.refuse(writer, 2, "expected a registration")
                return
            key, sig = payload[:32], payload[32:]
            message = b"qz-relay/1 register\n" + self.url.encode() + b"\n" + nonce
            try:
                Ed25519PublicKey.from_public_bytes(key).verify(sig, message)
            except (InvalidSignature, ValueError):
                self.log("refused " + key.hex() + " bad signature")
                await self.refuse(writer, 1, "bad signature")
                return
            ident = key
            old = self.clients.get(ident)
            if old is not None:
                old.write(frame(ERROR, struct.pack(">H", 3) + b"registered again elsewhere"))
                old.close()
            self.clients[ident] = writer
            token = secrets.token_bytes(16)
            self.tokens[token] = ident
            writer.write(frame(REGISTERED, token))
            self.log("registered " + ident.hex())
            while True:
                try:
                    kind, payload = await asyncio.wait_for(self.read_frame(reader), IDLE_LIMIT)
                except ValueError:
                    await self.refuse(writer, 2, "protocol error")
                    return
                if kind in (SEND, ADDRS) and len(payload) >= 32:
                    dst = payload[:32]
                    to = self.clients.get(dst)
                    if to is None:
                        self.send(writer, frame(NO_PEER, dst))
                        continue
                    self.send(to, frame(RECV if kind == SEND else ADDRS, ident + payload[32:]))
                    if kind == ADDRS:
                        self.log("addrs " + ident.hex() + " " + dst.hex() + " " + payload[32:].decode().strip())
                        for who in (ident, dst):
                            self.addrs_passed.add(who)
                            if who in self.held:
                                self.tell_observed(who, self.held.pop(who))
                elif kind == PING:
                    self.send(writer, frame(PONG, payload))
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, ssl.SSLError):
            pass
        finally:
            if ident is not None and self.clients.get(ident) is writer:
                del self.clients[ident]
                self.tokens = {t: i for t, i in self.tokens.items() if i != ident}
                self.log("gone " + ident.hex())
            writer.close()

    def probe(self, data, addr):
        if self.no_direct or not data.startswith(b"QZRP"):
            return
        ident = self.tokens.get(data[4:])
        if ident not in self.clients:
            return
        seen = self.observed_as or f"{addr[0]}:{addr[1]}"
        if self.late_observed and ident not in self.addrs_passed:
            self.held[ident] = seen
            return
        self.tell_observed(ident, seen)

    def tell_observed(self, ident, seen):
        writer = self.clients.get(ident)
        if writer is None:
            return
        self.send(writer, frame(OBSERVED, seen.encode()))
        self.log("observed " + ident.hex() + " " + seen)


class Probes(asyncio.DatagramProtocol):
    def __init__(self, relay):
        self.relay = relay

    def datagram_received(self, data, addr):
        self.relay.probe(data, addr)


async def misbehave(mode, reader, writer):
    if mode == "close":
        writer.close()
    elif mode == "garbage":
        writer.write(b"\xff\xff\xffthis is not a relay frame\r\n")
        await writer.drain()
        await reader.read()
        writer.close()
    elif mode == "silent":
        await reader.read()
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port_file")
    ap.add_argument("events")
    ap.add_argument("cert")
    ap.add_argument("key")
    ap.add_argument("--mode", default="normal")
    ap.add_argument("--no-direct", action="store_true")
    ap.add_argument("--observed-as")
    ap.add_argument("--late-observed", action="store_true")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols([ALPN])
    events = open(args.events, "a")
    loop = asyncio.get_running_loop()
    holder = {}

    async def handle(reader, writer):
        if args.mode != "normal":
            await misbehave(args.mode, reader, writer)
        else:
            await holder["relay"].serve(reader, writer)

    # The probes' UDP port is the TLS port: take a TCP port, then the same UDP one, until both are free.
    while True:
        server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=ctx)
        port = server.sockets[0].getsockname()[1]
        try:
            relay = Relay(f"https://127.0.0.1:{port}/", events, args.no_direct, args.observed_as,
                          args.late_observed)
            await loop.create_datagram_endpoint(lambda: Probes(relay), local_addr=("127.0.0.1", port))
            holder["relay"] = relay
            break
        except OSError:
            server.close()
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

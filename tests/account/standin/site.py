#!/usr/bin/env python3
# Stands in for the Quillory account site in the account tests, on 127.0.0.1 (HTTPS with the tests' own
# authority when given a certificate, plain http otherwise). Every request's signature is checked with the
# machine's public key from its headers (and against ROOT/machine when the test wrote one); a request that
# fails the check is answered 401 and logged with "sig_ok": false, so a wrong signature, path, body or
# timestamp fails the test. Answers come from ROOT/answers/NAME.json, NAME being the path after
# /api/machines/ with "/" as "_" (or "push_send"): a JSON list whose first answer is taken, the last one
# staying for every later request. An answer: {"status": 200, "json": ..., "raw": "...", "headers": {...},
# "hang": true, "truncate": true}.
import hashlib, http.server, json, os, ssl, sys, threading, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "py"))
from standin_http import serve  # noqa: E402

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

root, port_file = sys.argv[1], sys.argv[2]
cert = sys.argv[3] if len(sys.argv) > 4 else None
key = sys.argv[4] if len(sys.argv) > 4 else None
lock = threading.Lock()


def check(handler, path, body):
    machine = handler.headers.get("X-Quillory-Machine", "")
    stamp = handler.headers.get("X-Quillory-Timestamp", "")
    sig = handler.headers.get("X-Quillory-Signature", "")
    try:
        expected = open(os.path.join(root, "machine")).read().strip()
    except OSError:
        expected = None
    if expected is not None and machine != expected:
        return False, "wrong machine"
    if handler.headers.get("Content-Type") != "application/json":
        return False, "wrong content type"
    if not stamp.isdigit() or abs(int(stamp) - time.time() * 1000) > 300_000:
        return False, "stale timestamp"
    message = "\n".join(["quillory-machine-v1", "POST " + path, machine, stamp,
                         hashlib.sha256(body).hexdigest()]).encode()
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(machine)).verify(bytes.fromhex(sig), message)
    except (ValueError, InvalidSignature):
        return False, "bad signature"
    if len(machine) != 64 or machine != machine.lower() or sig != sig.lower() or len(sig) != 128:
        return False, "not lower-case hex"
    return True, ""


def next_answer(name):
    path = os.path.join(root, "answers", name + ".json")
    with lock:
        try:
            answers = json.load(open(path))
        except OSError:
            return {"status": 404, "json": {"error": "no script for " + name}}
        first = answers[0]
        if len(answers) > 1:
            tmp = path + ".tmp"
            json.dump(answers[1:], open(tmp, "w"))
            os.rename(tmp, path)
        return first


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = self.path
        ok, why = check(self, path, body)
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        entry = {"path": path, "body": parsed, "raw": body.decode("utf-8", "replace"), "sig_ok": ok, "why": why,
                 "machine": self.headers.get("X-Quillory-Machine"), "ua": self.headers.get("User-Agent")}
        with lock:
            with open(os.path.join(root, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")
        if not ok:
            return self.answer({"status": 401, "json": {"error": why}})
        if path.startswith("/api/machines/"):
            name = path[len("/api/machines/"):].replace("/", "_")
        else:
            name = path.strip("/").replace("/", "_").replace("api_", "")
        self.answer(next_answer(name))

    def answer(self, a):
        if a.get("hang"):
            time.sleep(3600)
            return
        if "raw" in a:
            data = a["raw"].encode()
        elif "json" in a:
            data = json.dumps(a["json"]).encode()
        else:
            data = b""
        self.send_response(a.get("status", 200))
        for k, v in a.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data) * 2 if a.get("truncate") else len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True


serve(Handler, port_file, cert, key)

#!/usr/bin/env python3
# Stands in for the vendor's OAuth usage endpoint (GET /api/oauth/usage) over HTTPS with the tests' own
# authority. ROOT/answers.json maps each sign-in token to the JSON its account answers; a request whose
# bearer is not one of them, or that lacks the OAuth beta header, is answered 401. Every request is logged
# to ROOT/requests.jsonl with its path, bearer and whether it was accepted.
import http.server, json, os, sys, threading
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "py"))
from standin_http import serve  # noqa: E402

root, port_file, cert, key = sys.argv[1:5]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        auth = self.headers.get("Authorization", "")
        bearer = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        try:
            with open(os.path.join(root, "answers.json")) as f:
                answers = json.load(f)
        except OSError:
            answers = {}
        accepted = (self.path == "/api/oauth/usage" and bearer in answers
                    and "oauth-2025-04-20" in self.headers.get("anthropic-beta", ""))
        with lock, open(os.path.join(root, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": self.path, "bearer": bearer, "accepted": accepted}) + "\n")
        body = json.dumps(answers[bearer] if accepted else {"error": "unknown token"}).encode()
        self.send_response(200 if accepted else 401)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


serve(Handler, port_file, cert, key)

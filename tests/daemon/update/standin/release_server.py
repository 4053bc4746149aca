#!/usr/bin/env python3
# Stands in for the release server in the self-update tests: serves a folder over TLS on 127.0.0.1 with the
# test authority's certificate, records every request's path and User-Agent, and plays a few hostile
# servers: a file named NAME.hang makes NAME never answer, NAME.lie makes it announce a huge length.
import http.server, os, ssl, sys, threading, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "common", "py"))
from standin_http import serve  # noqa: E402

cert, key, root, port_file = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(f"{self.path} {self.headers.get('User-Agent')}\n")
        path = os.path.join(root, self.path.lstrip("/"))
        if os.path.exists(path + ".hang"):
            time.sleep(3600)
            return
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = open(path, "rb").read()
        self.send_response(200)
        if os.path.exists(path + ".lie"):
            self.send_header("Content-Length", "536870913")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


serve(Handler, port_file, cert, key)

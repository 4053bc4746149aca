# The serving end the Python stand-ins share: a threaded HTTP server on 127.0.0.1 with an ephemeral port,
# over TLS when given a certificate, whose port is written to `port_file` atomically (the test waits for the
# file, so it never reads half a number).
import http.server, os, ssl


def serve(handler, port_file, cert=None, key=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()

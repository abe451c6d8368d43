#!/usr/bin/env python3
"""A small HTTPS file server for the update tests.

Usage: feed_server.py ROOT CERT KEY LOG
Serves ROOT on 127.0.0.1 on a free port, prints the port on the first line of
standard output, and appends "<path>\t<user agent>" to LOG for every request.
A file <path>.endless holding an HTTP status makes <path> answer with that
status and a body that never ends.
"""
import http.server
import os
import ssl
import sys
import threading

root, cert, key, log = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        with open(log, "a") as f:
            f.write("%s\t%s\n" % (self.path, self.headers.get("User-Agent", "")))
        endless = os.path.join(root, self.path.split("?")[0].lstrip("/") + ".endless")
        if os.path.isfile(endless):
            with open(endless) as f:
                self.send_response(int(f.read().strip() or "200"))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            chunk = b"x" * 65536
            self.close_connection = True
            try:
                while True:
                    self.wfile.write(chunk)
            except (OSError, ssl.SSLError):
                return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
# The test holds our standard input open; when it ends, however it ends, so do we.
def watch_parent():
    sys.stdin.buffer.read()
    os._exit(0)


threading.Thread(target=watch_parent, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()

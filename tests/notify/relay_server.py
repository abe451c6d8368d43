#!/usr/bin/env python3
"""A stand-in notification relay for the relay client tests.

Usage: relay_server.py CERT KEY LOG
Listens with TLS on 127.0.0.1 on a free port, prints the port, and appends
"<method>\t<raw path>\t<authorization>\t<user agent>" to LOG per request.
The bearer token picks the answer.
"""
import http.server
import os
import ssl
import sys
import threading
import time

cert, key, log = sys.argv[1:4]

ANSWERS = {
    "ok": (200, b'{"devices":[{"id":"abcd1234","name":"Laptop","registered_at":"2026-01-02T03:04:05Z","today":3,"limit":50}]}'),
    "empty": (204, b""),
    "missing-name": (200, b'{"devices":[{"id":"abcd1234"}]}'),
    "denied": (401, b'{"error":"bad token"}'),
    "broken": (500, b"<html>oops</html>"),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_DELETE(self):
        auth = self.headers.get("Authorization", "")
        with open(log, "a") as f:
            f.write("%s\t%s\t%s\t%s\n" % (self.command, self.path, auth, self.headers.get("User-Agent", "")))
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if token == "slow":
            time.sleep(5)
        if token == "endless":
            # An answer that never ends: the client must stop reading it.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                while True:
                    self.wfile.write(b"x" * 65536)
            except OSError:
                return
        if token == "redirect":
            self.send_response(307)
            self.send_header("Location", "/elsewhere")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status, body = ANSWERS.get(token, (404, b'{"error":"no such token"}'))
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)


def watch_parent():
    sys.stdin.buffer.read()
    os._exit(0)


threading.Thread(target=watch_parent, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()

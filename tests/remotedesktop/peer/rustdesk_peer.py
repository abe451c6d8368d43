#!/usr/bin/env python3
"""A scripted RustDesk peer for the tests, on 127.0.0.1.

It prints the port it listens on, takes one connection and then, by mode:
  echo     sends every frame's payload back unchanged, in its own frame;
  toolong  sends only the 4 header bytes of a frame stating 67,108,865 bytes
           and keeps the connection open until the client closes it;
  silent   never accepts, with the smallest backlog: once one connection
           waits in it, further connection attempts get no answer.
  desktop  a signing-in, streaming peer (see desktop.py) configured by a
           JSON file given as the second argument; it takes connection after
           connection.
Frame headers follow the format: the low 2 bits hold the header length minus
one, the bits above them the payload length, little-endian, shortest form.
"""
import socket
import sys


def header(length):
    if length <= 0x3F:
        n = 1
    elif length <= 0x3FFF:
        n = 2
    elif length <= 0x3FFFFF:
        n = 3
    else:
        n = 4
    return (length * 4 + n - 1).to_bytes(n, "little")


def frames(conn):
    buf = bytearray()
    while True:
        while True:
            if not buf:
                break
            n = (buf[0] & 3) + 1
            if len(buf) < n:
                break
            length = int.from_bytes(buf[:n], "little") >> 2
            if len(buf) < n + length:
                break
            yield bytes(buf[n:n + length])
            del buf[:n + length]
        data = conn.recv(65536)
        if not data:
            return
        buf += data


def main():
    mode = sys.argv[1]
    if mode == "desktop":
        import desktop
        desktop.serve(sys.argv[2])
        return
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(0 if mode == "silent" else 1)
    print(server.getsockname()[1], flush=True)
    if mode == "silent":
        sys.stdin.read()
        return
    conn, _ = server.accept()
    if mode == "echo":
        out = bytearray()
        for payload in frames(conn):
            conn.sendall(header(len(payload)) + payload)
    elif mode == "toolong":
        conn.sendall(header(67108865))
        while conn.recv(65536):
            pass
    conn.close()


if __name__ == "__main__":
    main()

"""The desktop mode of the scripted RustDesk peer: it sends its Hash, checks
the client's password proof, may ask for a two-factor code or refuse, then
answers with its PeerInfo and streams H.264 access units read from a file.
Every message the client sends is written to a log, one JSON object a line.

The configuration (a JSON file):
  password     the password the proof must match
  code         a two-factor code to ask for after the password (optional)
  refuse       a text to refuse every login with (optional)
  approval     answer the first login with "No Password Access" (optional)
  hostname, platform, width, height   the PeerInfo
  video        a file of H.264 access units, each preceded by a 4-byte
               big-endian length (optional); the first is a key frame
  fps          how fast to send them (default 30); "loop": start over
  drop_after   close each connection after this many video frames (optional)
  send_log     where to write "index monotonic-seconds" of each frame sent (optional)
  log          where to write the client's messages
  port_file    where to write the port once listening
"""
import hashlib
import json
import os
import select
import socket
import struct
import time


# --- protobuf wire format, by hand ------------------------------------------------

def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def key(field, wire):
    return varint(field << 3 | wire)


def f_varint(field, n):
    return key(field, 0) + varint(n) if n else b""


def f_bytes(field, data):
    if isinstance(data, str):
        data = data.encode()
    return key(field, 2) + varint(len(data)) + data


def read_varint(buf, i):
    shift = 0
    n = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def fields(buf):
    """Every field as (number, wire type, value): ints for varints, bytes otherwise."""
    i = 0
    out = []
    while i < len(buf):
        k, i = read_varint(buf, i)
        num, wire = k >> 3, k & 7
        if wire == 0:
            v, i = read_varint(buf, i)
        elif wire == 2:
            n, i = read_varint(buf, i)
            v = bytes(buf[i:i + n])
            i += n
        elif wire == 1:
            v = bytes(buf[i:i + 8])
            i += 8
        elif wire == 5:
            v = bytes(buf[i:i + 4])
            i += 4
        else:
            raise ValueError("wire type %d" % wire)
        out.append((num, wire, v))
    return out


def first(fs, num, default=None):
    for n, _, v in fs:
        if n == num:
            return v
    return default


def packed(data):
    out = []
    i = 0
    while i < len(data):
        v, i = read_varint(data, i)
        out.append(v)
    return out


def signed32(n):
    n &= 0xFFFFFFFF
    return n - (1 << 32) if n & 0x80000000 else n


def zigzag(n):
    return (n >> 1) ^ -(n & 1)


# --- frames -----------------------------------------------------------------------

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


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.closed = False

    def send(self, payload):
        self.sock.sendall(header(len(payload)) + payload)

    def poll(self, timeout):
        """Messages that arrived within the timeout (none at all when closed)."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        if r:
            data = self.sock.recv(1 << 20)
            if not data:
                self.closed = True
            self.buf += data
        out = []
        while self.buf:
            n = (self.buf[0] & 3) + 1
            if len(self.buf) < n:
                break
            length = int.from_bytes(self.buf[:n], "little") >> 2
            if len(self.buf) < n + length:
                break
            out.append(bytes(self.buf[n:n + length]))
            del self.buf[:n + length]
        return out


# --- messages ---------------------------------------------------------------------

def msg(field, body):
    return f_bytes(field, body)


def peer_info(cfg):
    display = (f_varint(3, cfg.get("width", 1920)) + f_varint(4, cfg.get("height", 1080))
               + f_bytes(5, "Screen 1") + f_varint(6, 1))
    info = (f_bytes(1, "peeruser") + f_bytes(2, cfg.get("hostname", "peerhost"))
            + f_bytes(3, cfg.get("platform", "Linux")) + f_bytes(4, display) + f_bytes(7, "1.2.3"))
    return info


def login_error(text):
    return msg(8, f_bytes(1, text))


def login_ok(cfg):
    return msg(8, f_bytes(2, peer_info(cfg)))


def video_frame(au, key_frame, pts):
    encoded = f_bytes(1, au) + f_varint(2, 1 if key_frame else 0) + f_varint(3, pts)
    frames = f_bytes(1, encoded)
    return msg(6, f_bytes(10, frames))


def describe(payload):
    """The client's message as a JSON-ready record."""
    top = fields(payload)
    if not top:
        return {"type": "empty"}
    num, _, body = top[0]
    fs = fields(body) if isinstance(body, bytes) else []
    if num == 5:
        return {"type": "testDelay", "time": first(fs, 1, 0), "fromClient": bool(first(fs, 2, 0))}
    if num == 7:
        return {"type": "login", "username": first(fs, 1, b"").decode(), "password": first(fs, 2, b"").hex(),
                "myId": first(fs, 4, b"").decode(), "myName": first(fs, 5, b"").decode(),
                "sessionId": first(fs, 10, 0), "version": first(fs, 11, b"").decode(),
                "platform": first(fs, 13, b"").decode()}
    if num == 10:
        mods = []
        for n, w, v in fs:
            if n == 4:
                mods += packed(v) if w == 2 else [v]
        return {"type": "mouse", "mask": signed32(first(fs, 1, 0)), "x": zigzag(first(fs, 2, 0)),
                "y": zigzag(first(fs, 3, 0)), "modifiers": mods}
    if num == 15:
        rec = {"type": "key", "down": bool(first(fs, 1, 0)), "press": bool(first(fs, 2, 0)),
               "mode": first(fs, 9, 0)}
        mods = []
        for n, w, v in fs:
            if n == 3:
                rec["control"] = v
            elif n == 4:
                rec["chr"] = v
            elif n == 5:
                rec["unicode"] = v
            elif n == 6:
                rec["seq"] = v.decode()
            elif n == 8:
                mods += packed(v) if w == 2 else [v]
        rec["modifiers"] = mods
        return rec
    if num == 19:
        misc = {"type": "misc"}
        for n, w, v in fs:
            if n == 9:
                misc["closeReason"] = v.decode()
            elif n == 31:
                misc["refreshVideoDisplay"] = v
            elif n == 5:
                misc["switchDisplay"] = first(fields(v), 1, 0)
            elif n == 7:
                misc["option"] = True
        return misc
    if num == 27:
        return {"type": "auth2fa", "code": first(fs, 1, b"").decode()}
    return {"type": "other", "field": num}


def read_video(path):
    """Length-prefixed access units, or an Annex-B stream cut at its access unit delimiters."""
    units = []
    if not path:
        return units
    with open(path, "rb") as f:
        data = f.read()
    aud = b"\x00\x00\x00\x01\x09"
    if data.startswith(aud):
        return [aud + part for part in data.split(aud) if part]
    i = 0
    while i + 4 <= len(data):
        (n,) = struct.unpack(">I", data[i:i + 4])
        units.append(data[i + 4:i + 4 + n])
        i += 4 + n
    return units


# --- the session ------------------------------------------------------------------

def session(conn, cfg, log):
    salt, challenge = "peersalt", "challenge%d" % int(time.time() * 1000)
    conn.send(msg(9, f_bytes(1, salt) + f_bytes(2, challenge)))
    password = cfg.get("password", "")
    expected = hashlib.sha256(hashlib.sha256((password + salt).encode()).digest() + challenge.encode()).digest()
    need_code = bool(cfg.get("code"))
    approval = bool(cfg.get("approval"))
    streaming = False
    units = read_video(cfg.get("video"))
    fps = float(cfg.get("fps", 30))
    loop = bool(cfg.get("loop"))
    drop_after = cfg.get("drop_after")
    send_log = open(cfg["send_log"], "a") if cfg.get("send_log") else None
    index = 0
    sent = 0
    next_at = 0.0
    while not conn.closed:
        wait = 0.5
        if streaming and units and (loop or index < len(units)):
            wait = max(0.0, next_at - time.monotonic())
        for payload in conn.poll(wait):
            rec = describe(payload)
            log.write(json.dumps(rec) + "\n")
            log.flush()
            t = rec["type"]
            if t == "testDelay" and rec["fromClient"]:
                conn.send(payload)  # the client's ping comes back unchanged
            elif t == "login":
                if cfg.get("refuse") is not None:
                    conn.send(login_error(cfg["refuse"]))
                elif approval:
                    approval = False
                    conn.send(login_error("No Password Access"))
                elif bytes.fromhex(rec["password"]) != expected:
                    conn.send(login_error("Wrong Password"))
                elif need_code:
                    conn.send(login_error("2FA Required"))
                else:
                    conn.send(login_ok(cfg))
                    streaming = True
                    next_at = time.monotonic()
            elif t == "auth2fa":
                if rec["code"] == cfg.get("code"):
                    need_code = False
                    conn.send(login_ok(cfg))
                    streaming = True
                    next_at = time.monotonic()
                else:
                    conn.send(login_error("Wrong 2FA Code"))
            elif t == "misc" and "refreshVideoDisplay" in rec and streaming:
                index = 0
        if conn.closed:
            return
        if streaming and units and (loop or index < len(units)) and time.monotonic() >= next_at:
            if index >= len(units):
                index = 0
            if send_log:
                send_log.write("%d %.6f\n" % (index, time.monotonic()))
                send_log.flush()
            conn.send(video_frame(units[index], index == 0, sent))
            index += 1
            sent += 1
            next_at += 1.0 / fps
            if time.monotonic() - next_at > 1.0:
                next_at = time.monotonic()
            if drop_after is not None and sent >= drop_after:
                return


def serve(config_path):
    with open(config_path) as f:
        cfg = json.load(f)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", cfg.get("port", 0)))
    server.listen(4)
    port = server.getsockname()[1]
    print(port, flush=True)
    if cfg.get("port_file"):
        with open(cfg["port_file"] + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(cfg["port_file"] + ".tmp", cfg["port_file"])
    with open(cfg["log"], "a") as log:
        while True:
            sock, _ = server.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            log.write(json.dumps({"type": "connected"}) + "\n")
            log.flush()
            try:
                session(Conn(sock), cfg, log)
            except (ConnectionError, OSError):
                pass
            sock.close()
            log.write(json.dumps({"type": "disconnected"}) + "\n")
            log.flush()

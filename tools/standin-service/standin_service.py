#!/usr/bin/env python3
"""Stand-in for the account service and its discovery relays, on loopback only.

A test peer and development aid, never shipped. See README.md beside this file.
"""

import argparse
import base64
import json
import os
import secrets
import select
import socket
import socketserver
import struct
import sys
import threading
import time
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

DEMO_EMAIL = "demo@velquarrine.test"
COOKIE_DAYS = 7


# Newest first, as the service lists them.
ANNOUNCEMENTS = [
    {"date": "2026-03-01", "markdown": "# Welcome\nStand-in notice."},
    {"date": "2026-02-01", "markdown": "## New nodes\nMore **nodes** in `Proxy`:\n\n- Tokyo\n- Singapore"},
    {"date": "2026-01-01", "markdown": "## Maintenance\nA short break on the *first* of the month."},
]


def rc4(key: bytes, data: bytes) -> bytes:
    if not key:
        return data
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def wrap(obj, key: str) -> str:
    text = obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    return base64.b64encode(rc4(key.encode(), text.encode())).decode()


def is_loopback(host: str) -> bool:
    return host in ("localhost", "::1") or host.startswith("127.")


# ---------------------------------------------------------------- proxy nodes

def pipe(a: socket.socket, b: socket.socket) -> None:
    socks = [a, b]
    try:
        while True:
            ready, _, _ = select.select(socks, [], [], 60)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        a.close()
        b.close()


def dial(host: str, port: int) -> socket.socket:
    if not is_loopback(host):
        raise OSError("the stand-in only forwards to loopback")
    return socket.create_connection((host, port), timeout=10)


class HttpProxy(socketserver.StreamRequestHandler):
    """HTTP proxy node: CONNECT tunnels and absolute-form requests, loopback targets only."""

    def handle(self):
        self.server.hits += 1
        line = self.rfile.readline(65536).decode("latin-1")
        parts = line.split()
        if len(parts) < 3:
            return
        head = []
        while True:
            h = self.rfile.readline(65536)
            if h in (b"\r\n", b"\n", b""):
                break
            head.append(h)
        method, target = parts[0], parts[1]
        try:
            if method == "CONNECT":
                host, _, port = target.rpartition(":")
                upstream = dial(host.strip("[]"), int(port))
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                pipe(self.connection, upstream)
                return
            url = urlsplit(target)
            upstream = dial(url.hostname or "", url.port or 80)
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            upstream.sendall(f"{method} {path} {parts[2]}\r\n".encode("latin-1") + b"".join(
                h for h in head if not h.lower().startswith(b"proxy-")) + b"\r\n")
            pipe(self.connection, upstream)
        except (OSError, ValueError):
            try:
                self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass


class Socks5Proxy(socketserver.StreamRequestHandler):
    """SOCKS5 node without authentication: CONNECT to loopback targets only."""

    def handle(self):
        self.server.hits += 1
        conn = self.connection
        try:
            ver, n = conn.recv(2)
            conn.recv(n)
            conn.sendall(b"\x05\x00")
            ver, cmd, _, atyp = conn.recv(4)
            if atyp == 1:
                host = socket.inet_ntoa(conn.recv(4))
            elif atyp == 3:
                host = conn.recv(conn.recv(1)[0]).decode()
            else:
                host = socket.inet_ntop(socket.AF_INET6, conn.recv(16))
            port = struct.unpack("!H", conn.recv(2))[0]
            if cmd != 1:
                conn.sendall(b"\x05\x07\x00\x01" + b"\0" * 6)
                return
            upstream = dial(host, port)
            conn.sendall(b"\x05\x00\x00\x01" + b"\0" * 6)
            pipe(conn, upstream)
        except (OSError, ValueError, IndexError):
            try:
                conn.sendall(b"\x05\x05\x00\x01" + b"\0" * 6)
            except OSError:
                pass


class NodeServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.hits = 0


# ---------------------------------------------------------------- service

class Service:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.reply_key = args.reply_key
        self.relay_key = args.relay_key
        self.password = args.password or secrets.token_urlsafe(9)
        self.log_path = args.log
        self.sessions = {}  # session token -> uid
        self.log = []
        self.switches = {}
        self.nodes = []
        for i in range(args.nodes):
            for kind, handler in (("http", HttpProxy), ("socks5", Socks5Proxy)):
                server = NodeServer(handler)
                threading.Thread(target=server.serve_forever, daemon=True).start()
                self.nodes.append((f"standin-{kind}-{i + 1}", kind, server))
        self.base = ""

    def switch(self, name, default=None):
        with self.lock:
            return self.switches.get(name, default)

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
        if self.log_path:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def user_info(self):
        expired = self.switch("expired", False)
        return {
            "username": "demo",
            "true_name": "Demo User",
            "traffic": {"total": 107374182400, "used": 1073741824},
            "last_checkin": "2026-01-01 08:00:00",
            "reg_date": "2025-01-01 08:00:00",
            "balance": "0.00",
            "class": 1,
            "class_expire": "2020-01-01 00:00:00" if expired else "2099-12-31 23:59:59",
            "node_speedlimit": 0,
            "node_connector": 3,
            "pc_sub": "" if self.switch("blankSub", False) else self.base + (self.switch("subPath", "") or "/sub/demo.yaml"),
            "android_sub": [],
            "defaultProxy": "",
        }

    def subscription(self):
        # Names go out as JSON strings, which YAML reads as they are.
        def q(v):
            return json.dumps(v, ensure_ascii=False)

        extra_nodes = self.switch("extraNodes", []) or []
        extra_groups = self.switch("extraGroups", []) or []
        lines = ["mixed-port: 7890", "mode: rule", "proxies:"]
        for name, kind, server in self.nodes:
            lines += [f"  - name: {name}", f"    type: {kind}", "    server: 127.0.0.1",
                      f"    port: {server.server_address[1]}"]
        # An aggregated subscription's size: this many more nodes, all on the first node's port.
        bulk_port = self.nodes[0][2].server_address[1] if self.nodes else 9
        extra_nodes = list(extra_nodes) + [{"name": f"bulk-{i + 1}", "port": bulk_port}
                                           for i in range(int(self.switch("bulkNodes", 0) or 0))]
        for node in extra_nodes:
            lines += [f"  - name: {q(node['name'])}", "    type: http", "    server: 127.0.0.1",
                      f"    port: {int(node['port'])}"]
        names = [n for n, _, _ in self.nodes]
        lines += ["proxy-groups:", "  - name: Proxy", "    type: select", "    proxies:"]
        lines += [f"      - {q(n)}" for n in ["Auto"] + names + [node["name"] for node in extra_nodes]]
        lines += ["  - name: Auto", "    type: url-test", "    url: http://127.0.0.1/generate_204",
                  "    interval: 300", "    proxies:"]
        lines += [f"      - {n}" for n in names]
        for group in extra_groups:
            lines += [f"  - name: {q(group['name'])}", "    type: select", "    proxies:"]
            lines += [f"      - {q(n)}" for n in group["proxies"]]
        lines += ["rules:", "  - MATCH,Proxy", ""]
        return "\n".join(lines)

    def real_names_subscription(self):
        # Shaped as the common converters write it: flag emoji and Chinese in every name, rate
        # suffixes, nodes as flow mappings (plain and quoted names), groups in block style.
        # Only the first http and socks5 nodes are real; the others point at the http node's
        # port and never carry traffic here.
        http = next(s.server_address[1] for _, k, s in self.nodes if k == "http")
        socks = next(s.server_address[1] for _, k, s in self.nodes if k == "socks5")
        nodes = ["🇭🇰 D00 香港宽频1", "🇯🇵 东京 01 [0.5]", "🇺🇸 美国 洛杉矶 02 [0.5]", "🇸🇬 新加坡 03 [1.5]",
                 "🇹🇼 台湾 04"]
        members = "\n".join(f"      - {n}" for n in nodes)
        return f"""mixed-port: 7890
allow-lan: false
mode: rule
log-level: info
proxies:
  - {{name: {nodes[0]}, server: 127.0.0.1, port: {http}, type: http}}
  - {{name: "{nodes[1]}", server: 127.0.0.1, port: {http}, type: ss, cipher: aes-128-gcm, password: c3RhbmQtaW4, udp: true}}
  - {{name: "{nodes[2]}", server: 127.0.0.1, port: {http}, type: vmess, uuid: 8d5c1e7a-3b0f-4c2e-9a41-6f2d0b7c9e13, alterId: 0, cipher: auto, tls: true, skip-cert-verify: true}}
  - {{name: "{nodes[3]}", server: 127.0.0.1, port: {http}, type: trojan, password: stand-in, sni: localhost, skip-cert-verify: true, udp: true}}
  - {{name: {nodes[4]}, server: 127.0.0.1, port: {socks}, type: socks5}}
proxy-groups:
  - name: 🚀 节点选择
    type: select
    proxies:
      - ♻️ 自动选择
{members}
      - DIRECT
  - name: ♻️ 自动选择
    type: url-test
    url: http://127.0.0.1/generate_204
    interval: 300
    tolerance: 50
    proxies:
{members}
  - name: 🎯 全球直连
    type: select
    proxies:
      - DIRECT
  - name: 🐟 漏网之鱼
    type: select
    proxies:
      - 🚀 节点选择
      - 🎯 全球直连
      - ♻️ 自动选择
rules:
  - DOMAIN-SUFFIX,local,🎯 全球直连
  - IP-CIDR,192.168.0.0/16,🎯 全球直连,no-resolve
  - MATCH,🐟 漏网之鱼
"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service: Service = None

    def log_message(self, fmt, *args):
        pass

    # -- plumbing

    def send(self, status, body, content_type="text/plain; charset=utf-8", cookies=(), headers=()):
        data = body.encode() if isinstance(body, str) else body
        path = urlsplit(self.path).path
        stall = path in (self.service.switch("stall", []) or [])
        slow_ms = (self.service.switch("slowMs", {}) or {}).get(path, 0)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data) + (1 if stall else 0)))
        for c in cookies:
            self.send_header("Set-Cookie", c)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if stall:
            # Head and body but one byte short of the announced length, then silence.
            self.wfile.write(data)
            self.wfile.flush()
            time.sleep(3600)
            return
        if slow_ms:
            step = max(1, len(data) // 10)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(slow_ms / 1000 / 10)
            return
        self.wfile.write(data)

    def envelope(self, name, data, cookies=()):
        forced = (self.service.switch("envelope", {}) or {}).get(name)
        if forced:
            env = {"code": forced[0], "info": forced[1], "data": None}
        else:
            env = {"code": 200, "info": "ok", "data": data}
        self.send(200, wrap(env, self.service.reply_key), cookies=cookies)

    def cookies(self):
        out = {}
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name:
                out[name] = value
        return out

    def signed_in(self):
        c = self.cookies()
        with self.service.lock:
            return self.service.sessions.get(c.get("session")) == c.get("uid") and "uid" in c

    # -- methods

    def do_GET(self):
        self.route("GET", b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.route("POST", self.rfile.read(length) if length else b"")

    def route(self, method, body):
        svc = self.service
        url = urlsplit(self.path)
        path = url.path
        if not path.startswith("/control"):
            svc.record({"method": method, "path": self.path, "host": self.headers.get("Host"),
                        "cookie": self.headers.get("Cookie"), "userAgent": self.headers.get("User-Agent"),
                        "body": body.decode("utf-8", "replace")})
        status = (svc.switch("status", {}) or {}).get(path)
        if status and not path.startswith("/control"):
            return self.send(int(status), "forced status")
        moved = (svc.switch("redirect", {}) or {}).get(path)
        if moved and not path.startswith("/control"):
            return self.send(int(moved[0]), "", headers=[("Location", moved[1])])
        if method == "POST" and path == "/control":
            with svc.lock:
                svc.switches.update(json.loads(body or b"{}"))
            return self.send(200, "{}", "application/json")
        if path == "/control/reset":
            with svc.lock:
                svc.switches.clear()
                svc.log.clear()
            return self.send(200, "{}", "application/json")
        if path == "/control/log":
            with svc.lock:
                text = json.dumps(svc.log, ensure_ascii=False)
            return self.send(200, text, "application/json")
        if path == "/control/nodes":
            return self.send(200, json.dumps({n: s.hits for n, _, s in svc.nodes}), "application/json")
        if path == "/relay/plain":
            return self.send(200, svc.base + "/\n")
        if path == "/relay/encrypted":
            return self.send(200, "  " + base64.b64encode(rc4(svc.relay_key.encode(), svc.base.encode())).decode() + "\n")
        if path == "/redirect/config":
            return self.send(302, "", cookies=["hop=1; Path=/"], headers=[("Location", "/v1/config")])
        if path == "/sub/demo.yaml" and svc.switch("realNames", False):
            return self.send(200, svc.real_names_subscription(), "text/yaml; charset=utf-8")
        if path == "/sub/demo.yaml":
            return self.send(200, svc.subscription(), "text/yaml; charset=utf-8")
        if method == "POST" and path == "/v1/login":
            return self.login(body)
        if path == "/v1/logout":
            c = self.cookies()
            with svc.lock:
                svc.sessions.pop(c.get("session"), None)
            return self.envelope("logout", {}, cookies=["session=; Max-Age=0; Path=/"])
        if path == "/v1/config":
            return self.send(200, json.dumps({
                "bootstrap": {"width": 1100, "height": 720},
                "login": {"bgImg": "", "bgDesc": "Velquarrine stand-in service"},
                "nav": [{"desc": "Help", "color": "#3b82f6", "link": "https://example.invalid/help"}],
                "levelDesc": {"l0": "Free", "l1": "Standard"},
            }), "application/json")
        if path == "/v1/userinfo":
            if not self.signed_in():
                return self.send(200, wrap({"code": 401, "info": "not signed in", "data": None}, svc.reply_key))
            return self.envelope("userinfo", svc.user_info())
        if path == "/v1/anno":
            return self.envelope("anno", ANNOUNCEMENTS)
        if path == "/v1/online":
            return self.envelope("online", {"support": {"text": "Online", "color": "#22c55e"}})
        if path == "/v1/pc-alert":
            return self.envelope("pc-alert", {"show": False, "title": None, "content": None})
        if path == "/v1/pc-update":
            cur = int((parse_qs(url.query).get("curVersion") or ["0"])[0] or 0)
            return self.envelope("pc-update", {"update": cur < 100, "desc": "Stand-in build", "pc": None,
                                               "mac": None, "mac-intel": None, "download": None})
        self.send(404, "not found")

    def login(self, body):
        svc = self.service
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            req = {}
        if req.get("username") != DEMO_EMAIL or req.get("password") != svc.password:
            return self.send(200, wrap({"code": 403, "info": "邮箱或密码错误", "data": None}, svc.reply_key))
        token = secrets.token_hex(16)
        uid = "1001"
        with svc.lock:
            svc.sessions[token] = uid
        host = urlsplit(svc.base).hostname
        expires = formatdate(time.time() + COOKIE_DAYS * 86400, usegmt=True)
        cookies = [
            f"uid={uid}; Max-Age={COOKIE_DAYS * 86400}; Path=/; Domain=.{host}; HttpOnly; SameSite=Lax",
            f"session={token}; Expires={expires}; Path=/; Domain=.{host}; HttpOnly; Secure; SameSite=Strict",
            f"email={DEMO_EMAIL.replace('@', '%40')}; Max-Age={COOKIE_DAYS * 86400}; Path=/v1; Partitioned; SameSite=None; Secure",
            "lang=zh-cn; Path=/",
        ]
        self.envelope("login", svc.user_info(), cookies=cookies)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--password", default=os.environ.get("STANDIN_SERVICE_PASSWORD", ""))
    parser.add_argument("--reply-key", default="Tulvomarkes")
    parser.add_argument("--relay-key", default="Relkey")
    parser.add_argument("--nodes", type=int, default=2)
    parser.add_argument("--log", default="")
    parser.add_argument("--switches", default="", help="initial switches as JSON")
    args = parser.parse_args()

    svc = Service(args)
    if args.switches:
        svc.switches.update(json.loads(args.switches))
    Handler.service = svc
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    svc.base = f"http://127.0.0.1:{server.server_address[1]}"
    print(json.dumps({
        "base": svc.base,
        "relays": [svc.base + "/relay/encrypted", svc.base + "/relay/plain"],
        "relayKey": svc.relay_key,
        "email": DEMO_EMAIL,
        "password": svc.password,
    }), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

"""Tests of the stand-in account service: it speaks what the program's client expects."""

import base64
import json
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "standin_service.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import standin_service  # noqa: E402

# Direct connections only: the stand-in is on loopback.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def unwrap(body: bytes) -> dict:
    return json.loads(standin_service.rc4(b"Tulvomarkes", base64.b64decode(body.strip(), validate=True)))


class StandinServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([sys.executable, SCRIPT, "--password", "pw"], stdout=subprocess.PIPE)
        cls.info = json.loads(cls.proc.stdout.readline())
        cls.base = cls.info["base"]

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)

    def setUp(self):
        self.get("/control/reset")

    def get(self, path, data=None, headers=None):
        req = urllib.request.Request(self.base + path, data=data, headers=headers or {})
        try:
            with OPENER.open(req, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def control(self, switches):
        self.get("/control", json.dumps(switches).encode())

    def login(self, password="pw"):
        body = json.dumps({"password": password, "username": self.info["email"]}).encode()
        return self.get("/v1/login", body, {"Content-Type": "application/json"})

    def test_rc4_matches_the_published_vector(self):
        self.assertEqual(standin_service.rc4(b"Key", b"Plaintext").hex().upper(), "BBF316E8D940AF0AD3")

    def test_start_line_names_base_relays_and_account(self):
        self.assertTrue(self.base.startswith("http://127.0.0.1:"))
        self.assertEqual(self.info["email"], "demo@velquarrine.test")
        self.assertEqual(self.info["password"], "pw")
        self.assertEqual(len(self.info["relayKey"]), 6)

    def test_relays_answer_the_base_plainly_and_encrypted(self):
        _, _, plain = self.get("/relay/plain")
        self.assertEqual(plain.decode().strip().rstrip("/"), self.base)
        _, _, sealed = self.get("/relay/encrypted")
        key = self.info["relayKey"].encode()
        self.assertEqual(standin_service.rc4(key, base64.b64decode(sealed.strip(), validate=True)).decode(), self.base)

    def test_sign_in_sets_the_cookie_attributes_and_opens_userinfo(self):
        status, _, body = self.login("wrong")
        self.assertEqual(unwrap(body)["code"], 403)
        status, headers, body = self.login()
        self.assertEqual(status, 200)
        env = unwrap(body)
        self.assertEqual(env["code"], 200)
        self.assertEqual(env["data"]["pc_sub"], self.base + "/sub/demo.yaml")
        cookies = headers.get_all("Set-Cookie")
        self.assertEqual(len(cookies), 4)
        joined = "\n".join(cookies)
        for attribute in ("Path=/", "Domain=.127.0.0.1", "Max-Age=604800", "Expires=", "HttpOnly", "Secure",
                          "SameSite=Lax", "SameSite=Strict", "SameSite=None", "Partitioned"):
            self.assertIn(attribute, joined)
        sent = "; ".join(c.split(";")[0] for c in cookies)
        _, _, body = self.get("/v1/userinfo", headers={"Cookie": sent})
        self.assertEqual(unwrap(body)["data"]["username"], "demo")
        _, _, body = self.get("/v1/userinfo")
        self.assertEqual(unwrap(body)["code"], 401)

    def test_notices_and_plain_config(self):
        for path in ("/v1/anno", "/v1/online", "/v1/pc-alert", "/v1/pc-update?curVersion=3"):
            status, _, body = self.get(path)
            self.assertEqual((status, unwrap(body)["code"]), (200, 200), path)
        _, _, body = self.get("/v1/config")
        config = json.loads(body)
        self.assertIn("bootstrap", config)
        # Plan names are looked up under "l" and the account's class.
        plan = unwrap(self.login()[2])["data"]["class"]
        self.assertEqual(config["levelDesc"].get(f"l{plan}"), "Standard")

    def test_switches_and_request_log(self):
        self.control({"status": {"/v1/anno": 502}, "envelope": {"online": [403, "disabled"]},
                      "expired": True, "blankSub": True})
        self.assertEqual(self.get("/v1/anno")[0], 502)
        self.assertEqual(unwrap(self.get("/v1/online")[2])["code"], 403)
        data = unwrap(self.login()[2])["data"]
        self.assertEqual(data["pc_sub"], "")
        self.assertTrue(data["class_expire"].startswith("2020"))
        log = json.loads(self.get("/control/log")[2])
        self.assertEqual([e["path"] for e in log], ["/v1/anno", "/v1/online", "/v1/login"])
        self.assertEqual(json.loads(log[2]["body"])["username"], "demo@velquarrine.test")

    def test_redirect_and_subscription_path_switches(self):
        import http.client
        self.control({"redirect": {"/v1/login": [307, "http://localhost:1/v1/login"]}, "subPath": "/sub/old.yaml"})
        conn = http.client.HTTPConnection("127.0.0.1", int(self.base.rsplit(":", 1)[1]), timeout=10)
        conn.request("POST", "/v1/login", body=b"{}", headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        reply.read()
        conn.close()
        self.assertEqual((reply.status, reply.getheader("Location")), (307, "http://localhost:1/v1/login"))
        self.control({"redirect": {}})
        self.assertEqual(unwrap(self.login()[2])["data"]["pc_sub"], self.base + "/sub/old.yaml")
        log = json.loads(self.get("/control/log")[2])
        self.assertTrue(log[0]["host"].startswith("127.0.0.1:"), log[0])

    def test_stalled_body_never_completes(self):
        self.control({"stall": ["/v1/config"]})
        with socket.create_connection(("127.0.0.1", int(self.base.rsplit(":", 1)[1])), timeout=1) as s:
            s.sendall(b"GET /v1/config HTTP/1.1\r\nHost: x\r\n\r\n")
            received = b""
            with self.assertRaises(socket.timeout):
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    received += chunk
            head, _, body = received.partition(b"\r\n\r\n")
            length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
            self.assertEqual(len(body) + 1, length)

    def test_subscription_nodes_really_forward(self):
        _, _, yaml = self.get("/sub/demo.yaml")
        text = yaml.decode()
        self.assertIn("type: select", text)
        self.assertIn("type: url-test", text)
        ports = [int(l.split(":")[1]) for l in text.splitlines() if l.strip().startswith("port:")]
        self.assertEqual(len(ports), 4)
        target = self.base.rsplit(":", 1)[1]
        # Through the first HTTP node (absolute-form GET) to the service's own config.
        proxy = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{ports[0]}"}))
        with proxy.open(self.base + "/v1/config", timeout=10) as r:
            self.assertIn("bootstrap", json.loads(r.read()))
        # Through the first SOCKS5 node by hand.
        with socket.create_connection(("127.0.0.1", ports[1]), timeout=5) as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(s.recv(2), b"\x05\x00")
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + int(target).to_bytes(2, "big"))
            self.assertEqual(s.recv(10)[:2], b"\x05\x00")
            s.sendall(b"GET /v1/config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"))
        hits = json.loads(self.get("/control/nodes")[2])
        self.assertEqual(hits["standin-http-1"], 1)
        self.assertEqual(hits["standin-socks5-1"], 1)

    def test_extra_nodes_and_groups_join_the_subscription(self):
        self.control({"extraNodes": [{"name": "节点 relay: 1", "port": 8001}],
                      "extraGroups": [{"name": "Media", "proxies": ["节点 relay: 1", "DIRECT"]}]})
        text = self.get("/sub/demo.yaml")[2].decode()
        lines = text.splitlines()
        at = lines.index('  - name: "节点 relay: 1"')
        self.assertEqual(lines[at + 1:at + 4], ["    type: http", "    server: 127.0.0.1", "    port: 8001"])
        proxy_group = lines[lines.index("  - name: Proxy"):lines.index("  - name: Auto")]
        self.assertIn('      - "节点 relay: 1"', proxy_group)
        media = lines.index('  - name: "Media"')
        self.assertEqual(lines[media + 1:media + 5],
                         ["    type: select", "    proxies:", '      - "节点 relay: 1"', '      - "DIRECT"'])
        self.assertEqual(lines[media + 5], "rules:")

    def test_real_names_subscription_lists_emoji_names_in_flow_style(self):
        self.control({"realNames": True})
        lines = self.get("/sub/demo.yaml")[2].decode().splitlines()
        nodes = [l for l in lines if l.startswith("  - {name: ")]
        self.assertEqual([l.split(", type: ")[1].split(",")[0].rstrip("}") for l in nodes],
                         ["http", "ss", "vmess", "trojan", "socks5"])
        self.assertTrue(nodes[0].startswith("  - {name: 🇭🇰 D00 香港宽频1, "))
        self.assertTrue(nodes[1].startswith('  - {name: "🇯🇵 东京 01 [0.5]", '))
        main = lines[lines.index("  - name: 🚀 节点选择"):lines.index("  - name: ♻️ 自动选择")]
        self.assertEqual(main[3:], ["      - ♻️ 自动选择", "      - 🇭🇰 D00 香港宽频1", "      - 🇯🇵 东京 01 [0.5]",
                                    "      - 🇺🇸 美国 洛杉矶 02 [0.5]", "      - 🇸🇬 新加坡 03 [1.5]", "      - 🇹🇼 台湾 04",
                                    "      - DIRECT"])
        ports = [int(l.split("port: ")[1].split(",")[0]) for l in (nodes[0], nodes[4])]
        # The first and the last are the service's real HTTP and SOCKS5 nodes of the plain document.
        self.get("/control/reset")
        plain = self.get("/sub/demo.yaml")[2].decode()
        plain_ports = [int(l.split(":")[1]) for l in plain.splitlines() if l.strip().startswith("port:")]
        self.assertEqual(ports, plain_ports[:2])

    def test_bulk_nodes_make_a_big_subscription_on_the_first_nodes_port(self):
        self.control({"bulkNodes": 1996})
        text = self.get("/sub/demo.yaml")[2].decode()
        lines = text.splitlines()
        names = [l.split(": ", 1)[1] for l in lines if l.startswith("  - name: ")]
        self.assertEqual(len(names), 2000 + 2)  # four served nodes, the bulk, two groups
        first = lines.index('  - name: "bulk-1"')
        last = lines.index('  - name: "bulk-1996"')
        self.assertEqual(lines[first + 3], lines[last + 3])
        self.assertEqual(lines[first + 3], [l for l in lines if l.startswith("    port: ")][0])
        proxy_group = lines[lines.index("  - name: Proxy"):lines.index("  - name: Auto")]
        self.assertEqual(len([l for l in proxy_group if l.startswith("      - ")]), 1 + 2000)


if __name__ == "__main__":
    unittest.main()

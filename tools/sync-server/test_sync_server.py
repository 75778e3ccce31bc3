"""Tests of kss-sync-server: the script runs as a subprocess on a free loopback
port and is driven over HTTP and HTTPS the way a station's link drives it."""

import http.client
import json
import os
import re
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zlib

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kss-sync-server")
START_LIMIT = 10          # seconds for the listening line or an exit
GUID_A = "0011aabb-2233-4455-6677-8899aabbccdd"
GUID_B = "ffeeddcc-bbaa-9988-7766-554433221100"
CODE_A = "BCD234"
CODE_B = "XYZ789"
FORM = "application/x-www-form-urlencoded"


def status_doc(guid, host="bench"):
    return ('{"ss_state":"ready","ctl_model":2,"ctl_version":1.4,"ctl_host_name":"%s",'
            '"ss_guid":"%s","diag":0}' % (host, guid))


def data_msg(address, data, seq=0x81, type_=6):
    return '{"address":%d, "seq":%d, "type":%d, "data":"%s"}' % (address, seq, type_, data)


def ack_msg(address, seq):
    return '{"address":%d, "seq":%d, "ack":1, "type":6, "data":""}' % (address, seq)


class SyncServer:
    """One running kss-sync-server and a client for it."""

    def __init__(self, test, tmp, *args, cert=None):
        self.tmp = tmp
        self.log_path = os.path.join(tmp, "server.log")
        self.stderr = open(os.path.join(tmp, "stderr.txt"), "w+")
        command = [sys.executable, SCRIPT, "--port", "0", "--log", self.log_path]
        if cert:
            command += ["--cert", cert[0], "--key", cert[1]]
        self.proc = subprocess.Popen(command + list(args), stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, cwd=tmp)
        test.addCleanup(self.stop)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_LIMIT)
        line = self.proc.stdout.readline() if ready else ""
        match = re.fullmatch(r"listening on (https?)://127\.0\.0\.1:(\d+)\n", line)
        if not match:
            self.stderr.seek(0)
            raise AssertionError("no listening line, got %r; stderr: %s" % (line, self.stderr.read()))
        self.url = "%s://127.0.0.1:%s" % match.groups()
        self.port = int(match.group(2))
        handlers = [urllib.request.ProxyHandler({})]
        if cert:
            handlers.append(urllib.request.HTTPSHandler(
                context=ssl.create_default_context(cafile=cert[2])))
        self.opener = urllib.request.build_opener(*handlers)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()

    def request(self, path, body=None, headers=None):
        """Returns (status, headers, body); HTTP errors are answers too."""
        req = urllib.request.Request(self.url + path, data=body, headers=headers or {},
                                     method="POST" if body is not None else "GET")
        try:
            with self.opener.open(req, timeout=START_LIMIT) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            with e:
                return e.code, e.headers, e.read()

    def station(self, path, form, compress=True):
        """Posts a station form the way the link does; returns (status, JSON reply)."""
        body = form.encode("latin-1")
        if compress:
            headers = {"Content-Type": "application/octet-stream", "Accept-Encoding": "deflate"}
            body = zlib.compress(body, 6)
        else:
            headers = {"Content-Type": FORM}
        status, reply_headers, reply = self.request(path, body, headers)
        if reply_headers.get("Content-Encoding") == "deflate":
            reply = zlib.decompress(reply)
        return status, json.loads(reply)

    def register(self, guid, key=None):
        prefix = "pass_key=%s&" % key if key else ""
        return self.station("/ss/ss_register.php", prefix + "ss_state=" + status_doc(guid))[1]

    def post(self, key, *entries):
        return self.station("/ss/ss_post.php",
                            "pass_key=%s&kssp=[%s]" % (key, ",".join(entries)))[1]

    def control(self, path, obj):
        status, _, body = self.request(path, json.dumps(obj).encode(),
                                       {"Content-Type": "application/json"})
        return status, json.loads(body)

    def state(self):
        return json.loads(self.request("/control/state")[2])

    def registered_station(self, guid=GUID_A, code=CODE_A, location="Lab"):
        """Runs the pass-code registration; returns the issued pass key."""
        assert self.register(guid, code) == {"reg_state": "unregistered"}
        assert self.control("/control/register", {"code": code, "location": location})[0] == 200
        return self.register(guid, code)["new_pass_key"]


class SyncServerTest(unittest.TestCase):
    cert = None

    @classmethod
    def setUpClass(cls):
        cls.class_tmp = tempfile.mkdtemp(prefix="kss-sync-server-")
        cls.addClassCleanup(shutil.rmtree, cls.class_tmp, ignore_errors=True)
        if shutil.which("openssl"):
            c, k = (os.path.join(cls.class_tmp, n) for n in ("c.pem", "k.pem"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-days", "1", "-keyout", k, "-out", c],
                           check=True, capture_output=True, cwd=cls.class_tmp)
            cls.cert = (c, k, c)

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kss-sync-server-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def start(self, *args, tls=False):
        if tls and not self.cert:
            self.skipTest("openssl is not installed")
        return SyncServer(self, self.tmp, *args, cert=self.cert if tls else None)

    # ------------------------------------------------------------ registration

    def test_registration_flow(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                s = self.start(tls=tls)
                self.assertTrue(s.url.startswith("https://" if tls else "http://"))
                self.assertEqual(s.register(GUID_A), {"reg_state": "unregistered"})
                self.assertEqual(s.register(GUID_A, CODE_A), {"reg_state": "unregistered"})
                pending = s.state()["pending"]
                self.assertEqual([(p["code"], p["guid"], p["host"]) for p in pending],
                                 [(CODE_A, GUID_A, "bench")])
                page = s.request("/")[2].decode()
                self.assertIn(CODE_A, page)
                self.assertIn('action="/register"', page)

                # The page's Register button: a url-encoded form, answered by a redirect.
                status, _, page = s.request("/register", urllib.parse.urlencode(
                    {"code": CODE_A, "location": "Lab 4"}).encode(), {"Content-Type": FORM})
                self.assertEqual(status, 200)
                self.assertIn("registered as", page.decode())

                reply = s.register(GUID_A, CODE_A)
                self.assertEqual(reply["reg_state"], "ok")
                self.assertEqual(reply["location"], "Lab 4")
                key = reply["new_pass_key"]
                self.assertRegex(key, r"\A[0-9a-f]{32}\Z")

                self.assertEqual(s.register(GUID_A, key), {"reg_state": "ok", "location": "Lab 4"})
                self.assertEqual(s.register(GUID_A, "0" * 32), {"reg_state": "bad_pass"})
                self.assertEqual(s.post(key, data_msg(1, "8101")), {"reg_state": "ok"})
                self.assertEqual(s.post("0" * 32, data_msg(1, "8101")), {"reg_state": "bad_pass"})
                self.assertEqual(s.post(CODE_A, data_msg(1, "8101")), {"reg_state": "unregistered"})
                self.assertEqual(s.state()["pending"], [])

                # A second station's key does not open the first one.
                key_b = s.registered_station(GUID_B, CODE_B)
                self.assertNotEqual(key_b, key)
                self.assertEqual(s.register(GUID_A, key_b), {"reg_state": "bad_pass"})

    def test_locked_station(self):
        s = self.start()
        key = s.registered_station()
        self.assertEqual(s.control("/control/lock", {"guid": GUID_A})[0], 200)
        self.assertEqual(s.register(GUID_A, key), {"reg_state": "locked"})
        self.assertEqual(s.post(key, data_msg(1, "8101")), {"reg_state": "locked"})
        s.control("/control/lock", {"guid": GUID_A, "locked": False})
        self.assertEqual(s.register(GUID_A, key)["reg_state"], "ok")

    def test_lost_key_reply_issues_a_fresh_key_for_the_same_code(self):
        s = self.start()
        first = s.registered_station()
        second = s.register(GUID_A, CODE_A)["new_pass_key"]
        self.assertNotEqual(first, second)
        self.assertEqual(s.register(GUID_A, first), {"reg_state": "bad_pass"})
        self.assertEqual(s.register(GUID_A, second)["reg_state"], "ok")
        # Another station that happens to post the code gets nothing.
        self.assertEqual(s.register(GUID_B, CODE_A), {"reg_state": "unregistered"})

    def test_page_register_refuses_bad_input(self):
        s = self.start()
        s.register(GUID_A, CODE_A)
        for code, location, status in [("ZZZZZZ", "Lab", 404),
                                        (CODE_A, 'La"b', 400),
                                        (CODE_A, "x" * 64, 400),
                                        (CODE_A, "Lab\u00e5", 400),
                                        (None, "Lab", 400)]:
            with self.subTest(code=code, location=location):
                got, reply = s.control("/control/register", {"code": code, "location": location})
                self.assertEqual(got, status)
                self.assertTrue(reply["error"])
        self.assertEqual(s.register(GUID_A, CODE_A), {"reg_state": "unregistered"})

    # ------------------------------------------------------------ transport

    def test_body_and_reply_encodings(self):
        s = self.start()
        form = ("pass_key=%s&ss_state=%s" % (CODE_A, status_doc(GUID_A))).encode()
        for compress, accept, deflated in [(True, "deflate", True),
                                           (False, "deflate", True),
                                           (True, None, False),
                                           (False, "gzip, deflate;q=0.5", True),
                                           (False, "gzip", False)]:
            with self.subTest(compress=compress, accept=accept):
                headers = {"Content-Type": "application/octet-stream" if compress else FORM}
                if accept:
                    headers["Accept-Encoding"] = accept
                status, reply_headers, body = s.request(
                    "/ss/ss_register.php", zlib.compress(form) if compress else form, headers)
                self.assertEqual(status, 200)
                self.assertEqual(reply_headers.get("Content-Encoding"),
                                 "deflate" if deflated else None)
                self.assertEqual(reply_headers.get("Content-Type"), "application/json")
                if deflated:
                    body = zlib.decompress(body)
                self.assertEqual(json.loads(body), {"reg_state": "unregistered"})

    def test_bad_bodies_get_a_clear_error_and_change_nothing(self):
        s = self.start()
        key = s.registered_station()
        before = s.state()
        reg = "/ss/ss_register.php"
        post = "/ss/ss_post.php"
        good = data_msg(2, "9001")
        rows = [
            (reg, "application/octet-stream", b"pass_key=BCD234&ss_state={}", 400, "zlib"),
            (reg, "application/octet-stream",
             zlib.compress(b"pass_key=BCD234&ss_state=" + status_doc(GUID_B).encode())[:-4],
             400, "complete"),
            (reg, "text/plain", b"ss_state={}", 415, "Content-Type"),
            (reg, FORM, b"pass_key=BCD234&kssp=[]", 400, "ss_state"),
            (reg, FORM, b"pass_key=BCD234&ss_state={not json", 400, "not JSON"),
            (reg, FORM, b"pass_key=BCD234&ss_state=[1]", 400, "object"),
            (reg, FORM, b'pass_key=BCD234&ss_state={"ss_guid":"xyz"}', 400, "ss_guid"),
            (reg, FORM, b"pass_key=BCD234&ss_state", 400, "no '='"),
            (post, FORM, ("pass_key=%s&kssp={}" % key).encode(), 400, "array"),
            (post, FORM, ("pass_key=%s&kssp=[1]" % key).encode(), 400, "not an object"),
            (post, FORM, ("pass_key=%s&kssp=[%s,%s]" % (key, good, data_msg(2, "9"))).encode(),
             400, "hex"),
            (post, FORM, ("pass_key=%s&kssp=[%s,%s]" % (key, good, data_msg(2, "zz"))).encode(),
             400, "hex"),
            (post, FORM, ("pass_key=%s&kssp=[%s]" % (key, data_msg(300, "90"))).encode(),
             400, "address"),
            (post, FORM, ("pass_key=%s&kssp=[%s]" % (key, data_msg(2, "00" * 61))).encode(),
             400, "60 bytes"),
            (post, FORM, ('pass_key=%s&kssp=[{"address":2, "seq":true, "type":6}]'
                          % key).encode(), 400, "seq"),
        ]
        for path, content_type, body, status, words in rows:
            with self.subTest(body=body[:40], content_type=content_type):
                got, headers, reply = s.request(path, body, {"Content-Type": content_type})
                self.assertEqual(got, status)
                self.assertIn(words, json.loads(reply)["_error"])
        after = s.state()
        self.assertEqual(after["pending"], before["pending"])
        self.assertEqual(after["stations"], before["stations"])
        self.assertEqual(after["counts"]["bad_requests"], len(rows))
        # Still serving, and the station's transaction never started.
        self.assertEqual(len(s.post(key, good)["kssp"]), 2)

    # ------------------------------------------------------------ misbehaviour

    def test_misbehaviour_modes(self):
        s = self.start()

        def fails_to_connect(outcome):
            self.assertIsInstance(outcome, (urllib.error.URLError, ConnectionError,
                                            http.client.HTTPException))

        def is_status(code):
            def check(outcome):
                self.assertEqual(outcome[0], code)
            return check

        def status500(outcome):
            self.assertEqual(outcome[0], 500)
            self.assertIn("_error", json.loads(zlib.decompress(outcome[2])))

        def not_json(outcome):
            self.assertEqual(outcome[0], 200)
            with self.assertRaises(ValueError):
                json.loads(zlib.decompress(outcome[2]))

        def oversize(outcome):
            status, headers, body = outcome[:3]
            self.assertEqual((status, len(body), headers.get("Content-Encoding")),
                             (200, 163840, None))
            self.assertEqual(json.loads(body)["reg_state"], "ok")

        def bad_deflate(outcome):
            self.assertEqual(outcome[1].get("Content-Encoding"), "deflate")
            with self.assertRaises(zlib.error):
                zlib.decompress(outcome[2])

        def delayed(outcome):
            self.assertGreaterEqual(outcome[3], 0.3)
            self.assertEqual(json.loads(zlib.decompress(outcome[2])),
                             {"reg_state": "unregistered"})

        rows = [("drop", fails_to_connect), ("status404", is_status(404)),
                ("status500", status500), ("notjson", not_json), ("oversize", oversize),
                ("baddeflate", bad_deflate), ("delay", delayed)]
        body = zlib.compress(("pass_key=%s&ss_state=%s" % (CODE_A, status_doc(GUID_A))).encode())
        headers = {"Content-Type": "application/octet-stream", "Accept-Encoding": "deflate"}
        for mode, check in rows:
            with self.subTest(mode=mode):
                self.assertEqual(s.control("/control/misbehave",
                                           {"mode": mode, "ms": 300, "count": 1})[0], 200)
                began = time.monotonic()
                try:
                    outcome = s.request("/ss/ss_register.php", body, headers)
                    outcome += (time.monotonic() - began,)
                except (urllib.error.URLError, ConnectionError, http.client.HTTPException) as e:
                    outcome = e
                check(outcome)
                self.assertEqual(s.state()["misbehave"]["mode"], "none")
                if mode != "delay":
                    # A misbehaving server did not act on the request.
                    self.assertEqual(s.state()["pending"], [])
        self.assertEqual(s.register(GUID_A, CODE_A), {"reg_state": "unregistered"})
        self.assertEqual(len(s.state()["pending"]), 1)

    def test_misbehaviour_count(self):
        s = self.start()
        for count, misbehaving in [(2, 2), (None, 4)]:
            with self.subTest(count=count):
                request = {"mode": "status404"}
                if count:
                    request["count"] = count
                s.control("/control/misbehave", request)
                got = [s.request("/ss/ss_register.php", b"x", {"Content-Type": FORM})[0]
                       for _ in range(4)]
                self.assertEqual(got.count(404), misbehaving)
                self.assertEqual(got[:misbehaving], [404] * misbehaving)
        s.control("/control/misbehave", {"mode": "none"})
        self.assertEqual(s.register(GUID_A), {"reg_state": "unregistered"})
        for bad in [{"mode": "sulk"}, {"mode": "delay", "ms": -1},
                    {"mode": "drop", "count": 0}, {"mode": "drop", "count": "2"}]:
            with self.subTest(bad=bad):
                self.assertEqual(s.control("/control/misbehave", bad)[0], 400)
        self.assertEqual(s.state()["misbehave"]["mode"], "none")

    # ------------------------------------------------------------ key transactions

    def test_key_transaction(self):
        prio, invoke = "9000010203", "c001"
        # Rows: server options, then steps of (entries posted, kssp (address, data)
        # expected back, tran_state (address, state) expected back).
        scripts = {
            "confirm and done together": ([], [
                ([data_msg(2, "8101")], [], []),
                ([data_msg(2, "9001")], [(2, prio), (2, invoke)], []),
                ([data_msg(2, "d1")], [(2, "d100010203")], []),
                ([ack_msg(2, 0x85)], [], []),
                ([data_msg(2, "a102")], [], []),
                ([data_msg(2, "a101")], [], [(2, "confirm"), (2, "done")]),
                # A new key in the same plug starts over.
                ([data_msg(2, "92")], [(2, "9200010203"), (2, invoke)], []),
            ]),
            "done in the next reply": (["--done", "next"], [
                ([data_msg(1, "90")], [(1, prio), (1, invoke)], []),
                ([data_msg(1, "a101")], [], [(1, "confirm")]),
                ([ack_msg(1, 0x90)], [], [(1, "done")]),
                ([ack_msg(1, 0x91)], [], []),
            ]),
            "plugs apart, key error aborts": ([], [
                ([data_msg(2, "90"), data_msg(3, "dd")],
                 [(2, prio), (2, invoke), (3, "dd00010203"), (3, invoke)], []),
                ([data_msg(3, "", type_=7)], [], [(3, "aborted")]),
                ([data_msg(3, "a101")], [], []),
                ([data_msg(2, "2101")], [], [(2, "confirm"), (2, "done")]),
            ]),
            "a key's hello starts its transaction again": ([], [
                ([data_msg(1, "90")], [(1, prio), (1, invoke)], []),
                # Cut off before it completed: the key starts again.
                ([data_msg(1, "8501")], [], []),
                ([data_msg(1, "90")], [(1, prio), (1, invoke)], []),
                ([data_msg(1, "a101")], [], [(1, "confirm"), (1, "done")]),
            ]),
            "scripted by options": (["--invoke-op", "0x42", "--answer", "ee"], [
                ([data_msg(1, "d5")], [(1, "d5ee"), (1, "c042")], []),
                ([data_msg(1, "a101")], [], []),
                ([data_msg(1, "a142")], [], [(1, "confirm"), (1, "done")]),
            ]),
        }
        for name, (options, steps) in scripts.items():
            with self.subTest(name):
                s = self.start(*options)
                key = s.registered_station()
                seqs = []
                for entries, kssp, tran in steps:
                    reply = s.post(key, *entries)
                    self.assertEqual(reply["reg_state"], "ok")
                    sent = reply.get("kssp", [])
                    self.assertEqual([(m["address"], m["data"]) for m in sent], kssp, entries)
                    self.assertEqual([(t["address"], t["state"]) for t in reply.get("tran_state", [])],
                                     tran, entries)
                    self.assertTrue(all(m["type"] == 6 and m["seq"] & 0xC0 == 0x40 for m in sent))
                    seqs += [m["seq"] for m in sent]
                self.assertEqual(len(set(seqs)), len(seqs))
                s.stop()

    def test_done_waits_for_the_next_registration_too(self):
        s = self.start()
        key = s.registered_station()
        s.control("/control/script", {"done": "next"})
        s.post(key, data_msg(2, "90"))
        self.assertEqual(s.post(key, data_msg(2, "a101"))["tran_state"],
                         [{"address": 2, "state": "confirm"}])
        self.assertEqual(s.register(GUID_A, key)["tran_state"], [{"address": 2, "state": "done"}])
        self.assertEqual(s.post(key, ack_msg(2, 0x90)), {"reg_state": "ok"})
        counts = s.state()["counts"]
        self.assertEqual((counts["acks"], counts["messages_in"], counts["messages_out"]), (1, 3, 2))
        for bad in [{"done": "later"}, {"invoke_op": 256}, {"answer": "abc"}]:
            with self.subTest(bad=bad):
                self.assertEqual(s.control("/control/script", bad)[0], 400)

    def test_state_file_keeps_stations_and_transactions_across_a_restart(self):
        path = os.path.join(self.tmp, "state.json")
        s = self.start("--state", path)
        key = s.registered_station()
        s.post(key, data_msg(2, "90"))
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.proc.wait(timeout=START_LIMIT), 0)
        s.stop()

        again = self.start("--state", path)
        self.assertEqual(again.register(GUID_A, key), {"reg_state": "ok", "location": "Lab"})
        # The transaction goes on where it was: the completion is confirmed.
        self.assertEqual(again.post(key, data_msg(2, "a101"))["tran_state"],
                         [{"address": 2, "state": "confirm"}, {"address": 2, "state": "done"}])
        again.stop()

        for text in ("not json", '{"stations": 3}'):
            with self.subTest(state=text):
                with open(path, "w") as f:
                    f.write(text)
                done = subprocess.run([sys.executable, SCRIPT, "--state", path], capture_output=True,
                                      text=True, timeout=START_LIMIT, cwd=self.tmp)
                self.assertEqual(done.returncode, 1)
                self.assertIn("state file", done.stderr)

    def test_tap_records_every_entry_with_its_fate(self):
        path = os.path.join(self.tmp, "tap.jsonl")
        s = self.start("--tap", path)
        key = s.registered_station()
        s.post(key, data_msg(1, "90"), ack_msg(1, 0x41))
        s.control("/control/misbehave", {"mode": "status500", "count": 1})
        s.post(key, data_msg(1, "a101"))
        s.post("nobody", data_msg(2, "10"))
        s.control("/control/misbehave", {"mode": "delay", "ms": 10, "count": 1})
        s.post(key, data_msg(1, "a101"))
        with open(path) as f:
            tap = [json.loads(line) for line in f]
        got = [(r.get("fate") or ("out" if "out" in r else "tran"),
                (r.get("entry") or r.get("out") or r.get("tran")).get("data", r.get("tran", {}).get("state")))
               for r in tap]
        self.assertEqual(got, [("processed", "90"), ("processed", ""), ("out", "9000010203"), ("out", "c001"),
                               ("misbehave:status500", "a101"), ("bad_pass", "10"),
                               ("delayed", "a101"), ("tran", "confirm"), ("tran", "done")])
        guids = {r["guid"] for r in tap}
        self.assertEqual(guids, {GUID_A, None})

    # ------------------------------------------------------------ program

    def test_request_log_hides_pass_keys(self):
        s = self.start()
        key = s.registered_station()
        s.post(key, data_msg(2, "90"))
        s.control("/control/misbehave", {"mode": "drop", "count": 1})
        with self.assertRaises((urllib.error.URLError, ConnectionError, http.client.HTTPException)):
            s.post(key, data_msg(2, "90"))
        s.state()
        # A request's line is written after its reply has gone out: wait for
        # the last one before stopping the server.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(s.log_path) as f:
                if len(f.read().splitlines()) >= 7:
                    break
            time.sleep(0.05)
        s.stop()
        with open(s.log_path) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 7)
        for line in lines:
            self.assertRegex(line, r"\A\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 (GET|POST) /\S* "
                                   r"key=(-|..\.\.\.) \S+ .* in=\d+ out=\d+\Z")
        self.assertNotIn(key, "\n".join(lines))
        self.assertNotIn(CODE_A, "\n".join(lines))
        # Each line is written once its reply is out, so a request that
        # follows at once may be written first: looked for, not counted on
        # a place.
        self.assertTrue(any("POST /ss/ss_post.php key=%s... 200 ok" % key[:2] in line for line in lines), lines)
        self.assertTrue(any("misbehave:drop" in line for line in lines), lines)

    def test_stops_on_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                s = self.start()
                s.proc.send_signal(sig)
                self.assertEqual(s.proc.wait(timeout=START_LIMIT), 0)

    def test_bad_command_lines(self):
        busy = self.start()
        rows = [(["--key", "k.pem"], 2, "--key needs --cert"),
                (["--cert", "missing.pem"], 1, "cannot load certificate"),
                (["--answer", "xyz"], 2, "hex"),
                (["--port", "70000"], 2, "--port"),
                (["--invoke-op", "300"], 2, "--invoke-op"),
                (["--port", str(busy.port)], 1, "cannot listen")]
        for args, code, words in rows:
            with self.subTest(args=args):
                done = subprocess.run([sys.executable, SCRIPT] + args, capture_output=True,
                                      text=True, timeout=START_LIMIT, cwd=self.tmp)
                self.assertEqual(done.returncode, code)
                self.assertIn(words, done.stderr)
                self.assertEqual(done.stdout, "")

    def test_tls_refuses_plain_http_and_keeps_serving(self):
        s = self.start(tls=True)
        plain = http.client.HTTPConnection("127.0.0.1", s.port, timeout=START_LIMIT)
        self.addCleanup(plain.close)
        with self.assertRaises((ConnectionError, http.client.HTTPException, OSError)):
            plain.request("GET", "/control/state")
            plain.getresponse().read()
        self.assertEqual(s.register(GUID_A), {"reg_state": "unregistered"})


if __name__ == "__main__":
    unittest.main()

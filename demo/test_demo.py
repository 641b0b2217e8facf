"""Tests of the demo: the publisher on its own, and the whole road as `./run demo` drives it on a
display nobody watches.

Run by ctest from this folder (demo.publisher, demo.road) with CVN_BUILD_DIR set; the road test
also reads CVN_DEMO_EXPECT_PORTAL (1: the launcher has its portal view, so the road must reach
the game).
"""
import hashlib
import html.parser
import http.client
import io
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import publisher  # noqa: E402

KEY = "Qm4Zt9bWx3Lp8RCv26DemoTestKey770"
UDID = "{8F6C2B1E-0D3A-4C5B-9E7F-A1B2C3D4E5F6}"
# MD5 of UDID followed by KEY, and of UDID followed by the default build's key (md5sum).
SIGN = "53449214deff09fa8da820ba9fe70993"
SIGN_WITH_DEFAULT_KEY = "e369d821d9bff55c896ebea2e828dfe6"


def report_body(event, udid=UDID, sign=SIGN):
    return ("type=%s&device_model=d&os_ver=o&os_name=&mac_addr=02:42:AC:11:00:02&udid=%s&app_ver=1.0.0"
            "&network=wifi&platform_tag=flash_launch&sign=%s" % (event, udid, sign))


def wait_until(done, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() >= deadline:
            return done()
        time.sleep(0.02)
    return True


class Lines(io.TextIOBase):
    """What the publisher prints, kept for the test."""

    def __init__(self):
        self._lock = threading.Lock()
        self._text = ""

    def write(self, text):
        with self._lock:
            self._text += text
        return len(text)

    def lines(self):
        with self._lock:
            return self._text.splitlines()


class PublisherTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="cvn-publisher-")
        self.addCleanup(shutil.rmtree, self.folder)
        # Not a multiple of any piece size, so the last piece is a short one.
        self.package = os.urandom(300_001)
        self.package_file = os.path.join(self.folder, "corvane.7z")
        with open(self.package_file, "wb") as f:
            f.write(self.package)

    def start(self, **options):
        out = Lines()
        pub = publisher.Publisher(self.package_file, key=KEY, out=out, **options)
        thread = threading.Thread(target=pub.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(pub.shutdown)
        return pub, out

    def request(self, pub, method, target, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", pub.port, timeout=30)
        try:
            connection.request(method, target, body=body,
                               headers={"Content-Type": "application/x-www-form-urlencoded"} if body else {})
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type", ""), response.read()
        finally:
            connection.close()

    def test_configuration_names_the_package_it_serves(self):
        for throttle in (0, 1_000_000):
            with self.subTest(throttle=throttle):
                pub, out = self.start(throttle=throttle)
                status, content_type, body = self.request(pub, "GET", "/package/vexa/PCDownloadCfg.json")
                self.assertEqual(status, 200)
                config = json.loads(body)
                self.assertEqual(config["path"], "C:\\Games\\vexa\\game")
                self.assertEqual(config["packageName"], "corvane.7z")
                self.assertEqual(config["packageSha256"], hashlib.sha256(self.package).hexdigest())
                prefix = "http://127.0.0.1:%d" % pub.port
                self.assertTrue(config["gamePath"].startswith(prefix + "/"), config["gamePath"])

                status, content_type, body = self.request(pub, "GET", config["gamePath"][len(prefix):])
                self.assertEqual(status, 200)
                self.assertEqual(body, self.package)
                self.assertTrue(wait_until(lambda: "package: sent" in out.lines()))
                package_lines = [line for line in out.lines() if line.startswith("package: ")]
                self.assertEqual(package_lines, [
                    "package: sending 300001 bytes" + (" at %d bytes/s" % throttle if throttle else ""),
                    "package: 25% sent", "package: 50% sent", "package: 75% sent", "package: sent"])

    @unittest.skipIf(shutil.which("minisign") is None, "minisign is not installed (scripts/install-deps.sh installs it)")
    def test_signed_configuration_verifies_with_the_tool_and_a_tampered_one_does_not(self):
        pub_key = os.path.join(self.folder, "publisher.pub")
        secret = os.path.join(self.folder, "publisher.key")
        subprocess.run(["minisign", "-G", "-W", "-p", pub_key, "-s", secret], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)

        def verify(body, signature):
            file = os.path.join(self.folder, "PCDownloadCfg.json")
            with open(file, "wb") as f:
                f.write(body)
            with open(file + ".minisig", "wb") as f:
                f.write(signature)
            return subprocess.run(["minisign", "-V", "-p", pub_key, "-m", file], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True)

        for tamper in (False, True):
            with self.subTest(tamper=tamper):
                pub, out = self.start(sign_key=secret, tamper=tamper)
                status, _, body = self.request(pub, "GET", "/package/vexa/PCDownloadCfg.json")
                self.assertEqual(status, 200)
                status, _, signature = self.request(pub, "GET", "/package/vexa/PCDownloadCfg.json.minisig")
                self.assertEqual(status, 200)
                checked = verify(body, signature)
                self.assertEqual(checked.returncode != 0, tamper, checked.stdout + checked.stderr)
                if not tamper:
                    self.assertRegex(checked.stdout, r"Trusted comment: timestamp:\d+\tfile:PCDownloadCfg.json\thashed")
                else:
                    self.assertIn("/package/vexa/evil.7z", json.loads(body)["gamePath"])

        # A configuration that changes is signed again.
        pub, out = self.start(sign_key=secret)
        first = pub.signature()
        pub.package_sha256 = "0" * 64
        self.assertNotEqual(pub.signature(), first)
        self.assertEqual(verify(pub.configuration_bytes(), pub.signature().encode()).returncode, 0)
        # Without a key there is no signature.
        pub, out = self.start()
        status, _, _ = self.request(pub, "GET", "/package/vexa/PCDownloadCfg.json.minisig")
        self.assertEqual(status, 404)

    def test_an_offered_launcher_is_named_in_the_configuration_and_served_whole_or_in_ranges(self):
        launcher = os.path.join(self.folder, "cvn_lx-2.exe")
        data = os.urandom(70_001)
        with open(launcher, "wb") as f:
            f.write(data)
        pub, out = self.start(launcher=launcher, launcher_build=2)
        _, _, body = self.request(pub, "GET", "/package/vexa/PCDownloadCfg.json")
        member = json.loads(body)["launcher"]
        self.assertEqual(member, {"build": 2, "url": pub.url("/launcher/cvn_lx-2.exe"),
                                  "sha256": hashlib.sha256(data).hexdigest()})
        status, _, whole = self.request(pub, "GET", "/launcher/cvn_lx-2.exe")
        self.assertEqual((status, whole), (200, data))
        connection = http.client.HTTPConnection("127.0.0.1", pub.port, timeout=30)
        self.addCleanup(connection.close)
        connection.request("GET", "/launcher/cvn_lx-2.exe", headers={"Range": "bytes=70000-"})
        response = connection.getresponse()
        self.assertEqual((response.status, response.getheader("Content-Range"), response.read()),
                         (206, "bytes 70000-70000/70001", data[70000:]))
        self.assertEqual(self.request(pub, "GET", "/launcher/cvn_lx-3.exe")[0], 404)
        self.assertIn("launcher: build 2 sent (bytes 0-70000 of 70001)", out.lines())
        self.assertNotIn("launcher", json.loads(self.request(self.start()[0], "GET",
                                                             "/package/vexa/PCDownloadCfg.json")[2]))
        with self.assertRaises(ValueError):
            publisher.Publisher(self.package_file, key=KEY, launcher=launcher)

    def test_each_report_is_checked_against_the_key(self):
        pub, out = self.start()
        cases = [
            ("the launcher's report", report_body("launch_start"), "launch_start signature ok"),
            ("an event type with a blank", report_body("close launch"), "close launch signature ok"),
            ("signed with another key", report_body("web_load", sign=SIGN_WITH_DEFAULT_KEY),
             "web_load signature BAD"),
            ("the signature in capitals", report_body("web_load", sign=SIGN.upper()), "web_load signature BAD"),
            ("another udid", report_body("web_load", udid=UDID.replace("F6}", "F7}")), "web_load signature BAD"),
            ("no signature", report_body("web_load").rsplit("&sign=", 1)[0], "web_load signature BAD"),
            ("a second udid", report_body("web_load") + "&udid={0}", "web_load signature BAD"),
            ("empty", "", "(no type) signature BAD"),
            ("a line feed in the type", report_body("x\nreport: game_start"), "x\\x0areport: game_start signature ok"),
            ("bytes that are not UTF-8", report_body("\udcff"), "\\xff signature ok"),
        ]
        for name, body, line in cases:
            with self.subTest(name):
                before = len(out.lines())
                status, _, _ = self.request(pub, "POST", "/log/log",
                                            body.encode("utf-8", "surrogateescape"))
                self.assertEqual(status, 200)
                self.assertEqual(out.lines()[before:], ["report: " + line])

    def test_portal_page_and_everything_it_refers_to_are_served(self):
        pub, out = self.start()
        status, content_type, page = self.request(pub, "GET", "/corvaneol/index.php")
        self.assertEqual((status, content_type), (200, "text/html; charset=utf-8"))
        tokens = re.findall(r"portal: page served \(login token (cvn-[0-9a-f]{12})\)", "\n".join(out.lines()))
        self.assertEqual(len(tokens), 1)
        self.assertIn(tokens[0].encode(), page)
        self.assertNotIn(b"{{", page)
        # The address is stored with a trailing blank; a second page gets a token of its own.
        status, _, again = self.request(pub, "GET", "/corvaneol/index.php%20")
        self.assertEqual(status, 200)
        self.assertNotEqual(again, page)

        class Refs(html.parser.HTMLParser):
            def __init__(self):
                super().__init__()
                self.refs = []

            def handle_starttag(self, tag, attrs):
                attrs = dict(attrs)
                for name in ("src", "href"):
                    if name in attrs:
                        self.refs.append((tag, attrs[name], attrs.get("target")))

        refs = Refs()
        refs.feed(page.decode())
        tags = {tag for tag, _, _ in refs.refs}
        self.assertTrue({"iframe", "img", "link", "a"} <= tags, tags)
        self.assertIn("_blank", [target for tag, _, target in refs.refs if tag == "a"])
        for tag, ref, _ in refs.refs:
            with self.subTest(ref=ref):
                status, content_type, body = self.request(pub, "GET", "/corvaneol/" + ref)
                self.assertEqual(status, 200)
                if tag == "img":
                    self.assertEqual(content_type, "image/png")
                    self.assertEqual(body[:8], b"\x89PNG\r\n\x1a\n")

        for target, expected in [
            ("/corvaneol/shown?w=589&h=483&x=435&y=359", 204),
            ("/corvaneol/shown?w=589&h=483&x=left", 400),
            ("/corvaneol/art/../../publisher.py", 404),
            ("/corvaneol/%2e%2e/publisher.py", 404),
            ("/corvaneol/art/", 404),
            ("/package/vexa/other.7z", 404),
        ]:
            with self.subTest(target=target):
                self.assertEqual(self.request(pub, "GET", target)[0], expected)
        self.assertIn("portal: page shown in a 589x483 view, start button at 435,359", out.lines())

    def test_command_line_listens_where_it_says_and_stops_by_itself(self):
        port_file = os.path.join(self.folder, "port")
        process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "publisher.py"), "--port", "0", "--port-file", port_file,
             "--package", self.package_file, "--key", KEY, "--lifetime", "8"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.assertTrue(wait_until(lambda: os.path.exists(port_file) or process.poll() is not None, 60))
        with open(port_file) as f:
            port = int(f.read())
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/package/vexa/PCDownloadCfg.json")
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()
        out, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, out)
        self.assertIn("publisher: serving on http://127.0.0.1:%d for 8 s" % port, out)

        for arguments, message in [
            (["--key", "short"], "the key must be 32 ASCII letters and digits"),
            (["--throttle", "-1"], "the throttle rate must be 0"),
            (["--package", os.path.join(self.folder, "missing.7z")], "No such file"),
        ]:
            with self.subTest(arguments=arguments):
                result = subprocess.run([sys.executable, os.path.join(HERE, "publisher.py"), "--port", "0",
                                         "--package", self.package_file] + arguments,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)


def png_facts(path):
    """(width, height, compressed size) of an 8-bit RGB PNG whose data is complete."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            assert (depth, colour) == (8, 2), path
        elif kind == b"IDAT":
            idat += chunk
    assert len(zlib.decompress(idat)) == height * (width * 3 + 1), path
    return width, height, len(idat)


def marked_processes(mark):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if ("CVN_DEMO_RUN=%s" % mark).encode() in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


class RoadTest(unittest.TestCase):
    """`./run demo` without a display: the demo drives the launcher on a private one."""

    def test_the_demo_drives_the_road_and_leaves_nothing_behind(self):
        build = os.environ["CVN_BUILD_DIR"]
        expect_portal = os.environ.get("CVN_DEMO_EXPECT_PORTAL") == "1"
        work = tempfile.mkdtemp(prefix="cvn-demo-road-")
        self.addCleanup(shutil.rmtree, work, True)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(CVN_DEMO_WORK=work, CVN_DEMO_THROTTLE="400000", CVN_DEMO_GAME_SECONDS="2")
        process = subprocess.Popen(["bash", os.path.join(HERE, "run-demo.sh"), build], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True)
        try:
            out, _ = process.communicate(timeout=270)
        except subprocess.TimeoutExpired:
            # Let its own clean-up run first, then end whatever of its group is left.
            os.killpg(process.pid, signal.SIGTERM)
            try:
                out, _ = process.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                out, _ = process.communicate()
            self.fail("the demo did not end by itself:\n" + out)
        mark = re.search(r"processes of this run carry CVN_DEMO_RUN=(\S+)", out)
        self.assertIsNotNone(mark, out)
        # Nothing of the run is left: not the display, the window manager, the publisher, the
        # launcher, its browser processes or the game.
        self.assertTrue(wait_until(lambda: not marked_processes(mark.group(1)), 10),
                        "left running: %s\n%s" % (marked_processes(mark.group(1)), out))
        self.assertEqual(process.returncode, 0, out)
        self.assertIn("demo: the launcher ended with exit code 0", out)

        with open(os.path.join(work, "publisher.log")) as f:
            lines = f.read().splitlines()
        reports = [line[len("report: "):] for line in lines if line.startswith("report: ")]
        self.assertTrue(reports and all(r.endswith(" signature ok") for r in reports), out)
        events = [r[:-len(" signature ok")] for r in reports]
        self.assertEqual(events[0], "launch_start", out)
        self.assertEqual(events[-1], "close launch", out)
        install = [e for e in events if e.startswith(("download_", "decode_"))]
        self.assertEqual(install, ["download_start", "download_end", "decode_start", "decode_end"], out)
        game = os.path.join(work, "home", "Games", "vexa", "game")
        self.assertTrue(os.access(os.path.join(game, "cvn.exe"), os.X_OK), out)
        self.assertTrue(os.path.isfile(os.path.join(game, "data", "emblem.png")), out)

        shots = re.findall(r"^  (/\S+\.png)$", out, re.M)
        names = [os.path.basename(s) for s in shots]
        if expect_portal:
            self.assertEqual(names, ["1-installing.png", "2-page-loaded.png", "3-game-started.png"], out)
            self.assertGreaterEqual(events.count("web_load"), 2, out)  # the page and its news frame
            self.assertLess(events.index("decode_end"), events.index("game_start"), out)
            tokens = re.findall(r"portal: page served \(login token (\S+)\)", "\n".join(lines))
            with open(os.path.join(work, "game-command-line.txt")) as f:
                words = f.read().split()
            self.assertEqual(len(words), 5, words)
            self.assertTrue(words[0].endswith("/cvn.exe"), words)
            self.assertIn(words[1], tokens)
            self.assertEqual(words[2], "0")
            self.assertRegex(words[3], r"^[1-9][0-9]*$")
            self.assertEqual(words[4], "end")
        else:
            self.assertIn("this launcher shows no portal page", out)
            self.assertEqual(names, ["1-installing.png", "2-installed.png"], out)
        for shot in shots:
            with self.subTest(shot=os.path.basename(shot)):
                width, height, size = png_facts(shot)
                self.assertEqual((width, height), (1600, 900))
                # A window is on it: the bare screen, one colour, packs into a few kilobytes.
                self.assertGreater(size, 40_000)

    def test_with_self_update_the_launcher_becomes_build_2_before_its_window(self):
        build = os.environ["CVN_BUILD_DIR"]
        work = tempfile.mkdtemp(prefix="cvn-demo-self-update-")
        self.addCleanup(shutil.rmtree, work, True)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(CVN_DEMO_WORK=work, CVN_DEMO_THROTTLE="400000", CVN_DEMO_GAME_SECONDS="2")
        process = subprocess.Popen(["bash", os.path.join(HERE, "run-demo.sh"), build, "--self-update"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True)
        try:
            out, _ = process.communicate(timeout=270)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGTERM)
            out, _ = process.communicate()
            self.fail("the demo did not end by itself:\n" + out)
        mark = re.search(r"processes of this run carry CVN_DEMO_RUN=(\S+)", out)
        self.assertIsNotNone(mark, out)
        self.assertTrue(wait_until(lambda: not marked_processes(mark.group(1)), 10),
                        "left running: %s\n%s" % (marked_processes(mark.group(1)), out))
        self.assertEqual(process.returncode, 0, out)
        self.assertIn("demo: the player's launcher is build 1; the configuration offers build 2", out)
        self.assertIn("demo: the installed launcher is build 2", out)
        records = [line.split(" LOG_INFO ", 1)[1] for line in out.splitlines() if " LOG_INFO launcher " in line]
        self.assertEqual([r.split(":")[0].split(" (")[0] for r in records],
                         ["launcher build 1", "launcher build 2 found", "launcher build 2 downloaded",
                          "launcher build 2 checked", "launcher build 2 swapped in at C", "launcher build 2",
                          "launcher build 2 confirmed"], out)
        with open(os.path.join(work, "publisher.log")) as f:
            lines = f.read().splitlines()
        events = [line[len("report: "):-len(" signature ok")] for line in lines
                  if line.startswith("report: ") and line.endswith(" signature ok")]
        self.assertEqual(events.count("launch_start"), 1, out)
        self.assertEqual(events.count("launcher_update"), 1, out)
        self.assertEqual(events[-1], "close launch", out)

    def test_a_configuration_changed_after_signing_is_refused(self):
        build = os.environ["CVN_BUILD_DIR"]
        work = tempfile.mkdtemp(prefix="cvn-demo-tamper-")
        self.addCleanup(shutil.rmtree, work, True)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(CVN_DEMO_WORK=work, CVN_DEMO_TAMPER="1")
        process = subprocess.Popen(["bash", os.path.join(HERE, "run-demo.sh"), build], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True)
        try:
            out, _ = process.communicate(timeout=200)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGTERM)
            out, _ = process.communicate()
            self.fail("the demo did not end by itself:\n" + out)
        mark = re.search(r"processes of this run carry CVN_DEMO_RUN=(\S+)", out)
        self.assertIsNotNone(mark, out)
        self.assertTrue(wait_until(lambda: not marked_processes(mark.group(1)), 10),
                        "left running: %s\n%s" % (marked_processes(mark.group(1)), out))
        self.assertEqual(process.returncode, 0, out)
        self.assertIn("LOG_INFO cfg check err:the signature does not match the configuration", out)
        self.assertIn("demo: the launcher ended with exit code 1", out)
        with open(os.path.join(work, "publisher.log")) as f:
            lines = f.read().splitlines()
        self.assertIn("configuration: signature served", lines)
        self.assertFalse([line for line in lines if line.startswith(("package: ", "report: "))], lines)
        home = os.path.join(work, "home")
        self.assertFalse(os.path.exists(os.path.join(home, "Games", "vexa", "game")))
        self.assertFalse(os.path.exists(os.path.join(home, "Games", "vexa", "cvn", "uninst.exe")))


if __name__ == "__main__":
    unittest.main()

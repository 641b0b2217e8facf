#!/usr/bin/env python3
"""A publisher's servers on 127.0.0.1, for the demo: what a publisher deploys for the launcher.

  /package/vexa/PCDownloadCfg.json   the download configuration (with the package's SHA-256)
  /package/vexa/PCDownloadCfg.json.minisig
                                     its minisign signature, with --sign-key (else 404): made by
                                     the minisign tool, again whenever the configuration changes
  /package/vexa/corvane.7z           the game package, optionally throttled
  /launcher/cvn_lx-N.exe             a newer launcher, build N, with --launcher (the signed
                                     configuration then names it in its member "launcher")
  /corvaneol/index.php               the portal page shown in the launcher's window, with its
                                     news frame, pictures and a page that opens in a new window
  /log/log                           event reports: each report's signature is checked against
                                     the deployment key and one line is printed per report
  /store/...                         with --store, an update store as cvn-publish makes it, served
                                     as a static file server does (range requests, several ranges
                                     a request as multipart/byteranges); with --members, the
                                     configuration is the members cvn-publish printed (read again
                                     at every request) with the game folder

Plain HTTP on 127.0.0.1 only: a local stand-in, not a server to put on a network. Every line it
prints starts with what it is about ("publisher:", "configuration:", "package:", "portal:",
"report:"), and is printed before the answer goes out; the report lines read
"report: TYPE signature ok" or "report: TYPE signature BAD".
"""
import argparse
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PORTAL = os.path.join(HERE, "portal")
DEFAULT_PACKAGE = os.path.join(REPO, "build", "demo", "corvane.7z")
# The key a default build carries (CMake's CVN_REPORT_KEY); the demo script sets its own.
DEFAULT_KEY = "Cv26DemoReportKey7Qm4Zt9bWx3Lp8R"

PACKAGE_NAME = "corvane.7z"
GAME_FOLDER = "C:\\Games\\vexa\\game"

# Files of the portal, by the name under /corvaneol/: (file, content type).
PAGES = {
    "news.php": (os.path.join(PORTAL, "news.html"), "text/html; charset=utf-8"),
    "notes.php": (os.path.join(PORTAL, "notes.html"), "text/html; charset=utf-8"),
    "portal.css": (os.path.join(PORTAL, "portal.css"), "text/css; charset=utf-8"),
    "art/emblem.png": (os.path.join(REPO, "src", "res", "art", "160-256.png"), "image/png"),
    "art/launcher.png": (os.path.join(REPO, "src", "res", "art", "155.png"), "image/png"),
}
MAX_REPORT = 64 * 1024


def printable(data):
    """Text of untrusted bytes for one terminal line: control characters and bytes that are not
    UTF-8 are written as escapes."""
    text = data.decode("utf-8", "backslashreplace")
    return re.sub(r"[\x00-\x1f\x7f-\x9f]", lambda m: "\\x%02x" % ord(m.group()), text)


def check_report(body, key):
    """(event type, whether `sign` is the MD5 of the udid followed by the key as 32 lowercase hex
    digits). The body is the launcher's form line: fields joined by "&", values not encoded.
    A body without a udid or a sign, or with either twice, is not signed."""
    fields = {}
    repeated = set()
    for part in body.split(b"&"):
        name, _, value = part.partition(b"=")
        if name in fields:
            repeated.add(name)
        fields.setdefault(name, value)
    event = fields.get(b"type")
    udid = fields.get(b"udid")
    sign = fields.get(b"sign")
    ok = (udid is not None and sign is not None and not repeated & {b"udid", b"sign"} and
          hmac.compare_digest(sign, hashlib.md5(udid + key.encode()).hexdigest().encode()))
    return ("(no type)" if event is None else printable(event)), ok


class Publisher:
    """The servers on one port. `out` gets one line per event."""

    def __init__(self, package, key=DEFAULT_KEY, throttle=0, port=0, out=None, sign_key=None, tamper=False,
                 version=None, launcher=None, launcher_build=None, store=None, members=None):
        if not re.fullmatch(r"[A-Za-z0-9]{32}", key):
            raise ValueError("the key must be 32 ASCII letters and digits")
        if throttle < 0:
            raise ValueError("the throttle rate must be 0 (none) or a number of bytes per second")
        with open(package, "rb") as f:
            self.package = f.read()
        self.package_sha256 = hashlib.sha256(self.package).hexdigest()
        self.key = key
        self.throttle = throttle
        self.out = out if out is not None else sys.stdout
        self.tokens = []
        self._lock = threading.Lock()
        self.sign_key = sign_key
        self.tamper = tamper
        if version is not None and not re.fullmatch(r"[\x20-\x7e]{1,64}", version):
            raise ValueError("the version must be 1 to 64 printable ASCII characters")
        self.version = version
        # (build, file) of the launcher the configuration offers: the file is read when served, so
        # it may be finished (its strings set) after the publisher has started.
        self.launcher = None
        if launcher is not None:
            if launcher_build is None or not 1 <= launcher_build <= 2**31 - 1:
                raise ValueError("a launcher needs its build number, a whole number from 1 to 2147483647")
            with open(launcher, "rb"):
                pass
            self.launcher = (launcher_build, launcher)
        self.store = store
        self.members = members
        self._signed = (None, None)  # (configuration bytes, their .minisig text)
        if sign_key is not None and shutil.which("minisign") is None:
            raise ValueError("signing needs the minisign tool (scripts/install-deps.sh installs it)")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), _handler(self))
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        if sign_key is not None:
            try:
                self.signature()  # a key that cannot sign is said at once, not at the first request
            except (OSError, ValueError):
                self.server.server_close()
                raise

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def say(self, line):
        with self._lock:
            self.out.write(line + "\n")
            self.out.flush()

    def configuration(self):
        if self.members is not None:
            with open(self.members, encoding="utf-8") as f:
                config = {"path": GAME_FOLDER}
                config.update(json.load(f))
                return config
        config = {
            "path": GAME_FOLDER,
            "gamePath": self.url("/package/vexa/" + PACKAGE_NAME),
            "packageName": PACKAGE_NAME,
            "packageSha256": self.package_sha256,
        }
        if self.version is not None:
            config["version"] = self.version
        if self.launcher is not None:
            config["launcher"] = {"build": self.launcher[0], "url": self.url(self.launcher_path()),
                                  "sha256": hashlib.sha256(self.launcher_bytes()).hexdigest()}
        return config

    def launcher_path(self):
        return "/launcher/cvn_lx-%d.exe" % self.launcher[0]

    def launcher_bytes(self):
        with open(self.launcher[1], "rb") as f:
            return f.read()

    def configuration_bytes(self):
        return json.dumps(self.configuration()).encode()

    def signature(self):
        """The .minisig text of the configuration as it is now, made by the minisign tool with
        the secret key file `sign_key` (not password-protected), again whenever the
        configuration's bytes change. The signed file is named as the launcher fetches it, since
        the signature's trusted comment names it."""
        body = self.configuration_bytes()
        with self._lock:
            if self._signed[0] == body:
                return self._signed[1]
            folder = tempfile.mkdtemp(prefix="cvn-publisher-sign-")
            try:
                file = os.path.join(folder, "PCDownloadCfg.json")
                with open(file, "wb") as f:
                    f.write(body)
                done = subprocess.run(["minisign", "-S", "-s", self.sign_key, "-m", file],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                if done.returncode != 0:
                    raise ValueError("minisign could not sign with %s: %s" %
                                     (self.sign_key, (done.stderr or done.stdout).strip()))
                with open(file + ".minisig") as f:
                    self._signed = (body, f.read())
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            return self._signed[1]

    def served_configuration(self):
        """The bytes served as the configuration: with `tamper`, the signed configuration with
        one member changed on the way, as a hostile network would change it."""
        body = self.configuration_bytes()
        if self.tamper:
            body = body.replace(("/package/vexa/" + PACKAGE_NAME).encode(), b"/package/vexa/evil.7z", 1)
        return body

    def new_token(self):
        token = "cvn-" + secrets.token_hex(6)
        with self._lock:
            self.tokens.append(token)
        return token

    def serve_forever(self):
        self.server.serve_forever(poll_interval=0.2)

    def shutdown(self):
        self.server.shutdown()
        self.server.server_close()


def _handler(pub):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "CorvaneDemoPublisher"

        def log_message(self, fmt, *args):  # one line per event instead, from the handlers
            pass

        def reply(self, status, body=b"", content_type="text/plain; charset=utf-8", fresh=True):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            # Generated answers are never reused. The files may be, once checked: a large picture
            # served with no-store stayed blank in the launcher's browser engine.
            self.send_header("Cache-Control", "no-store" if fresh else "no-cache")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def route(self):
            # The portal address is stored with a trailing blank; a browser drops it, but a
            # request may still carry it encoded.
            return urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).rstrip()

        def do_GET(self):
            path = self.route()
            if path == "/package/vexa/PCDownloadCfg.json":
                pub.say("configuration: served (%s, %d bytes, sha256 %s)%s" %
                        (PACKAGE_NAME, len(pub.package), pub.package_sha256,
                         ", TAMPERED: the package address changed after signing" if pub.tamper else ""))
                self.reply(200, pub.served_configuration(), "application/json")
            elif path == "/package/vexa/PCDownloadCfg.json.minisig":
                if pub.sign_key is None:
                    pub.say("configuration: no signature (the publisher signs nothing without --sign-key)")
                    self.reply(404, b"not found\n")
                    return
                try:
                    signature = pub.signature().encode()
                except (OSError, ValueError, subprocess.SubprocessError) as e:
                    pub.say("configuration: signing failed: %s" % e)
                    self.reply(500, b"signing failed\n")
                    return
                pub.say("configuration: signature served")
                self.reply(200, signature)
            elif path == "/package/vexa/" + PACKAGE_NAME:
                self.send_package()
            elif path.startswith("/store/") and pub.store is not None:
                self.send_store_file(path[len("/store/"):])
            elif pub.launcher is not None and path == pub.launcher_path():
                self.send_launcher()
            elif path == "/corvaneol/index.php":
                token = pub.new_token()
                with open(os.path.join(PORTAL, "index.html"), "rb") as f:
                    page = f.read().replace(b"{{LOGIN_TOKEN}}", token.encode())
                pub.say("portal: page served (login token %s)" % token)
                self.reply(200, page, "text/html; charset=utf-8")
            elif path == "/corvaneol/shown":
                self.page_shown()
            elif path.startswith("/corvaneol/") and path[len("/corvaneol/"):] in PAGES:
                name = path[len("/corvaneol/"):]
                file, content_type = PAGES[name]
                if name == "news.php":
                    pub.say("portal: news frame served")
                elif name == "notes.php":
                    pub.say("portal: patch notes served (the page's new-window link)")
                with open(file, "rb") as f:
                    self.reply(200, f.read(), content_type, fresh=False)
            else:
                self.reply(404, b"not found\n")

        def page_shown(self):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            try:
                w, h, x, y = (int(query[k][0]) for k in ("w", "h", "x", "y"))
            except (KeyError, ValueError):
                self.reply(400, b"w, h, x and y are whole numbers\n")
                return
            pub.say("portal: page shown in a %dx%d view, start button at %d,%d" % (w, h, x, y))
            self.reply(204)

        def send_store_file(self, name):
            full = os.path.realpath(os.path.join(pub.store, name))
            if not full.startswith(os.path.realpath(pub.store) + os.sep) or not os.path.isfile(full):
                self.reply(404, b"not found\n")
                return
            with open(full, "rb") as f:
                data = f.read()
            asked = []
            match = re.fullmatch(r"bytes=([0-9]+-[0-9]+(?:,[0-9]+-[0-9]+)*)", self.headers.get("Range", ""))
            for one in (match.group(1).split(",") if match else []):
                first, last = (int(x) for x in one.split("-"))
                if first > last or first >= len(data):
                    asked = []
                    break
                asked.append((first, min(last, len(data) - 1)))
            if not asked:
                pub.say("store: %s whole, %d bytes" % (name, len(data)))
                self.reply(200, data, "application/octet-stream", fresh=False)
                return
            sent = sum(last - first + 1 for first, last in asked)
            pub.say("store: %s, %d ranges, %d bytes" % (name, len(asked), sent))
            self.send_response(206)
            if len(asked) == 1:
                first, last = asked[0]
                body = data[first:last + 1]
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
                self.send_header("Content-Type", "application/octet-stream")
            else:
                boundary = "cvn-demo-" + secrets.token_hex(8)
                body = b"".join(b"\r\n--%s\r\nContent-Type: application/octet-stream\r\n"
                                b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (boundary.encode(), first, last, len(data)) +
                                data[first:last + 1] for first, last in asked) + b"\r\n--%s--\r\n" % boundary.encode()
                self.send_header("Content-Type", "multipart/byteranges; boundary=" + boundary)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def send_package(self):
            data = pub.package
            total = len(data)
            rate = pub.throttle
            self.send_response(200)
            self.send_header("Content-Type", "application/x-7z-compressed")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            pub.say("package: sending %d bytes%s" % (total, " at %d bytes/s" % rate if rate else ""))
            piece = max(1024, rate // 20) if rate else 256 * 1024
            start = time.monotonic()
            sent = 0
            quarter = 1
            try:
                while sent < total:
                    n = min(piece, total - sent)
                    if rate:
                        delay = start + (sent + n) / rate - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)
                    self.wfile.write(data[sent:sent + n])
                    sent += n
                    while quarter <= 3 and sent * 4 >= total * quarter:
                        pub.say("package: %d%% sent" % (25 * quarter))
                        quarter += 1
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pub.say("package: the client left after %d of %d bytes" % (sent, total))
                return
            pub.say("package: sent")

        def send_launcher(self):
            build, data = pub.launcher[0], pub.launcher_bytes()
            first, last = 0, len(data) - 1
            ranged = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
            if ranged and int(ranged.group(1)) < len(data):
                first = int(ranged.group(1))
                last = min(last, int(ranged.group(2))) if ranged.group(2) else last
            self.send_response(206 if ranged else 200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(last - first + 1))
            self.send_header("Accept-Ranges", "bytes")
            if ranged:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
            self.end_headers()
            try:
                self.wfile.write(data[first:last + 1])
            except (BrokenPipeError, ConnectionResetError):
                pub.say("launcher: the client left during build %d" % build)
                return
            pub.say("launcher: build %d sent (bytes %d-%d of %d)" % (build, first, last, len(data)))

        def do_POST(self):
            if self.route() != "/log/log":
                self.reply(404, b"not found\n")
                return
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = -1
            if length < 0 or length > MAX_REPORT:
                self.reply(413, b"a report is a short form line\n")
                return
            event, ok = check_report(self.rfile.read(length), pub.key)
            pub.say("report: %s signature %s" % (event, "ok" if ok else "BAD"))
            self.reply(200)

    return Handler


def write_port_file(path, port):
    temporary = path + ".part"
    with open(temporary, "w") as f:
        f.write("%d\n" % port)
    os.replace(temporary, path)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="A publisher's servers on 127.0.0.1 for the launcher demo: download "
                    "configuration, game package, portal page and the report endpoint, which "
                    "checks each report's signature and prints one line per report.")
    parser.add_argument("--port", type=int, default=0,
                        help="port to listen on (default: an ephemeral one, printed at start)")
    parser.add_argument("--package", default=DEFAULT_PACKAGE,
                        help="the game package to serve (default: %(default)s, made by the build)")
    parser.add_argument("--throttle", type=int, default=0, metavar="BYTES_PER_S",
                        help="send the package at most this fast, so the launcher's progress bar "
                             "can be watched (default: 0, no limit)")
    parser.add_argument("--key", default=DEFAULT_KEY,
                        help="the deployment's report signing key, 32 ASCII letters and digits "
                             "(default: the key of a default build)")
    parser.add_argument("--sign-key", metavar="SECRET_KEY_FILE",
                        help="sign the configuration with this minisign secret key (made with "
                             "`minisign -G -W`, no password) and serve the signature beside it")
    parser.add_argument("--tamper-config", action="store_true",
                        help="serve the configuration changed after signing (another package "
                             "address), to show a launcher with the publisher key refusing it")
    parser.add_argument("--version", metavar="V",
                        help="name the package's release in the configuration: a launcher that "
                             "installed another release (or none named) updates the game to this "
                             "package; serve a second package under a new V to show an update")
    parser.add_argument("--launcher", metavar="FILE",
                        help="offer this launcher file in the configuration's member \"launcher\" (with "
                             "--launcher-build), so that launchers of a lower build update themselves to "
                             "it; they take the member only from a signed configuration (--sign-key)")
    parser.add_argument("--launcher-build", type=int, metavar="N",
                        help="the build number of the --launcher file (its string 176)")
    parser.add_argument("--store", metavar="DIR",
                        help="serve this update store (made by cvn-publish) under /store/")
    parser.add_argument("--members", metavar="FILE",
                        help="the configuration is the JSON object cvn-publish printed, in FILE "
                             "(read at every request), with the game folder added")
    parser.add_argument("--port-file", help="write the port to this file once listening")
    parser.add_argument("--lifetime", type=float, default=3600,
                        help="stop by itself after this many seconds (default: %(default)s; 0: never)")
    args = parser.parse_args(argv)
    try:
        pub = Publisher(args.package, key=args.key, throttle=args.throttle, port=args.port,
                        sign_key=args.sign_key, tamper=args.tamper_config, version=args.version,
                        launcher=args.launcher, launcher_build=args.launcher_build,
                        store=args.store, members=args.members)
    except (OSError, ValueError) as e:
        parser.exit(2, "publisher: %s\n" % e)
    if args.lifetime > 0:
        timer = threading.Timer(args.lifetime, pub.server.shutdown)
        timer.daemon = True
        timer.start()
    pub.say("publisher: serving on http://127.0.0.1:%d%s" %
            (pub.port, " for %g s" % args.lifetime if args.lifetime > 0 else ""))
    pub.say("publisher:   portal        " + pub.url("/corvaneol/index.php"))
    pub.say("publisher:   reports       " + pub.url("/log/log"))
    pub.say("publisher:   configuration " + pub.url("/package/vexa/PCDownloadCfg.json") +
            (", signed with " + args.sign_key if args.sign_key else ", not signed") +
            (", served TAMPERED" if args.tamper_config else "") +
            (", release " + args.version if args.version is not None else ""))
    pub.say("publisher:   package       %s, %d bytes%s" %
            (args.package, len(pub.package), ", %d bytes/s" % args.throttle if args.throttle else ""))
    if pub.launcher is not None:
        pub.say("publisher:   launcher      build %d, %s (%s), offered in the configuration" %
                (pub.launcher[0], pub.url(pub.launcher_path()), args.launcher))
    if args.port_file:
        write_port_file(args.port_file, pub.port)
    try:
        pub.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        pub.server.server_close()


if __name__ == "__main__":
    main()

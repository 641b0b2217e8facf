#!/usr/bin/env python3
"""A local stand-in for the publisher's servers, for the demo.

Serves the download configuration, the game package and the portal page over HTTP on
127.0.0.1, and takes event reports (form POSTs to /log/log), printing each one. Stops by itself
after --lifetime seconds.
"""
import argparse
import hashlib
import http.server
import json
import os
import sys
import threading
import urllib.parse


def make_handler(root, port):
    package = os.path.join(root, "corvane.7z")

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            sys.stderr.write("publisher: " + (fmt % args) + "\n")

        def reply(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = urllib.parse.urlparse(self.path).path
            if path == "/package/vexa/PCDownloadCfg.json":
                with open(package, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                config = {
                    "path": "C:\\Games\\vexa\\game",
                    "gamePath": "http://127.0.0.1:%d/package/vexa/corvane.7z" % port,
                    "packageName": "corvane.7z",
                    "packageSha256": digest,
                }
                self.reply(200, json.dumps(config).encode(), "application/json")
            elif path == "/package/vexa/corvane.7z":
                with open(package, "rb") as f:
                    self.reply(200, f.read(), "application/x-7z-compressed")
            elif path.startswith("/corvaneol/"):
                with open(os.path.join(root, "portal.html"), "rb") as f:
                    self.reply(200, f.read(), "text/html; charset=utf-8")
            else:
                self.reply(404, b"not found\n", "text/plain")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            if urllib.parse.urlparse(self.path).path == "/log/log":
                fields = body.split("&")
                print("report: " + fields[0], flush=True)
                self.reply(200, b"", "text/plain")
            else:
                self.reply(404, b"", "text/plain")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="folder with corvane.7z and portal.html")
    parser.add_argument("--port", type=int, default=18080)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args.root, args.port))
    threading.Timer(args.lifetime, server.shutdown).start()
    print("publisher: serving on http://127.0.0.1:%d for %d s" % (args.port, args.lifetime), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Stand-in for the maker's update server, on 127.0.0.1 only.

Serves, from one folder:
  GET /updates/brindlewick-pc.json   manifest.json, with "{origin}" replaced by this server's origin
  GET /packages/<name>               the file <name>; answers 406 unless the request's Accept is
                                     exactly "application/octet-stream", as the program sends it
Control:
  GET /__mode?set=<mode>             switches the failure mode (answers the mode); for
                                     package-bursts also &bytes=<n>&every=<seconds>
  GET /__requests                    the requests seen so far: [[path, accept], ...]

Failure modes (MODES): manifest-error (503), manifest-not-json, manifest-hang, manifest-bad-version,
package-error (404), package-hang; "ok" for none. A refused connection is a port nobody listens on.
A hanging answer waits until the client gives up or the server stops. Slow packages, each with the
whole length announced: package-stall sends half and then nothing more, package-trickle sends a
byte every TRICKLE_PAUSE seconds, package-slow sends SLOW_CHUNK bytes every SLOW_PAUSE seconds (a
slow but steady link, well above the program's stall rate), package-bursts sends `bytes` at once,
then again every `every` seconds (by default BURST_BYTES every BURST_PAUSE: 0.33 KiB/s on average,
below the program's floor of 1 KiB/s, though each burst lifts the rate of the next few seconds
above it).

Tests sign the packages they publish with the trusted comment release_comment(version, platform),
the form the program requires: "brindlewick-pc 0.1.20 linux-x86_64".

Run alone it prints "PORT <n>" and serves until its standard input closes:
  update_server.py --dir <folder> [--port 0]
"""
import argparse
import http.server
import json
import os
import sys
import threading
import urllib.parse

MODES = ("ok", "manifest-error", "manifest-not-json", "manifest-hang", "manifest-bad-version",
         "package-error", "package-hang", "package-stall", "package-trickle", "package-slow",
         "package-bursts")
MANIFEST_PATH = "/updates/brindlewick-pc.json"
TRICKLE_PAUSE = 0.2
SLOW_CHUNK, SLOW_PAUSE = 4096, 0.25
BURST_BYTES, BURST_PAUSE = 8192, 25.0


def release_comment(version, platform="linux-x86_64"):
    """The trusted comment a package offered as `version` for `platform` must be signed with."""
    return "brindlewick-pc %s %s" % (version, platform)


class UpdateServer:
    def __init__(self, folder, port=0):
        self.folder = folder
        self.mode = "ok"
        self.bursts = (BURST_BYTES, BURST_PAUSE)
        self.requests = []
        self.stopping = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.handle(self)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.origin = "http://127.0.0.1:%d" % self.port
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def handle(self, h):
        url = urllib.parse.urlsplit(h.path)
        if url.path == "/__mode":
            query = urllib.parse.parse_qs(url.query)
            mode = query.get("set", [""])[0]
            if mode not in MODES:
                return self.send(h, 400, "text/plain", b"unknown mode")
            try:
                self.bursts = (int(query.get("bytes", [BURST_BYTES])[0]),
                               float(query.get("every", [BURST_PAUSE])[0]))
            except ValueError:
                return self.send(h, 400, "text/plain", b"bytes and every are numbers")
            self.mode = mode
            return self.send(h, 200, "text/plain", mode.encode())
        if url.path == "/__requests":
            return self.send(h, 200, "application/json", json.dumps(self.requests).encode())

        self.requests.append([url.path, h.headers.get("Accept")])
        if url.path == MANIFEST_PATH:
            return self.manifest(h)
        if url.path.startswith("/packages/"):
            return self.package(h, url.path[len("/packages/"):])
        self.send(h, 404, "text/plain", b"not found")

    def manifest(self, h):
        if self.mode == "manifest-error":
            return self.send(h, 503, "text/plain", b"down for maintenance")
        if self.mode == "manifest-not-json":
            return self.send(h, 200, "text/html", b"<html><body>Welcome!</body></html>")
        if self.mode == "manifest-hang":
            return self.hang()
        with open(os.path.join(self.folder, "manifest.json")) as f:
            text = f.read().replace("{origin}", self.origin)
        if self.mode == "manifest-bad-version":
            doc = json.loads(text)
            doc["version"] = "0.1.x-final"
            text = json.dumps(doc)
        self.send(h, 200, "application/json", text.encode())

    def package(self, h, name):
        if self.mode == "package-error":
            return self.send(h, 404, "text/plain", b"no such package")
        if self.mode == "package-hang":
            return self.hang()
        if h.headers.get("Accept") != "application/octet-stream":
            return self.send(h, 406, "text/plain", b"ask for application/octet-stream")
        path = os.path.join(self.folder, os.path.basename(name))
        if not os.path.isfile(path):
            return self.send(h, 404, "text/plain", b"no such package")
        with open(path, "rb") as f:
            body = f.read()
        if self.mode in ("package-stall", "package-trickle", "package-slow", "package-bursts"):
            return self.send_slowly(h, body)
        self.send(h, 200, "application/octet-stream", body)

    def send_slowly(self, h, body):
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if self.mode == "package-stall":
            h.wfile.write(body[:len(body) // 2])
            return self.hang()
        chunk, pause = {"package-trickle": (1, TRICKLE_PAUSE), "package-slow": (SLOW_CHUNK, SLOW_PAUSE),
                        "package-bursts": self.bursts}[self.mode]
        for at in range(0, len(body), chunk):
            if at and self.stopping.wait(pause):
                return
            try:
                h.wfile.write(body[at:at + chunk])
            except OSError:
                return  # the client gave up

    def hang(self):
        self.stopping.wait(300)

    @staticmethod
    def send(h, status, content_type, body):
        h.send_response(status)
        h.send_header("Content-Type", content_type)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = UpdateServer(args.dir, args.port).start()
    print("PORT %d" % server.port, flush=True)
    sys.stdin.read()  # until the test closes our input
    server.stop()


if __name__ == "__main__":
    main()

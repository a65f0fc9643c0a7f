#!/usr/bin/env python3
"""A stand-in for the maker's server on 127.0.0.1: the relay mailbox (/api/notes.php) and the
idea form (/api/idea.php), answering cross-origin reads from the page's origin as the real server
must.

As a module:

    server = MakerServer(allow_origins=["app://localhost"])
    server.start()                       # serves in a thread of its own
    server.put(box, iv, data)            # stage a mailbox item
    server.fail("list", "hang")          # switch a route into a failure mode
    ...
    server.close()

As a script (serves until interrupted, printing each request):

    maker_server.py [--port N] [--allow-origin ORIGIN]... [--fail ROUTE:MODE[:STATUS]]...

Routes: "list" (GET ?box=B), "delete" (GET ?box=B&del=ID), "post" (POST ?box=B), "idea" (POST).
Failure modes:
  status     answer with `status` (default 500) and `body` (default empty), CORS headers included
  not_json   answer 200 with an HTML page
  hang       hold the request without a byte of answer until `release()` or `close()`; after a
             release the request is answered normally
  stall      send the status line, the headers and half of the body, then hold like hang; a
             release or close ends the connection without the rest
  close      close the connection without an answer
Nothing is refused per route; `refuse()` stops listening altogether (connection refused) and
`resume()` listens on the same port again.
"""
import argparse
import collections
import http.server
import signal
import itertools
import json
import socket
import sys
import threading
import time
import urllib.parse

NOTES_PATH = "/api/notes.php"
IDEA_PATH = "/api/idea.php"
ROUTES = ("list", "delete", "post", "idea")
MODES = ("status", "not_json", "hang", "stall", "close")
HANG_LIMIT_S = 120  # a hung request that nobody releases is ended after this long


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class MakerServer:
    def __init__(self, port=0, allow_origins=("app://localhost",)):
        self.allow_origins = set(allow_origins)
        self.lock = threading.RLock()  # wait_for holds it while the predicate reads
        self.changed = threading.Condition(self.lock)
        self.boxes = collections.defaultdict(list)  # box -> [{"id", "iv", "data"}], in order
        self.posted = collections.defaultdict(list)  # box -> raw envelope texts, as they came
        self.ideas = []  # raw idea bodies, as they came
        self.log = []  # one dict per request, in arrival order
        self._ids = itertools.count(1)
        self._standing = {}  # route -> (mode, opts)
        self._once = collections.defaultdict(collections.deque)  # route -> [(mode, opts)]
        self._release = threading.Event()
        self._closing = threading.Event()
        self._generation = 0  # moves on with every reset(), so a late held request changes nothing
        self._port = port
        self.httpd = None
        self.thread = None

    # ---- life -----------------------------------------------------------------------------------

    @property
    def port(self):
        return self._port

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self._port

    def start(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                server._handle(self)

            def do_POST(self):
                server._handle(self)

            def do_OPTIONS(self):
                server._handle(self)

            def log_message(self, *args):
                pass

        class Httpd(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.httpd = Httpd(("127.0.0.1", self._port), Handler)
        self._port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="maker-server",
                                       daemon=True)
        self.thread.start()
        return self

    def refuse(self):
        """Stops listening: new connections are refused until resume()."""
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None

    def resume(self):
        if self.httpd is None:
            self.start()

    def close(self):
        self._closing.set()
        self.release()
        self.refuse()

    # ---- control --------------------------------------------------------------------------------

    def fail(self, route, mode, times=None, **opts):
        """Puts a route into a failure mode: for the next `times` requests, or until heal()."""
        if route not in ROUTES:
            raise ValueError("unknown route " + route)
        if mode not in MODES:
            raise ValueError("unknown mode " + mode)
        with self.lock:
            if times is None:
                self._standing[route] = (mode, opts)
            else:
                self._once[route].extend([(mode, opts)] * times)

    def heal(self, route=None):
        with self.lock:
            for r in ROUTES if route is None else (route,):
                self._standing.pop(r, None)
                self._once.pop(r, None)

    def release(self):
        """Lets every request held so far by hang or stall go on; later ones are held again."""
        with self.lock:
            held, self._release = self._release, threading.Event()
        held.set()

    def reset(self):
        """Forgets everything: items, posts, ideas, the log, failure modes; holds are released."""
        with self.lock:
            self._generation += 1
        self.release()
        with self.lock:
            self.boxes.clear()
            self.posted.clear()
            self.ideas.clear()
            self.log.clear()
            self._standing.clear()
            self._once.clear()

    def put(self, box, iv, data, id=None):
        """Stages an item in a mailbox as the phone's post would; returns its id."""
        return self.put_item(box, {"id": self._next_id() if id is None else id, "iv": iv,
                                   "data": data})["id"]

    def put_item(self, box, item):
        """Stages anything as a listed item, well-formed or not."""
        with self.changed:
            self.boxes[box].append(item)
            self.changed.notify_all()
        return item

    def items(self, box):
        with self.lock:
            return [dict(i) if isinstance(i, dict) else i for i in self.boxes.get(box, [])]

    def requests(self, route=None):
        with self.lock:
            return [dict(r) for r in self.log if route is None or r["route"] == route]

    def wait_for(self, predicate, timeout=20, what="the stand-in server"):
        """Waits until predicate(server) is true; returns its value."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                value = predicate(self)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for " + what)
                self.changed.wait(min(left, 0.2))

    # ---- answering ------------------------------------------------------------------------------

    def _next_id(self):
        return "m%d" % next(self._ids)

    def _mode_for(self, route):
        with self.lock:
            if self._once.get(route):
                return self._once[route].popleft()
            return self._standing.get(route)

    def _route_of(self, method, path, query):
        if path == NOTES_PATH:
            if method == "POST":
                return "post"
            if method == "GET":
                return "delete" if "del" in query else "list"
        if path == IDEA_PATH and method == "POST":
            return "idea"
        return None

    def _handle(self, request):
        parsed = urllib.parse.urlsplit(request.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(parsed.query,
                                                            keep_blank_values=True).items()}
        length = int(request.headers.get("Content-Length") or 0)
        raw = request.rfile.read(length) if length > 0 else b""
        method = request.command
        with self.lock:
            generation = self._generation
        route = "preflight" if method == "OPTIONS" else self._route_of(method, parsed.path, query)
        record = {
            "route": route, "method": method, "path": parsed.path, "query": query,
            "target": request.path,
            "headers": {k.lower(): v for k, v in request.headers.items()},
            "body": raw.decode("utf-8", "replace"), "raw": raw, "at": time.monotonic(),
        }
        with self.changed:
            self.log.append(record)
            self.changed.notify_all()

        if route == "preflight":
            return self._send(request, 204, b"", "text/plain", extra={
                "Access-Control-Allow-Methods": "GET, POST",
                "Access-Control-Allow-Headers": "Content-Type",
            })
        if route is None:
            return self._json(request, 404, {"ok": False, "error": "no such page"})

        mode = self._mode_for(route)
        if mode is not None:
            name, opts = mode
            if name == "close":
                request.close_connection = True
                return None
            if name == "hang":
                self._hold()
                with self.lock:
                    stale = self._closing.is_set() or generation != self._generation
                if stale:
                    return None
            elif name == "stall":
                body = b'{"ok":true,"items":[]}'
                request.send_response(200)
                self._headers(request, "application/json", len(body))
                request.wfile.write(body[: len(body) // 2])
                request.wfile.flush()
                self._hold()
                return None
            elif name == "not_json":
                return self._send(request, 200, b"<html><body>Temporarily unavailable</body></html>",
                                  "text/html")
            elif name == "status":
                body = opts.get("body", b"")
                if isinstance(body, str):
                    body = body.encode()
                return self._send(request, opts.get("status", 500), body,
                                  opts.get("ctype", "application/json"),
                                  cors=opts.get("cors", True))

        box = query.get("box", "")
        if route == "idea":
            with self.changed:
                self.ideas.append(record["body"])
                self.changed.notify_all()
            return self._json(request, 200, {"ok": True})
        if not box:
            return self._json(request, 400, {"ok": False, "error": "no box"})
        if route == "list":
            return self._json(request, 200, {"ok": True, "items": self.items(box)})
        if route == "delete":
            with self.changed:
                self.boxes[box] = [i for i in self.boxes.get(box, [])
                                   if not (isinstance(i, dict) and str(_id_text(i.get("id")))
                                           == query["del"])]
                self.changed.notify_all()
            return self._json(request, 200, {"ok": True})
        # post
        try:
            envelope = json.loads(record["body"])
            iv, data = envelope["iv"], envelope["data"]
            if not isinstance(iv, str) or not isinstance(data, str):
                raise ValueError
        except (ValueError, KeyError, TypeError):
            return self._json(request, 400, {"ok": False, "error": "not an envelope"})
        with self.changed:
            self.posted[box].append(record["body"])
            self.boxes[box].append({"id": self._next_id(), "iv": iv, "data": data})
            self.changed.notify_all()
        return self._json(request, 200, {"ok": True})

    def _hold(self):
        with self.lock:
            held = self._release
        if not self._closing.is_set():
            held.wait(HANG_LIMIT_S)

    def _cors(self, request):
        origin = request.headers.get("Origin")
        if origin and (origin in self.allow_origins or "*" in self.allow_origins):
            request.send_header("Access-Control-Allow-Origin", origin)
            request.send_header("Vary", "Origin")

    def _headers(self, request, ctype, length, cors=True, extra=None):
        request.send_header("Content-Type", ctype)
        request.send_header("Content-Length", str(length))
        request.send_header("Cache-Control", "no-store")
        if cors:
            self._cors(request)
        for k, v in (extra or {}).items():
            request.send_header(k, v)
        request.end_headers()

    def _send(self, request, status, body, ctype, cors=True, extra=None):
        try:
            request.send_response(status)
            self._headers(request, ctype, len(body), cors, extra)
            request.wfile.write(body)
        except OSError:
            pass  # the page gave up first (an abort)

    def _json(self, request, status, value):
        return self._send(request, status, compact(value).encode(), "application/json")


def _id_text(value):
    """An item id as it appears in the page's delete request: a JSON number or a text."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return value


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--allow-origin", action="append", default=None,
                        help="an origin allowed to read the answers (default app://localhost)")
    parser.add_argument("--fail", action="append", default=[],
                        help="ROUTE:MODE[:STATUS], e.g. list:status:503 or idea:hang")
    args = parser.parse_args()
    server = MakerServer(args.port, args.allow_origin or ["app://localhost"])
    for spec in args.fail:
        parts = spec.split(":")
        opts = {"status": int(parts[2])} if len(parts) > 2 else {}
        server.fail(parts[0], parts[1], **opts)
    server.start()
    signal.signal(signal.SIGTERM, _interrupt)
    print("listening on " + server.origin, flush=True)
    seen = 0
    try:
        while True:
            time.sleep(0.2)
            for r in server.requests()[seen:]:
                print("%s %s %s %s" % (r["route"], r["method"], r["target"], r["body"][:200]),
                      flush=True)
                seen += 1
    except KeyboardInterrupt:
        pass
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())

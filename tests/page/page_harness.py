"""The machinery of the page tests: an X server, WebKitWebDriver driving page_browser, and a local
HTTP server that serves the page files, with a test copy of index.html that loads the stand-in
(standin.js) before the page script.

Everything started here runs in its own process group and is ended by that group's id. Every wait
has a time-out, so a fault shows up as a failure, never as a hang.
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import struct
import sys
import subprocess
import tempfile
import threading
import time
import urllib.error
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import (ENGINE_ENV, end_group, free_port, start_webdriver, start_xvfb,  # noqa: E402
                       wait_until, webdriver_request)

HERE = os.path.dirname(os.path.abspath(__file__))
WALL_AT_LOAD = 1768470000000  # the stand-in clock's Date.now() at load (a January morning, UTC)
STUCK_KEY = "diag.stuck.main"
SOON = 60  # seconds for real asynchronous work; a sound page needs a fraction of it, even on a busy machine

# Every row drawn and laid out at the list's width, whatever the page decided for its blocks: the
# page as a whole redraw shows it, for the tests to compare with.
WHOLE_STYLE = (".nblock { content-visibility: visible !important; height: auto !important;"
               " width: auto !important; display: block !important; }"
               " .nblock.far > .nrows { display: flex !important; }")


def whole_height(b):
    """The page's height with every block of rows drawn (WHOLE_STYLE)."""
    return b.js("""
      const all = document.createElement('style');
      all.textContent = arguments[0];
      document.head.appendChild(all);
      const whole = document.documentElement.scrollHeight;
      all.remove();
      return whole;""", WHOLE_STYLE)


# ---- the state report ------------------------------------------------------------------------

def report(**fields):
    """A StateReport with its keys in the command's order; a linked PC with a document."""
    r = {
        "pin": "4821",
        "doc": "/home/ann/Documents/Phone notes.docx",
        "doc_name": "Phone notes.docx",
        "port": 47840,
        "ip": "192.168.1.20",
        "name": "ANN-PC",
        "pending": 0,
        "in_writer": False,
        "autostart": False,
        "log": [],
        "auto_add": False,
        "inbox": [],
        "version": "0.1.19",
        "linked": True,
        "outbox": 0,
        "box_dir": "/home/ann/Brindlewick Box",
        "claude_waiting": 0,
        "unsaved": False,
    }
    for key, value in fields.items():
        if key not in r:
            raise KeyError(key)
        r[key] = value
    return r


def entry(id, title="", text="", kind="text", items=(), via="wifi", added="",
          received="Mon 12 Jan, 09:14", ts=None):
    """One inbox entry with its keys in the command's order."""
    return {
        "id": id,
        "ts": ts if ts is not None else 1768200000 + id,
        "received": received,
        "via": via,
        "note": {"title": title, "kind": kind, "text": text,
                 "items": [{"t": t, "done": done} for t, done in items]},
        "added": added,
    }


def log_line(n, status="added", msg="Added to Phone notes.docx", ts="Mon 12 Jan, 09:20"):
    return {"ts": ts, "n": n, "status": status, "msg": msg}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---- the local web server --------------------------------------------------------------------

class PageServer:
    """Serves the page files from web/, the test copy of index.html and the stand-in."""

    def __init__(self, web_dir):
        self.web_dir = os.path.realpath(web_dir)
        self.config = {}
        self.overrides = {}  # path -> (status, content type, body bytes)
        self.config_script = b""  # the config as the last index.html served holds it
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.answer(self)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def test_index(self):
        with open(os.path.join(self.web_dir, "index.html"), encoding="utf-8") as f:
            page = f.read()
        # The config in a script file of its own: the parser gathers an inline script's text
        # with a copy of all of it for each part that comes in, minutes for a large inbox.
        self.config_script = ("window.__standin_config = %s;\n" % json.dumps(self.config)).encode()
        stand_in = ('<script src="/__test/config.js"></script>'
                    '<script src="/__test/standin.js"></script>\n')
        # Classic scripts run while the document is parsed, so before the page's module script.
        at = page.find("<script")
        if at < 0:
            at = page.find("</head>")
        return page[:at] + stand_in + page[at:]

    def answer(self, request):
        path = request.path.split("?", 1)[0]
        if path in self.overrides:
            status, ctype, body = self.overrides[path]
            return self.send(request, status, ctype, body)
        if path in ("/", "/index.html"):
            return self.send(request, 200, "text/html; charset=utf-8", self.test_index().encode())
        if path == "/__test/plain.html":  # the page file as it stands, with no stand-in
            with open(os.path.join(self.web_dir, "index.html"), "rb") as f:
                return self.send(request, 200, "text/html; charset=utf-8", f.read())
        if path == "/__test/config.js":
            return self.send(request, 200, "text/javascript", self.config_script)
        if path == "/__test/standin.js":
            with open(os.path.join(HERE, "standin.js"), "rb") as f:
                return self.send(request, 200, "text/javascript", f.read())
        file = os.path.realpath(os.path.join(self.web_dir, path.lstrip("/")))
        if not file.startswith(self.web_dir + os.sep) or not os.path.isfile(file):
            return self.send(request, 404, "text/plain", b"not found")
        types = {".js": "text/javascript", ".css": "text/css", ".html": "text/html",
                 ".txt": "text/plain; charset=utf-8"}
        with open(file, "rb") as f:
            body = f.read()
        return self.send(request, 200, types.get(os.path.splitext(file)[1], "application/octet-stream"),
                         body)

    @staticmethod
    def send(request, status, ctype, body):
        request.send_response(status)
        request.send_header("Content-Type", ctype)
        request.send_header("Content-Length", str(len(body)))
        request.send_header("Cache-Control", "no-store")
        request.end_headers()
        request.wfile.write(body)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# ---- the browser -----------------------------------------------------------------------------

class WebDriverError(AssertionError):
    pass


class Browser:
    """Xvfb + WebKitWebDriver + one session of page_browser, shared by the tests of a run."""

    def __init__(self, browser_binary, web_dir):
        self.binary = browser_binary
        self.root = tempfile.mkdtemp(prefix="bw-page-")
        self.env = dict(os.environ)
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                     "XDG_RUNTIME_DIR", "TMPDIR"):
            folder = os.path.join(self.root, name.lower())
            os.makedirs(folder, mode=0o700)
            self.env[name] = folder
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env["NO_AT_BRIDGE"] = "1"
        self.env.update(ENGINE_ENV)
        self.env["TZ"] = "UTC"
        self.env["LANG"] = self.env["LC_ALL"] = "C.UTF-8"
        self.log = open(os.path.join(self.root, "processes.log"), "w")
        self.xvfb = self.driver = None
        self.session = None
        self.told_log = False
        self.server = PageServer(web_dir)

    def start(self):
        self.xvfb, self.env["DISPLAY"] = start_xvfb(self.log)
        self.driver, self.driver_port = start_webdriver(self.env, self.log)
        reply = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": []}}}}, timeout=60)
        value = reply.get("value", {})
        if "sessionId" not in value:
            raise AssertionError("no session: %r" % reply)
        self.session = value["sessionId"]
        self.request("POST", self.s("/timeouts"), {"script": 30000, "pageLoad": 30000})

    def _status_ok(self):
        try:
            self.request("GET", "/status", timeout=1)
            return True
        except (OSError, urllib.error.URLError):
            return False

    def close(self):
        if self.session:
            try:
                self.request("DELETE", "/session/" + self.session, timeout=20)
            except OSError:
                pass
        end_group(self.driver)
        end_group(self.xvfb)
        self.server.close()
        self.log.close()
        if os.environ.get("BW_PAGE_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def request(self, method, path, body=None, timeout=40):
        return webdriver_request(self.driver_port, method, path, body, timeout)

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def _value(self, reply):
        value = reply.get("value")
        if isinstance(value, dict) and "error" in value:
            message = "%s: %s" % (value["error"], value.get("message"))
            if value["error"] in ("invalid session id", "unknown error") and not self.told_log:
                # The browser or its web process is gone: what they said before is the clue.
                self.told_log = True
                self.log.flush()
                with open(self.log.name, errors="replace") as log:
                    message += "\n-- the processes' log, its end --\n" + log.read()[-4000:]
            raise WebDriverError(message)
        return value

    # -- page control --

    def load(self, state=None, query="", **config):
        """Loads the page afresh. state: a report dict (or None for no reply); config goes to the
        stand-in: behave, once, storage, clipboard, execCopy."""
        if state is not None:
            config["stateText"] = compact(state)
        self.server.config = config
        self.open("/index.html" + query)
        self.flush()

    def load_served(self, state):
        """Loads the page afresh and answers its first state call with `state` fetched from the
        server: for a report too big to come in the page itself (100,000 notes)."""
        self.server.overrides["/__test/state.json"] = (200, "application/json",
                                                       compact(state).encode())
        self.load(None, once={"state": [{"hang": True}]})
        call = [c["n"] for c in self.calls("state")][0]
        self.js_async("fetch('/__test/state.json').then((r) => r.text()).then((text) => {"
                      " window.__standin.setState(text); window.__standin.settleHung(arguments[0]);"
                      " done(null); });", call, timeout=SOON)

    def open(self, path):
        """Loads a path of the local server and waits until the document has loaded."""
        self._value(self.request("POST", self.s("/url"), {"url": self.server.origin + path}))
        wait_until(lambda: self.js("return document.readyState") == "complete", SOON, "the page")

    def js(self, script, *args, timeout=40):
        return self._value(self.request("POST", self.s("/execute/sync"),
                                        {"script": script, "args": list(args)}, timeout))

    def js_async(self, body, *args, timeout=40):
        """body runs with `done` bound to the completion callback. timeout: seconds for the
        whole call; the session's script time-out (30 s unless changed) ends it first."""
        script = "const done = arguments[arguments.length - 1];\n" + body
        return self._value(self.request("POST", self.s("/execute/async"),
                                        {"script": script, "args": list(args)}, timeout))

    def flush(self):
        self.js_async("window.__standin.flush().then(() => done(null));")

    def real_pause(self, seconds):
        """Waits in real time inside the page, for work that the stand-in clock does not drive
        (fetch, script loading, rejection events)."""
        self.js_async("window.__standin.realSetTimeout(() => done(null), arguments[0]);",
                      int(seconds * 1000))

    def advance(self, ms):
        return self.js_async("window.__standin.advance(arguments[0]).then(done);", ms)

    def elapsed(self):
        return self.js("return window.__standin.clock.elapsed;")

    def set_state(self, state):
        self.js("window.__standin.setState(arguments[0]);", compact(state))

    def behave(self, cmd, behaviour=None):
        """A standing behaviour for cmd: {delay}, {hang}, {fail}, {reject}, {value}; None clears."""
        self.js("window.__standin.behave(arguments[0], arguments[1]);", cmd, behaviour)

    def queue(self, cmd, behaviour):
        self.js("window.__standin.queue(arguments[0], arguments[1]);", cmd, behaviour)

    def release(self, n, how=None):
        self.js("window.__standin.settleHung(arguments[0], arguments[1]);", n, how or {})
        self.flush()

    def calls(self, cmd=None):
        calls = json.loads(self.js("return JSON.stringify(window.__standin.calls);"))
        return [c for c in calls if cmd is None or c["cmd"] == cmd]

    def actions(self):
        """The commands sent other than the state poll, the diagnostic lines and the timers'
        background commands: [(cmd, args)]."""
        background = {"state", "diag_log", "relay_info", "outbox_info", "check_update"}
        return [(c["cmd"], c["args"]) for c in self.calls() if c["cmd"] not in background]

    def diag(self):
        return self.js("return window.__standin.diag();")

    def storage(self, key):
        return self.js("return localStorage.getItem(arguments[0]);", key)

    def click(self, css, nth=0):
        """A click as the keyboard or a script makes it: one click event, no pointer-down."""
        self.js("const e = document.querySelectorAll(arguments[0])[arguments[1]];"
                "if (!e) throw new Error('nothing matches ' + arguments[0]); e.click();", css, nth)
        self.flush()

    def real_click(self, css, nth=0):
        """A mouse click through the driver: pointer-down, pointer-up, click at the element."""
        found = self._value(self.request("POST", self.s("/elements"),
                                         {"using": "css selector", "value": css}))
        if len(found) <= nth:
            raise AssertionError("nothing matches " + css)
        element = list(found[nth].values())[0]
        self._value(self.request("POST", self.s("/element/%s/click" % element), {}))
        self.flush()

    def key(self, key):
        self.js("(document.activeElement || document.body).dispatchEvent("
                "new KeyboardEvent('keydown', {key: arguments[0], bubbles: true, cancelable: true}));",
                key)
        self.flush()

    def press(self, *keys, timeout=40):
        """Real key presses through the driver, with the browser's own default actions (Tab moves
        the focus, Space ticks a box). Keys are WebDriver key values: "\ue004" Tab, "\ue008" Shift,
        "\ue00c" Escape, "\ue007" Enter, " " Space. A tuple presses its keys together. timeout:
        seconds for the page to take them."""
        actions = []
        for key in keys:
            held = key if isinstance(key, tuple) else (key,)
            actions += [{"type": "keyDown", "value": k} for k in held]
            actions += [{"type": "keyUp", "value": k} for k in reversed(held)]
        self._value(self.request("POST", self.s("/actions"),
                                 {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]},
                                 timeout))
        self.request("DELETE", self.s("/actions"))
        self.flush()

    def frames(self, n=2):
        """Waits until the engine has drawn n more frames (rows off screen get their real size
        only when they are drawn)."""
        self.js_async("let n = arguments[0]; const step = () => --n < 0 ? done(null) :"
                      " requestAnimationFrame(step); step();", n)

    def still_height(self, frames=10, timeout=SOON):
        """Waits for frames until the page's height has stood still for `frames` of them (rows
        away from the window take their heights for a new width over some frames)."""
        wait_until(lambda: self.js_async("""
          let still = 0, last = -1, left = 60;
          const step = () => { const h = document.documentElement.scrollHeight;
            still = h === last ? still + 1 : 0; last = h;
            if (still >= arguments[0]) done(true);
            else if (--left < 0) done(false); else requestAnimationFrame(step); };
          requestAnimationFrame(step);""", frames), timeout, "the page's height standing still")

    def resize(self, width, height):
        """The window's size; the page's own size follows it."""
        self._value(self.request("POST", self.s("/window/rect"), {"width": width, "height": height}))
        wait_until(lambda: self.js("return [innerWidth, innerHeight]") == [width, height], SOON,
                   "the window at %dx%d" % (width, height))

    def screen_rows(self, height):
        """The window's top `height` rows of pixels, each a bytes object of RGB triples."""
        return png_rows(base64.b64decode(self._value(self.request("GET", self.s("/screenshot")))),
                        height)

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._value(self.request("GET", self.s("/screenshot")))))

    def count(self, css):
        return self.js("return document.querySelectorAll(arguments[0]).length;", css)

    def texts(self, css):
        return self.js("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);",
                       css)

    def text(self, css):
        found = self.texts(css)
        if not found:
            raise AssertionError("nothing matches " + css)
        return found[0]

    def classes(self, css, nth=0):
        return self.js("const e = document.querySelectorAll(arguments[0])[arguments[1]];"
                       "return e ? [...e.classList] : null;", css, nth)

    def watch_redraws(self):
        """Counts from now on every redraw that changed what the app element shows: one for each
        batch of changes, whatever their number. The button rings (fbx-* classes, aria-busy) are
        not the page's drawing and do not count, nor is the height a block of rows was measured
        at (its style)."""
        self.js("const app = document.getElementById('app'); window.__redraws = 0;"
                "if (window.__watch) window.__watch.disconnect();"
                "const own = c => c.split(' ').filter(x => x && !x.startsWith('fbx-')).join(' ');"
                "window.__drawn = list => list.some(m => m.type !== 'attributes'"
                "  || (m.attributeName === 'class' ? own(m.oldValue || '') !== own(m.target.getAttribute('class') || '')"
                "      : m.attributeName !== 'aria-busy'"
                "        && !(m.attributeName === 'style' && m.target.matches('.nblock'))));"
                "window.__watch = new MutationObserver(list => { if (window.__drawn(list)) window.__redraws++; });"
                "window.__watch.observe(app, {childList: true, subtree: true, attributes: true,"
                " attributeOldValue: true, characterData: true});")

    def redraws(self):
        self.flush()
        return self.js("if (window.__drawn(window.__watch.takeRecords())) window.__redraws++;"
                       "return window.__redraws;")


def started_browser(args, gl_painting=False):
    """The browser of a module's tests, started; closed again when the start fails.
    gl_painting: the engine paints with GL, as in the program, rather than on the CPU."""
    browser = Browser(args.browser, args.web)
    if gl_painting:
        for name in ENGINE_ENV:
            browser.env.pop(name, None)
    try:
        browser.start()
    except BaseException:
        browser.close()
        raise
    return browser


def png_rows(data, height):
    """Decodes the first `height` rows of an 8-bit RGB or RGBA PNG into RGB rows."""
    pos, idat = 8, b""
    while pos < len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + size]
        pos += 12 + size
        if kind == b"IHDR":
            width, _, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise AssertionError("a PNG of a kind not read here")
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    step = 3 if colour == 2 else 4
    stride = width * step
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for x in range(stride):
            a = line[x - step] if x >= step else 0
            b = prev[x]
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                c = prev[x - step] if x >= step else 0
                p = a + b - c
                near = a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else \
                    b if abs(p - b) <= abs(p - c) else c
                line[x] = (line[x] + near) & 255
        prev = line
        rows.append(bytes(line) if step == 3 else bytes(v for i, v in enumerate(line) if i % 4 != 3))
    return rows


def parse_args():
    """Reads the page tests' own options; returns them and the rest, which go to unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", required=True)
    parser.add_argument("--web", required=True)
    args, rest = parser.parse_known_args()
    args.browser = os.path.abspath(args.browser)
    args.web = os.path.abspath(args.web)
    return args, rest

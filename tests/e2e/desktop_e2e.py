#!/usr/bin/env python3
"""End-to-end tests of the real program under Xvfb, driven through WebKitWebDriver.

Every test gets its own HOME and XDG_* folders, its own X server and its own driver; everything
started here is started in its own process group and ended by that group's id. Every wait has a
time-out, so a fault shows up as a failure, never as a hang.

  desktop_e2e.py --binary build-test/brindlewick-pc --artifacts build-test/e2e-artifacts \
                 --close-tool build-test/tests/e2e/x11_close_window [--shipped]
"""
import argparse
import base64
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import (ENGINE_ENV, end_group, free_port, start_webdriver, start_xvfb,  # noqa: E402
                       wait_until, webdriver_request)

ARGS = None
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PAGE_SCRIPT = "/assets/index-CYV2lLWz.js"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the WebDriver element reference key
POLL_S = 1.5  # the page asks for the state this often
# How long a test waits for what the page does at once or at its next poll: far more than a sound
# program needs even on a loaded machine, so only a fault runs into it.
SOON = 90


def read_text(path):
    with open(path) as f:
        return f.read()


TITLE_PARAGRAPH = "<w:p><w:r><w:t>Phone notes</w:t></w:r></w:p>"


def write_word_document(path, paragraphs=TITLE_PARAGRAPH):
    """A Word document whose body holds `paragraphs`: by default only the title, as the program
    makes new ones."""
    head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    parts = {
        "[Content_Types].xml": head + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/'
        'content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-'
        'package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
        'officedocument.wordprocessingml.document.main+xml"/></Types>',
        "_rels/.rels": head + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
        'relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
        'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>'
        '</Relationships>',
        "word/document.xml": head + '<w:document xmlns:w="http://schemas.openxmlformats.org/'
        'wordprocessingml/2006/main"><w:body>' + paragraphs +
        '<w:sectPr><w:pgSz w:w="12240" w:h="15840"/></w:sectPr></w:body></w:document>',
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)


def send_notes(port, pin, notes):
    """POSTs notes to the phone link as the phone does."""
    req = urllib.request.Request("http://127.0.0.1:%d/notes?k=%s" % (port, pin),
                                 data=json.dumps({"notes": notes}).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=20) as r:
        reply = json.load(r)
    if not reply.get("ok"):
        raise AssertionError("notes refused: %r" % reply)


def note(title, text="", items=()):
    return {"title": title, "kind": "list" if items else "text", "text": text,
            "items": [{"t": t, "done": done} for t, done in items]}


def document_text(path):
    with zipfile.ZipFile(path) as z:
        return z.read("word/document.xml").decode()


# The system calls a GLib main loop waits in: poll and ppoll.
WAITING_CALLS = {"x86_64": {7, 271}, "aarch64": {73}}.get(os.uname().machine, set())


@contextlib.contextmanager
def stopped_thread(tid):
    """Stops one thread of a process (ptrace; the main thread's id is the process id) for as long
    as the block runs. It is stopped only while it waits in its main loop: stopped elsewhere it
    might hold a lock (the log's, malloc's) that the other threads then wait for."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    ptrace_detach, ptrace_seize, ptrace_interrupt, wall = 17, 0x4206, 0x4207, 0x40000000

    def waiting():
        with open("/proc/%d/syscall" % tid) as f:
            call = f.read().split()[0]
        return call.isdigit() and int(call) in WAITING_CALLS

    if not WAITING_CALLS:
        raise unittest.SkipTest("no list of waiting system calls for " + os.uname().machine)
    deadline = time.monotonic() + SOON
    while True:
        if libc.ptrace(ptrace_seize, tid, None, None) != 0:
            raise AssertionError("cannot trace thread %d: %s" % (tid, os.strerror(ctypes.get_errno())))
        if libc.ptrace(ptrace_interrupt, tid, None, None) != 0:
            libc.ptrace(ptrace_detach, tid, None, None)
            raise AssertionError("cannot stop thread %d: %s" % (tid, os.strerror(ctypes.get_errno())))
        os.waitpid(tid, wall)
        if waiting():
            break
        libc.ptrace(ptrace_detach, tid, None, None)
        if time.monotonic() > deadline:
            raise AssertionError("thread %d never waited in its main loop" % tid)
        time.sleep(0.05)
    try:
        yield
    finally:
        libc.ptrace(ptrace_detach, tid, None, None)


def diag_lines(data_dir):
    logs = os.path.join(data_dir, "logs")
    lines = []
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name)) as f:
            lines += f.read().splitlines()
    return lines


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):  # gone, also while its entry was being read
        return False


class StaleElement(AssertionError):
    """The page was redrawn after the element was found."""


class Desktop:
    """One user's session: folders, an X server, a WebKitWebDriver."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="bw-e2e-")
        self.env = dict(os.environ)
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                     "XDG_RUNTIME_DIR", "TMPDIR"):
            folder = os.path.join(self.root, name.lower())
            os.makedirs(folder, mode=0o700)
            self.env[name] = folder
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray host: the program must run on
        self.env["NO_AT_BRIDGE"] = "1"
        self.env.update(ENGINE_ENV)
        self.xvfb = None
        self.program = None  # started here rather than by the driver (start_program_attached)
        self.driver = None
        self.driver_port = None
        self.session = None
        self.log = open(os.path.join(self.root, "processes.log"), "w")

    @property
    def data_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "com.vantle.brindlewick.pc")

    @property
    def lock_file(self):
        return os.path.join(self.env["XDG_RUNTIME_DIR"], "com.vantle.brindlewick.pc", "instance.lock")

    def start_display(self):
        self.xvfb, self.env["DISPLAY"] = start_xvfb(self.log)

    def start_driver(self):
        self.driver, self.driver_port = start_webdriver(self.env, self.log)

    def request(self, method, path, body=None, timeout=60):
        return webdriver_request(self.driver_port, method, path, body, timeout)

    def start_program_attached(self, args=()):
        """Starts the program here, with a driver that attaches to it rather than starting it: a
        session ends with its page's web process, and a new one attaches to the same program."""
        inspector = free_port()
        env = dict(self.env, WEBKIT_INSPECTOR_SERVER="127.0.0.1:%d" % inspector)
        self.program = subprocess.Popen([ARGS.binary, *args], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        cwd=self.root)
        end_group(self.driver)
        self.driver, self.driver_port = start_webdriver(
            self.env, self.log, ["--target=127.0.0.1:%d" % inspector])

    def open_session(self, args=(), timeout=60):
        options = {} if self.program else {"binary": ARGS.binary, "args": list(args)}
        def opened():
            reply = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": options}}}, timeout=timeout)
            value = reply.get("value", {})
            if "sessionId" in value:
                return value["sessionId"]
            if not self.program:  # a started program is there at once; an attached one may not be
                raise AssertionError("no session: %r" % reply)
            return None
        self.session = wait_until(opened, timeout, "a session")
        wait_until(lambda: self.js("return document.readyState") == "complete", SOON, "the page")
        return self.session

    def close_session(self):
        if self.session:
            try:
                self.request("DELETE", "/session/" + self.session, timeout=20)
            except OSError:
                pass
            self.session = None

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def js(self, script, *args):
        reply = self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})
        return reply["value"]

    def js_async(self, script, *args):
        reply = self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)},
                             timeout=40)
        return reply["value"]

    def invoke(self, cmd, args=None):
        """The page's own invoke; {'value': ...} or {'error': ...}."""
        return self.js_async(
            "const done = arguments[arguments.length - 1];"
            "import(%s).then(m => m.invoke(arguments[0], arguments[1]))"
            ".then(v => done({value: v}), e => done({error: e}));" % json.dumps(PAGE_SCRIPT),
            cmd, args or {})

    def fetch(self, path):
        """[status, content type, text] of a fetch made by the page."""
        return self.js_async(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(async r => done([r.status,"
            " r.headers.get('content-type'), await r.text()]), e => done(String(e)));", path)

    def find_all(self, css, within=None):
        """Element ids matching a CSS selector, in document order ([] when none)."""
        path = self.s("/element/%s/elements" % within if within else "/elements")
        value = self.request("POST", path, {"using": "css selector", "value": css})["value"]
        if isinstance(value, dict) and value.get("error") == "stale element reference":
            raise StaleElement(css)
        if isinstance(value, dict):
            raise AssertionError("finding %s: %r" % (css, value))
        return [e[ELEMENT] for e in value]

    def click(self, target, timeout=SOON):
        """Clicks an element as a user would, once it is there: target is a CSS selector (its
        first match) or a function giving an element id or None. A redraw between finding and
        clicking makes the reference stale before anything is clicked, so it is found again."""
        find = target if callable(target) else lambda: (self.find_all(target) or [None])[0]
        def attempt():
            try:
                element = find()
            except StaleElement:
                return False
            if not element:
                return False
            value = self.request("POST", self.s("/element/%s/click" % element), {})["value"]
            # Gone in a redraw, or not laid out yet: a block of rows the engine has not drawn
            # yet (it draws blocks as they near the window, later on a busy machine).
            if isinstance(value, dict) and value.get("error") in ("stale element reference",
                                                                  "element not interactable"):
                last[0] = value
                return False
            if isinstance(value, dict) and "error" in value:
                raise AssertionError("clicking %s: %r" % (target, value))
            return True
        last = [None]
        try:
            wait_until(attempt, timeout, "%s to click" % target)
        except AssertionError as e:
            raise AssertionError("%s (last answer: %r)" % (e, last[0])) from None

    def switch_label(self, box_class):
        """The menu's switch label that holds the check box of this class, or None."""
        for label in self.find_all("#app aside.menu label.sw"):
            if self.find_all("input." + box_class, within=label):
                return label
        return None

    def text(self, css):
        """innerText of the first element matching css, or None."""
        return self.js("const e = document.querySelector(arguments[0]);"
                       " return e ? e.innerText : null;", css)

    def rows(self):
        """The note rows as drawn: id, classes, shown title, check-mark line, list items."""
        return self.js(
            "return [...document.querySelectorAll('#app div.nlist label.nrow')].map(r => ({"
            " id: Number(r.dataset.id), cls: r.className.split(/\\s+/),"
            " title: (r.querySelector('.nt b') || {}).textContent,"
            " ok: (r.querySelector('div.okline') || {}).textContent || null,"
            " items: [...r.querySelectorAll('ul li')].map(li => [li.className, li.textContent])"
            "}));")

    def screenshot(self, name):
        time.sleep(1)  # let the compositor catch up with the render
        shot = self.request("GET", self.s("/screenshot"))["value"]
        os.makedirs(ARGS.artifacts, exist_ok=True)
        with open(os.path.join(ARGS.artifacts, name), "wb") as f:
            f.write(base64.b64decode(shot))

    def xdotool(self, *args, check=True):
        done = subprocess.run(["xdotool", *args], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=20, text=True)
        if check and done.returncode != 0:
            raise AssertionError("xdotool %s: %s" % (" ".join(args), done.stdout))
        return done

    def visible_windows(self, title):
        """Ids of the visible windows with exactly this title, or None (also when the search
        did not finish: windows that come and go meanwhile can stall it; callers ask again)."""
        pattern = "^%s$" % re.sub(r"([][.^$*+?(){}|\\])", r"\\\1", title)
        try:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern],
                                   env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=20, text=True)
        except subprocess.TimeoutExpired:
            return None
        return found.stdout.split() if found.returncode == 0 else None

    def window_named(self, title, program=None):
        """The id of the visible window with exactly this title, once there is one. When none
        comes, the failure lists the windows there are, to tell a window never made from one
        the search missed, and what the processes printed; with the `program` (a Popen) that
        should show it, also whether it still runs."""
        try:
            return wait_until(lambda: self.visible_windows(title), SOON, "the window " + title)[0]
        except AssertionError as e:
            tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                                  text=True).stdout
            state = ""
            if program is not None:
                state = "the program: %s; " % (
                    "running" if program.poll() is None else "ended with %s" % program.returncode)
            self.log.flush()
            with open(self.log.name, errors="replace") as f:
                output = f.read()[-3000:]
            raise AssertionError("%s; the windows there are:\n%s\n%sthe output:\n%s" % (
                e, tree, state, output)) from None

    def xprop(self, window, name, form):
        """A window property's values as xprop prints them in `form` (e.g. "8s", "32c")."""
        done = subprocess.run(["xprop", "-len", "100000000", "-id", window, "-f", name, form,
                               " $0+", name], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=20, text=True)
        if done.returncode != 0 or not done.stdout.startswith(name + "("):
            raise AssertionError("xprop %s: %s" % (name, done.stdout))
        return done.stdout.split(" ", 1)[1].strip()

    def answer_save_dialog(self, title, path):
        """Types a full path into the file name of the GTK save dialog with this exact title and
        presses Return, as a user would."""
        dialog = lambda: self.visible_windows(title)
        window = self.window_named(title)
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.xdotool("type", "--delay", "20", path)
        self.xdotool("key", "Return")
        wait_until(lambda: not dialog(), SOON, "the dialog to close")

    def program_pid(self):
        def read():
            try:
                with open(self.lock_file) as f:
                    text = f.read().strip()
                return int(text) if text else None
            except (FileNotFoundError, ValueError):
                return None
        return wait_until(read, SOON, "the program's lock file")

    def run_program(self, args=(), timeout=SOON):
        return subprocess.run([ARGS.binary, *args], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout, cwd=self.root)

    def close(self):
        self.close_session()
        end_group(self.program)
        end_group(self.driver)
        end_group(self.xvfb)
        self.log.close()
        if os.environ.get("BW_E2E_KEEP") is None:  # set it to look at a failed run's folders
            shutil.rmtree(self.root, ignore_errors=True)


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.desk = Desktop()
        self.addCleanup(self.desk.close)
        self.desk.start_display()
        self.desk.start_driver()

    def end_program(self):
        """Ends the program the way a session logout does and returns its exit status."""
        pid = self.desk.program_pid()
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not process_alive(pid), SOON, "the program to end")


class TestBuild(DesktopTest):
    """Needs a test build: its web context lets WebKitWebDriver drive the page."""

    def setUp(self):
        if ARGS.shipped:
            self.skipTest("needs a test build")
        super().setUp()

    def test_page_is_served_from_the_embedded_table(self):
        d = self.desk
        d.open_session()
        self.assertEqual(d.request("GET", d.s("/url"))["value"], "app://localhost/index.html")
        wait_until(lambda: "PIN" in d.js("return document.body.innerText"), SOON, "the first render")
        notices = d.fetch("/THIRD-PARTY-NOTICES.txt")
        self.assertEqual(notices[0], 200)
        self.assertTrue(notices[1].startswith("text/plain"), notices[1])
        self.assertTrue(notices[2].startswith("Brindlewick PC - third-party notices"))
        missing = d.fetch("/no/such/file.js")
        self.assertEqual(missing[0], 200)
        self.assertTrue(missing[1].startswith("text/html"), missing[1])
        self.assertIn('<div id="app"></div>', missing[2])

        # The window as configured, and a picture of it for the build's artifacts.
        rect = d.request("GET", d.s("/window/rect"))["value"]
        self.assertEqual((rect["width"], rect["height"]), (560, 720))
        wait_until(lambda: "PIN" in d.js("return document.body.innerText"), SOON, "the render")
        time.sleep(1)  # let the compositor catch up with the render
        shot = d.request("GET", d.s("/screenshot"))["value"]
        os.makedirs(ARGS.artifacts, exist_ok=True)
        with open(os.path.join(ARGS.artifacts, "main-window.png"), "wb") as f:
            f.write(base64.b64decode(shot))

    def test_bridge_reaches_commands_and_enforces_the_permission_table(self):
        d = self.desk
        d.open_session()
        state = d.invoke("state")
        self.assertIn("value", state, state)
        self.assertRegex(state["value"]["pin"], r"^[0-9]{4}$")
        self.assertEqual(state["value"]["version"], "0.1.19")
        for refused in ("plugin:app|exit", "plugin:dialog|message", "plugin:dialog|confirm",
                        "plugin:updater|check", "plugin:window|set_title"):
            self.assertEqual(d.invoke(refused), {"error": "Command %s not allowed by ACL" % refused})
        self.assertEqual(d.invoke("plugin:window|title"), {"value": "Brindlewick"})
        self.assertEqual(d.invoke("no_such_command"), {"error": "Command no_such_command not found"})
        version = d.js_async(
            "const done = arguments[0];"
            "import('/assets/app-YykzsgP9.js').then(m => m.getVersion()).then(done, e => done({e}));")
        self.assertEqual(version, "0.1.19")
        # The program still answers after the refusals.
        self.assertIn("value", d.invoke("state"))

    def test_only_the_page_itself_reaches_the_bridge(self):
        d = self.desk
        d.open_session()
        pin = d.invoke("state")["value"]["pin"]
        policy = d.js_async("const done = arguments[0]; fetch('/index.html')"
                            ".then(r => done(r.headers.get('content-security-policy')));")
        for directive in ("frame-src 'none'", "child-src 'none'", "object-src 'none'"):
            self.assertIn(directive, policy)

        # Each frame tries every road to the bridge and tells the page what it got.
        probe = (
            "const say = (what) => parent.postMessage(JSON.stringify(what), '*');"
            "say({frame: location.href, origin: String(self.origin)});"
            "const roads = {own: () => window.webkit.messageHandlers.bridge,"
            "  parent: () => parent.webkit.messageHandlers.bridge,"
            "  top: () => top.webkit.messageHandlers.bridge};"
            "for (const [road, get] of Object.entries(roads)) {"
            "  try {"
            "    Promise.resolve(get().postMessage({cmd: 'state', args: {}})).then("
            "      (v) => say({road, reply: String(v)}), (e) => say({road, refused: String(e)}));"
            "  } catch (e) { say({road, error: String(e)}); } }")
        d.js("window.__heard = []; window.__blocked = [];"
             "addEventListener('message', (e) => window.__heard.push(JSON.parse(e.data)));"
             "document.addEventListener('securitypolicyviolation',"
             "  (e) => window.__blocked.push([e.violatedDirective, e.blockedURI]));"
             "const page = '<script>' + arguments[0] + '</' + 'script>';"
             "const frame = (set) => { const f = document.createElement('iframe'); set(f);"
             "  document.body.appendChild(f); };"
             "frame((f) => { f.sandbox = 'allow-scripts'; f.srcdoc = page; });"
             "frame((f) => { f.src = 'data:text/html,' + encodeURIComponent(page); });"
             "frame((f) => { f.src = 'app://localhost/index.html'; });"
             "return null;", probe)
        # The page's policy stops the srcdoc frame's own script too; the driver runs the same
        # probe in it.
        d.request("POST", d.s("/frame"), {"id": {ELEMENT: d.find_all("iframe[sandbox]")[0]}})
        wait_until(lambda: d.js("return document.readyState") == "complete", SOON, "the frame")
        d.js(probe)
        d.request("POST", d.s("/frame/parent"), {})
        # Each road answers once, whether it reached the bridge or not.
        wait_until(lambda: len(d.js("return window.__heard;")) >= 4
                   and len(d.js("return window.__blocked;")) >= 2, SOON, "the frames")
        heard = d.js("return window.__heard;")
        # The sandboxed srcdoc frame loads (frame-src does not cover it) but finds no bridge of
        # its own and may not touch the page's; the data: frame and our own page never load.
        self.assertEqual(heard[0], {"frame": "about:srcdoc", "origin": "null"})
        self.assertEqual({h["road"] for h in heard[1:]}, {"own", "parent", "top"})
        for h in heard[1:]:
            self.assertIn("error", h)
            self.assertNotIn(pin, json.dumps(h))
        self.assertEqual(len(heard), 4, heard)
        blocked = d.js("return window.__blocked;")
        self.assertEqual([b[0] for b in blocked], ["frame-src", "frame-src"])
        self.assertTrue(blocked[0][1].startswith("data"), blocked)
        self.assertTrue(blocked[1][1].startswith("app://localhost"), blocked)
        # Even a frame of the page's own origin, made without a fetch, is offered no bridge.
        self.assertEqual(d.js("const f = document.createElement('iframe');"
                              "document.body.appendChild(f); return typeof f.contentWindow.webkit;"),
                         "undefined")
        self.assertEqual(d.invoke("state")["value"]["pin"], pin)

    def test_the_page_cannot_be_replaced(self):
        d = self.desk
        d.open_session()
        d.js("window.location.href = 'https://example.invalid/'; return null;")
        d.js("const a = document.createElement('a'); a.href = 'file:///etc/passwd';"
             " document.body.appendChild(a); a.click(); return null;")
        opened = d.js("return window.open('app://localhost/index.html') === null;")
        self.assertTrue(opened)
        time.sleep(1)  # let a navigation, were it allowed, begin
        self.assertEqual(d.request("GET", d.s("/url"))["value"], "app://localhost/index.html")
        self.assertEqual(len(d.request("GET", d.s("/window/handles"))["value"]), 1)
        self.assertIn("value", d.invoke("state"))

    def test_hidden_start_keeps_the_page_and_the_phone_link_running(self):
        d = self.desk
        # With the phone port held by another program the link listens on one the system picks.
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past connections' TIME_WAIT
        try:
            holder.bind(("0.0.0.0", 47840))
            holder.listen()
        except OSError:
            pass  # held already, by someone else
        d.open_session(["--hidden"])
        self.assertEqual(d.invoke("plugin:window|is_visible"), {"value": False})
        # The page knows (it stops asking for the state while hidden).
        self.assertEqual(d.js("return document.visibilityState"), "hidden")
        # Timers fire in the hidden page.
        ticks = d.js_async(
            "const done = arguments[0]; let n = 0;"
            "const t = setInterval(() => { if (++n === 5) { clearInterval(t); done(n); } }, 100);")
        self.assertEqual(ticks, 5)
        state = d.invoke("state")["value"]
        self.assertNotIn(state["port"], (0, 47840))
        with urllib.request.urlopen("http://127.0.0.1:%d/hello?k=%s" % (state["port"], state["pin"]),
                                    timeout=10) as r:
            self.assertEqual(r.status, 200)
            json.load(r)

    def test_a_phone_note_goes_into_the_chosen_document(self):
        d = self.desk
        os.makedirs(d.data_dir, mode=0o700)
        doc = os.path.join(d.root, "Phone notes.docx")
        write_word_document(doc)
        with open(os.path.join(d.data_dir, "settings.json"), "w") as f:
            json.dump({"doc": doc, "pin": "2468", "auto_add": True}, f)
        d.open_session(["--hidden"])
        port = d.invoke("state")["value"]["port"]
        note = {"title": "Shopping", "kind": "text", "text": "oat milk & honey"}
        req = urllib.request.Request("http://127.0.0.1:%d/notes?k=2468" % port,
                                     data=json.dumps({"notes": [note]}).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=20) as r:
            self.assertTrue(json.load(r)["ok"])

        with zipfile.ZipFile(doc) as z:
            xml = z.read("word/document.xml").decode()
        self.assertIn("oat milk &amp; honey", xml)
        self.assertLess(xml.index("Phone notes"), xml.index("oat milk"))
        self.assertLess(xml.index("oat milk"), xml.index("<w:sectPr"))
        self.assertEqual(len(os.listdir(os.path.join(d.data_dir, "backups"))), 1)

        state = d.invoke("state")["value"]
        self.assertEqual([(e["via"], e["note"]["text"]) for e in state["inbox"]],
                         [("wifi", "oat milk & honey")])
        self.assertTrue(state["inbox"][0]["added"].startswith("Phone notes.docx - "), state["inbox"])
        self.assertEqual(state["pending"], 0)
        self.assertEqual(state["log"][0]["status"], "added")

    def test_closing_hides_and_a_second_launch_brings_the_window_back(self):
        d = self.desk
        d.open_session()
        wait_until(lambda: d.invoke("plugin:window|is_visible") == {"value": True}, SOON, "shown")
        settings = os.path.join(d.data_dir, "settings.json")
        before = os.stat(settings).st_mtime_ns
        # The page is told each time, as it pauses its state polls while hidden.
        self.assertEqual(d.js("return document.visibilityState"), "visible")
        d.js("window.__seen = []; document.addEventListener('visibilitychange',"
             " () => window.__seen.push(document.visibilityState)); return null;")

        def window_is(visible):
            return (d.invoke("plugin:window|is_visible") == {"value": visible} and
                    d.js("return document.visibilityState") == ("visible" if visible else "hidden"))

        closed = subprocess.run([ARGS.close_tool, "Brindlewick"], env=d.env, timeout=20)
        self.assertEqual(closed.returncode, 0)
        wait_until(lambda: window_is(False), SOON, "hidden")
        self.assertIn("value", d.invoke("state"))  # still running

        for args in ((), ("--hidden",)):
            second = d.run_program(args)
            self.assertEqual(second.returncode, 0, second.stdout)
            wait_until(lambda: window_is(True), SOON, "the window to come back")
            closed = subprocess.run([ARGS.close_tool, "Brindlewick"], env=d.env, timeout=20)
            wait_until(lambda: window_is(False), SOON, "hidden")
        self.assertEqual(d.js("return window.__seen"),
                         ["hidden", "visible", "hidden", "visible", "hidden"])
        self.assertEqual(os.stat(settings).st_mtime_ns, before)

    def test_a_large_state_reaches_the_page_whole_after_every_change(self):
        # A long reply's string is kept and sent again while the text stays the same, and let go
        # of after a few seconds without one; each change still reaches the page at once.
        d = self.desk
        d.open_session(["--hidden"])
        state = d.invoke("state")["value"]
        notes = [note("Note %d" % i, ("caf\u00e9 line %d\n" % i) * 8) for i in range(400)]
        send_notes(state["port"], state["pin"], notes)
        first = d.invoke("state")["value"]
        self.assertGreater(len(json.dumps(first)), 64 * 1024)
        self.assertEqual(len(first["inbox"]), 400)
        self.assertEqual(d.invoke("state")["value"], first)

        send_notes(state["port"], state["pin"], [note("Latest", "x")])
        latest = d.invoke("state")["value"]
        self.assertEqual([e["note"]["title"] for e in latest["inbox"][:2]], ["Latest", "Note 399"])
        self.assertEqual(latest["inbox"][1:], first["inbox"])
        time.sleep(7)  # the kept string is let go of
        self.assertEqual(d.invoke("state")["value"], latest)

    def test_a_new_page_draws_a_large_state_at_its_first_poll(self):
        # The bridge sends a long reply's text once and then only its token while the page holds
        # it. A page loaded since holds nothing: after a reload and after the program reloads a
        # crashed page, the first poll must draw, with no poll refused (a refused one would leave
        # its text in the error bar), while the state stays as it was.
        d = self.desk
        d.start_program_attached()
        d.open_session()
        state = d.invoke("state")["value"]
        titles = ["Note %d" % i for i in range(400)]
        send_notes(state["port"], state["pin"], [note(t, "caf\u00e9 line\n" * 8) for t in titles])
        shown = list(reversed(titles))  # newest first

        def drawn():
            try:
                if not d.find_all("#app header"):
                    return False
                return [r["title"] for r in d.rows()] == shown
            except StaleElement:
                return False

        wait_until(drawn, 60, "the notes drawn")
        self.assertGreater(len(json.dumps(d.invoke("state")["value"])), 64 * 1024)

        d.request("POST", d.s("/refresh"), {}, timeout=60)
        wait_until(drawn, 60, "the notes drawn after a reload")
        self.assertEqual(d.find_all("#app .err"), [])

        pid = d.program_pid()
        crashed = self._web_processes(pid)
        self.assertTrue(crashed, "no web process found")
        for p in crashed:
            os.kill(p, signal.SIGKILL)
        # The program loads its page again by itself; the driver dropped its session with the
        # crashed page, so a new one attaches once the new page's web process is there.
        wait_until(lambda: set(self._web_processes(pid)) - set(crashed), SOON, "a new web process")
        d.close_session()
        d.open_session()
        wait_until(drawn, 60, "the notes drawn after the crash")
        self.assertEqual(d.find_all("#app .err"), [])
        self.assertEqual(d.request("GET", d.s("/url"))["value"], "app://localhost/index.html")

    def test_a_changed_large_state_crosses_as_the_change_and_reads_as_a_fresh_one(self):
        # When a note arrives, the page that holds the last long reply is sent only what changed
        # and makes the new text from the one it holds. JavaScript counts UTF-16 code units, the
        # program UTF-8 bytes: with characters of two, three and four bytes before, in and after
        # the change, the text the page script gets must be the very text a whole send gives.
        d = self.desk
        os.makedirs(d.data_dir, mode=0o700)
        with open(os.path.join(d.data_dir, "settings.json"), "w") as f:
            json.dump({"doc": os.path.join(d.root, "Notes caf\u00e9 \u20ac \U0001F600.docx"),
                       "pin": "2468", "auto_add": False}, f)
        d.open_session()
        port = d.invoke("state")["value"]["port"]
        mixed = "caf\u00e9 \u20ac5 \U0001F600"
        send_notes(port, "2468", [note("\U0001F600 Note %d \u00e9" % i, (mixed + " line\n") * 6)
                                  for i in range(400)])
        wait_until(lambda: len(d.rows()) == 400, SOON, "the notes drawn")

        def page_text():
            # What the page script's invoke is handed for `state`, and its length in code units.
            return d.js_async("const done = arguments[0];"
                              "window.webkit.messageHandlers.bridge.postMessage("
                              "{cmd: 'state', args: {}}).then(t => done([t, t.length]));")

        d.js("window.__kinds = [];"
             "document.addEventListener('brindlewick-bridge-reply',"
             " (e) => window.__kinds.push(String(e.detail).split(' ')[1]));"
             "return null;")
        before = page_text()
        self.assertGreater(before[1], 64 * 1024)
        send_notes(port, "2468", [note("\u20ac\U0001F600 new \u00e9", mixed + "\n\U0001F600")])
        wait_until(lambda: len(d.rows()) == 401, SOON, "the new note drawn")
        changed = page_text()
        self.assertIn("d", d.js("return window.__kinds"))
        self.assertNotEqual(changed, before)

        # A page loaded since holds nothing and gets the whole text.
        d.request("POST", d.s("/refresh"), {}, timeout=60)
        wait_until(lambda: len(d.rows()) == 401, SOON, "the notes drawn after a reload")
        fresh = page_text()
        self.assertEqual(changed, fresh)
        inbox = json.loads(fresh[0])["value"]["inbox"]
        self.assertEqual(inbox[0]["note"]["title"], "\u20ac\U0001F600 new \u00e9")
        self.assertEqual(inbox[1:], json.loads(before[0])["value"]["inbox"])

    def test_page_storage_survives_a_restart(self):
        d = self.desk
        d.open_session()
        d.js("localStorage.setItem('bw.relaydone', 'kept-across-runs'); return null;")
        self.end_program()
        d.close_session()
        d.open_session()
        self.assertEqual(d.js("return localStorage.getItem('bw.relaydone');"), "kept-across-runs")

    def test_a_crashed_page_is_reloaded(self):
        d = self.desk
        d.open_session()
        pid = d.program_pid()
        crashed = self._web_processes(pid)
        self.assertTrue(crashed, "no web process found")
        for p in crashed:
            os.kill(p, signal.SIGKILL)
        # The driver drops its session with the crashed page, so the sign of the reload is the
        # new web process the program starts for its page; the program itself runs on.
        fresh = wait_until(lambda: set(self._web_processes(pid)) - set(crashed), SOON,
                           "a new web process")
        time.sleep(2)
        self.assertTrue(process_alive(pid))
        self.assertTrue(all(process_alive(p) for p in fresh))

    def _web_processes(self, pid):
        return [int(p) for p in os.listdir("/proc") if p.isdigit() and self._parent(int(p)) == pid
                and self._name(int(p)).startswith("WebKitWebProces")]

    @staticmethod
    def _parent(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return int(f.read().split(") ")[1].split()[1])
        except (OSError, IndexError, ValueError):
            return -1

    @staticmethod
    def _name(pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                return f.read().strip()
        except OSError:
            return ""


NEW_DOC_TITLE = "Make a new document for your notes (.docx = Word, .odt = Writer)"

# Notes as the phone sends them, with the title each row must show.
SHOPPING = note("Shopping", "oat milk\nhoney")
CHECKLIST = note("", items=[("bread", True), ("eggs", False)])
UNTITLED = note("  ", "Call the vet\nabout Tuesday")
MARKUP = note("<b>bold</b> & co", "stays text")
SHOWN_TITLES = [(SHOPPING, "Shopping"), (CHECKLIST, "Checklist"), (UNTITLED, "Call the vet"),
                (MARKUP, "<b>bold</b> & co")]


class MainScreen(DesktopTest):
    """The page of a test build worked as a user works it: real clicks on what it draws."""

    def setUp(self):
        if ARGS.shipped:
            self.skipTest("needs a test build")
        super().setUp()

    def start(self, settings=None):
        d = self.desk
        if settings is not None:
            os.makedirs(d.data_dir, mode=0o700)
            with open(os.path.join(d.data_dir, "settings.json"), "w") as f:
                json.dump(settings, f)
        d.open_session()
        wait_until(lambda: d.find_all("#app header"), SOON, "the first render")
        return self.state()

    def state(self):
        return self.desk.invoke("state")["value"]

    def poll_now(self):
        """Runs the page's state poll once and waits until it has drawn what it got: what its
        timer does, without waiting for the timer."""
        self.desk.js_async("const done = arguments[0];"
                           "import(%s).then(m => m.refresh_state()).then(() => done(null));"
                           % json.dumps(PAGE_SCRIPT))

    def settings(self):
        with open(os.path.join(self.desk.data_dir, "settings.json")) as f:
            return json.load(f)

    def row(self, note_id):
        return next((r for r in self.desk.rows() if r["id"] == note_id), None)

    def ids_by_title(self):
        return {e["note"]["title"]: e["id"] for e in self.state()["inbox"]}

    def test_notes_from_the_phone_appear_at_the_pages_next_poll(self):
        # How often the page polls is the page suite's to check, on the page's own clock.
        d = self.desk
        state = self.start()
        self.assertFalse(d.find_all("#app div.nlist"))
        send_notes(state["port"], state["pin"], [n for n, _ in SHOWN_TITLES])
        wait_until(lambda: len(d.rows()) == len(SHOWN_TITLES), SOON,
                   "the notes in the list, drawn by the page's poll")

        # One row per inbox entry, in the report's order, each with its shown title.
        inbox = self.state()["inbox"]
        rows = d.rows()
        self.assertEqual([r["id"] for r in rows], [e["id"] for e in inbox])
        def key(n):
            return n["text"], [i["t"] for i in n["items"]]
        for r, e in zip(rows, inbox):
            self.assertEqual(r["title"], next(t for n, t in SHOWN_TITLES if key(n) == key(e["note"])))
            self.assertIsNone(r["ok"])
            self.assertNotIn("in", r["cls"])
        # The checklist's items with their marks; markup from the phone stays text.
        checklist = next(r for r in rows if r["title"] == "Checklist")
        self.assertEqual(checklist["items"], [["done", "\u2612 bread"], ["", "\u2610 eggs"]])
        self.assertFalse(d.find_all("#app label.nrow .nt b b"))
        self.assertEqual(d.text("#app div.lbar button.addall"), "ADD ALL NEW (4)")

    def test_an_unchanged_state_is_drawn_once(self):
        # The report crosses the bridge as the text the command wrote, so its keys keep their
        # order and an unchanged state gives the same render key at every poll.
        d = self.desk
        state = self.start()
        send_notes(state["port"], state["pin"], [SHOPPING])
        wait_until(lambda: len(d.rows()) == 1, SOON, "the note in the list")
        keys = d.js_async(
            "const done = arguments[0];"
            "import(%s).then(async m => done([JSON.stringify(await m.invoke('state')),"
            " JSON.stringify(await m.invoke('state'))]));" % json.dumps(PAGE_SCRIPT))
        self.assertEqual(keys[0], keys[1])
        d.js("document.querySelector('#app header').dataset.mark = 'kept'; return null;")
        for _ in range(3):
            self.poll_now()
        self.assertEqual(d.js("return document.querySelector('#app header').dataset.mark"), "kept")

    def test_ticked_notes_go_into_a_new_document_made_in_the_menu(self):
        d = self.desk
        state = self.start()
        send_notes(state["port"], state["pin"], [SHOPPING, CHECKLIST])
        wait_until(lambda: len(d.rows()) == 2, SOON, "the notes in the list")

        d.click("#app header button.mopen")
        wait_until(lambda: d.find_all("#app aside.menu"), SOON, "the menu")
        folder = os.path.join(d.root, "my documents")
        os.makedirs(folder)
        doc = os.path.join(folder, "Phone notes.docx")
        d.click("#app aside.menu button.newdoc")
        d.answer_save_dialog(NEW_DOC_TITLE, doc)
        wait_until(lambda: self.settings().get("doc") == doc, SOON, "the new document to be chosen")
        wait_until(lambda: "Phone notes.docx" in (d.text("#app aside.menu div.doc") or ""),
                   SOON, "the document card to name it")
        self.assertNotIn("Shopping", document_text(doc))
        d.click("#app aside.menu button.mclose")
        wait_until(lambda: not d.find_all("#app aside.menu"), SOON, "the menu to close")
        self.assertEqual(d.text("#app header .sub").strip(), "Into Phone notes.docx")

        ids = self.ids_by_title()
        shopping, checklist = ids["Shopping"], ids[""]
        d.click('#app div.nlist label.nrow[data-id="%d"]' % shopping)
        wait_until(lambda: "on" in self.row(shopping)["cls"], SOON, "the tick")
        self.assertEqual(d.text("#app div.lbar label.selall").strip(), "1 ticked")
        d.click("#app div.lbar button.addsel")
        wait_until(lambda: self.row(shopping)["ok"], SOON, "the row to show it is in")

        self.assertRegex(self.row(shopping)["ok"], r"^\u2713 in Phone notes\.docx - \S")
        self.assertIn("in", self.row(shopping)["cls"])
        self.assertNotIn("on", self.row(shopping)["cls"])
        self.assertIsNone(self.row(checklist)["ok"])
        xml = document_text(doc)
        self.assertLess(xml.index("Phone notes"), xml.index("Shopping"))
        self.assertLess(xml.index("Shopping"), xml.index("oat milk"))
        self.assertLess(xml.index("oat milk"), xml.index("honey"))
        self.assertLess(xml.index("honey"), xml.index("<w:sectPr"))
        self.assertNotIn("bread", xml)  # not ticked, so not added
        self.assertEqual(d.text("#app div.lbar button.addall"), "ADD ALL NEW (1)")

    def test_switches_survive_a_restart(self):
        d = self.desk
        self.start()
        entry = os.path.join(d.env["XDG_CONFIG_HOME"], "autostart",
                             "com.vantle.brindlewick.pc.desktop")
        self.assertTrue(os.path.exists(entry))
        switches = ("return Object.fromEntries(['autoadd', 'auto'].map(c => [c,"
                    " (document.querySelector('#app aside.menu label.sw input.' + c) || {}).checked]));")
        d.click("#app header button.mopen")
        wait_until(lambda: d.js(switches) == {"autoadd": False, "auto": True}, SOON, "the switches")

        for box in ("autoadd", "auto"):
            d.click(lambda: d.switch_label(box))
        wait_until(lambda: (self.settings()["auto_add"], self.settings()["autostart"]) == (True, False),
                   10, "the settings to be saved")
        wait_until(lambda: d.js(switches) == {"autoadd": True, "auto": False}, SOON,
                   "the switches drawn from the new state")
        self.assertFalse(os.path.exists(entry))

        self.end_program()
        d.close_session()
        d.open_session()
        wait_until(lambda: d.find_all("#app header"), SOON, "the first render")
        d.click("#app header button.mopen")
        wait_until(lambda: d.js(switches) == {"autoadd": True, "auto": False}, SOON,
                   "the switches as they were left")
        self.assertEqual((self.settings()["auto_add"], self.settings()["autostart"]), (True, False))

    def test_delete_asks_about_notes_outside_the_document_and_removes(self):
        d = self.desk
        doc = os.path.join(d.root, "Phone notes.docx")
        write_word_document(doc)
        state = self.start({"doc": doc, "pin": "2468", "auto_add": False})
        send_notes(state["port"], "2468", [note("Alpha", "a"), note("Bravo", "b"),
                                           note("Charlie", "c"), note("Delta", "d")])
        ids = self.ids_by_title()
        self.assertIsNone(d.invoke("add_notes", {"ids": [ids["Charlie"], ids["Delta"]]}).get("error"))
        wait_until(lambda: sum(1 for r in d.rows() if "in" in r["cls"]) == 2, SOON, "two notes in")

        def ask():
            return d.js("const a = document.querySelector('div.ask'); if (!a) return null;"
                        " const t = s => (a.querySelector(s) || {}).textContent;"
                        " return {outside: a.closest('#app') === null, text: t('p'),"
                        " no: t('button.askno'), yes: t('button.askyes')};")

        # One new note ticked: the question; a redraw while it is open leaves it; Cancel keeps all.
        d.click('#app label.nrow[data-id="%d"]' % ids["Alpha"])
        wait_until(lambda: "on" in self.row(ids["Alpha"])["cls"], SOON, "the tick")
        d.click("#app div.lbar button.delsel")
        question = wait_until(ask, SOON, "the question")
        self.assertEqual(question, {"outside": True, "no": "CANCEL", "yes": "OK",
                                    "text": "Delete 1 note? 1 is not in the document yet."})
        send_notes(state["port"], "2468", [note("Echo", "e")])
        wait_until(lambda: len(d.rows()) == 5, SOON, "the redraw with the new note")
        self.assertEqual(ask(), question)
        d.click("div.ask button.askno")
        wait_until(lambda: not ask(), SOON, "the question to go")
        self.poll_now()  # a delete sent anyway would show by now
        self.assertIn(ids["Alpha"], [e["id"] for e in self.state()["inbox"]])
        self.assertIn("on", self.row(ids["Alpha"])["cls"])

        # A new and a filed note ticked: the question counts both; OK deletes both.
        d.click('#app label.nrow[data-id="%d"]' % ids["Charlie"])
        wait_until(lambda: "on" in self.row(ids["Charlie"])["cls"], SOON, "the second tick")
        d.click("#app div.lbar button.delsel")
        self.assertEqual(wait_until(ask, SOON, "the question")["text"],
                         "Delete 2 notes? 1 is not in the document yet.")
        d.click("div.ask button.askyes")
        wait_until(lambda: not ask(), SOON, "the question to go")
        gone = {ids["Alpha"], ids["Charlie"]}
        wait_until(lambda: not gone & {r["id"] for r in d.rows()}, SOON, "the rows to go")
        self.assertFalse(gone & {e["id"] for e in self.state()["inbox"]})
        self.assertEqual([r["title"] for r in d.rows() if "on" in r["cls"]], [])

        # Only notes already in the document: deleted without a question.
        d.click('#app label.nrow[data-id="%d"]' % ids["Delta"])
        wait_until(lambda: "on" in self.row(ids["Delta"])["cls"], SOON, "the tick")
        d.click("#app div.lbar button.delsel")
        self.assertIsNone(ask())
        wait_until(lambda: self.row(ids["Delta"]) is None, SOON, "the row to go")
        self.assertEqual(sorted(e["note"]["title"] for e in self.state()["inbox"]), ["Bravo", "Echo"])
        self.assertIn("Delta", document_text(doc))  # deleting from the list leaves the document

    def test_pictures_of_the_main_screen(self):
        d = self.desk
        doc = os.path.join(d.root, "Phone notes.docx")
        write_word_document(doc)
        state = self.start({"doc": doc, "pin": "2468", "auto_add": False})
        with urllib.request.urlopen("http://127.0.0.1:%d/hello?k=2468" % state["port"],
                                    timeout=10) as r:
            self.assertEqual(r.status, 200)
        wait_until(lambda: "No notes yet." in (d.text("#app div.empty") or ""), SOON,
                   "the empty list")
        d.screenshot("main-empty.png")

        send_notes(state["port"], "2468", [n for n, _ in SHOWN_TITLES])
        ids = self.ids_by_title()
        self.assertIsNone(d.invoke("add_notes", {"ids": [ids["Shopping"]]}).get("error"))
        wait_until(lambda: len(d.rows()) == 4 and self.row(ids["Shopping"])["ok"], SOON,
                   "the notes, one in the document")
        d.screenshot("main-notes.png")

        d.click("#app header button.mopen")
        wait_until(lambda: d.find_all("#app aside.menu"), SOON, "the menu")
        d.screenshot("main-menu.png")

    def test_pictures_with_long_names_in_the_smallest_window(self):
        d = self.desk
        # A PC name as long as they come, a document name near the file system's limit.
        d.env["COMPUTERNAME"] = "ANNS-" + "WORKSTATION-" * 25
        end_group(d.driver)
        d.start_driver()
        doc = os.path.join(d.root, "Notes " + "x" * 200 + ".docx")
        write_word_document(doc)
        state = self.start({"doc": doc, "pin": "2468", "auto_add": False})
        d.request("POST", d.s("/window/rect"), {"width": 420, "height": 520})
        wait_until(lambda: d.js("return [innerWidth, innerHeight]") == [420, 520], SOON,
                   "the window at its smallest")
        long_words = ("word " * 60).strip()
        send_notes(state["port"], "2468", [
            note("x" * 300, "y" * 5000), note(long_words, long_words + "\n" + "z" * 300),
            note("", items=[("q" * 300, False), (long_words, True)]), SHOPPING, UNTITLED])
        wait_until(lambda: len(d.rows()) == 5, SOON, "the notes")
        wide = "return document.scrollingElement.scrollWidth > innerWidth"
        self.assertFalse(d.js(wide))
        d.screenshot("small-long-names.png")

        d.click("#app header button.mopen")
        wait_until(lambda: d.find_all("#app aside.menu"), SOON, "the menu")
        self.assertFalse(d.js(wide))
        d.screenshot("small-menu.png")
        d.click("#app aside.menu button.mclose")

        # The document goes away: the notes wait, and ADD NOW fails with its long name.
        os.rename(doc, doc + ".gone")
        self.assertIn("missing", d.invoke("add_notes", {"ids": [self.state()["inbox"][0]["id"]]})["error"])
        wait_until(lambda: d.find_all("#app .warn button.retry"), SOON, "the waiting bar")
        d.click("#app .warn button.retry")
        wait_until(lambda: "is missing on the PC" in (d.text("#app div.err") or ""), SOON, "the error bar")
        d.js("window.scrollTo(0, 1e6); return null;")
        time.sleep(0.5)
        d.js("window.scrollTo(0, 1e6); return null;")
        self.assertTrue(d.js(
            "const r = [...document.querySelectorAll('#app .nrow')].pop().getBoundingClientRect();"
            "return r.bottom <= document.querySelector('#app .err').getBoundingClientRect().top;"))
        d.screenshot("small-error.png")


class Startup(DesktopTest):
    """The program started directly, as the desktop session starts it. Runs in either build."""

    def start_program(self, *args):
        proc = subprocess.Popen([ARGS.binary, *args], env=self.desk.env, cwd=self.desk.root,
                                stdout=self.desk.log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.addCleanup(end_group, proc)
        return proc

    def stop_program(self, proc):
        proc.send_signal(signal.SIGTERM)
        return proc.wait(30)

    def test_first_start_writes_private_data_and_quits_cleanly(self):
        d = self.desk
        proc = self.start_program("--hidden")
        names = ("settings.json", "pending.json", "log.json", "inbox.json", "outbox.json")
        wait_until(lambda: all(os.path.exists(os.path.join(d.data_dir, n)) for n in names), SOON,
                   "the five data files")
        d.program_pid()  # set-up has passed the single-instance guard
        self.assertEqual(os.stat(d.data_dir).st_mode & 0o777, 0o700)
        for n in names:
            self.assertEqual(os.stat(os.path.join(d.data_dir, n)).st_mode & 0o777, 0o600, n)
        with open(os.path.join(d.data_dir, "settings.json")) as f:
            settings = json.load(f)
        self.assertRegex(settings["pin"], r"^[0-9]{4}$")
        self.assertEqual(len(settings["relay_box"]), 32)
        self.assertEqual(len(settings["relay_key"]), 44)
        self.assertNotEqual(settings["relay_out"], settings["relay_box"])
        self.assertTrue(settings["autostart"])
        entry = os.path.join(d.env["XDG_CONFIG_HOME"], "autostart", "com.vantle.brindlewick.pc.desktop")
        with open(entry) as f:
            self.assertIn("--hidden", f.read())
        logs = os.path.join(d.data_dir, "logs")
        wait_until(lambda: os.listdir(logs), SOON, "the diagnostic log")
        with open(os.path.join(logs, os.listdir(logs)[0])) as f:
            self.assertIn("=== brindlewick-pc 0.1.19 started", f.readline())
        self.assertEqual(self.stop_program(proc), 0)

    def test_unreadable_data_is_set_aside_before_it_is_rewritten(self):
        d = self.desk
        os.makedirs(d.data_dir, mode=0o700)
        with open(os.path.join(d.data_dir, "settings.json"), "w") as f:
            json.dump({"pin": "1234"}, f)
        with open(os.path.join(d.data_dir, "inbox.json"), "w") as f:
            f.write('[{"id": 1, "note": ')  # cut short
        proc = self.start_program("--hidden")
        aside = wait_until(lambda: [n for n in os.listdir(d.data_dir) if n.startswith("inbox.json.")],
                           SOON, "the unreadable inbox to be set aside")
        with open(os.path.join(d.data_dir, aside[0])) as f:
            self.assertEqual(f.read(), '[{"id": 1, "note": ')
        # The file is missing between the set-aside and start-up's save.
        inbox = os.path.join(d.data_dir, "inbox.json")
        wait_until(lambda: os.path.exists(inbox) and read_text(inbox).strip() == "[]", SOON,
                   "the inbox to be rewritten")
        with open(os.path.join(d.data_dir, "settings.json")) as f:
            self.assertEqual(json.load(f)["pin"], "1234")
        self.assertEqual(self.stop_program(proc), 0)

    def test_odd_data_files_and_cut_saves_do_not_stop_start_up(self):
        d = self.desk
        os.makedirs(d.data_dir, mode=0o700)
        path = lambda name: os.path.join(d.data_dir, name)
        os.mkfifo(path("settings.json"), 0o600)  # opening it for reading would wait for ever
        os.mkdir(path("pending.json"))
        with open(os.path.join(path("pending.json"), "mine.txt"), "w") as f:
            f.write("mine")
        log = '[{"ts": "Tue 14 Nov, 22:13", "n": 1, "status": "inbox", "msg": "kept"}]'
        with open(path("log.json"), "w") as f:
            f.write(log)
        for name in (".inbox.json.a1B2c3", ".outbox.json.Zz9Zz9", ".inbox.json.bak"):
            with open(path(name), "w") as f:
                f.write("[")
        proc = self.start_program("--hidden")
        wait_until(lambda: os.path.isfile(path("settings.json"))
                   and os.path.isfile(path("pending.json")), SOON, "the data files to be written")
        wait_until(lambda: read_text(path("settings.json")).rstrip().endswith("}"), SOON,
                   "the settings")
        names = os.listdir(d.data_dir)
        aside = lambda file: [n for n in names if n.startswith(file + ".unreadable-")]
        self.assertTrue(stat.S_ISFIFO(os.lstat(path(aside("settings.json")[0])).st_mode))
        self.assertEqual(read_text(os.path.join(path(aside("pending.json")[0]), "mine.txt")), "mine")
        self.assertNotIn(".inbox.json.a1B2c3", names)
        self.assertNotIn(".outbox.json.Zz9Zz9", names)
        self.assertIn(".inbox.json.bak", names)
        with open(path("log.json")) as f:
            self.assertEqual(json.load(f)[0]["msg"], "kept")
        with open(path("settings.json")) as f:
            self.assertRegex(json.load(f)["pin"], r"^[0-9]{4}$")
        self.assertEqual(self.stop_program(proc), 0)

    def test_every_way_of_ending_writes_the_data_files(self):
        """A data file removed under the running program is there again after it ends, whether
        a signal ends it or its desktop session (the display going away)."""
        d = self.desk
        path = lambda name: os.path.join(d.data_dir, name)
        ends = [("SIGTERM", lambda proc: proc.send_signal(signal.SIGTERM)),
                ("SIGINT", lambda proc: proc.send_signal(signal.SIGINT)),
                ("SIGHUP", lambda proc: proc.send_signal(signal.SIGHUP)),
                ("the display goes away", lambda proc: d.xvfb.terminate())]
        for label, end in ends:
            with self.subTest(label):
                if d.xvfb.poll() is not None:
                    d.start_display()
                os.makedirs(d.data_dir, mode=0o700, exist_ok=True)
                inbox = [{"id": 4, "ts": 1700000000, "received": "Tue 14 Nov, 22:13",
                          "via": "wifi", "note": note("Kept", "through the end"), "added": ""}]
                with open(path("inbox.json"), "w") as f:
                    json.dump(inbox, f)
                proc = self.start_program("--hidden")
                d.program_pid()  # past the single-instance guard, so set-up's save is under way
                wait_until(lambda: "  " in read_text(path("inbox.json")), SOON, "start-up's save")
                os.remove(path("inbox.json"))
                os.remove(path("log.json"))
                end(proc)
                self.assertEqual(proc.wait(SOON), 0)
                with open(path("inbox.json")) as f:
                    self.assertEqual([e["note"]["title"] for e in json.load(f)], ["Kept"])
                self.assertTrue(os.path.isfile(path("log.json")))

    def test_the_watchdog_notes_a_stalled_window_and_its_return(self):
        d = self.desk
        proc = self.start_program("--hidden")
        pid = d.program_pid()
        wait_until(lambda: any("started" in l for l in diag_lines(d.data_dir)), SOON, "the banner")
        # Only the window thread stops (a signal would stop the watchdog too, which might then
        # find the window answering a heartbeat it posted just before); the alarm comes while it
        # stands still, and only the heartbeats it runs after the stall can end it.
        with stopped_thread(pid):
            wait_until(lambda: any("!!! WINDOW STUCK" in l for l in diag_lines(d.data_dir)),
                       SOON, "the alarm")
        wait_until(lambda: any("!!! window answering again" in l for l in diag_lines(d.data_dir)),
                   SOON, "the window to answer again")
        alarms = [l.split(" ", 1)[1] for l in diag_lines(d.data_dir) if "!!!" in l]
        self.assertRegex(alarms[0], r"^!!! WINDOW STUCK - not answering for [0-9]+\.[0-9] s "
                                    r"\(still waiting\.\.\.\)$")
        self.assertRegex(alarms[1], r"^!!! window answering again - it was stuck for [0-9]+\.[0-9] s$")
        self.assertEqual(self.stop_program(proc), 0)

    def test_the_window_shows_the_icon_and_belongs_to_the_menu_entry(self):
        d = self.desk
        proc = self.start_program()
        window = d.window_named("Brindlewick", proc)
        # Docks group a window under the menu entry whose StartupWMClass is its class.
        with open(os.path.join(SOURCE_DIR, "config", "com.vantle.brindlewick.pc.desktop.in")) as f:
            wm_class = re.search(r"^StartupWMClass=(.*)$", f.read(), re.M).group(1)
        self.assertEqual(d.xprop(window, "WM_CLASS", "8s"), '"%s", "%s"' % (wm_class, wm_class))

        # _NET_WM_ICON: width, height, then that many ARGB pixels, for each size.
        values = [int(v) for v in d.xprop(window, "_NET_WM_ICON", "32c").split(", ")]
        sizes, at = [], 0
        while at < len(values):
            width, height = values[at], values[at + 1]
            pixels = values[at + 2:at + 2 + width * height]
            sizes.append((width, height))
            pixel = lambda x, y: pixels[int(y * height / 64) * width + int(x * width / 64)]
            self.assertEqual(pixel(2, 2) >> 24, 0, "outside the drawing at %d" % width)
            self.assertEqual(pixel(29, 11), 0xFFFF5A4A, "the top band at %d" % width)
            at += 2 + width * height
        self.assertEqual(sizes, [(s, s) for s in (16, 24, 32, 48, 64, 128, 256)])
        self.assertEqual(self.stop_program(proc), 0)

    def test_a_second_launch_touches_nothing(self):
        d = self.desk
        proc = self.start_program("--hidden")
        d.program_pid()
        wait_until(lambda: os.path.exists(os.path.join(d.data_dir, "outbox.json")), SOON, "set-up")
        time.sleep(0.5)
        stamps = {n: os.stat(os.path.join(d.data_dir, n)).st_mtime_ns for n in os.listdir(d.data_dir)
                  if n.endswith(".json")}
        second = d.run_program(["--hidden"])
        self.assertEqual(second.returncode, 0, second.stdout)
        after = {n: os.stat(os.path.join(d.data_dir, n)).st_mtime_ns for n in stamps}
        self.assertEqual(after, stamps)
        self.assertIsNone(proc.poll())
        self.assertEqual(self.stop_program(proc), 0)


# ---- The page's content security policy ---------------------------------------------------------

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "stand_ins"))
from maker_server import MakerServer  # noqa: E402

# Records every policy violation the page reports, as [directive, blocked address].
WATCH_VIOLATIONS = (
    "window.__violations = [];"
    "document.addEventListener('securitypolicyviolation',"
    "  (e) => window.__violations.push([e.effectiveDirective, e.blockedURI]));"
    "return null;")

# The attributes named on... of every element of the document, as "tag.attribute".
INLINE_HANDLERS = (
    "return [...document.querySelectorAll('*')].flatMap((e) => [...e.attributes]"
    "  .filter((a) => a.name.toLowerCase().startsWith('on'))"
    "  .map((a) => e.tagName.toLowerCase() + '.' + a.name));")


class PagePolicy(DesktopTest):
    """The real program serves its page with a policy that runs only the page's own script files
    and lets it reach the maker's server (a stand-in here) and no other."""

    def setUp(self):
        if ARGS.shipped:
            self.skipTest("needs a test build")
        self.server = MakerServer(allow_origins=["app://localhost"]).start()
        self.addCleanup(self.server.close)
        # Would answer the page as gladly: only the policy keeps the page away from it.
        self.other = MakerServer(allow_origins=["app://localhost"]).start()
        self.addCleanup(self.other.close)
        self.desk = Desktop()
        self.addCleanup(self.desk.close)
        self.desk.env["BRINDLEWICK_SERVER"] = self.server.origin  # the driver starts the program
        self.desk.start_display()
        self.desk.start_driver()

    def start(self):
        d = self.desk
        d.open_session()
        wait_until(lambda: d.find_all("#app header"), SOON, "the page's script to draw the page")
        d.js(WATCH_VIOLATIONS)

    def violations(self):
        return self.desk.js("return window.__violations;")

    def test_only_the_pages_own_scripts_run(self):
        d = self.desk
        self.start()
        policy = d.js_async("const done = arguments[0]; fetch('/index.html')"
                            ".then(r => done(r.headers.get('content-security-policy')));")
        self.assertIn("script-src 'self';", policy)
        self.assertIn("connect-src 'self' %s;" % self.server.origin, policy)

        # Handlers and scripts put into the page by script, as injected markup would be.
        d.js("window.__ran = [];"
             "const box = document.createElement('div');"
             "box.innerHTML = '<img src=\"/no/such.png\" onerror=\"window.__ran.push(1)\">'"
             "  + '<button class=\"injected\" onclick=\"window.__ran.push(2)\">x</button>';"
             "document.body.appendChild(box);"
             "box.querySelector('button.injected').click();"
             "const script = document.createElement('script');"
             "script.textContent = 'window.__ran.push(3)';"
             "document.body.appendChild(script);"
             "return null;")
        # Each refusal is reported; by then what was refused would have run.
        refused = wait_until(lambda: [v for v in self.violations() if v[1] == "inline"]
                             if len(self.violations()) >= 3 else None, SOON, "three refusals")
        self.assertEqual(sorted(v[0] for v in refused),
                         ["script-src-attr", "script-src-attr", "script-src-elem"])
        self.assertEqual(d.js("return window.__ran;"), [])
        self.assertTrue(d.js("try { eval('1'); return false; }"
                             " catch (e) { return e instanceof EvalError; }"))

        # The program's own scripts are not bound by the page's policy: the server's origin it
        # gives the page, the bridge, and the module the page loads on demand.
        self.assertEqual(d.js("return window.__bw_server;"), self.server.origin)
        self.assertEqual(d.invoke("state")["value"]["version"], "0.1.19")
        self.assertEqual(d.js_async(
            "const done = arguments[0];"
            "import('/assets/app-YykzsgP9.js').then(m => m.getVersion())"
            ".then(done, e => done(String(e)));"),
            "0.1.19")

        # The maker's server answers the page; another server is never asked.
        fetch = ("const done = arguments[1]; fetch(arguments[0] + '/api/notes.php?box=b0')"
                 ".then(r => done(r.status), e => done(String(e)));")
        self.assertEqual(d.js_async(fetch, self.server.origin), 200)
        self.assertIn("TypeError", d.js_async(fetch, self.other.origin))
        self.assertIn(["connect-src", self.other.origin + "/api/notes.php?box=b0"],
                      self.violations())
        self.assertEqual(self.other.requests(), [])

    def test_the_pages_screens_have_no_inline_handler_and_keep_their_styles(self):
        d = self.desk
        self.start()
        state = d.invoke("state")["value"]
        send_notes(state["port"], state["pin"], [note("Shopping", "oat milk"),
                                                 note("", items=[("bread", True)])])
        wait_until(lambda: d.find_all("#app label.nrow"), SOON, "the notes in the list")
        self.assertEqual(d.js(INLINE_HANDLERS), [])

        d.click("#app header button.mopen")
        wait_until(lambda: d.find_all("#app aside.menu"), SOON, "the menu")
        self.assertEqual(d.js(INLINE_HANDLERS), [])
        d.click("#app aside.menu button.lic")
        wait_until(lambda: "Brindlewick PC - third-party notices" in (d.text(".licbox pre") or ""),
                   SOON, "the licences")
        self.assertEqual(d.js(INLINE_HANDLERS), [])
        d.click(".licbox button.licclose")
        wait_until(lambda: not d.find_all(".licbox"), SOON, "the licences to close")
        d.click("#app aside.menu button.ideab")
        wait_until(lambda: d.find_all(".idea-wrap textarea"), SOON, "the idea form")
        self.assertEqual(d.js(INLINE_HANDLERS), [])

        # The style elements the page script makes (button feedback, idea form) apply.
        rules = "const s = document.getElementById(arguments[0]); return s && s.sheet" \
                " ? s.sheet.cssRules.length : 0;"
        self.assertGreater(d.js(rules, "fbx-style"), 0)
        self.assertGreater(d.js(rules, "idea-css"), 0)
        self.assertEqual(d.js("return getComputedStyle(document.querySelector('.idea-wrap'))"
                              ".position;"), "fixed")
        self.assertEqual(self.violations(), [])


class ShippedBuild(DesktopTest):
    """The shipped program must not let a driver take it over."""

    def setUp(self):
        if not ARGS.shipped:
            self.skipTest("needs the shipped build")
        super().setUp()

    def test_automation_is_refused(self):
        with self.assertRaises((AssertionError, OSError)):
            self.desk.open_session(timeout=20)
        # The program itself runs on regardless.
        pid = self.desk.program_pid()
        self.assertTrue(process_alive(pid))


def parse_args():
    """Reads the harness's own options; returns them and the rest, which go to unittest."""
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--close-tool", required=True)
    parser.add_argument("--shipped", action="store_true")
    ARGS, rest = parser.parse_known_args()
    ARGS.binary = os.path.abspath(ARGS.binary)
    return ARGS, rest


def main():
    _, rest = parse_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

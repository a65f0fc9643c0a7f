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
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zipfile

ARGS = None
PAGE_SCRIPT = "/assets/index-CYV2lLWz.js"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def end_group(proc, timeout=10):
    """Ends a process group started here, politely first."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass


def read_text(path):
    with open(path) as f:
        return f.read()


def write_word_document(path):
    """A Word document holding only the title, as the program makes new ones."""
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
        'wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Phone notes</w:t></w:r></w:p>'
        '<w:sectPr><w:pgSz w:w="12240" w:h="15840"/></w:sectPr></w:body></w:document>',
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)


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
    except (FileNotFoundError, IndexError):
        return False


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
        self.xvfb = None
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
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            import select
            ready, _, _ = select.select([f], [], [], 20)
            if not ready:
                raise AssertionError("Xvfb did not start")
            display = f.readline().strip()
        self.env["DISPLAY"] = ":" + display

    def start_driver(self):
        self.driver_port = free_port()
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", "--port=%d" % self.driver_port], env=self.env,
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(lambda: self._status_ok(), 20, "WebKitWebDriver")

    def _status_ok(self):
        try:
            self.request("GET", "/status", timeout=1)
            return True
        except (OSError, urllib.error.URLError):
            return False

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.driver_port, path), data=data,
                                     method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as f:
                return json.load(f)
        except urllib.error.HTTPError as e:
            return json.load(e)

    def open_session(self, args=(), timeout=60):
        reply = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": ARGS.binary, "args": list(args)}}}},
            timeout=timeout)
        value = reply.get("value", {})
        if "sessionId" not in value:
            raise AssertionError("no session: %r" % reply)
        self.session = value["sessionId"]
        wait_until(lambda: self.js("return document.readyState") == "complete", 30, "the page")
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

    def program_pid(self):
        def read():
            try:
                with open(self.lock_file) as f:
                    text = f.read().strip()
                return int(text) if text else None
            except (FileNotFoundError, ValueError):
                return None
        return wait_until(read, 20, "the program's lock file")

    def run_program(self, args=(), timeout=30):
        return subprocess.run([ARGS.binary, *args], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout, cwd=self.root)

    def close(self):
        self.close_session()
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
        wait_until(lambda: not process_alive(pid), 30, "the program to end")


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
        wait_until(lambda: "PIN" in d.js("return document.body.innerText"), 20, "the first render")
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
        wait_until(lambda: "PIN" in d.js("return document.body.innerText"), 20, "the render")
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
        wait_until(lambda: d.invoke("plugin:window|is_visible") == {"value": True}, 20, "shown")
        settings = os.path.join(d.data_dir, "settings.json")
        before = os.stat(settings).st_mtime_ns

        closed = subprocess.run([ARGS.close_tool, "Brindlewick"], env=d.env, timeout=20)
        self.assertEqual(closed.returncode, 0)
        wait_until(lambda: d.invoke("plugin:window|is_visible") == {"value": False}, 20, "hidden")
        self.assertIn("value", d.invoke("state"))  # still running

        for args in ((), ("--hidden",)):
            second = d.run_program(args)
            self.assertEqual(second.returncode, 0, second.stdout)
            wait_until(lambda: d.invoke("plugin:window|is_visible") == {"value": True}, 20,
                       "the window to come back")
            closed = subprocess.run([ARGS.close_tool, "Brindlewick"], env=d.env, timeout=20)
            wait_until(lambda: d.invoke("plugin:window|is_visible") == {"value": False}, 20, "hidden")
        self.assertEqual(os.stat(settings).st_mtime_ns, before)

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
        fresh = wait_until(lambda: set(self._web_processes(pid)) - set(crashed), 30,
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
        wait_until(lambda: all(os.path.exists(os.path.join(d.data_dir, n)) for n in names), 30,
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
        wait_until(lambda: os.listdir(logs), 10, "the diagnostic log")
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
                           30, "the unreadable inbox to be set aside")
        with open(os.path.join(d.data_dir, aside[0])) as f:
            self.assertEqual(f.read(), '[{"id": 1, "note": ')
        # The file is missing between the set-aside and start-up's save.
        inbox = os.path.join(d.data_dir, "inbox.json")
        wait_until(lambda: os.path.exists(inbox) and read_text(inbox).strip() == "[]", 30,
                   "the inbox to be rewritten")
        with open(os.path.join(d.data_dir, "settings.json")) as f:
            self.assertEqual(json.load(f)["pin"], "1234")
        self.assertEqual(self.stop_program(proc), 0)

    def test_the_watchdog_notes_a_stalled_window_and_its_return(self):
        d = self.desk
        proc = self.start_program("--hidden")
        pid = d.program_pid()
        wait_until(lambda: any("started" in l for l in diag_lines(d.data_dir)), 30, "the banner")
        # Stopping the whole process stalls the window thread; only the heartbeats it runs
        # after the stall can end the alarm.
        os.kill(pid, signal.SIGSTOP)
        time.sleep(4)
        os.kill(pid, signal.SIGCONT)
        wait_until(lambda: any("!!! window answering again" in l for l in diag_lines(d.data_dir)),
                   30, "the window to answer again")
        alarms = [l.split(" ", 1)[1] for l in diag_lines(d.data_dir) if "!!!" in l]
        self.assertRegex(alarms[0], r"^!!! WINDOW STUCK - not answering for [0-9]+\.[0-9] s "
                                    r"\(still waiting\.\.\.\)$")
        self.assertRegex(alarms[1], r"^!!! window answering again - it was stuck for [0-9]+\.[0-9] s$")
        self.assertEqual(self.stop_program(proc), 0)

    def test_a_second_launch_touches_nothing(self):
        d = self.desk
        proc = self.start_program("--hidden")
        d.program_pid()
        wait_until(lambda: os.path.exists(os.path.join(d.data_dir, "outbox.json")), 30, "set-up")
        time.sleep(0.5)
        stamps = {n: os.stat(os.path.join(d.data_dir, n)).st_mtime_ns for n in os.listdir(d.data_dir)
                  if n.endswith(".json")}
        second = d.run_program(["--hidden"])
        self.assertEqual(second.returncode, 0, second.stdout)
        after = {n: os.stat(os.path.join(d.data_dir, n)).st_mtime_ns for n in stamps}
        self.assertEqual(after, stamps)
        self.assertIsNone(proc.poll())
        self.assertEqual(self.stop_program(proc), 0)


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


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--close-tool", required=True)
    parser.add_argument("--shipped", action="store_true")
    ARGS, rest = parser.parse_known_args()
    ARGS.binary = os.path.abspath(ARGS.binary)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()

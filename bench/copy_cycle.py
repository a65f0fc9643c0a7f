#!/usr/bin/env python3
"""Copies of the whole note list, one after another, as a user makes them, in the page tests'
browser: what each costs, whether the page keeps answering, and whether its memory comes back.

The real page files (web/) run in page_browser (WebKitGTK under Xvfb, driven by WebKitWebDriver)
with the page tests' stand-in bridge, under the made-up inboxes of bench/page.py. For each size
(--sizes, default 20,000 and 100,000 notes), once the page is quiet after the load
(under 5 % of a core over 5 s):
  - --cycles times (default 5): Ctrl+A, Ctrl+C as real keys, a click beside the rows that clears
    the selection, the page scrolled somewhere else. For each copy: from the first key to the
    clipboard full, as another program reads it (page_browser --read-clipboard), then to the
    page answering a script; the text must hold every note, in order (each note's date line
    found after the one before);
  - after the last: how long until the browser's processes use under 5 % of a core over 5 s
    (at most --idle-seconds), and their PSS --settle-seconds (default 60) after the selection
    was cleared, against their PSS before the first Ctrl+A.
Exits 1 when a copy was not whole, a figure could not be measured or one is out of bounds:
the page answering more than --answer-seconds after the clipboard is full, not idle within
--idle-seconds, PSS more than 10 % above where it was.

  bench/copy_cycle.py [--browser build-test/tests/page/page_browser] [--web web]
Needs the build of the page tests (cmake ... -DBRINDLEWICK_TEST_BUILD=ON).
"""
import argparse
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "page"))
import page  # noqa: E402
import page_harness  # noqa: E402
from page_test import CONTROL  # noqa: E402
from copy_parts import MARK, browser_options, mark_clipboard, read_clipboard  # noqa: E402
from settle import pss_kib, tree  # noqa: E402

IDLE_SHARE = 0.05
PSS_GROWTH = 1.10


def click_at(b, x, y):
    """A real click through the driver at a place in the window."""
    b._value(b.request("POST", b.s("/actions"), {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
                    {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]}))
    b.request("DELETE", b.s("/actions"))


def load(b, state):
    """The page loaded afresh with a large inbox, which takes a while on a busy machine."""
    b.server.config = {"stateText": page_harness.compact(state)}
    b._value(b.request("POST", b.s("/url"), {"url": b.server.origin + "/index.html"},
                       timeout=900))
    page_harness.wait_until(lambda: b.js("return document.readyState") == "complete", 600,
                            "the page")
    b.flush()


def browser_tree(b):
    """{pid: CPU ms} of the browser's processes: those under the driver, not the driver."""
    found = tree(b.driver.pid)
    found.pop(b.driver.pid, None)
    return found


def cpu_ms(b):
    return sum(browser_tree(b).values())


def seconds_to_idle(b, limit, window):
    """Seconds until the browser's processes use under IDLE_SHARE of a core over `window` s, or
    None when they do not within `limit` s."""
    began = time.monotonic()
    while time.monotonic() - began < limit:
        before, at = cpu_ms(b), time.monotonic()
        time.sleep(window)
        if cpu_ms(b) - before < IDLE_SHARE * (time.monotonic() - at) * 1000:
            return time.monotonic() - began
    return None


def pss_mib(b):
    """The browser's PSS, MiB: in all, and by process name."""
    parts = {}
    for pid in browser_tree(b):
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            continue
        parts[name] = parts.get(name, 0) + pss_kib(pid) / 1024.0
    return sum(parts.values()), parts


def by_process(parts):
    return ", ".join("%s %.0f" % (name, mib) for name, mib in sorted(parts.items()))


def in_order(text, inbox):
    """The first note whose date line is not found after the one before it, or None."""
    at = 0
    for e in inbox:
        found = text.find(e["received"], at)
        if found < 0:
            return e["id"]
        at = found + len(e["received"])
    return None


class CopyCycle:
    def __init__(self, browser, options):
        self.b = browser
        self.o = options
        self.faults = []
        self.lines = []

    def note(self, line):
        print(line, flush=True)
        self.lines.append(line)

    def copy_once(self, size, inbox, cycle):
        b = self.b
        if not mark_clipboard(b, self.o.browser):
            self.faults.append("%d notes, copy %d: the clipboard could not be marked first"
                               % (size, cycle))
            return None
        b.js("document.activeElement && document.activeElement.blur();")
        began = time.monotonic()
        b.press((CONTROL, "a"), (CONTROL, "c"), timeout=600)
        text = None
        while time.monotonic() - began < 600:
            text = read_clipboard(b, self.o.browser)
            if text is not None and text != MARK:
                break
        full = time.monotonic()
        b.js("return 0;", timeout=600)
        answered = time.monotonic()
        if text is None or text == MARK:
            self.faults.append("%d notes, copy %d: nothing copied" % (size, cycle))
            return None
        missing = in_order(text, inbox)
        if missing is not None:
            self.faults.append("%d notes, copy %d: note %s missing or out of order"
                               % (size, cycle, missing))
        self.note("%d notes, copy %d: key to clipboard full %.2f s, then the page answering "
                  "%.2f s" % (size, cycle, full - began, answered - full))
        if answered - full > self.o.answer_seconds:
            self.faults.append("%d notes, copy %d: the page answered %.1f s after the clipboard "
                               "was full" % (size, cycle, answered - full))
        return full - began

    def idle_after(self, size, seconds, what):
        """Seconds until the browser uses under IDLE_SHARE of a core over 5 s, or None."""
        idle = seconds_to_idle(self.b, seconds, 5)
        if idle is None:
            self.faults.append("%d notes: still busy %d s after %s" % (size, seconds, what))
        return idle

    def measure(self, size, inbox):
        b = self.b
        rng = random.Random(size)
        load(b, page.make_state(inbox))
        # Quiet before the first Ctrl+A: the blocks are measured a few a frame after the load.
        # Not quiet by then, the copies are made all the same (the memory before them is no
        # measure then, which is a fault of its own).
        self.idle_after(size, self.o.load_seconds, "the load")
        before, before_parts = pss_mib(b)
        width, height = b.js("return [innerWidth, innerHeight];")
        for cycle in range(1, self.o.cycles + 1):
            self.copy_once(size, inbox, cycle)
            # Beside the rows: a click on one would tick it.
            click_at(b, 5, height // 2)
            b.flush()
            if not b.js("return getSelection().isCollapsed;"):
                self.faults.append("%d notes, copy %d: the click left a selection" % (size, cycle))
            b.js("scrollTo(0, document.documentElement.scrollHeight * arguments[0]);",
                 rng.random())
            b.frames(3)
        cleared = time.monotonic()
        idle = self.idle_after(size, self.o.idle_seconds, "the last copy")
        time.sleep(max(0.0, self.o.settle_seconds - (time.monotonic() - cleared)))
        after, after_parts = pss_mib(b)
        self.note("%d notes: idle %s after the last copy; PSS %.0f MiB before Ctrl+A (%s), "
                  "%.0f MiB %d s after the selection was cleared (%s): %.2fx"
                  % (size, "%.0f s" % idle if idle is not None else "never", before,
                     by_process(before_parts), after, self.o.settle_seconds,
                     by_process(after_parts), after / before if before else float("nan")))
        if not before or not after:
            self.faults.append("%d notes: PSS not measured" % size)
        elif after > before * PSS_GROWTH:
            self.faults.append("%d notes: PSS %.0f MiB, %.0f MiB before Ctrl+A"
                               % (size, after, before))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    browser_options(parser)
    parser.add_argument("--sizes", default="20000,100000")
    parser.add_argument("--cycles", type=int, default=5)
    parser.add_argument("--answer-seconds", type=float, default=3.0)
    parser.add_argument("--load-seconds", type=int, default=900)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--settle-seconds", type=int, default=60)
    parser.add_argument("--seed", type=int, default=14)
    options = parser.parse_args()
    options.browser = os.path.abspath(options.browser)
    sizes = [int(s) for s in options.sizes.split(",")]
    browser = page_harness.started_browser(argparse.Namespace(
        browser=options.browser, web=os.path.abspath(options.web)))
    # A large inbox takes a while to load on a busy machine.
    browser.request("POST", browser.s("/timeouts"), {"script": 600000, "pageLoad": 900000})
    bench = CopyCycle(browser, options)
    inbox = page.make_inbox(max(sizes), options.seed)
    try:
        for size in sizes:
            bench.measure(size, inbox[:size])
    finally:
        browser.close()
    for fault in bench.faults:
        print("fault:", fault)
    return 1 if bench.faults else 0


if __name__ == "__main__":
    sys.exit(main())

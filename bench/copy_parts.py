#!/usr/bin/env python3
"""What a copy of the whole note list costs the engine, part by part, in the page tests' browser.

The real page files (web/) run in page_browser (WebKitGTK under Xvfb, driven by WebKitWebDriver)
with the page tests' stand-in bridge, under the made-up inboxes of bench/page.py. For each size
(--sizes, default 5,000 and 20,000 notes) and round (--rounds, default 3):
  - the page as it is: Ctrl+A, Ctrl+C as real keys from the top of the list, from the first key
    to the page answering again after the copy;
  - the same page with every row drawn, as a page that keeps all its rows drawn holds them: the
    rows the page leaves undrawn are drawn by a style sheet, and its copy handler is kept out.
    Timed apart: drawing them (their style and layout), then Ctrl+A (the engine marks every row
    selected), then Ctrl+C (the engine's copy);
  - the same page with the undrawn rows kept in the render tree and skipped by the engine while
    out of view (content-visibility: auto on their blocks, a style sheet again): their style
    before the keys, then Ctrl+A (the engine lays out the rows the selection takes, and marks
    them), then Ctrl+C;
  - plain rows: as many rows of the same titles, dates and texts, as bare elements with no style
    sheet, shown: their style and layout together.
  - key to clipboard full: Ctrl+A, Ctrl+C on the page as it is, and on the page with every row
    drawn (its copy handler kept out, the engine's own copy), from the first key to the copy
    read back as another program reads it (page_browser --read-clipboard); and the longest gap
    between frames from 0.5 s after that on, against the longest before the keys.
Each part is timed from just before the bench sends its keys or its script to the page's answer
after it, less the quickest round trip of a call into the page (the driver answers a script once
the engine has brought the page's style and layout up to date, which the page's own clock does
not see). Medians and the spread are printed, in ms.

A copy by the engine needs every row it copies styled and laid out. So a page that leaves rows
undrawn pays for drawing them at the copy, which a page that keeps every row drawn paid before
the keys; that one pays the marking at Ctrl+A instead. The report sets the one against the
other, and the page as it is against the copy of the page with every row drawn.

  bench/copy_parts.py [--browser build-test/tests/page/page_browser] [--web web]
Needs the build of the page tests (cmake ... -DBRINDLEWICK_TEST_BUILD=ON). Exits 1 when a copy
did not take the whole list, a figure could not be measured, the page's copy took longer to the
clipboard full than the engine's with every row drawn, or frames were not at their rate again
0.5 s after it.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "page"))
import page  # noqa: E402
import page_harness  # noqa: E402
from page_test import CONTROL, settle_rows  # noqa: E402
from settle import FORCE_STYLE  # noqa: E402

# The page's copy handler runs on the document in the capture phase: the window's comes first.
KEEP_HANDLER_OUT = ("window.__bench_copy = (e) => e.stopImmediatePropagation();"
                    "window.addEventListener('copy', window.__bench_copy, true);")
LET_HANDLER_IN = "window.removeEventListener('copy', window.__bench_copy, true);"

DRAW_SHEET = ("const s = document.createElement('style'); s.id = 'bench-every-row';"
              " s.textContent = arguments[0]; document.head.appendChild(s);"
              " void document.body.offsetHeight;")
# The undrawn rows in the render tree, skipped while out of view.
SKIPPED_STYLE = (".nblock.far > .nrows { display: flex !important; }"
                 " .nblock.far { content-visibility: auto !important; width: auto !important;"
                 " height: auto !important; display: block !important; }")
UNDRAW_SHEET = ("document.getElementById('bench-every-row').remove();"
                " void document.body.offsetHeight;")

# The rows' texts as bare elements, hidden; then shown.
PLAIN_ROWS = r"""
const text = (row, css) => { const e = row.querySelector(css); return e ? e.textContent : ''; };
const box = document.createElement('div'); box.id = 'bench-plain'; box.style.display = 'none';
box.innerHTML = [...document.querySelectorAll('#app .nrow')].map(row => {
  const div = document.createElement('div');
  for (const [tag, css] of [['b', '.nt b'], ['span', '.nt span'], ['p', '.nb p, .nb ul']]) {
    div.appendChild(document.createElement(tag)).textContent = text(row, css);
  }
  return div.outerHTML;
}).join('');
document.body.appendChild(box); void document.body.offsetHeight;
"""
SHOW_PLAIN = ("const box = document.getElementById('bench-plain');"
              " box.style.display = ''; void document.body.offsetHeight;")

# Whether the selection takes the first row and the last.
WHOLE = ("const rows = document.querySelectorAll('#app .nrow'); const s = getSelection();"
         "return rows.length > 0 && !s.isCollapsed && s.containsNode(rows[0], true)"
         " && s.containsNode(rows[rows.length - 1], true);")


# The clipboard read as another program reads it; a text of the bench's own on it first.
MARK = "copy_parts: not copied yet"
TEXT = "text/plain;charset=utf-8"


def read_clipboard(b, browser):
    done = subprocess.run([browser, "--read-clipboard", TEXT], env=b.env, capture_output=True,
                          timeout=600)
    return done.stdout.decode("utf-8") if done.returncode == 0 else None


def mark_clipboard(b, browser):
    """Puts a text of the bench's own on the clipboard, with a copy as the engine makes it."""
    b.js("const m = document.createElement('div'); m.id = 'bench-mark';"
         "m.textContent = arguments[0]; document.body.prepend(m);"
         "getSelection().selectAllChildren(m);", MARK)
    b.press((CONTROL, "c"))
    b.js("document.getElementById('bench-mark').remove(); getSelection().removeAllRanges();")
    return read_clipboard(b, browser) == MARK


def browser_options(parser):
    parser.add_argument("--browser", default=os.path.join(ROOT, "build-test", "tests", "page",
                                                          "page_browser"))
    parser.add_argument("--web", default=os.path.join(ROOT, "web"))


# Frames from now on, by the page's clock.
WATCH_FRAMES = ("window.__bench_frames = []; window.__bench_watching = true;"
                " const tick = (t) => { if (!window.__bench_watching) return;"
                " window.__bench_frames.push(t); requestAnimationFrame(tick); };"
                " requestAnimationFrame(tick);")
# The longest gap between frames in the `watched` ms before the keys, and in the `watched` ms
# from `freeze` ms after the clipboard was full (the gap a frame of that span closes counts);
# the frames stop being watched.
FRAME_GAPS = r"""
const [keys, full, freeze, watched] = arguments, frames = window.__bench_frames;
window.__bench_watching = false;
const longest = (from, to) => {
  let gap = null;
  for (let i = 1; i < frames.length; i++) {
    if (frames[i] > from && frames[i - 1] < to) gap = Math.max(gap || 0, frames[i] - frames[i - 1]);
  }
  return gap;
};
return [longest(keys - watched, keys), longest(full + freeze, full + freeze + watched)];
"""
FREEZE_MS = 500
# Frames at their rate: no gap over three times the longest before the keys (nor under 50 ms,
# which a busy machine's frames take at times).
FROZEN_RATIO = 3
FROZEN_FLOOR_MS = 50
WATCHED_MS = 1000


class CopyParts:
    def __init__(self, browser, rounds):
        self.b = browser
        self.browser = browser.binary
        self.rounds = rounds
        self.figures = {}  # (size, part) -> [ms]
        self.faults = []

    def put(self, size, part, ms):
        self.figures.setdefault((size, part), []).append(ms)

    def round_trip(self):
        began = time.monotonic()
        self.b.js("return 0;")
        return (time.monotonic() - began) * 1000

    def timed(self, act):
        """ms from just before act() to the page's answer after it."""
        trip = min(self.round_trip() for _ in range(3))
        began = time.monotonic()
        act()
        self.b.js("return 0;", timeout=600)
        return (time.monotonic() - began) * 1000 - trip

    def keys(self, *keys):
        """Real key presses (each a tuple held together), timed."""
        return self.timed(lambda: self.b.press(*keys, timeout=600))

    def script(self, script, *args):
        """A script run in the page, timed."""
        return self.timed(lambda: self.b.js(script, *args, timeout=600))

    def start_over(self):
        self.b.js("document.activeElement && document.activeElement.blur();"
                  "getSelection().removeAllRanges(); scrollTo(0, 0);")
        self.b.frames(3)
        settle_rows(self.b)

    def check_whole(self, size, what):
        if not self.b.js(WHOLE):
            self.faults.append("%d notes, %s: the selection did not take the first row and the "
                               "last" % (size, what))

    def to_clipboard(self, size, part, *keys):
        """ms from the first key to the clipboard full, as another program reads it; and the
        longest gap between frames from FREEZE_MS after that, against the longest of the same
        time before the keys."""
        if not mark_clipboard(self.b, self.browser):
            self.faults.append("%d notes, %s: the clipboard could not be marked" % (size, part))
            return
        self.b.js(WATCH_FRAMES)
        self.b.real_pause(WATCHED_MS / 1000)
        began = time.monotonic()
        # The frames' clock: the page's own may be the test's.
        page_began = self.b.js("return document.timeline.currentTime;")
        self.b.press(*keys, timeout=600)
        text = MARK
        while text == MARK and time.monotonic() - began < 600:
            text = read_clipboard(self.b, self.browser)
        full_ms = (time.monotonic() - began) * 1000
        self.b.real_pause((FREEZE_MS + WATCHED_MS) / 1000)
        quiet, late = self.b.js(FRAME_GAPS, page_began, page_began + full_ms, FREEZE_MS,
                                WATCHED_MS, timeout=600)
        if text in (None, MARK) or quiet is None or late is None:
            self.faults.append("%d notes, %s: not measured" % (size, part))
            return
        self.put(size, part, full_ms)
        self.put(size, part + "_gap", late)
        self.put(size, "quiet_gap", quiet)

    def measure(self, size, inbox):
        self.b.load(page.make_state(inbox))
        self.b.real_pause(1.0)
        settle_rows(self.b)
        for _ in range(self.rounds):
            self.start_over()
            self.put(size, "page", self.keys((CONTROL, "a"), (CONTROL, "c")))
            self.check_whole(size, "the page as it is")
            self.start_over()
            self.to_clipboard(size, "page_full", (CONTROL, "a"), (CONTROL, "c"))
            self.start_over()
            self.b.js(KEEP_HANDLER_OUT)
            self.put(size, "draw", self.script(DRAW_SHEET, FORCE_STYLE))
            self.put(size, "select", self.keys((CONTROL, "a")))
            self.put(size, "copy", self.keys((CONTROL, "c")))
            self.check_whole(size, "every row drawn")
            self.b.js("getSelection().removeAllRanges(); scrollTo(0, 0);")
            self.to_clipboard(size, "drawn_full", (CONTROL, "a"), (CONTROL, "c"))
            self.b.js("getSelection().removeAllRanges();" + UNDRAW_SHEET, timeout=600)
            self.start_over()
            self.put(size, "skipped", self.script(DRAW_SHEET, SKIPPED_STYLE))
            self.put(size, "skipped_select", self.keys((CONTROL, "a")))
            self.put(size, "skipped_copy", self.keys((CONTROL, "c")))
            self.check_whole(size, "rows skipped while out of view")
            self.b.js(LET_HANDLER_IN + "getSelection().removeAllRanges();" + UNDRAW_SHEET,
                      timeout=600)
            self.b.js(PLAIN_ROWS, timeout=600)
            self.put(size, "plain", self.script(SHOW_PLAIN))
            self.b.js("document.getElementById('bench-plain').remove();", timeout=600)


PARTS = [
    ("page", "the page as it is: Ctrl+A, Ctrl+C"),
    ("draw", "every row drawn: drawing the undrawn rows"),
    ("select", "  Ctrl+A (marking every row)"),
    ("copy", "  Ctrl+C (the engine's copy)"),
    ("skipped", "rows skipped while out of view: their style"),
    ("skipped_select", "  Ctrl+A (laying out and marking every row)"),
    ("skipped_copy", "  Ctrl+C"),
    ("plain", "plain rows, no style sheet: style and layout"),
    ("page_full", "the page: Ctrl+A, Ctrl+C to the clipboard full"),
    ("drawn_full", "every row drawn: Ctrl+A, Ctrl+C to it full"),
    ("quiet_gap", "longest gap between frames, before the keys"),
    ("page_full_gap", "  from 0.5 s after the page's copy was full"),
    ("drawn_full_gap", "  from 0.5 s after the engine's copy was full"),
]


def median(values):
    return statistics.median(values) if values else None


def report(bench, sizes):
    print("%-48s" % "ms, median [spread]" + "".join("%-24s" % ("%d notes" % n) for n in sizes))
    for part, label in PARTS:
        cells = []
        for size in sizes:
            values = bench.figures.get((size, part), [])
            cells.append("%.0f [%.0f..%.0f]" % (median(values), min(values), max(values))
                         if values else "not measured")
        print("%-48s" % label + "".join("%-24s" % c for c in cells))
    print()
    for size in sizes:
        got = {part: median(bench.figures.get((size, part), [])) for part, _ in PARTS}
        missing = [part for part, value in got.items() if value is None]
        if missing:
            bench.faults.append("%d notes: not measured: %s" % (size, ", ".join(missing)))
            continue
        print("%d notes: drawing the rows / marking them at Ctrl+A: %.2f; plain rows: %.2f"
              % (size, got["draw"] / got["select"], got["plain"] / got["select"]))
        keys_drawn = got["select"] + got["copy"]
        print("%d notes, Ctrl+A, Ctrl+C / with every row drawn: the page as it is %.2f, with rows "
              "skipped while out of view %.2f" % (size, got["page"] / keys_drawn,
                                                 (got["skipped_select"] + got["skipped_copy"]) /
                                                 keys_drawn))
        print("%d notes, Ctrl+A, Ctrl+C to the clipboard full, the page / the engine's copy "
              "with every row drawn: %.2f; longest frame gap from 0.5 s after it / before the "
              "keys: %.2f" % (size, got["page_full"] / got["drawn_full"],
                              got["page_full_gap"] / got["quiet_gap"]))
        if got["page_full"] > got["drawn_full"]:
            bench.faults.append("%d notes: the page's copy costs more than the engine's with "
                                "every row drawn" % size)
        if got["page_full_gap"] > max(FROZEN_RATIO * got["quiet_gap"], FROZEN_FLOOR_MS):
            bench.faults.append("%d notes: frames not at their rate 0.5 s after the copy" % size)
    for fault in bench.faults:
        print("fault:", fault)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    browser_options(parser)
    parser.add_argument("--sizes", default="5000,20000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=14)
    options = parser.parse_args()
    sizes = [int(s) for s in options.sizes.split(",")]
    browser = page_harness.started_browser(argparse.Namespace(
        browser=os.path.abspath(options.browser), web=os.path.abspath(options.web)))
    bench = CopyParts(browser, options.rounds)
    inbox = page.make_inbox(max(sizes), options.seed)
    try:
        for size in sizes:
            print("%d notes ..." % size, flush=True)
            bench.measure(size, inbox[:size])
    finally:
        browser.close()
    report(bench, sizes)
    return 1 if bench.faults else 0


if __name__ == "__main__":
    sys.exit(main())

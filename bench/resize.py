#!/usr/bin/env python3
"""How soon a larger window shows rows, in the page tests' browser, at 5,000, 20,000 and 100,000
notes, against 5,000 notes and against the page of another commit (default main) in the same run.

The page files run in page_browser (WebKitGTK under Xvfb, driven by WebKitWebDriver) with the page
tests' stand-in bridge, under the notes of tests/page/resize_test.py (texts that wrap anew at each
width). The window stands at 560x720 with the reader in the middle of the list, then grows to
1280x1024:
  - one step: one size, through WebDriver;
  - edge drag: 31 sizes from 560x720 to 1280x1024, 25 a second, as an X client sends them
    (xdotool), never waiting for the page;
  - drags there and back: 560 to 1280 wide, back and there again (91 sizes), then 1280x1024.
The first size is sent once the page is quiet: its height still, and the browser's processes
under 5 % of a core over a second (a load of 100,000 notes keeps them busy for seconds after its
first frames, which would be timed with the new size). Each figure is the time from the last size
sent to the end of the first frame at that size that shows rows in every third of the window and
at its bottom edge (the end of a frame: a real task posted from its requestAnimationFrame callback
runs once its rendering is over), on the real clock; and the longest time between two frames from
the first size to that frame (the window shows nothing new meanwhile). Medians and the spread
over --rounds rounds are printed in ms, and the ratios: each size against 5,000 notes, and the
page against the other commit's. A round at the smallest size warms the engines up first and is
not counted.

With --fresh, a larger window right after a start: one step and the edge drag, each in a browser
started for it, with the notes loaded and the page quiet; no round warms up. The engine paints on
the CPU, as in the page tests; with --gl, with GL as in the program (under Xvfb Mesa's software GL,
whose painting threads now and then crash the web process: a round lost so is a fault).

  bench/resize.py [--browser build-test/tests/page/page_browser] [--baseline main] [--fresh] [--gl]
Needs the build of the page tests (cmake ... -DBRINDLEWICK_TEST_BUILD=ON). Exits 1 when a figure
could not be measured, or when the page at 20,000 or 100,000 notes shows rows later than at 5,000
(its median more than 50 ms, three frames, after the median at 5,000).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "page"))
import page_harness  # noqa: E402
from page_harness import report  # noqa: E402
from resize_test import wrapping_notes  # noqa: E402
from copy_cycle import seconds_to_idle  # noqa: E402

LIMIT_S = 120  # a frame that never comes: not measured
QUIET_S = 60  # a page busy for longer: not measured
SMALL = (560, 720)
LARGE = (1280, 1024)
THERE = list(range(560, 1280, 24)) + [1280]
BACK = list(range(1280, 560, -24)) + [560]
WAYS = [
    ("one step", [LARGE]),
    ("edge drag", [(w, 720 + (w - 560) * 304 // 720) for w in THERE]),
    ("drags there and back", [(w, 720) for w in THERE + BACK + THERE] + [LARGE]),
]
FRESH_WAYS = WAYS[:2]

# Every frame's end on the real clock (ms since the epoch), its size, and whether rows show in
# each third of the window and at its bottom edge.
WATCH = """
  const now = () => performance.timeOrigin + window.__standin.realPerformanceNow();
  const w = window.__bench_frames = {frames: [], on: true};
  const shows = () => { const t = [false, false, false];
    for (let y = 2; y < innerHeight; y += 8) { const e = document.elementFromPoint(innerWidth / 2, y);
      if (e && e.closest('#app .nrow')) t[Math.floor(3 * y / innerHeight)] = true; }
    const e = document.elementFromPoint(innerWidth / 2, innerHeight - 12);
    return t.every(Boolean) && !!(e && e.closest('#app .nrow')); };
  const ends = new MessageChannel();
  let pending = null;
  ends.port1.onmessage = () => { w.frames.push([now()].concat(pending)); };
  const frame = () => { if (!w.on) return;
    pending = [innerWidth, innerHeight, shows()]; ends.port2.postMessage(0);
    requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
"""


class ResizeBench:
    def __init__(self, browser, xdotool_env):
        self.b = browser
        self.env = xdotool_env
        self.figures = {}  # (size, way, "rows" or "gap") -> [ms]
        self.faults = []
        self.counted = True

    def load(self, n):
        self.b.resize(*SMALL)
        state = report(inbox=wrapping_notes(n))
        if n < 20000:
            self.b.load(state)
        else:
            self.b.load_served(state)
        self.b.frames(3)

    def window_id(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "page_browser"],
                               env=self.b.env, capture_output=True, text=True, timeout=60)
        return found.stdout.split()[-1]

    def measure(self, n, way, sizes):
        self.b.resize(*SMALL)
        self.b.still_height(timeout=LIMIT_S)
        self.b.js("document.activeElement.blur();"
                  "window.scrollTo(0, document.documentElement.scrollHeight / 2 - 30);")
        self.b.still_height(timeout=LIMIT_S)
        if seconds_to_idle(self.b, QUIET_S, 1) is None:
            self.faults.append("%d notes, %s: the page not quiet in %d s" % (n, way, QUIET_S))
            return
        self.b.js(WATCH)
        start = time.time() * 1000
        if len(sizes) == 1:
            last = time.time() * 1000
            self.b.request("POST", self.b.s("/window/rect"),
                           {"width": sizes[0][0], "height": sizes[0][1]}, timeout=LIMIT_S)
        else:
            steps = []
            window = self.window_id()
            for width, height in sizes:
                steps += ["windowsize", window, str(width), str(height), "sleep", "0.04"]
            subprocess.run(["xdotool"] + steps[:-2], env=self.b.env, check=True, timeout=LIMIT_S)
            last = time.time() * 1000
        width, height = sizes[-1]
        shown = None
        frames = []
        deadline = time.time() + LIMIT_S
        while shown is None and time.time() < deadline:
            frames = self.b.js("return window.__bench_frames.frames;", timeout=LIMIT_S)
            shown = next((f for f in frames if f[1:] == [width, height, True]), None)
            if shown is None:
                time.sleep(0.2)
        self.b.js("window.__bench_frames.on = false;")
        if shown is None:
            self.faults.append("%d notes, %s: no frame with rows in %d s" % (n, way, LIMIT_S))
            return
        ends = [start] + [f[0] for f in frames if f[0] <= shown[0]]
        if not self.counted:
            return
        self.figures.setdefault((n, way, "rows"), []).append(max(0.0, shown[0] - last))
        self.figures.setdefault((n, way, "gap"), []).append(
            max(b - a for a, b in zip(ends, ends[1:])))


def median(values):
    return statistics.median(values) if values else None


def spread(values):
    return "%.0f [%.0f..%.0f]" % (median(values), min(values), max(values)) if values else "not measured"


def print_report(benches, sizes, ways):
    for name, bench in benches:
        print("== %s" % name)
        print("%-56s" % "ms, median [spread]" + "".join("%-20s" % ("%d notes" % n) for n in sizes))
        for way, _ in ways:
            for kind, label in (("rows", "rows shown after the last size"),
                                ("gap", "longest wait for a frame")):
                print("%-56s" % ("%s: %s" % (way, label)) +
                      "".join("%-20s" % spread(bench.figures.get((n, way, kind), [])) for n in sizes))
        print()
    page = benches[0][1]
    verdicts = []
    for way, _ in ways:
        base = median(page.figures.get((sizes[0], way, "rows"), []))
        for n in sizes[1:]:
            got = median(page.figures.get((n, way, "rows"), []))
            if base is None or got is None:
                page.faults.append("%d notes, %s: not measured" % (n, way))
                continue
            # A frame or so of slack: the first frame at 5,000 notes comes in tens of ms.
            ratio = got / max(base, 1.0)
            met = got <= base + 50
            verdicts.append(met)
            print("%s, %d notes / %d notes: %.2f (%s)" % (way, n, sizes[0], ratio,
                                                         "no slower" if met else "SLOWER"))
    if len(benches) > 1:
        other_name, other = benches[1]
        for way, _ in ways:
            for n in sizes:
                mine = median(page.figures.get((n, way, "rows"), []))
                theirs = median(other.figures.get((n, way, "rows"), []))
                if mine is not None and theirs is not None:
                    print("%s, %d notes, this page / %s: %.2f" % (way, n, other_name,
                                                                 mine / max(theirs, 1.0)))
    for _, bench in benches:
        for fault in bench.faults:
            print("fault:", fault)
    return all(verdicts) and not any(bench.faults for _, bench in benches)


def exported_web(rev, into):
    """The page files of commit `rev`, written under `into`."""
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev, "web"], check=True,
                             capture_output=True, timeout=120).stdout
    subprocess.run(["tar", "-x", "-C", into], input=archive, check=True, timeout=120)
    return os.path.join(into, "web")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--browser", default=os.path.join(ROOT, "build-test", "tests", "page",
                                                          "page_browser"))
    parser.add_argument("--web", default=os.path.join(ROOT, "web"))
    parser.add_argument("--baseline", default="main", help="a commit, or '' for none")
    parser.add_argument("--sizes", default="5000,20000,100000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--fresh", action="store_true",
                        help="each figure in a browser started for it")
    parser.add_argument("--gl", action="store_true", help="the engine paints with GL")
    options = parser.parse_args()
    sizes = [int(s) for s in options.sizes.split(",")]
    folder = tempfile.mkdtemp(prefix="bench-resize-")
    webs = [("this page", os.path.abspath(options.web))]
    benches = []

    def start(web):
        return page_harness.started_browser(argparse.Namespace(
            browser=os.path.abspath(options.browser), web=web), gl_painting=options.gl)

    try:
        if options.baseline:
            webs.append((options.baseline, exported_web(options.baseline, folder)))
        if options.fresh:
            benches = fresh_rounds(webs, sizes, options.rounds, start)
            print()
            return 0 if print_report(benches, sizes, FRESH_WAYS) else 1
        for name, web in webs:
            browser = start(web)
            bench = ResizeBench(browser, browser.env)
            benches.append((name, bench))
        # A round at the smallest size, not counted, warms the engines up.
        for _, bench in benches:
            bench.counted = False
            bench.load(sizes[0])
            for way, sizes_of_way in WAYS:
                bench.measure(sizes[0], way, sizes_of_way)
            bench.counted = True
        for n in sizes:
            for rnd in range(options.rounds):
                # The pages take turns at going first.
                for name, bench in (benches if rnd % 2 == 0 else benches[::-1]):
                    print("%d notes, round %d, %s ..." % (n, rnd + 1, name), flush=True)
                    try:
                        bench.load(n)
                        for way, sizes_of_way in WAYS:
                            bench.measure(n, way, sizes_of_way)
                    except (AssertionError, OSError) as e:
                        bench.faults.append("%d notes, %s: %s" % (n, name, e))
    finally:
        for _, bench in benches:
            if bench.b:
                bench.b.close()
        shutil.rmtree(folder, ignore_errors=True)
    print()
    return 0 if print_report(benches, sizes, WAYS) else 1


def fresh_rounds(webs, sizes, rounds, start):
    """The figures of FRESH_WAYS, each in a browser started for it and closed after it."""
    benches = [(name, ResizeBench(None, None)) for name, _ in webs]
    pages = list(zip(webs, benches))
    for n in sizes:
        for rnd in range(rounds):
            for (_, web), (name, bench) in (pages if rnd % 2 == 0 else pages[::-1]):
                for way, sizes_of_way in FRESH_WAYS:
                    print("%d notes, round %d, %s, %s, fresh ..." % (n, rnd + 1, name, way),
                          flush=True)
                    bench.b = start(web)
                    bench.env = bench.b.env
                    try:
                        bench.load(n)
                        bench.measure(n, way, sizes_of_way)
                    except (AssertionError, OSError) as e:
                        bench.faults.append("%d notes, %s, %s: %s" % (n, name, way, e))
                    finally:
                        bench.b.close()
                        bench.b = None
    return benches


if __name__ == "__main__":
    sys.exit(main())

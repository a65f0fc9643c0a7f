#!/usr/bin/env python3
"""How the program settles after a start with a big inbox, side by side with a baseline build.

The real program's test build (build-test/brindlewick-pc, --binary) against the test build of
an earlier commit (--baseline, default bc1e0bf, the build before the note list became one list
of every note), built by this bench in the same run: it adds a git worktree of that commit under
--cache (default build-test/settle-baseline/), builds brindlewick-pc there, keeps the program as
<cache>/<commit id>/brindlewick-pc for later runs, and removes the worktree (and its
registration) and the build folder again. --baseline-binary PATH takes a program built
elsewhere instead; the report then names that program, and the commit it was built from when
it lies in a folder of the cache (named by the commit's id), else says the commit is not known.

Every case starts the program afresh, as bench/page.py --program does (whose code it uses):
fresh HOME and XDG_* folders, an X server of its own (-displayfd), a WebKitWebDriver of its own,
the window shown, the maker's server a stand-in with an empty mailbox, and the same data files
written before each start: the settings of a linked phone with a Word document, a log list and
the inbox, the newest N of one made-up inbox (so the rows at the top are the same at every
size). "The start" is the moment the WebDriver session that starts the program is asked for. A
row is "on screen" when it is drawn (not in a block the engine skips) and in the window.

The cases, each for both builds, the builds taking turns at going first:
  - hands off (--sizes, default 20,000 and 100,000 notes): nothing is done in the page but
    watching for its first paint (a frame loop that ends there). From outside, every second,
    the CPU time (user and system, /proc/<pid>/stat, with that of reaped children) of the
    program's whole process tree: the program and its WebKit web and network processes; every
    5 s its PSS (/proc/<pid>/smaps_rollup). Figures: the CPU time of the first --cpu-seconds
    (120 s), the PSS at that moment and the highest seen until then, and when the tree became
    idle: the first moment after the first paint from which it used at most 5 % of a core over
    the next 10 s (watched until it is found, --idle-within s after the first paint and 10 s
    more at least, --idle-limit s, default 600, at most);
  - first draw (--draw-sizes, default 5,000, 20,000 and 100,000): the page is watched from
    its load as bench/page.py watches a first draw (its watchDraw): the first paint, with the
    list's height then; and "whole": every row in the document (how many the page leaves
    undrawn, under display:none, is printed), and the page settled (a quiet stretch of 500 ms
    and ten frames with no change in the document and no frame over 50 ms; the moment is the
    end of the last busy frame before it). A page that is quiet but not whole and changes
    nothing for 5 s more is taken as never whole; one that does not settle within --settle-limit s (default 720: the
    issue saw 11 minutes of work at 100,000) is left there, its later figures not measured. Once
    settled: PageDown pressed --presses times from the top (below); at the --tick-sizes (default
    5,000 and 20,000) TICK ALL and untick all, a click on input.pickall, --tick-repeat times
    each, from the click to the end of the painted frame that shows every row ticked (or none),
    timed as bench/page.py times its actions; at the same sizes Ctrl+A and then Ctrl+C, real
    keys through WebDriver from the top of the list, --tick-repeat times, from just before the
    first key is sent (our clock) to the page's thread answering again after the copy (the copy
    runs on it), less the quickest round trip of a call into the page; the baseline selects and
    copies only the rows it draws, so its rows are all drawn and laid out before the keys (the
    style sheet below), and both copy the whole list; a selection that does not reach from the
    first row to the last is noted under the figures; last, the list's final height, every block forced
    visible (content-visibility, display and height of the list's parts overridden by a style
    sheet);
  - PageDown right after the first paint (--sizes): --presses presses through WebDriver, each
    as soon as the last one's move has shown and the page has stood still for two frames. A
    press's figure: from just before the bench sends it (our clock, brought to the page's) to
    the end of the first painted frame that shows the page moved from where the key found it
    (as the page's thread sees it: the engine may paint a scroll on its own, but only after
    that thread has taken the key; watched from the X server, the screen moved some 15 ms after
    the thread saw it, also while the window stood still for a second after its first paint).
    The gaps between the page thread's frames (rAF) meanwhile are given too: they can be short
    while the screen stands still. A press at the bottom of the page cannot move it and is
    counted apart;
  - scroll bar drag right after the first paint (--sizes): WebDriver points at the scroll bar
    (it overlays the page's right edge) at the top of the window, waits 300 ms as a hand would,
    and drags the thumb to the window's bottom in 300 ms; whether the oldest note (the last row)
    is on screen at the end of the first painted frame after the drag and 1 s later, with the
    rows then on screen and where the page stood.
Times are on the page's clock, brought to ours by the quickest of a few round trips.

Goals, judged at the default sizes and settings only (n/a otherwise), each printed with its
ratio, limit and whether met; the bench exits 1 when one is not met or could not be measured:
  - CPU time of the first 120 s at 20,000 and 100,000: at most the baseline's (ratio <= 1.0);
  - PSS at 120 s and the highest seen, at 20,000 and 100,000: at most 1.2x the baseline's;
  - at 100,000: idle within 60 s of the first paint (both builds are printed, the program's is
    judged);
  - PageDown right after the first paint at 20,000 and 100,000: the 95th percentile (nearest
    rank) at most 2x that of the same build once settled;
  - TICK ALL and untick all at 5,000 and 20,000: at most the baseline's (ratio of the medians
    <= 1.0);
  - Ctrl+A, Ctrl+C at 5,000 and 20,000: at most the baseline's (ratio of the medians <= 1.0).
Printed besides, not judged: first paint and whole (s after the start), the list's height at
the first paint against its final height (the aim: within 10 %), whether the drag showed the
oldest note, the frame gaps.

A quiet machine is assumed: the load average is printed before and after, and for each hands-off
case the CPU the rest of the machine used meanwhile (all CPU time less the tree's, in cores; the
bench's own X server, driver and script count there); the report says when that was over half a
core, or the load average over 1 at the outset.

Run it on demand, never in CI (Xvfb, WebKitWebDriver, about 20 minutes; the first run also
builds the baseline, about a minute):
  cmake -S . -B build-test -G Ninja -DBRINDLEWICK_TEST_BUILD=ON
  cmake --build build-test --target brindlewick-pc
  python3 bench/settle.py                # or: cmake --build build-test --target bench_settle
Options: --binary PATH, --baseline COMMIT, --baseline-binary PATH, --cache DIR, --sizes
20000,100000, --draw-sizes 5000,20000,100000, --tick-sizes 5000,20000, --rounds N (default 1),
--cpu-seconds 120, --idle-within 60, --idle-limit 600, --settle-limit 720, --presses 20,
--tick-repeat 3, --timeout S (for one action, default 120), --seed N, --verbose (each figure as
it comes). --quick: sizes 2,000, draw and tick sizes 1,000 and 2,000, 30 s of CPU, idle looked
for 60 s, 8 presses, 2 ticks: a few minutes, the goals n/a.
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import page  # noqa: E402
from page import GOAL_LINE, ProgramBench, Stuck, TimedOut, print_goal  # noqa: E402

BUILDS = ("program", "baseline")
IDLE_SHARE = 0.05  # of one core
IDLE_WINDOW_S = 10
PSS_EVERY_S = 5
CPU_LIMIT = 1.0
PSS_LIMIT = 1.2
IDLE_LIMIT_S = 60
FRAMES_LIMIT = 2.0
TICK_LIMIT = 1.0
COPY_LIMIT = 1.0
CONTROL = "\ue009"
HEIGHT_AIM = 0.10
OTHERS_QUIET = 0.5  # cores
PAGE_DOWN = "\ue00f"
DRAG_LOOK_MS = 1000
# What the goals name; elsewhere they are n/a.
GOAL_SETTINGS = {"sizes": [20000, 100000], "tick_sizes": [5000, 20000], "cpu_seconds": 120,
                 "idle_within": 60}
IDLE_SIZE = 100000

# Every block of the list forced visible, to measure the list's final height.
FORCE_STYLE = """
#app .nlist, #app .nlist * { content-visibility: visible !important;
  contain-intrinsic-size: none !important; }
#app .nlist > * { height: auto !important; width: auto !important; min-height: 0 !important;
  max-height: none !important; display: block !important; }
#app .nlist > .later, #app .nlist .nrows, #app .nlist .nrow { display: flex !important; }
"""

PRESS_SCRIPT = r"""
if (!window.__bench.press) {
  const B = window.__bench;
  // Every painted frame's end with where the page stood, while running; every PageDown as the
  // page's thread took it, with where the page stood (before the key moves it).
  const frames = [];
  const keys = [];
  let running = false;
  const record = () => {
    if (!running) return;
    const s = document.scrollingElement;
    frames.push({ t: B.now(), y: s.scrollTop, max: s.scrollHeight - innerHeight });
    requestAnimationFrame(() => setTimeout(record, 0));
  };
  window.addEventListener("keydown", (event) => {
    if (!running || event.key !== "PageDown") return;
    const last = frames[frames.length - 1];
    keys.push({ at: B.now(), y: document.scrollingElement.scrollTop,
                max: last ? last.max : null });
  }, true);
  B.press = {
    start() {
      frames.length = 0;
      keys.length = 0;
      running = true;
      requestAnimationFrame(() => setTimeout(record, 0));
    },
    // Once key i has come: the end of the first painted frame after it that shows the page
    // moved, and of the second frame after that in a row that shows it still; atEnd when the
    // page stood at its bottom. Null for what did not come within limit ms.
    async shown(i, limit) {
      const start = B.now();
      while (keys.length <= i) {
        if (B.now() - start > limit) return null;
        await B.frame(false);
      }
      const key = keys[i];
      if (key.max !== null && key.y >= key.max - 1) return { key, atEnd: true };
      let from = frames.findIndex((f) => f.t > key.at);
      let moved = null;
      for (;;) {
        if (from >= 0) {
          for (let j = from; j < frames.length; j++) {
            if (moved === null && frames[j].y !== key.y) moved = j;
            if (moved !== null && j >= moved + 2 && frames[j].y === frames[j - 1].y &&
                frames[j - 1].y === frames[j - 2].y) {
              return { key, moved: frames[moved].t, still: frames[j].t };
            }
          }
        }
        if (B.now() - start > limit) return { key, moved: moved === null ? null : frames[moved].t };
        await B.frame(false);
        if (from < 0) from = frames.findIndex((f) => f.t > key.at);
      }
    },
    stop() {
      running = false;
      return frames.map((f) => f.t);
    },
    // Whether note id's row is on screen, and which rows are at the window's top and bottom.
    look(id) {
      const at = (y) => {
        const e = document.elementFromPoint(innerWidth / 2, y);
        const r = e && e.closest(".nrow");
        return r ? Number(r.getAttribute("data-id")) : null;
      };
      const r = B.row(id);
      const s = document.scrollingElement;
      return { shown: !!r && B.onScreen(r), top: at(2), bottom: at(innerHeight - 2),
               y: s.scrollTop, max: s.scrollHeight - innerHeight };
    },
    async afterDrag(id, wait) {
      await B.frame(false);
      const first = this.look(id);
      const start = B.now();
      while (B.now() - start < wait) await B.frame(false);
      return { first, later: this.look(id) };
    },
    finalHeight(css) {
      const style = document.createElement("style");
      style.textContent = css;
      document.head.appendChild(style);
      const list = document.querySelector("#app .nlist");
      const height = list ? list.getBoundingClientRect().height : null;
      style.remove();
      return height;
    },
  };
}
"""


# ---- the baseline build ------------------------------------------------------------------------

def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True).stdout.strip()


def baseline_binary(options):
    """The baseline's test build, made once per commit id: a worktree of the commit, its
    brindlewick-pc built beside it, kept, and the worktree and build folder removed."""
    commit = git("rev-parse", "--verify", options.baseline + "^{commit}")
    folder = os.path.join(options.cache, commit)
    binary = os.path.join(folder, "brindlewick-pc")
    if os.access(binary, os.X_OK):
        return commit, binary, "kept from an earlier run"
    source, build = os.path.join(folder, "source"), os.path.join(folder, "build")
    os.makedirs(folder, exist_ok=True)
    log_path = os.path.join(folder, "build.log")
    started = time.monotonic()
    print("building the baseline %s in %s (log: %s)" % (commit[:10], folder, log_path),
          flush=True)
    if os.path.exists(source):  # left by an earlier run that was stopped
        git("worktree", "remove", "--force", source)
    git("worktree", "add", "--detach", source, commit)
    try:
        with open(log_path, "w") as log:
            for step in (["cmake", "-S", source, "-B", build, "-G", "Ninja",
                          "-DBRINDLEWICK_TEST_BUILD=ON"],
                         ["cmake", "--build", build, "--target", "brindlewick-pc"]):
                if subprocess.run(step, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
                    raise SystemExit("the baseline did not build: see %s" % log_path)
        shutil.copy2(os.path.join(build, "brindlewick-pc"), binary + ".part")
        os.rename(binary + ".part", binary)
    finally:
        git("worktree", "remove", "--force", source)
        shutil.rmtree(build, ignore_errors=True)
    return commit, binary, "built in %.0f s" % (time.monotonic() - started)


# ---- the process tree, from outside ------------------------------------------------------------

CLOCK_TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")


def read_stat(pid):
    """(parent, CPU ms: user and system, its own and its reaped children's), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            line = f.read()
    except OSError:
        return None
    fields = line[line.rfind(")") + 2:].split()
    # state ppid ... utime(12) stime cutime cstime, counted from the state
    return int(fields[1]), sum(int(v) for v in fields[11:15]) * CLOCK_TICK_MS


def tree(root):
    """The root and its descendants: {pid: CPU ms}."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = read_stat(int(name))
            if stat:
                stats[int(name)] = stat
    members, grew = {root}, True
    while grew:
        grew = False
        for pid, (parent, _) in stats.items():
            if parent in members and pid not in members:
                members.add(pid)
                grew = True
    return {pid: stats[pid][1] for pid in members if pid in stats}


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def machine_busy_ms():
    """CPU time the whole machine has spent on anything but waiting."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    return (sum(fields[:8]) - fields[3] - fields[4]) * CLOCK_TICK_MS


def web_processes(pids):
    count = 0
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                count += f.read().startswith("WebKitWebProc")
        except OSError:
            pass
    return count


class Sampler(threading.Thread):
    """Samples the tree once a second (its PSS every PSS_EVERY_S s) until stopped: (s from the
    start, CPU ms, PSS KiB or None, the machine's busy ms, processes, web processes)."""

    def __init__(self, root, started):
        super().__init__(daemon=True)
        self.root, self.started = root, started
        self.samples = []
        self.stopping = threading.Event()

    def run(self):
        k = 0
        while not self.stopping.is_set():
            members = tree(self.root)
            pss = sum(pss_kib(p) for p in members) if k % PSS_EVERY_S == 0 else None
            self.samples.append((time.monotonic() - self.started, sum(members.values()), pss,
                                 machine_busy_ms(), len(members), web_processes(members)))
            k += 1
            self.stopping.wait(max(0.0, self.started + k - time.monotonic()))

    def sample_at(self, t):
        """The first sample at or after t s."""
        return next((s for s in self.samples if s[0] >= t), None)

    def stop(self):
        self.stopping.set()
        self.join(10)


def idle_after(samples, paint):
    """The first sample's time, at or after the paint, from which the tree used at most
    IDLE_SHARE of a core over the next IDLE_WINDOW_S s; None when there is none yet."""
    for i, s in enumerate(samples):
        if s[0] < paint:
            continue
        end = next((e for e in samples[i:] if e[0] >= s[0] + IDLE_WINDOW_S), None)
        if end is None:
            return None
        if end[1] - s[1] <= IDLE_SHARE * (end[0] - s[0]) * 1000:
            return s[0]
    return None


# ---- the bench ---------------------------------------------------------------------------------

def p95(values):
    """The 95th percentile, nearest rank."""
    done = sorted(values)
    return done[max(0, math.ceil(0.95 * len(done)) - 1)] if done else None


class SettleBench(ProgramBench):
    def __init__(self, options, server, binaries):
        super().__init__(options, server)
        self.binaries = binaries  # by build
        self.figures = {}  # (build, size, figure) -> [values]; None: not measured
        self.notes = {}  # (build, size, case) -> [texts]
        self.others = []  # (case, cores the rest of the machine used)

    def put(self, build, size, figure, value):
        self.figures.setdefault((build, size, figure), []).append(value)
        if self.options.verbose:
            print("    %s" % figure, value, flush=True)

    def note(self, build, size, case, text):
        self.notes.setdefault((build, size, case), []).append(text)

    def since_start(self, page_ms):
        """A time on the page's clock as s after the start."""
        return (page_ms - self.offset) / 1000 - self.started

    def set_clock(self):
        """The page's clock against ours, from the quickest round trip: a busy page answers
        late, so it asks until one was quick or 40 times."""
        best = None
        for _ in range(4):
            offset, error = self.clock_offset()
            if best is None or error < best[1]:
                best = (offset, error)
            if best[1] <= 5:
                break
        self.offset, self.offset_error = best

    def launch_case(self, build, inbox, light=False):
        self.launch(inbox, self.binaries[build], light)

    def wait_paint(self, size):
        seen = self.watch_draw(size, self.limit_ms, paint_only=True)
        if seen["paint"] is None:
            raise Stuck("no row on screen in %d s" % self.options.timeout)
        return seen

    # -- hands off: CPU, PSS, idle --

    def hands_off(self, build, size, inbox):
        options = self.options
        self.launch_case(build, inbox, light=True)
        sampler = Sampler(self.pid, self.started)
        sampler.start()
        try:
            seen = self.wait_paint(size)
            # The paint was before this; its time is read once the watch is over, so that
            # nothing runs in the page meanwhile.
            painted_by = time.monotonic() - self.started
            until = max(options.cpu_seconds, painted_by + options.idle_within + IDLE_WINDOW_S)
            longest = max(until, painted_by + options.idle_limit + IDLE_WINDOW_S)
            while True:
                now = time.monotonic() - self.started
                if now > longest + 0.5 or now > until + 0.5 and \
                        idle_after(list(sampler.samples), painted_by) is not None:
                    break
                time.sleep(0.5)
        finally:
            sampler.stop()
        self.set_clock()
        paint = self.since_start(seen["paint"])
        samples = sampler.samples
        at = sampler.sample_at(options.cpu_seconds)
        if at is None or at[5] == 0:
            raise Stuck("no web process in the tree at %d s" % options.cpu_seconds)
        first = samples[0]
        self.put(build, size, "paint", paint)
        self.put(build, size, "cpu", at[1] / 1000)
        pss = [s for s in samples if s[2] is not None]
        at_pss = next((s for s in pss if s[0] >= options.cpu_seconds), None)
        self.put(build, size, "pss", at_pss[2] / 1024 if at_pss else None)
        # Over the same stretch for both builds: one that is watched longer for its idle moment
        # has no more chances at a peak.
        self.put(build, size, "pss_peak",
                 max(s[2] for s in pss if s[0] <= at_pss[0]) / 1024 if at_pss else None)
        idle = idle_after(samples, paint)
        if idle is not None:
            idle -= paint
        self.put(build, size, "idle", idle)
        if idle is None:
            self.note(build, size, "idle", "not idle by %.0f s after the first paint"
                      % (samples[-1][0] - IDLE_WINDOW_S - paint))
        wall = (samples[-1][0] - first[0]) * 1000
        others = ((samples[-1][3] - first[3]) - (samples[-1][1] - first[1])) / wall
        self.others.append(("hands off, %s, %d notes" % (build, size), others))

    # -- first draw, then PageDown, TICK ALL and the final height once settled --

    def first_draw(self, build, size, inbox):
        options = self.options
        self.launch_case(build, inbox)
        seen = self.watch_draw(size, options.settle_limit * 1000)
        if seen["paint"] is None:
            raise Stuck("no row on screen in %d s" % options.settle_limit)
        self.set_clock()
        self.put(build, size, "draw_paint", self.since_start(seen["paint"]))
        self.put(build, size, "whole", None if seen["whole"] is None
                 else self.since_start(seen["whole"]))
        self.put(build, size, "settled", None if seen["settled"] is None
                 else self.since_start(seen["settled"]))
        if seen["whole"] is None:
            self.note(build, size, "whole", "%s: %s" % (
                "settled at %.1f s" % self.since_start(seen["settled"]) if seen["settled"]
                else "not settled in %d s" % options.settle_limit,
                page.in_page_text({"rows": seen["rows"], "hidden": seen["hidden"]}, size)
                if seen["rows"] is not None else "rows not checked"))
        if seen["settled"] is None:
            raise Stuck("the page did not settle in %d s" % options.settle_limit)
        self.js(PRESS_SCRIPT)
        self.js("scrollTo(0, 0);")
        self.step()
        self.presses(build, size, "settled")
        if size in options.tick_sizes:
            self.js("scrollTo(0, 0);")
            self.step()
            for _ in range(options.tick_repeat):
                self.put(build, size, "tickall", self.tick_all("B.allTicked()"))
                self.step()
                self.put(build, size, "untickall", self.tick_all("B.noneTicked()"))
                self.step()
            for _ in range(options.tick_repeat):
                ms, whole = self.select_all_copy(every_row=build == "baseline")
                self.put(build, size, "copyall", ms)
                if not whole:
                    self.note(build, size, "copyall", "Ctrl+A did not select from the first row "
                              "to the last")
        final = self.js("return window.__bench.press.finalHeight(arguments[0]);", FORCE_STYLE)
        self.put(build, size, "height", (seen["paintList"], final))

    def tick_all(self, shown):
        try:
            ms = self.timed("B.click('#app input.pickall');", shown)
        except TimedOut:
            ms = None
        if ms is None:
            raise Stuck("TICK ALL did not show in %d s" % self.options.timeout)
        return ms

    def select_all_copy(self, every_row):
        """Ctrl+A, Ctrl+C from the top of the list with nothing focused or selected: ms, and
        whether the selection reached from the first row to the last. every_row: the rows far
        from the window are drawn and laid out first (FORCE_STYLE), as the baseline selects and
        copies only the rows it draws: so both copy the whole list."""
        self.js("document.activeElement && document.activeElement.blur();"
                "getSelection().removeAllRanges(); scrollTo(0, 0);")
        if every_row:
            self.js("const s = document.createElement('style'); s.id = 'bench-every-row';"
                    "s.textContent = arguments[0]; document.head.appendChild(s);"
                    "void document.body.offsetHeight;", FORCE_STYLE)
        self.step()
        trip = min(self.round_trip() for _ in range(3))
        began = time.monotonic()
        reply = self.b.request("POST", self.b.s("/actions"), {"actions": [{
            "type": "key", "id": "keyboard",
            "actions": [{"type": "keyDown", "value": CONTROL},
                        {"type": "keyDown", "value": "a"}, {"type": "keyUp", "value": "a"},
                        {"type": "keyDown", "value": "c"}, {"type": "keyUp", "value": "c"},
                        {"type": "keyUp", "value": CONTROL}]}]}, timeout=self.options.timeout)
        if isinstance(reply.get("value"), dict) and "error" in reply["value"]:
            raise Stuck("the keys were not pressed: %s" % reply["value"])
        self.js("return 0;")
        ms = (time.monotonic() - began) * 1000 - trip
        whole = self.js("const rows = document.querySelectorAll('#app .nrow');"
                        "const s = getSelection();"
                        "return rows.length > 0 && !s.isCollapsed && s.containsNode(rows[0], true)"
                        " && s.containsNode(rows[rows.length - 1], true);")
        self.js("getSelection().removeAllRanges();"
                "const s = document.getElementById('bench-every-row'); if (s) s.remove();")
        self.step()
        return ms, whole

    def round_trip(self):
        began = time.monotonic()
        self.js("return 0;")
        return (time.monotonic() - began) * 1000

    # -- PageDown --

    def press_key(self, value):
        reply = self.b.request("POST", self.b.s("/actions"), {"actions": [{
            "type": "key", "id": "keyboard",
            "actions": [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]},
            timeout=self.options.timeout)
        if isinstance(reply.get("value"), dict) and "error" in reply["value"]:
            raise Stuck("the key was not pressed: %s" % reply["value"])

    def presses(self, build, size, phase):
        """--presses PageDown presses, each once the last one's move has shown and the page
        stands still; the figures go under phase ("early" or "settled")."""
        self.js("window.__bench.press.start();")
        sent, replies = [], []
        for i in range(self.options.presses):
            sent.append(time.monotonic())
            self.press_key(PAGE_DOWN)
            reply = self.run("B.press.shown(a.i, a.limit).then(done, (e) => done({error: "
                             "String(e)}));", i=i, limit=self.limit_ms)
            replies.append(reply)
            if reply is None or (not reply.get("atEnd") and reply.get("moved") is None):
                break
        frames = self.js("return window.__bench.press.stop();")
        if phase == "early":
            self.set_clock()
        latency, at_end = [], 0
        for when, reply in zip(sent, replies):
            if reply and reply.get("atEnd"):
                at_end += 1
            elif reply and reply.get("moved") is not None:
                latency.append(reply["moved"] - self.page_ms(when))
        gaps = [b - a for a, b in zip(frames, frames[1:])]
        if phase == "early" and replies and replies[0]:
            self.note(build, size, "presses_early", "the first press sent %.0f ms after the "
                      "first paint" % (self.page_ms(sent[0]) - self.paint))
        if len(latency) < self.options.presses - at_end or len(latency) < self.options.presses / 2:
            self.note(build, size, "presses_" + phase, "%d of %d presses showed a move, %d at "
                      "the bottom" % (len(latency), self.options.presses, at_end))
            self.put(build, size, "keys_" + phase, None)
        else:
            self.put(build, size, "keys_" + phase, p95(latency))
        self.put(build, size, "frames_" + phase, p95(gaps))
        if self.options.verbose:
            print("    key to frame, ms:", " ".join("%.0f" % v for v in latency), flush=True)
        if at_end:
            self.note(build, size, "presses_" + phase, "%d presses at the bottom of the page"
                      % at_end)

    def early_presses(self, build, size, inbox):
        self.launch_case(build, inbox)
        self.paint = self.wait_paint(size)["paint"]
        self.js(PRESS_SCRIPT)
        self.presses(build, size, "early")

    # -- the scroll bar dragged to the bottom --

    def drag(self, build, size, inbox):
        self.launch_case(build, inbox)
        self.wait_paint(size)
        self.js(PRESS_SCRIPT)
        width, height = self.js("return [innerWidth, innerHeight];")
        x = width - 4  # on the scroll bar, which overlays the page's right edge
        reply = self.b.request("POST", self.b.s("/actions"), {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": x, "y": 5, "origin": "viewport"},
                        {"type": "pause", "duration": 300},  # as a hand: the bar shows first
                        {"type": "pointerDown", "button": 0},
                        {"type": "pointerMove", "x": x, "y": height - 1, "origin": "viewport",
                         "duration": 300},
                        {"type": "pause", "duration": 100},
                        {"type": "pointerUp", "button": 0}]}]}, timeout=self.options.timeout)
        if isinstance(reply.get("value"), dict) and "error" in reply["value"]:
            raise Stuck("the drag was not made: %s" % reply["value"])
        oldest = inbox[-1]["id"]
        seen = self.run("B.press.afterDrag(a.id, a.wait).then(done, (e) => done({error: "
                        "String(e)}));", id=oldest, wait=DRAG_LOOK_MS)
        first, later = seen["first"], seen["later"]
        if first["y"] <= 0:
            self.put(build, size, "drag", None)
            self.note(build, size, "drag", "the drag did not scroll the page")
            return
        self.put(build, size, "drag", (first["shown"], later["shown"]))
        for when, look in (("at once", first), ("1 s on", later)):
            self.note(build, size, "drag", "%s: rows of notes %s (top) to %s (bottom) on screen, "
                      "scrolled to %d px of %d, the oldest note %d" % (
                          when, look["top"], look["bottom"], look["y"], look["max"], oldest))

    # -- a run --

    CASES = ("hands_off", "first_draw", "early_presses", "drag")

    def case(self, kind, build, size, inbox):
        what = "%s, %s, %d notes" % (kind.replace("_", " "), build, size)
        began = time.monotonic()
        try:
            getattr(self, kind)(build, size, inbox)
            print("  %s: done in %.0f s" % (what, time.monotonic() - began), flush=True)
        except (Stuck, AssertionError, OSError) as e:
            # Where in this bench it stopped, to tell one call into the page from another.
            step = [f for f in traceback.extract_tb(e.__traceback__) if f.filename == __file__]
            where = " (at %s, line %d)" % (step[-1].name, step[-1].lineno) if step else ""
            self.failures.append("%s: %s%s" % (what, e, where))
            print("  %s: %s%s" % (what, e, where), flush=True)
        finally:
            if self.b is not None:
                self.b.close()
                self.b = None

    def round(self, rnd, inbox):
        options = self.options
        for k, kind in enumerate(self.CASES):
            sizes = options.draw_sizes if kind == "first_draw" else options.sizes
            for j, size in enumerate(sizes):
                builds = BUILDS if (rnd + k + j) % 2 else BUILDS[::-1]
                for build in builds:
                    self.case(kind, build, size, inbox[:size])


# ---- the report --------------------------------------------------------------------------------

def median_of(values):
    """The median, or None when one was not measured."""
    if not values or any(v is None for v in values):
        return None
    return statistics.median(values)


def text(values, form, none="not measured"):
    """median [min..max]; `none` when one of them is None, "-" when there are none."""
    m = median_of(values)
    if m is None:
        return none if values else "-"
    if len(values) == 1:
        return form % m
    return (form + " [" + form + ".." + form + "]") % (m, min(values), max(values))


def ratio_of(a, b):
    return a / b if a is not None and b else None


def print_report(bench, commits):
    options = bench.options
    figures = bench.figures
    columns = [(b, s) for s in sorted(set(options.sizes) | set(options.draw_sizes)) for b in BUILDS]
    width = 20
    print("\n%-34s" % "" + "".join("%-*s" % (width, "%s %d" % (b, s)) for b, s in columns))

    def row(name, figure, form, none="not measured"):
        print("%-34s" % name + "".join("%-*s" % (width, text(figures.get((b, s, figure), []),
                                                             form, none)) for b, s in columns))

    print("hands off")
    row("  first paint, s", "paint", "%.1f")
    row("  CPU of the first %d s, s" % options.cpu_seconds, "cpu", "%.1f")
    row("  PSS at %d s, MiB" % options.cpu_seconds, "pss", "%.0f")
    row("  PSS, highest, MiB", "pss_peak", "%.0f")
    row("  idle from, s after first paint", "idle", "%.0f", "not idle")
    print("first draw")
    row("  first paint, s", "draw_paint", "%.1f")
    row("  whole, s", "whole", "%.1f", "no (below)")
    row("  settled, s", "settled", "%.1f")
    print("%-34s" % "  list at first paint / final, %" + "".join("%-*s" % (width, "; ".join(
        "-" if p is None or not f else "%.0f" % (100 * p / f)
        for p, f in figures.get((b, s, "height"), []))) for b, s in columns))
    row("  PageDown settled, p95 ms", "keys_settled", "%.0f")
    row("  frame gaps then, p95 ms", "frames_settled", "%.0f")
    row("  TICK ALL, ms", "tickall", "%.0f")
    row("  untick all, ms", "untickall", "%.0f")
    row("  Ctrl+A, Ctrl+C, ms", "copyall", "%.0f")
    print("right after the first paint")
    row("  PageDown, p95 ms", "keys_early", "%.0f")
    row("  frame gaps then, p95 ms", "frames_early", "%.0f")
    def drag_text(looks):
        seen = [v for v in looks if v is not None]
        if not seen:
            return "-"
        return "%d of %d / %d of %d" % (sum(1 for v in seen if v[0]), len(looks),
                                        sum(1 for v in seen if v[1]), len(looks))

    print("%-34s" % "  drag: oldest shown, now/1 s on" + "".join(
        "%-*s" % (width, drag_text(figures.get((b, s, "drag"), []))) for b, s in columns))
    print("(program: %s; baseline: %s)" % commits)
    for (build, size, case), texts in sorted(bench.notes.items()):
        for t in texts:
            print("  %s %d, %s: %s" % (build, size, case.replace("_", " "), t))

    judged = all(getattr(options, k) == v for k, v in GOAL_SETTINGS.items())
    verdicts = [("a case", "not known")] if bench.failures else []

    def goal(name, value, limit):
        print_goal(verdicts, name, "-" if value is None else "%.2f" % value, "",
                   "<= %.1f" % limit, page.verdict(value, limit, judged))

    def m(build, size, figure):
        return median_of(figures.get((build, size, figure), []))

    print("\n" + GOAL_LINE % ("goal", "ratio", "", "limit", "met"))
    for size in options.sizes:
        goal("CPU of the first %d s at %d / baseline's" % (options.cpu_seconds, size),
             ratio_of(m("program", size, "cpu"), m("baseline", size, "cpu")), CPU_LIMIT)
        for figure, name in (("pss", "PSS at %d s" % options.cpu_seconds),
                             ("pss_peak", "highest PSS")):
            goal("%s at %d / baseline's" % (name, size),
                 ratio_of(m("program", size, figure), m("baseline", size, figure)), PSS_LIMIT)
    idle_size = IDLE_SIZE if IDLE_SIZE in options.sizes else max(options.sizes)
    idle = figures.get(("program", idle_size, "idle"), [])
    # A start that was not idle in the time watched counts as never idle.
    latest = None if not idle else max(math.inf if v is None else v for v in idle)
    print_goal(verdicts, "idle within %d s of the first paint at %d"
               % (options.idle_within, idle_size),
               "-" if latest is None else "not idle" if latest == math.inf else "%.0f s" % latest,
               "", "<= %d s" % options.idle_within,
               page.verdict(latest, options.idle_within, judged and idle_size == IDLE_SIZE))
    for size in options.sizes:
        goal("PageDown at %d: right after the first paint / settled, p95" % size,
             ratio_of(m("program", size, "keys_early"), m("program", size, "keys_settled")),
             FRAMES_LIMIT)
    for size in options.tick_sizes:
        for figure, name in (("tickall", "TICK ALL"), ("untickall", "untick all")):
            goal("%s at %d / baseline's" % (name, size),
                 ratio_of(m("program", size, figure), m("baseline", size, figure)), TICK_LIMIT)
        goal("Ctrl+A, Ctrl+C at %d / baseline's" % size,
             ratio_of(m("program", size, "copyall"), m("baseline", size, "copyall")), COPY_LIMIT)
    if not judged:
        print("n/a: not the settings the goals name (sizes %s, tick sizes %s, %d s of CPU, idle "
              "within %d s)" % (GOAL_SETTINGS["sizes"], GOAL_SETTINGS["tick_sizes"],
                                GOAL_SETTINGS["cpu_seconds"], GOAL_SETTINGS["idle_within"]))

    print("\nnot judged:")
    for size in sorted(set(options.sizes) | set(options.draw_sizes)):
        for build in BUILDS:
            heights = [h for h in figures.get((build, size, "height"), []) if None not in h]
            if heights:
                r = median_of([p / f for p, f in heights if f])
                print("  %s %d: the list at the first paint is %.0f %% of its final height "
                      "(aim: within %.0f %%): %s" % (build, size, 100 * r, 100 * HEIGHT_AIM,
                                                     "yes" if abs(r - 1) <= HEIGHT_AIM else "no"))
    for failure in bench.failures:
        print("not measured: " + failure)
    return verdicts


# ---- options and main --------------------------------------------------------------------------

def sizes(text):
    try:
        return sorted({int(s) for s in text.split(",")})
    except ValueError:
        raise argparse.ArgumentTypeError("numbers separated by commas")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build-test", "brindlewick-pc"))
    parser.add_argument("--baseline", default="bc1e0bf")
    parser.add_argument("--baseline-binary")
    parser.add_argument("--cache", default=os.path.join(ROOT, "build-test", "settle-baseline"))
    parser.add_argument("--sizes", type=sizes)
    parser.add_argument("--draw-sizes", type=sizes)
    parser.add_argument("--tick-sizes", type=sizes)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--cpu-seconds", type=int)
    parser.add_argument("--idle-within", type=int, default=60)
    parser.add_argument("--idle-limit", type=int)
    parser.add_argument("--settle-limit", type=int, default=720)
    parser.add_argument("--presses", type=int)
    parser.add_argument("--tick-repeat", type=int)
    parser.add_argument("--timeout", type=int, default=120)
    parser.add_argument("--seed", type=int, default=14)
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()
    quick = options.quick
    defaults = {"sizes": [2000] if quick else [20000, 100000],
                "draw_sizes": [1000, 2000] if quick else [5000, 20000, 100000],
                "tick_sizes": [1000, 2000] if quick else [5000, 20000],
                "cpu_seconds": 30 if quick else 120, "presses": 8 if quick else 20,
                "idle_limit": 60 if quick else 600,
                "tick_repeat": 2 if quick else 3}
    for name, value in defaults.items():
        if getattr(options, name) is None:
            setattr(options, name, value)
    if not set(options.tick_sizes) <= set(options.draw_sizes):
        parser.error("--tick-sizes: each one of the --draw-sizes")
    if min(options.sizes + options.draw_sizes) < 10:
        parser.error("sizes of at least 10 notes")
    if min(options.rounds, options.cpu_seconds, options.presses, options.tick_repeat,
           options.timeout, options.settle_limit) < 1 or options.idle_within < 0:
        parser.error("--rounds, --cpu-seconds, --presses, --tick-repeat, --timeout and "
                     "--settle-limit take numbers of at least 1")
    if not os.access(options.binary, os.X_OK):
        parser.error("no program at %s: cmake -S . -B build-test -G Ninja "
                     "-DBRINDLEWICK_TEST_BUILD=ON && cmake --build build-test --target "
                     "brindlewick-pc" % options.binary)
    options.binary = os.path.abspath(options.binary)
    options.cache = os.path.abspath(options.cache)
    # What bench/page.py's program code reads.
    options.timeout = max(options.timeout, options.settle_limit + 30)
    options.split = False
    options.repeat = 1
    return options


def built_from(binary, cache):
    """The commit a program given by its path was built from, as far as it is known: a program
    in a folder of the cache named by a commit's id was built from that commit."""
    folder = os.path.dirname(binary)
    name = os.path.basename(folder)
    if os.path.dirname(folder) == cache and len(name) == 40 and \
            all(c in "0123456789abcdef" for c in name):
        return "built from %s" % name[:10]
    return "the commit it was built from is not known"


def main():
    options = parse_args()
    load_before = os.getloadavg()
    if options.baseline_binary:
        baseline = os.path.abspath(options.baseline_binary)
        commits = (options.binary, "%s (%s)" % (baseline, built_from(baseline, options.cache)))
    else:
        commit, baseline, how = baseline_binary(options)
        commits = ("%s (%s)" % (options.binary, git("rev-parse", "--short", "HEAD")),
                   "%s (%s, %s)" % (baseline, commit[:10], how))
    inbox = page.make_inbox(max(options.sizes + options.draw_sizes), options.seed)
    server = page.MakerServer(allow_origins=["app://localhost"]).start()
    bench = SettleBench(options, server, {"program": options.binary, "baseline": baseline})
    started = time.monotonic()
    try:
        print("bench/settle: %d rounds; hands off, PageDown and drag at %s notes, first draw at "
              "%s, TICK ALL at %s; load average %.2f %.2f %.2f on %d cores"
              % (options.rounds, ", ".join(map(str, options.sizes)),
                 ", ".join(map(str, options.draw_sizes)), ", ".join(map(str, options.tick_sizes)),
                 *load_before, os.cpu_count()), flush=True)
        for rnd in range(1, options.rounds + 1):
            bench.round(rnd, inbox)
            print("round %d done at %.0f s" % (rnd, time.monotonic() - started), flush=True)
    finally:
        server.close()
    load_after = os.getloadavg()
    print("load average now %.2f %.2f %.2f" % load_after)
    verdicts = print_report(bench, commits)
    busy = [(case, cores) for case, cores in bench.others if cores > OTHERS_QUIET]
    for case, cores in busy:
        print("the machine was not quiet: the rest of it used %.1f cores during %s" % (cores, case))
    if load_before[0] > 1:
        print("the machine was not quiet: load average %.2f at the outset" % load_before[0])
    if not busy and load_before[0] <= 1:
        print("the machine was quiet: the rest of it used at most %.1f cores during the hands-off "
              "cases" % max([c for _, c in bench.others] or [0]))
    return page.exit_status("bench/settle", verdicts)


if __name__ == "__main__":
    sys.exit(main())

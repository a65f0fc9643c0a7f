#!/usr/bin/env python3
"""How long the page takes to show what the user did, under inboxes of 50, 500 and 5,000 notes.

The real page files (web/) run in the page tests' browser, page_browser (a bare WebKitGTK window
of the program's size, 560x720, under Xvfb, driven by WebKitWebDriver), with the page tests'
stand-in bridge and stand-in clock (tests/page/standin.js). The inboxes are made up from a seed:
titles of a few words, texts of one to six ordinary lines, about a fifth checklists of three to
eight items, about a third already in the document, a few that came over the internet.

Each figure is the time from the input to the end of the next painted frame that shows its
outcome, read on the real clock inside the page. t0 is taken right before the input is made in
the page; then the bench waits for a frame callback and, inside it, for a real task: that task
runs once the frame's rendering update (style, layout, painting of the layers) is over. When the
frame does not show the outcome yet, the next frame is waited for, and so on. The figures:
  - first draw: the page has loaded and its first `state` call is held; from handing it the
    report to
      first paint: the end of the first painted frame that shows a note row on screen (drawn,
      not in a block the engine skips, and in the window);
      whole: the end of the page's work once every row is in the page: all the rows (.nrow) in
      the document (where the scroll bar, End, Tab, Ctrl+A and a copy reach them; rows that the
      page leaves undrawn far from the window, under display:none, are counted and printed),
      and the page settled. Settled: a quiet stretch of
      500 ms and at least ten frames in which the document did not change (a MutationObserver
      on the whole document) and no frame ended more than 50 ms after the one before (a long
      task or rendering update); the figure is the end of the last busy frame before it. The
      full check of the rows, O(n), runs only at the end of a quiet stretch, and its own time
      counts as no frame; each frame meanwhile costs a look at the observer's records. A page
      that is quiet but not whole, and changes nothing for 5 s more, is taken as never whole
      (the figure then times out);
  - tick: a click on one row's tick box (`input.pick`) that ticks it;
  - TICK ALL: a click on `input.pickall`, ticking every note;
  - opening the menu: a click on the menu button (`.mopen`);
  - new note by poll: the state poll of the next 1.5 s is held; from handing it a report with one
    more note to the frame that shows that note's row;
  - note deleted: a note that is already in the document is ticked, then from the click on DELETE
    (no question is asked for such notes) to the frame without its row;
  - checklist, 50 items and checklist, 50,000 items: at the smallest size only, as new note by
    poll, the one more note being a checklist with no title of that many short items ("item 123
    to buy"), so that only the checklist's size differs between the two; the two go first in
    turns. After each, the height of the note's row as drawn (px) is taken, outside the figure.
The floor, in the same run and the same browser: a plain page (no style sheet, no page script)
that draws a plain list of the same rows (title, received line, body text or items, the added
line) with plain DOM calls, from the same report text. Its figures: first paint and first draw
(from parsing the report, watched as the page's first draw is: the floor draws every row at once,
so its first draw is its "whole") and one-row change (one row's title changed).

Every round loads the page afresh for each size; the floor and the page take turns at going
first. A round of the smallest size warms the engine up first and is not counted. After each
action the page is taken back to where it was (untick, close the menu, the report as loaded).
Cheap actions (under 300 ms) are repeated within a round (--repeat). Between actions the bench
waits until the page is quiet: three frames in a row with no change in the document.
Prints for each size and action the median [min..max] in ms, then the ratios that the goals
name (at the largest size: tick, new note and opening the menu at most 3x the floor's one-row
change and at most 1.5x the same action at the smallest size; first draw, whole, at most 3x the
floor's first draw, like with like: both have every row in; at the smallest size, the
50,000-item checklist at most 2x the 50-item one, and its row, which draws 200 items and a line
that counts the others, at most 3,800 px high, the tallest measured), the ratio of the medians
and, paired, the median of the ratios within a round; then, not judged, the first paint against
the floor's.

An action that has not shown after --timeout seconds is counted as timed out, and the rest of
that size's round is left out; the run goes on. The bench exits 1 when a goal was not met or
could not be judged, and says which.

Run it on demand, not in CI (it needs Xvfb and WebKitWebDriver; the default run takes minutes):
  cmake -S . -B build-test -G Ninja -DBRINDLEWICK_TEST_BUILD=ON
  cmake --build build-test --target page_browser
  python3 bench/page.py                       # or: cmake --build build-test --target bench_page
Options: --browser PATH (default: build-test/tests/page/page_browser), --web DIR (default: web),
--sizes 50,500,5000, --rounds N (default 5), --repeat N (default 3), --timeout S (default 120),
--seed N, --split (also prints when the input's handler returned and when layout was done, layout
being forced in the first frame callback: the figures without it should match, which shows that
layout and painting fall within them; where the page handles a reply, first draw and new note, its
work runs after the hand-over returns and "input handled" reads 0), --verbose (every figure as it
is measured). A quick run: --quick (--sizes 50,500 --rounds 2).

With --program it measures the real program instead: the test build (build-test/brindlewick-pc,
--binary), its bridge and its state, under inboxes of 50, 5,000 and 20,000 notes. Each start
gets fresh HOME and XDG_* folders, an X server and a WebKitWebDriver of its own, as the end-to-end
tests start it (tests/e2e/desktop_e2e.py), and the maker's server is the tests' stand-in, whose
mailbox stays empty. Before the start the bench writes the program's data files: the settings of
a linked phone (PIN 4821) with a Word document made as the tests make it, a log list, and the
inbox: the notes above, the newest of one large made-up inbox, so that the rows in the window are
the same at every size (a few of the newest are in the document, for DELETE). The figures, on the
page's clock and to the end of the painted frame as above:
  - new note: a note sent as the phone sends it, POST /notes with the PIN to the phone link; its
    arrival is the moment the program's answer arrives. The wait for the page's next `state` call
    is left out: the figure runs from the start of the state call whose reply first brought the
    report changed (or from the arrival, when that call had started before it) to the end of the
    first painted frame that shows the note's row. The page's bridge calls are seen from the
    page's world: the bridge's page script sends an event for each call and each reply
    ("brindlewick-bridge-call", "-reply", "-text"), which a listener of the bench times; the
    reply that brought the change is the first after the sending whose text is of another length
    than the one before. The arrival, on our clock (time.monotonic), goes to the page's
    (performance.now) by their difference, taken from the quickest of ten round trips through
    the driver;
  - tick: as above, a click on one row's tick box, to the frame that shows it ticked;
  - note deleted: a note already in the document, in the window, is ticked; from the click on
    DELETE (no question) to the frame without its row: the delete_notes command, the state
    report that follows and the redraw.
The row of a new note is watched for with a MutationObserver on the app element; from the
moment it goes into the document, the end of each frame is awaited until one shows it (not in a
block of rows that is not drawn). With --split: for new note, when the state call was answered
(its reply reached the page's world); for note deleted, how long delete_notes and the state
call after it took.
Every round starts the program afresh for each size, the sizes in turns of order; each start
waits until the page has settled, as a first draw is watched above (whole, or quiet with rows
still under display:none), then one tick and untick go first, not counted, then --repeat ticks,
deletes and new notes.
Then the stream, twice: a start with 20,000 notes (--stream-size), a new note every 2 s
(--stream-every) for 60 s (--stream-seconds, 0: no stream), each sent on time by a thread of its
own; once from the page's first paint on, while the start's work may still go on (the page is
left alone until then: the phone link's port is found from outside, in /proc), and once in a
start whose page has settled, as above.
Each says where the page stood, rows in the page and under display:none, as the notes began and
once all were shown; and gives for each note the time from its arrival to the frame that shows
its row, the poll wait included, and the longest time the page's script thread was blocked: a
task that queues itself again with setTimeout(0) (which the engine runs no more often than every
4 ms) notes each gap between two runs, and the longest gap from the first note sent to the last
one shown counts (a gap is at most 4 ms longer than the block). The five longest are listed with
what the page saw in them (or last before them).
Goals, judged only at the sizes they name: each action at 20,000 at most 3x the same at 50
(ratio of the medians); in each stream every note on screen within one poll and 500 ms (2 s),
and no gap over 200 ms.
  cmake --build build-test --target brindlewick-pc
  python3 bench/page.py --program        # or: cmake --build build-test --target bench_page_program
--quick: sizes 50,2000, one round, --repeat 2, 20 s streams into 2,000 notes (the goals n/a).
A start, an action or a stream that fails or times out is reported, and the bench exits 1, as
it does when a goal is not met.
"""
import argparse
import datetime
import functools
import json
import os
import random
import statistics
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for folder in ("page", "e2e", "stand_ins"):
    sys.path.insert(0, os.path.join(ROOT, "tests", folder))
import desktop_e2e  # noqa: E402
from maker_server import MakerServer  # noqa: E402
from page_harness import (Browser, WebDriverError, compact, entry, log_line,  # noqa: E402
                          report)

FLOOR_PATH = "/__bench/floor.html"
CHEAP_MS = 300
TICK_ROW = 1  # the row ticked: one of the first, in view
ADDED_ROW = 2  # a row made to be in the document, for the deletion
CHECKLIST_ITEMS = (50, 50000)  # the checklists by poll, at the smallest size
CHECKLIST_RATIO_LIMIT = 2.0
CHECKLIST_ROW_LIMIT_PX = 3800  # 200 items and the line that counts the others, 18 px each

ACTIONS = [
    ("first", "first draw: first paint"),
    ("whole", "first draw: whole"),
    ("tick", "tick"),
    ("tickall", "TICK ALL"),
    ("menu", "opening the menu"),
    ("poll", "new note by poll"),
    ("delete", "note deleted"),
] + [("list%d" % n, "checklist, {:,} items".format(n)) for n in CHECKLIST_ITEMS] + [
    ("floor_paint", "floor: first paint"),
    ("floor_first", "floor: first draw"),
    ("floor_row", "floor: one-row change"),
]
# How a first drawing is judged settled (see watchDraw in the page): a quiet stretch of so many
# ms with no change in the document and no frame longer than so many ms; a page not whole that
# changes nothing for so many ms stays so.
QUIET_MS = 500
LONG_FRAME_MS = 50
GIVE_UP_MS = 5000
SPLIT_PARTS = ("input handled", "layout done")


class Stuck(Exception):
    """The page did not show an action's outcome in time, or stopped answering."""


class TimedOut(Stuck):
    """A call into the page did not come back in time: the action under way counts as timed
    out."""


# ---- the notes -------------------------------------------------------------------------------

WORDS = """the a to and of in for on with at from about before after this that my our your
call ring email ask tell remind book buy order pick up drop off pay check fix clean send bring
meet plan try find keep change move water paint print sign return renew collect
milk bread eggs butter cheese apples coffee tea rice pasta tomatoes onions soap batteries
bin bags light bulb tape stamps envelopes plumber dentist doctor garage school library bank
council vet office post dad mum sister brother neighbour Sam Priya Tom Alice Jonas Maria
car bike boiler kettle fridge window door fence garden shed gutter roof heating boiler
Monday Tuesday Wednesday Thursday Friday Saturday Sunday morning afternoon evening tomorrow
week next last early late soon today tonight birthday party dinner lunch holiday trip train
ticket passport form letter invoice receipt payment account password appointment meeting
project report slides notes draft budget quote insurance renewal MOT service tyres parking
because maybe really only still again also just please remember not forget need want should
could would will can before it is was are be have has had new old big small cheap quick
""".split()


def sentence(rng, low=5, high=14):
    words = [rng.choice(WORDS) for _ in range(rng.randint(low, high))]
    text = " ".join(words)
    return text[0].upper() + text[1:] + rng.choice("......?!")


def when(moment):
    return "%s %d %s, %s" % (moment.strftime("%a"), moment.day, moment.strftime("%b"),
                             moment.strftime("%H:%M"))


def make_inbox(count, seed):
    """count notes, the newest first as the program sends the inbox, the same for the same
    seed."""
    rng = random.Random(seed)
    gaps = [rng.randint(5, 600) for _ in range(count)]
    moment = datetime.datetime(2026, 1, 15, 7, 30) - datetime.timedelta(minutes=sum(gaps))
    inbox = []
    for i, gap in enumerate(gaps):
        moment += datetime.timedelta(minutes=gap)
        title = "" if rng.random() < 0.1 else sentence(rng, 2, 5).rstrip(".?!")
        if rng.random() < 0.2:
            kind, text = "list", ""
            items = [(sentence(rng, 1, 5).rstrip(".?!"), rng.random() < 0.3)
                     for _ in range(rng.randint(3, 8))]
        else:
            kind, items = "text", ()
            text = "\n".join(" ".join(sentence(rng) for _ in range(rng.randint(1, 2)))
                             for _ in range(rng.randint(1, 6)))
        added = ""
        if rng.random() < 0.3 or i == count - 1 - ADDED_ROW:
            later = moment + datetime.timedelta(minutes=rng.randint(1, 240))
            added = "Phone notes.docx - " + when(later)
        inbox.append(entry(i + 1, title=title, text=text, kind=kind, items=items,
                           via="internet" if rng.random() < 0.05 else "wifi", added=added,
                           received=when(moment), ts=int(moment.timestamp())))
    return inbox[::-1]


def make_log():
    return [log_line(1 + i % 3, ts=when(datetime.datetime(2026, 1, 15, 7, 0)
                                        - datetime.timedelta(hours=5 * i))) for i in range(20)]


def make_state(inbox):
    return report(inbox=inbox, log=make_log())


def new_note(inbox):
    last = inbox[0]
    return entry(last["id"] + 1, title="Ring the garage about the MOT",
                 text="They close at five on Friday.\nAsk whether the tyres need doing too.",
                 received="Thu 15 Jan, 07:34", ts=last["ts"] + 240)


def checklist_note(inbox, count):
    """One more note: a checklist with no title of count short items, a few of them done."""
    last = inbox[0]
    items = [("item %d to buy" % (k + 1), k % 4 == 3) for k in range(count)]
    return entry(last["id"] + 1, kind="list", items=items, received="Thu 15 Jan, 07:34",
                 ts=last["ts"] + 240)


# ---- the floor page --------------------------------------------------------------------------

FLOOR_SCRIPT = r"""
window.__floor = {
  draw() {
    const report = JSON.parse(window.__floor_report);
    const list = document.createElement("div");
    for (const e of report.inbox) list.appendChild(floor_row(e));
    document.body.appendChild(list);
  },
  retitle(id, text) { document.querySelector('div[data-id="' + id + '"] b').textContent = text; },
  title(id) {
    const b = document.querySelector('div[data-id="' + id + '"] b');
    return b && b.textContent;
  },
};
function floor_row(e) {
  const n = e.note;
  const row = document.createElement("div");
  row.setAttribute("data-id", String(e.id));
  const lines = n.text.trim().split("\n");
  const title = row.appendChild(document.createElement("b"));
  title.textContent = n.title.trim() || (n.kind === "list" ? "Checklist" : lines[0] || "Note");
  const received = row.appendChild(document.createElement("span"));
  received.textContent = " " + e.received + (e.via === "internet" ? " \u00b7 internet" : "");
  if (n.kind === "list") {
    const ul = row.appendChild(document.createElement("ul"));
    for (const item of n.items) {
      ul.appendChild(document.createElement("li")).textContent =
        (item.done ? "\u2612 " : "\u2610 ") + item.t;
    }
  } else if (n.text.trim()) {
    const p = row.appendChild(document.createElement("p"));
    lines.forEach((line, i) => {
      if (i) p.appendChild(document.createElement("br"));
      p.appendChild(document.createTextNode(line));
    });
  }
  if (e.added) row.appendChild(document.createElement("div")).textContent = "\u2713 in " + e.added;
  return row;
}
"""


def floor_page(state_text):
    data = json.dumps(state_text).replace("</", "<\\/")
    return ('<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>floor</title>'
            '</head><body><script>window.__floor_report = %s;%s</script></body></html>'
            % (data, FLOOR_SCRIPT)).encode()


# ---- timing inside the page ------------------------------------------------------------------

BENCH_SCRIPT = r"""
if (!window.__bench) {
  const standin = window.__standin;
  const now = standin ? standin.realPerformanceNow : performance.now.bind(performance);
  const later = standin ? standin.realSetTimeout : window.setTimeout.bind(window);
  // Resolves at the end of the next painted frame: a frame callback queues a real task, which
  // runs once that frame's rendering update is over. With forceLayout, layout is forced in the
  // callback and the time it is done comes back.
  const frame = (forceLayout) => new Promise((resolve) => requestAnimationFrame(() => {
    let laidOut = null;
    if (forceLayout) {
      void document.documentElement.offsetHeight;
      laidOut = now();
    }
    later(() => resolve(laidOut), 0);
  }));
  // The stand-in clock stands still: timers the page set for no time at all run here.
  const poke = () => (standin ? standin.advance(0) : Promise.resolve());
  const row = (id) => document.querySelector('#app .nrow[data-id="' + id + '"]');
  window.__bench = {
    now,
    frame,
    row,
    rows: () => document.querySelectorAll("#app .nrow").length,
    ticked(id) {
      const r = row(id);
      const box = r && r.querySelector("input.pick");
      return !!(r && box && r.classList.contains("on") && box.checked);
    },
    allTicked() {
      const box = document.querySelector("#app input.pickall");
      return !!(box && box.checked) && this.rows() > 0 &&
             document.querySelectorAll("#app .nrow:not(.on)").length === 0;
    },
    noneTicked() {
      const box = document.querySelector("#app input.pickall");
      return !!(box && !box.checked) && document.querySelectorAll("#app .nrow.on").length === 0;
    },
    pick(id) {
      row(id).querySelector("input.pick").click();
    },
    click(css) {
      const e = document.querySelector(css);
      if (!e) throw new Error("nothing matches " + css);
      e.click();
    },
    // Frames from t0 until shown() holds: the ms to the end of that frame, or null after limit
    // ms. With split: [that, ms to handled, ms to layout done in the first frame].
    async until(t0, handled, shown, limit, split) {
      let laidOut = null;
      for (let first = true; ; first = false) {
        const l = await frame(split);
        const t1 = now();
        if (first) laidOut = l;
        if (shown()) return split ? [t1 - t0, handled - t0, laidOut - t0] : t1 - t0;
        if (t1 - t0 > limit) return null;
        await poke();
      }
    },
    // Waits until three frames in a row change nothing in the document; false after limit ms.
    async settle(limit) {
      const start = now();
      let changes = 0;
      const watch = new MutationObserver((list) => { changes += list.length; });
      watch.observe(document.body, { subtree: true, childList: true, attributes: true,
                                     characterData: true });
      try {
        for (let quiet = 0; quiet < 3; ) {
          if (now() - start > limit) return false;
          await frame(false);
          await poke();
          changes += watch.takeRecords().length;
          quiet = changes ? 0 : quiet + 1;
          changes = 0;
        }
        return true;
      } finally {
        watch.disconnect();
      }
    },
    // The report texts of the round: as loaded, with one more note, without one note, and
    // with each of `lists` (key -> note) as the one more note.
    variants(extra, dropped, lists) {
      const base = standin.model.stateText;
      const plus = (e) => {
        const report = JSON.parse(base);
        report.inbox.unshift(e);  // the newest first, as the program sends it
        return JSON.stringify(report);
      };
      const less = JSON.parse(base);
      less.inbox = less.inbox.filter((e) => e.id !== dropped);
      this.texts = { base, more: plus(extra), less: JSON.stringify(less) };
      for (const [key, e] of Object.entries(lists)) this.texts[key] = plus(e);
    },
    height: (id) => row(id).getBoundingClientRect().height,
    // Drawn (not in a block the engine skips) and in the window.
    onScreen(node) {
      if (!node.checkVisibility({ contentVisibilityAuto: true })) return false;
      const box = node.getBoundingClientRect();
      return box.bottom > 0 && box.top < innerHeight;
    },
    // The rows in the document, and how many of them lie in a display:none subtree:
    // checkVisibility() without options is true for a row the engine skips by
    // content-visibility (it is there for find, Tab, Ctrl+A and End), false under display:none.
    inPage(rows) {
      const all = document.querySelectorAll(rows);
      let hidden = 0;
      for (const r of all) if (!r.checkVisibility()) hidden++;
      return { rows: all.length, hidden };
    },
    // A first drawing, watched frame by frame from t0 (on this clock). o: rows (their
    // selector), n (how many are to come), list (the list's selector), limit, quiet, long and
    // giveUp (ms), paintOnly. What it gives (times on this clock, null when not seen):
    //  - paint: the end of the first painted frame that shows a row on screen, with the list's
    //    and the page's height then (px);
    //  - whole: the end of the last busy frame before a quiet stretch at whose end all n rows
    //    are in the document (how many lie undrawn in a display:none subtree is noted). A
    //    frame is busy when the document changed since the last one (a MutationObserver on
    //    all of it) or it ended more than `long` ms after the last one (a long task or
    //    rendering update); a quiet stretch is at least `quiet` ms and ten frames without a
    //    busy one. The full check of the rows,
    //    O(n), runs only at the end of a quiet stretch, once for each, and its own time does
    //    not count as a frame; a frame meanwhile costs a look at the observer's records and,
    //    until the paint, at the first row;
    //  - settled: that moment for the last quiet stretch seen, whole or not; rows and hidden:
    //    what its check found.
    // It ends when whole, at the paint with paintOnly, after `limit` ms, or once the document
    // has not changed for `giveUp` ms after a quiet stretch that was not whole: such a page
    // stays as it is until the user does something.
    watchDraw(t0, o) {
      const seen = { paint: null, paintList: null, paintPage: null, whole: null, settled: null,
                     rows: null, hidden: null, checks: 0, frames: 0,
                     rowAtStart: !!document.querySelector(o.rows) };
      // The observer's callback takes the records it is handed: it notes that there were any.
      let dirty = false;
      const records = new MutationObserver(() => { dirty = true; });
      records.observe(document.documentElement, { subtree: true, childList: true,
                                                  attributes: true, characterData: true });
      let last = now();
      let lastBusy = last;
      let lastChange = last;
      let quietFrames = 0;
      let checked = null;
      return new Promise((resolve) => {
        const finish = () => {
          records.disconnect();
          resolve(seen);
        };
        const tick = () => {
          const t = now();
          const changed = records.takeRecords().length > 0 || dirty;
          dirty = false;
          const busy = changed || t - last > o.long;
          last = t;
          seen.frames++;
          if (changed) lastChange = t;
          if (busy) {
            lastBusy = t;
            quietFrames = 0;
          } else {
            quietFrames++;
          }
          if (seen.paint === null) {
            const first = document.querySelector(o.rows);
            if (first && this.onScreen(first)) {
              const list = document.querySelector(o.list);
              seen.paint = t;
              seen.paintList = list ? list.getBoundingClientRect().height : null;
              seen.paintPage = document.scrollingElement.scrollHeight;
              if (o.paintOnly) return finish();
            }
          }
          if (seen.paint !== null && quietFrames >= 10 && t - lastBusy >= o.quiet &&
              checked !== lastBusy) {
            checked = lastBusy;
            const found = this.inPage(o.rows);
            Object.assign(seen, found, { settled: lastBusy, checks: seen.checks + 1 });
            if (found.rows >= o.n) {
              seen.whole = lastBusy;
              return finish();
            }
            last = now();
          }
          if (checked !== null && t - lastChange >= o.giveUp) return finish();
          if (t - t0 > o.limit) return finish();
          poke().then(() => requestAnimationFrame(() => later(tick, 0)));
        };
        requestAnimationFrame(() => later(tick, 0));
      });
    },
    // Moves the clock to the next poll and holds that poll's state call, the model set to
    // text; returns the held call's number. The clock goes to 1 ms short of the poll first, so
    // that no other state call (the update check's) comes in between.
    async holdPoll(text) {
      await standin.advance(1499);
      standin.queue("state", { hang: true });
      standin.setState(text);
      await standin.advance(1);
      const held = standin.calls.filter((c) => c.cmd === "state" && c.release);
      if (held.length !== 1) throw new Error(held.length + " state calls held");
      return held[0].n;
    },
    // The next poll brings text.
    async poll(text) {
      standin.setState(text);
      await standin.advance(1500);
    },
  };
}
"""


class PageBench:
    def __init__(self, browser, options):
        self.b = browser
        self.options = options
        self.limit_ms = options.timeout * 1000
        self.call_timeout = options.timeout + 60
        self.samples = {}  # (size, action) -> [(round, ms or None)]
        self.parts = {}  # (size, action, part) -> [(round, ms)], with --split
        self.heights = {}  # (size, action) -> [(round, px)]: a checklist's row as drawn
        self.frame_split = options.split  # layout forced in the first frame, with --split

    # -- in the page --

    @staticmethod
    def answer(call):
        try:
            return call()
        except TimeoutError as e:
            raise TimedOut("no answer: %s" % e)
        except WebDriverError as e:
            raise (TimedOut if str(e).startswith("script timeout") else Stuck)(str(e))
        except OSError as e:
            raise Stuck(str(e))

    def js(self, script, *args):
        return self.answer(lambda: self.b.js(script, *args, timeout=self.call_timeout))

    def run(self, body, **args):
        """body runs in the page with `a` = args and `B` = the bench helpers; it calls done."""
        script = "const a = arguments[0]; const B = window.__bench;\n" + body
        reply = self.answer(lambda: self.b.js_async(script, args, timeout=self.call_timeout))
        if isinstance(reply, dict) and "error" in reply:
            raise Stuck(reply["error"])
        return reply

    def step(self, body="", **args):
        """An untimed step: body (statements, may await) runs, then the page settles."""
        self.run("(async () => {\n" + body + "\n})().then(() => B.settle(a.limit))"
                 ".then((quiet) => done(quiet ? null : {error: 'the page did not settle'}),"
                 " (e) => done({error: String(e)}));", limit=self.limit_ms, **args)

    def timed(self, action, shown, **args):
        """ms from right before the input (action, statements) to the end of the first painted
        frame in which shown (an expression) holds; None when that took over the time-out."""
        return self.run(
            "let t0;\n"
            "try { t0 = B.now();\n" + action + "\n}\n"
            "catch (e) { done({error: String(e)}); return; }\n"
            "B.until(t0, B.now(), () => (" + shown + "), a.limit, a.split)"
            ".then(done, (e) => done({error: String(e)}));",
            limit=self.limit_ms, split=self.frame_split, **args)

    def install(self):
        self.js(BENCH_SCRIPT)

    # -- measuring --

    def record(self, size, action, rnd, reply):
        ms = reply
        if isinstance(reply, list):
            ms, handled, layout = reply
            for part, value in zip(SPLIT_PARTS, (handled, layout)):
                self.parts.setdefault((size, action, part), []).append((rnd, value))
        self.samples.setdefault((size, action), []).append((rnd, ms))
        if self.options.verbose:
            print("  round %d, %5d notes, %-22s %s" % (rnd, size, label(action),
                  "timed out" if ms is None else "%.1f ms" % ms), flush=True)
        if ms is None:
            raise Stuck("%s did not show in %d s" % (label(action), self.options.timeout))
        return ms

    def repeated(self, size, action, rnd, measure, undo=None):
        """measure(i) for i = 0, 1, ... while the figures stay cheap, up to --repeat times, with
        undo() after each, which takes the page back to where it was."""
        for i in range(self.options.repeat):
            try:
                reply = measure(i)
            except TimedOut:
                reply = None
            ms = self.record(size, action, rnd, reply)
            if undo:
                undo()
            if ms >= CHEAP_MS:
                break

    def draw_options(self, rows, list_css, n, paint_only=False):
        return {"rows": rows, "list": list_css, "n": n, "limit": self.limit_ms, "quiet": QUIET_MS,
                "long": LONG_FRAME_MS, "giveUp": GIVE_UP_MS, "paintOnly": paint_only}

    def watched_draw(self, action, rows, list_css, count, **args):
        """What watchDraw saw of a first drawing that `action` (statements) starts, its times in
        ms from right before the action."""
        seen = self.run(
            "const t0 = B.now(); const watched = B.watchDraw(t0, a.o);\n"
            "try {\n" + action + "\n} catch (e) { done({error: String(e)}); return; }\n"
            "watched.then((seen) => { for (const k of ['paint', 'whole', 'settled']) {"
            " if (seen[k] !== null) seen[k] -= t0; } done(seen); },"
            " (e) => done({error: String(e)}));",
            o=self.draw_options(rows, list_css, count), **args)
        if seen["whole"] is None and seen["rows"] is not None:
            print("  %d of %d rows in the page, %d of them undrawn under display:none, when it had "
                  "settled" % (seen["rows"], count, seen["hidden"]), flush=True)
        return seen

    def first_draws(self, size, rnd, actions, measure):
        """A first drawing's two figures, the first paint and whole: measure(i) as often as
        they stay cheap, up to --repeat times."""
        for i in range(self.options.repeat):
            try:
                seen = measure(i)
            except TimedOut:
                seen = {"paint": None, "whole": None}
            self.record(size, actions[0], rnd, seen["paint"])
            if self.record(size, actions[1], rnd, seen["whole"]) >= CHEAP_MS:
                break

    def page_round(self, size, inbox, state, rnd):
        extra = new_note(inbox)
        tick_id = inbox[TICK_ROW]["id"]
        dropped = inbox[ADDED_ROW]["id"]

        def first_draw(i):
            self.b.load(state, once={"state": [{"hang": True}]})
            self.install()
            held = [c["n"] for c in self.b.calls("state")]
            if len(held) != 1:
                raise Stuck("%d state calls at load" % len(held))
            return self.watched_draw("window.__standin.settleHung(a.n, {});", "#app .nrow",
                                     "#app .nlist", len(inbox), n=held[0])

        self.first_draws(size, rnd, ("first", "whole"), first_draw)
        self.step()
        lists = {}
        if size == self.options.sizes[0]:
            lists = {"list%d" % n: checklist_note(inbox, n) for n in CHECKLIST_ITEMS}
        self.run("B.variants(a.extra, a.dropped, a.lists); done(null);", extra=extra,
                 dropped=dropped, lists=lists)

        def undo(body, left, **args):
            self.step(body, **args)
            self.check(left, "not back where it was after: " + body, **args)

        untick = functools.partial(undo, "B.pick(a.id);", "B.noneTicked()", id=tick_id)
        self.repeated(size, "tick", rnd, lambda i: self.timed(
            "B.pick(a.id);", "B.ticked(a.id)", id=tick_id), untick)

        untick_all = functools.partial(undo, "B.click('#app input.pickall');", "B.noneTicked()")
        self.repeated(size, "tickall", rnd, lambda i: self.timed(
            "B.click('#app input.pickall');", "B.allTicked()"), untick_all)

        close_menu = functools.partial(undo, "B.click('#app .mclose');",
                                       "!document.querySelector('#app .menu')")
        self.repeated(size, "menu", rnd, lambda i: self.timed(
            "B.click('#app .mopen');", "!!document.querySelector('#app .menu')"), close_menu)

        as_loaded = functools.partial(undo, "await B.poll(B.texts.base);",
                                      "B.rows() === a.n && B.noneTicked()", n=len(inbox))

        def by_poll(text, id):
            """From handing the held poll B.texts[text] to the frame that shows note id's row."""
            held = self.run("B.holdPoll(B.texts[a.text]).then(done, (e) => done({error: "
                            "String(e)}));", text=text)
            return self.timed("window.__standin.settleHung(a.n, {});", "!!B.row(a.id)",
                              n=held, id=id)

        self.repeated(size, "poll", rnd, lambda i: by_poll("more", extra["id"]), as_loaded)

        def delete(i):
            self.step("B.pick(a.id);", id=dropped)
            self.check("B.ticked(a.id) && B.row(a.id).classList.contains('in')",
                       "the note to delete is not ticked, or not in the document", id=dropped)
            self.run("window.__standin.setState(B.texts.less); done(null);")
            return self.timed("B.click('#app .delsel');", "!B.row(a.id) && B.rows() > 0",
                              id=dropped)

        self.repeated(size, "delete", rnd, delete, as_loaded)

        def checklist(action, i):
            reply = by_poll(action, lists[action]["id"])
            if reply is not None:
                self.heights.setdefault((size, action), []).append(
                    (rnd, self.js("return window.__bench.height(arguments[0]);",
                                  lists[action]["id"])))
            return reply

        # Last: the huge checklist is the likeliest to time out, which ends the round here.
        for action in list(lists)[::1 if rnd % 2 else -1]:
            self.repeated(size, action, rnd, functools.partial(checklist, action), as_loaded)

    def floor_round(self, size, state, rnd):
        self.b.server.overrides[FLOOR_PATH] = (200, "text/html; charset=utf-8",
                                               floor_page(compact(state)))
        inbox = state["inbox"]

        def first_draw(i):
            self.b.open(FLOOR_PATH)
            self.install()
            return self.watched_draw("window.__floor.draw();", "div[data-id]", "body > div",
                                     len(inbox))

        self.first_draws(size, rnd, ("floor_paint", "floor_first"), first_draw)
        self.step()
        row = inbox[TICK_ROW]

        def change(i):
            text = "%s (%d)" % (row["note"]["title"] or "Note", i + 1)
            return self.timed("window.__floor.retitle(a.id, a.text);",
                              "window.__floor.title(a.id) === a.text", id=row["id"], text=text)

        self.repeated(size, "floor_row", rnd, change)

    def check(self, expression, what, **args):
        if not self.js("const a = arguments[0]; const B = window.__bench; return !!(%s);"
                       % expression, args):
            raise Stuck(what)

    def round(self, rnd, sizes, states):
        for size in sizes:
            inbox, state = states[size]
            sides = [("floor", lambda: self.floor_round(size, state, rnd)),
                     ("page", lambda: self.page_round(size, inbox, state, rnd))]
            if rnd % 2:
                sides.reverse()
            for side, run in sides:
                try:
                    run()
                except (Stuck, AssertionError, OSError) as e:
                    print("round %d, %d notes, %s: %s; the rest of it is left out"
                          % (rnd, size, side, e), flush=True)


# ---- the real program ------------------------------------------------------------------------

PIN = "4821"
DOC_NAME = "Phone notes.docx"
POLL_MS = 1500
PROGRAM_ACTIONS = [
    ("note", "new note"),
    ("tick", "tick"),
    ("delete", "note deleted"),
]
# With --split: where the time of an action went, on the page's clock.
PROGRAM_PARTS = {
    "note": ("state answered",),
    "delete": ("delete_notes answered", "state answered"),
}
RATIO_LIMIT = 3.0
GOAL_SIZES = (50, 20000)  # the sizes the ratio goals name
LATENCY_LIMIT_MS = POLL_MS + 500  # a streamed note on screen within one poll and 500 ms
BLOCK_LIMIT_MS = 200
STREAM_GOAL = (20000, 60, 2.0)  # into notes, for seconds, one every seconds

PROGRAM_SCRIPT = r"""
if (!window.__bench.program) {
  const B = window.__bench;
  const now = B.now;

  // The bridge's calls and replies as the page's world sees them: the events between the
  // bridge's two scripts, timed as they pass.
  const calls = [];
  const open_calls = new Map();
  let replying = null;
  document.addEventListener("brindlewick-bridge-call", (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    const entry = { id: call.id, cmd: call.message && call.message.cmd, call: now(), reply: null,
                    length: null };
    calls.push(entry);
    open_calls.set(entry.id, entry);
  });
  // A long reply that stays the same comes as a reply of kind "s" alone: the page hands on the
  // text it kept, of the length of the last long text ("k" or "d"). A changed one may come as
  // "d <start> <end>" with the text between: the whole is start + its length + end long.
  let kept_length = null;
  document.addEventListener("brindlewick-bridge-reply", (event) => {
    const [id, kind, start, end] = String(event.detail).split(" ");
    replying = open_calls.get(Number(id)) || null;
    if (replying) {
      replying.reply = now();
      replying.kind = kind;
      replying.around = Number(start) + Number(end);
      open_calls.delete(replying.id);
      if (replying.kind === "s") {
        replying.length = kept_length;
        replying = null;
      }
    }
  });
  document.addEventListener("brindlewick-bridge-text", (event) => {
    // The length only: a changed state report is a text of another length.
    let length = typeof event.detail === "string" ? event.detail.length : null;
    if (replying && replying.kind === "d" && length !== null) length += replying.around;
    if (replying && (replying.kind === "k" || replying.kind === "d")) kept_length = length;
    if (replying) replying.length = length;
    replying = null;
  });

  // Rows of notes with ids above `above` as they come: when each went into the document, and
  // the end of the first painted frame that shows it (not in a block that is not drawn).
  let watch = null;
  const drawn = (id) => {
    const row = B.row(id);
    return !!row && row.checkVisibility({ contentVisibilityAuto: true });
  };
  const consider = (w, row) => {
    const id = Number(row.getAttribute("data-id"));
    if (!(id > w.above)) return;
    let seen = w.seen.get(id);
    if (!seen) {
      const title = row.querySelector(".nt b");
      seen = { id, title: title ? title.textContent : null, inserted: now(), shown: null };
      w.seen.set(id, seen);
    }
    if (seen.shown === null) w.pending.add(id);
  };
  const look = async (w) => {
    if (w.looking) return;
    w.looking = true;
    while (w.pending.size > 0 && watch === w) {
      await B.frame(false);
      const t = now();
      for (const id of [...w.pending]) {
        if (drawn(id)) {
          w.seen.get(id).shown = t;
          w.pending.delete(id);
        }
      }
      w.wakers = w.wakers.filter((wake) => !wake());
    }
    w.looking = false;
  };

  // The page's thread: a task queued with setTimeout(0) again and again (the engine runs it no
  // more often than every 4 ms); a gap between two runs is a stretch in which the thread could
  // not.
  const beat = { timer: null, last: 0, gaps: [] };
  const beat_run = () => {
    const t = now();
    if (t - beat.last > 20) beat.gaps.push([t, t - beat.last]);
    beat.last = t;
    beat.timer = setTimeout(beat_run, 0);
  };

  B.program = {
    calls: () => calls,
    maxId() {
      let max = 0;
      for (const row of document.querySelectorAll("#app .nrow")) {
        max = Math.max(max, Number(row.getAttribute("data-id")) || 0);
      }
      return max;
    },
    watch(above) {
      if (watch) watch.observer.disconnect();
      const w = { above, seen: new Map(), pending: new Set(), looking: false, wakers: [] };
      w.observer = new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (node.nodeType !== Node.ELEMENT_NODE) continue;
            if (node.matches(".nrow")) consider(w, node);
            else for (const row of node.querySelectorAll(".nrow")) consider(w, row);
          }
        }
        if (w.pending.size > 0) look(w);
      });
      w.observer.observe(document.getElementById("app"), { childList: true, subtree: true });
      watch = w;
    },
    seen: () => (watch ? [...watch.seen.values()] : []),
    // Resolves with the rows seen once `count` of them have shown, or after limit ms.
    shown(count, limit) {
      const w = watch;
      return new Promise((resolve) => {
        let timer = null;
        const enough = () => {
          let n = 0;
          for (const seen of w.seen.values()) if (seen.shown !== null) n++;
          if (n < count) return false;
          clearTimeout(timer);
          resolve(this.seen());
          return true;
        };
        if (enough()) return;
        timer = setTimeout(() => {
          w.wakers = w.wakers.filter((wake) => wake !== enough);
          resolve(this.seen());
        }, limit);
        w.wakers.push(enough);
      });
    },
    stop() {
      if (watch) watch.observer.disconnect();
      watch = null;
    },
    // A note in the document whose row is in the window, other than `other`; null when none.
    deletable(other) {
      for (const row of document.querySelectorAll("#app .nrow.in:not(.on)")) {
        const box = row.getBoundingClientRect();
        if (box.top >= innerHeight) break;
        const id = Number(row.getAttribute("data-id"));
        if (box.top >= 0 && box.bottom <= innerHeight && id !== other) return id;
      }
      return null;
    },
    beatStart() {
      beat.last = now();
      beat.gaps = [];
      beat.timer = setTimeout(beat_run, 0);
    },
    beatStop() {
      clearTimeout(beat.timer);
      return beat.gaps;
    },
  };
}
"""


class ProgramWindow(desktop_e2e.Desktop):
    """The program's window as the end-to-end tests start it (fresh HOME and XDG_* folders, an
    X server and a WebKitWebDriver of its own), with page_browser's calls into the page."""
    _value = Browser._value
    js = Browser.js
    js_async = Browser.js_async


def program_inbox(options):
    """The made-up inbox of the largest size, the newest first; each size takes its newest
    notes, so that the rows in the window are the same at every size. The rows that DELETE
    takes are in the document."""
    inbox = make_inbox(max(options.sizes + [options.stream_size]), options.seed)
    for e in inbox[ADDED_ROW:ADDED_ROW + options.repeat + 2]:
        if not e["added"]:
            e["added"] = "%s - %s" % (DOC_NAME, e["received"])
    return inbox


def write_user_data(window, inbox):
    """The data files of a linked phone with a document chosen, before the program starts;
    inbox.json in arrival order, the oldest first."""
    documents = os.path.join(window.env["HOME"], "Documents")
    os.makedirs(documents)
    doc = os.path.join(documents, DOC_NAME)
    desktop_e2e.write_word_document(doc)
    os.makedirs(window.data_dir, mode=0o700)
    files = {
        "settings.json": {"doc": doc, "pin": PIN, "autostart": False, "linked": True,
                          "auto_add": False},
        "pending.json": [],
        "log.json": make_log(),
        "inbox.json": inbox[::-1],
        "outbox.json": [],
    }
    for name, value in files.items():
        fd = os.open(os.path.join(window.data_dir, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                     0o600)
        with open(fd, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=2, ensure_ascii=False)


def listening_ports(pid):
    """The TCP ports the process listens on: its sockets against the kernel's tables."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
    except OSError:
        return []
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:  # 0A: listening
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


def phone_port(pid):
    """The port on which the program's phone link answers, or None while it does not."""
    for port in listening_ports(pid):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/hello?k=%s" % (port, PIN),
                                        timeout=5) as reply:
                if reply.status == 200:
                    return port
        except (OSError, ValueError):
            continue
    return None


def phone_note(title, rng):
    return {"title": title, "kind": "text", "items": [],
            "text": "\n".join(sentence(rng) for _ in range(rng.randint(1, 3)))}


class ProgramBench(PageBench):
    """The same figures on the real program: the test build, its bridge and its state."""

    def __init__(self, options, server):
        super().__init__(None, options)
        self.server = server
        self.frame_split = False
        self.rng = random.Random(options.seed)
        self.sent = 0
        self.failures = []
        self.offset = self.offset_error = None
        self.streams = []  # what each stream gave, see stream_notes()

    # -- a start of the program --

    def launch(self, inbox, binary=None, light=False):
        """Starts the program (`binary`, else --binary) on these notes and returns as soon as
        its page has loaded and the bench's scripts are in it, with the program's id and its
        phone link's port found from outside the page: the page is left to its start. light:
        only the helpers that do nothing until called, and no port."""
        desktop_e2e.ARGS = argparse.Namespace(binary=binary or self.options.binary)
        window = self.b = ProgramWindow()
        window.env["BRINDLEWICK_SERVER"] = self.server.origin  # the page's mailbox: empty
        write_user_data(window, inbox)
        window.start_display()
        window.start_driver()
        self.started = time.monotonic()
        window.open_session(timeout=self.options.timeout)
        window.request("POST", window.s("/timeouts"),
                       {"script": (self.options.timeout + 30) * 1000, "pageLoad": 60000})
        self.install()
        self.pid = window.program_pid()
        self.offset = self.offset_error = None
        if light:
            return
        self.js(PROGRAM_SCRIPT)
        self.port = desktop_e2e.wait_until(lambda: phone_port(self.pid), self.options.timeout,
                                           "the phone link")

    def watch_draw(self, n, limit_ms, paint_only=False):
        """watchDraw from now on, its times on the page's clock."""
        options = self.draw_options("#app .nrow", "#app .nlist", n, paint_only)
        options["limit"] = limit_ms
        try:
            return self.run("B.drawSeen = null; B.watchDraw(B.now(), a.o).then((seen) => {"
                            " B.drawSeen = seen; done(seen); }, (e) => done({error: String(e)}));",
                            o=options)
        except Stuck as e:
            # Now and then, on a busy machine, the driver cannot read a reply that the page
            # gave: the watch still ends in the page, and what it saw is read from there.
            if "Could not parse script result" not in str(e):
                raise
            return desktop_e2e.wait_until(
                lambda: self.js("return window.__bench.drawSeen;"), limit_ms / 1000 + 30,
                "the page's draw watch after a reply the driver could not read (%s)" % e)

    def start(self, inbox):
        """Starts the program on these notes; returns once its page has every row in and has
        settled (watchDraw)."""
        self.launch(inbox)
        seen = self.watch_draw(len(inbox), self.limit_ms)
        if seen["settled"] is None:
            raise Stuck("the page did not settle with the %d notes in %d s"
                        % (len(inbox), self.options.timeout))
        self.step()
        self.offset, self.offset_error = self.clock_offset()
        return seen

    def clock_offset(self):
        """The page's clock (performance.now) minus ours (time.monotonic), both in ms, from the
        quickest of a few round trips, and half that trip: the most it can be off by."""
        best = None
        for _ in range(10):
            before = time.monotonic()
            page = self.js("return performance.now();")
            after = time.monotonic()
            if best is None or after - before < best[1]:
                best = (page - (before + after) * 500, after - before)
        return best[0], best[1] * 500

    def page_ms(self, monotonic):
        return monotonic * 1000 + self.offset

    def post(self, note):
        """Sends the note as the phone does; the moment the program's answer arrived, ours."""
        try:
            desktop_e2e.send_notes(self.port, PIN, [note])
        except (OSError, AssertionError, ValueError) as e:
            raise Stuck("the phone link did not take the note: %s" % e)
        return time.monotonic()

    def calls(self):
        return self.js("return window.__bench.program.calls();")

    # -- the actions --

    def tick(self, size, rnd, tick_id):
        for _ in range(self.options.repeat):
            self.record(size, "tick", rnd, self.timed("B.pick(a.id);", "B.ticked(a.id)",
                                                      id=tick_id))
            self.step("B.pick(a.id);", id=tick_id)
            self.check("B.noneTicked()", "the tick did not go", id=tick_id)

    def delete(self, size, rnd, tick_id):
        for _ in range(self.options.repeat):
            target = self.js("return window.__bench.program.deletable(arguments[0]);", tick_id)
            if target is None:
                raise Stuck("no note in the document left in the window to delete")
            self.step("B.pick(a.id);", id=target)
            self.check("B.ticked(a.id) && B.row(a.id).classList.contains('in')",
                       "the note to delete is not ticked, or not in the document", id=target)
            mark = len(self.calls())
            self.record(size, "delete", rnd, self.timed(
                "B.click('#app .delsel');", "!B.row(a.id) && B.rows() > 0", id=target))
            self.step()
            calls = self.calls()[mark:]
            command = next((c for c in calls if c["cmd"] == "delete_notes"), None)
            if command is None or command["reply"] is None:
                raise Stuck("DELETE sent no delete_notes, or it was not answered")
            state = next((c for c in calls if c["cmd"] == "state"
                          and c["call"] >= command["reply"] and c["reply"] is not None), None)
            self.part(size, "delete", rnd, "delete_notes answered",
                      command["reply"] - command["call"])
            if state:
                self.part(size, "delete", rnd, "state answered", state["reply"] - state["call"])

    def new_note(self, size, rnd):
        for _ in range(self.options.repeat):
            self.sent += 1
            title = "Ring the garage about the MOT (%d)" % self.sent
            above = self.js("return window.__bench.program.maxId();")
            self.js("window.__bench.program.watch(arguments[0]);", above)
            sent = self.page_ms(time.monotonic())
            arrival = self.page_ms(self.post(phone_note(title, self.rng)))
            seen = self.run("B.program.shown(1, a.limit).then(done);", limit=self.limit_ms)
            self.js("window.__bench.program.stop();")
            shown = [s for s in seen if s["shown"] is not None]
            if not shown:
                self.record(size, "note", rnd, None)  # counted as timed out, and it stops here
            if shown[0]["title"] != title:
                raise Stuck("the row that came is %r, not the note sent" % shown[0]["title"])
            carrier = self.carrier(self.calls(), sent)
            if carrier is None:
                raise Stuck("no state reply after the note was sent brought a change")
            start = max(arrival, carrier["call"])
            # A state call that the program answered between taking the note and answering the
            # phone can show the row before the answer arrives: on screen at arrival, 0.
            self.record(size, "note", rnd, max(0.0, shown[0]["shown"] - start))
            self.part(size, "note", rnd, "state answered", max(0.0, carrier["reply"] - start))
            self.step()

    @staticmethod
    def carrier(calls, sent):
        """The state call whose reply first brought the report changed after the note was sent:
        the first reply after that whose length differs from the last one before it."""
        state = [c for c in calls if c["cmd"] == "state" and c["reply"] is not None]
        state.sort(key=lambda c: c["reply"])
        before = [c for c in state if c["reply"] <= sent]
        if not before:
            return None
        return next((c for c in state if c["reply"] > sent
                     and c["length"] != before[-1]["length"]), None)

    def part(self, size, action, rnd, part, ms):
        self.parts.setdefault((size, action, part), []).append((rnd, ms))

    def session(self, size, inbox, rnd):
        try:
            self.start(inbox)
            tick_id = inbox[TICK_ROW]["id"]
            # Not counted: a fresh page's first tick is slower.
            self.step("B.pick(a.id);", id=tick_id)
            self.step("B.pick(a.id);", id=tick_id)
            self.tick(size, rnd, tick_id)
            self.delete(size, rnd, tick_id)
            self.new_note(size, rnd)
        finally:
            self.b.close()

    def round(self, rnd, sizes, inboxes):
        for size in sizes if rnd % 2 else sizes[::-1]:
            try:
                self.session(size, inboxes[size], rnd)
            except (Stuck, AssertionError, OSError) as e:
                self.failures.append("round %d, %d notes: %s" % (rnd, size, e))
                print("round %d, %d notes: %s; the rest of it is left out" % (rnd, size, e),
                      flush=True)

    # -- the stream --

    def stream_notes(self, inbox, early):
        """One note every --stream-every s for --stream-seconds s into the inbox: from each
        note's arrival to the frame that shows its row, the poll wait included; and the longest
        stretch in which the page's thread ran nothing else. early: from the page's first paint
        on, while the start's work may still go on; else once the page has settled."""
        options = self.options
        count = int(options.stream_seconds / options.stream_every)
        stream = {"count": count, "latency": [], "failed": [], "gaps": None, "early": early}
        try:
            if early:
                self.launch(inbox)
                seen = self.watch_draw(len(inbox), self.limit_ms, paint_only=True)
                if seen["paint"] is None:
                    raise Stuck("the page showed no row in %d s" % options.timeout)
                stream["paint"] = seen["paint"]
                stream["paint_s"] = time.monotonic() - self.started
            else:
                self.start(inbox)
            # Where the page stands as the notes begin: the full check, before the first one.
            stream["before"] = self.js("return window.__bench.inPage('#app .nrow');")
            self.js("window.__bench.program.watch(arguments[0]);"
                    "window.__bench.program.beatStart();", inbox[0]["id"])
            notes = [phone_note("Stream note %d of %d" % (k + 1, count), self.rng)
                     for k in range(count)]
            answers = [None] * count

            def send(k):
                try:
                    answers[k] = self.post(notes[k])
                except Stuck as e:
                    answers[k] = e

            senders = []
            begin = time.monotonic()
            for k in range(count):
                time.sleep(max(0.0, begin + k * options.stream_every - time.monotonic()))
                senders.append(threading.Thread(target=send, args=(k,), daemon=True))
                senders[-1].start()
            for sender in senders:
                sender.join(options.timeout + 30)
            sent = [a for a in answers if isinstance(a, float)]
            seen = self.run("B.program.shown(a.n, a.limit).then(done);", n=len(sent),
                            limit=self.limit_ms)
            gaps = self.js("return window.__bench.program.beatStop();")
            self.js("window.__bench.program.stop();")
            stream["after"] = self.js("return window.__bench.inPage('#app .nrow');")
            offset, error = self.clock_offset()
            if self.offset is None:  # the clocks could not be set side by side before
                self.offset, self.offset_error = offset, error
            if early:
                stream["began"] = self.page_ms(begin) - stream["paint"]
            shown = {s["title"]: s["shown"] for s in seen if s["shown"] is not None}
            for note, answer in zip(notes, answers):
                if not isinstance(answer, float):
                    stream["failed"].append("%s: %s" % (note["title"], answer or "no answer"))
                elif note["title"] not in shown:
                    stream["latency"].append(None)
                else:
                    stream["latency"].append(shown[note["title"]] - self.page_ms(answer))
            # From the first note sent to the last one shown (or the time-out).
            until = max(list(shown.values()) or [self.page_ms(time.monotonic())])
            since = self.page_ms(begin)
            stream["gaps"] = sorted((g for g in gaps if g[0] >= since and g[0] - g[1] <= until),
                                    key=lambda g: -g[1])
            stream["since"] = since
            stream["clock"] = (offset - self.offset, max(error, self.offset_error))
            # What happened in the page meanwhile, to tell what a long gap held.
            events = [(s["inserted"], "row of %s in" % s["title"]) for s in seen]
            for c in self.calls():
                events.append((c["call"], "%s called" % c["cmd"]))
                if c["reply"] is not None:
                    events.append((c["reply"], "%s answered, %s chars" % (c["cmd"], c["length"])))
            stream["events"] = sorted(e for e in events if since <= e[0] <= until)
        finally:
            self.streams.append(stream)
            self.b.close()


# ---- the report ------------------------------------------------------------------------------

def label(action):
    return dict(ACTIONS + PROGRAM_ACTIONS)[action]


def spread(values):
    """'median [min..max]' of the figures, with the time-outs counted apart."""
    done = sorted(v for v in values if v is not None)
    timed_out = len(values) - len(done)
    if not done:
        return "timed out" if timed_out else "-"
    text = "%.1f [%.1f..%.1f]" % (statistics.median(done), done[0], done[-1])
    return text + (" +%d timed out" % timed_out if timed_out else "")


def median_or_none(values):
    """The median, or None when a figure timed out or none was measured."""
    if not values or any(v is None for v in values):
        return None
    return statistics.median(values)


def ratios(samples, a, b):
    """(ratio of the medians, median of the ratios within a round), None where not known."""
    sa, sb = samples.get(a, []), samples.get(b, [])
    ma, mb = median_or_none([v for _, v in sa]), median_or_none([v for _, v in sb])
    whole = ma / mb if ma is not None and mb else None
    paired = []
    for rnd in sorted({r for r, _ in sa} & {r for r, _ in sb}):
        ra = median_or_none([v for r, v in sa if r == rnd])
        rb = median_or_none([v for r, v in sb if r == rnd])
        if ra is not None and rb:
            paired.append(ra / rb)
    return whole, statistics.median(paired) if paired else None


def print_figures(bench, sizes, actions, parts_of):
    """Per size and action the median [min..max] in ms; with --split, the parts below each."""
    samples = bench.samples
    width = 30
    print("%-26s" % "" + "".join("%-*s" % (width, "%d notes" % s) for s in sizes))
    for action, name in actions:
        print("%-26s" % name + "".join("%-*s" % (width, spread([v for _, v in
              samples.get((s, action), [])])) for s in sizes))
        for part in parts_of(action) if bench.options.split else ():
            print("%-26s" % ("  " + part) + "".join("%-*s" % (width, spread([v for _, v in
                  bench.parts.get((s, action, part), [])])) for s in sizes))
    print("figures measured: " + ", ".join("%d notes %d" % (s, sum(len(samples.get((s, a), []))
                                                          for a, _ in actions)) for s in sizes))


GOAL_LINE = "%-66s %9s %7s %9s  %s"


def verdict(value, limit, judged=True):
    if not judged:
        return "n/a"
    return "not known" if value is None else "yes" if value <= limit else "no"


def print_goal(verdicts, name, value, paired, limit, met):
    """Prints one goal's line and keeps its verdict: yes, no, not known or n/a."""
    print(GOAL_LINE % (name, value, paired, limit, met))
    verdicts.append((name, met))


def print_report(bench, sizes):
    """Prints the figures and the goals; returns the goals' (name, verdict)."""
    samples = bench.samples
    print("\nms from the input to the end of the painted frame that shows it: median [min..max]")
    print("(first draw: first paint, the first frame with rows on screen; whole, the end of the "
          "page's work once every row is in the page: see --help)")
    print_figures(bench, sizes, ACTIONS, lambda action: SPLIT_PARTS)

    big, small = sizes[-1], sizes[0]
    goals = []
    for action in ("tick", "poll", "menu"):
        goals.append(((big, action), (big, "floor_row"), 3.0))
        if small != big:
            goals.append(((big, action), (small, action), 1.5))
    # The floor draws every row at once: the page's first draw is done when it has too.
    goals.append(((big, "whole"), (big, "floor_first"), 3.0))
    small_list, huge_list = ("list%d" % n for n in CHECKLIST_ITEMS)
    goals.append(((small, huge_list), (small, small_list), CHECKLIST_RATIO_LIMIT))

    print("\nrow height of the checklist at %d notes, px: median [min..max]" % small)
    for action in (small_list, huge_list):
        print("%-26s%s" % (label(action), spread([v for _, v in
                                                  bench.heights.get((small, action), [])])))

    print("\n" + GOAL_LINE % ("goal", "ratio", "paired", "limit", "met"))
    verdicts = []
    for a, b, limit in goals:
        whole, paired = ratios(samples, a, b)
        name = "%s at %d / %s at %d" % (label(a[1]), a[0], label(b[1]), b[0])
        print_goal(verdicts, name, "-" if whole is None else "%.2f" % whole,
                   "-" if paired is None else "%.2f" % paired, "<= %.1f" % limit,
                   verdict(whole, limit))
    # Not known when a figure timed out: that row was never measured.
    heights = [v for _, v in bench.heights.get((small, huge_list), [])]
    tallest = max(heights) if heights and median_or_none(
        [v for _, v in samples[(small, huge_list)]]) is not None else None
    print_goal(verdicts, "%s at %d: row height" % (label(huge_list), small),
               "-" if tallest is None else "%.0f px" % tallest, "",
               "<= %d px" % CHECKLIST_ROW_LIMIT_PX, verdict(tallest, CHECKLIST_ROW_LIMIT_PX))
    whole, paired = ratios(samples, (big, "first"), (big, "floor_paint"))
    print(GOAL_LINE % ("first paint at %d / floor: first paint at %d" % (big, big),
                       "-" if whole is None else "%.2f" % whole,
                       "-" if paired is None else "%.2f" % paired, "", "(shown only)"))
    print("ratio: of the medians (met is judged on it); paired: median of the ratios within a "
          "round; not known: a figure timed out or was not measured.")
    return verdicts


def stream_name(stream):
    return "stream from the first paint" if stream["early"] else "stream once settled"


def in_page_text(found, n):
    if not found:
        return "not known"
    return "%d of %d rows in the page, %d of them undrawn under display:none%s" % (
        found["rows"], n, found["hidden"], "" if found["rows"] < n else ": whole")


def print_program_report(bench, sizes):
    """Prints the program's figures, the streams and the goals; returns the goals' (name,
    verdict)."""
    options = bench.options
    samples = bench.samples
    print("\nms from the input to the end of the painted frame that shows it: median [min..max]")
    print("(new note: from its arrival at the program, less the wait for the page's next state "
          "call)")
    print_figures(bench, sizes, PROGRAM_ACTIONS, lambda action: PROGRAM_PARTS.get(action, ()))
    verdicts = [("a start or action", "not known")] if bench.failures else []

    big, small = sizes[-1], sizes[0]
    judged = (small, big) == GOAL_SIZES
    stream_judged = (options.stream_size, options.stream_seconds,
                     options.stream_every) == STREAM_GOAL
    print("\n" + GOAL_LINE % ("goal", "ratio", "paired", "limit", "met"))
    for action, name in PROGRAM_ACTIONS if small != big else ():
        whole, paired = ratios(samples, (big, action), (small, action))
        print_goal(verdicts, "%s at %d / %s at %d" % (name, big, name, small),
                   "-" if whole is None else "%.2f" % whole,
                   "-" if paired is None else "%.2f" % paired,
                   "<= %.1f" % RATIO_LIMIT, verdict(whole, RATIO_LIMIT, judged))

    for stream in bench.streams:
        latency = [v for v in stream["latency"] if v is not None]
        late = len(stream["latency"]) - len(latency)
        worst = max(latency) if latency and not late and not stream["failed"] else None
        gaps = stream["gaps"]
        longest = gaps[0][1] if gaps else None if gaps is None else 0.0
        name = stream_name(stream)
        print_goal(verdicts, "%s: every note on screen within %d ms" % (name, LATENCY_LIMIT_MS),
                   "-" if worst is None else "%.0f ms" % worst, "", "<= %d ms" % LATENCY_LIMIT_MS,
                   "no" if late and stream_judged else
                   verdict(worst, LATENCY_LIMIT_MS, stream_judged))
        print_goal(verdicts, "%s: page's thread never blocked over %d ms" % (name, BLOCK_LIMIT_MS),
                   "-" if longest is None else "%.0f ms" % longest, "", "<= %d ms" % BLOCK_LIMIT_MS,
                   verdict(longest, BLOCK_LIMIT_MS, stream_judged))
    print("ratio: of the medians (met is judged on it); paired: median of the ratios within a "
          "round; not known: a figure timed out or was not measured.")
    if not judged or (bench.streams and not stream_judged):
        print("n/a: not the sizes the goals name (%d and %d notes; the stream %d s into %d notes, "
              "one every %.0f s)" % (GOAL_SIZES + STREAM_GOAL[1::-1] + STREAM_GOAL[2:]))

    for stream in bench.streams:
        print("\n%s: %d notes into %d, one every %.1f s for %d s"
              % (stream_name(stream), stream["count"], options.stream_size,
                 options.stream_every, options.stream_seconds))
        if stream["early"] and "began" in stream:
            print("  first paint %.1f s after the session was asked for; the first note sent "
                  "%.0f ms after it" % (stream["paint_s"], stream["began"]))
        if "before" in stream:
            print("  as the notes began: %s" % in_page_text(stream["before"], options.stream_size))
        if "after" in stream:
            print("  once all were shown: %s" % in_page_text(stream["after"],
                                                            options.stream_size + stream["count"]))
        if stream["gaps"] is None:
            print("  not measured")
            continue
        latency = [v for v in stream["latency"] if v is not None]
        late = len(stream["latency"]) - len(latency)
        print("  ms from each note's arrival at the program to the frame that shows its row, the "
              "poll wait included:")
        if latency:
            print("  median %.0f, worst %.0f, over %d ms: %d of %d"
                  % (statistics.median(latency), max(latency), LATENCY_LIMIT_MS,
                     sum(v > LATENCY_LIMIT_MS for v in latency) + late, len(stream["latency"])))
        print("  each: " + " ".join("timed out" if v is None else "%.0f" % v
                                    for v in stream["latency"]))
        for failed in stream["failed"]:
            print("  not sent: " + failed)
        print("  longest gaps between runs of a setTimeout(0) task in the page (ms, at s from the "
              "first note; what the page saw, ms from the gap's start):%s"
              % ("" if stream["gaps"] else " none over 20 ms"))
        for at, gap in stream["gaps"][:5]:
            began = at - gap
            # What the page saw in the gap, and last before it.
            near = [e for e in stream["events"] if began - 1000 <= e[0] <= at]
            near = [e for e in near if e[0] >= began] or near[-1:]
            print("    %6.0f at %5.1f s%s" % (gap, (began - stream["since"]) / 1000, "".join(
                "; %s at %+.0f" % (what, t - began) for t, what in near)))
        drift, error = stream["clock"]
        print("  clocks: the page's against ours moved %.1f ms over the stream; arrival times "
              "are good to %.1f ms" % (drift, error))
    for failure in bench.failures:
        print("not measured: " + failure)
    return verdicts


# Defaults by mode: (sizes, rounds, repeat); with --quick, the short run to try it.
DEFAULTS = {
    (False, False): ("50,500,5000", 5, 3),
    (False, True): ("50,500", 2, 3),
    (True, False): ("50,5000,20000", 3, 3),
    (True, True): ("50,2000", 1, 2),
}
STREAM_DEFAULTS = {False: (20000, 60), True: (2000, 20)}  # by --quick: into notes, seconds


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", action="store_true")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--browser", default=os.path.join(ROOT, "build-test", "tests", "page",
                                                          "page_browser"))
    parser.add_argument("--web", default=os.path.join(ROOT, "web"))
    parser.add_argument("--binary", default=os.path.join(ROOT, "build-test", "brindlewick-pc"))
    parser.add_argument("--sizes")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--repeat", type=int)
    parser.add_argument("--timeout", type=int, default=120)
    parser.add_argument("--seed", type=int, default=14)
    parser.add_argument("--stream-size", type=int)
    parser.add_argument("--stream-seconds", type=int)
    parser.add_argument("--stream-every", type=float, default=2.0)
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()
    sizes, rounds, repeat = DEFAULTS[(options.program, options.quick)]
    options.sizes = options.sizes or sizes
    options.rounds = options.rounds if options.rounds is not None else rounds
    options.repeat = options.repeat if options.repeat is not None else repeat
    stream_size, stream_seconds = STREAM_DEFAULTS[options.quick]
    if options.stream_size is None:
        options.stream_size = stream_size
    if options.stream_seconds is None:
        options.stream_seconds = stream_seconds
    try:
        options.sizes = sorted({int(s) for s in options.sizes.split(",")})
    except ValueError:
        parser.error("--sizes takes numbers separated by commas")
    # The program's DELETE takes rows in the document among the newest few.
    least = ADDED_ROW + options.repeat + 3 if options.program else ADDED_ROW + 1
    if not options.sizes or options.sizes[0] < least or options.stream_size < least:
        parser.error("--sizes, --stream-size: each size at least %d" % least)
    if options.rounds < 1 or options.repeat < 1 or options.timeout < 1:
        parser.error("--rounds, --repeat and --timeout take numbers of at least 1")
    if options.stream_seconds < 0 or options.stream_every <= 0:
        parser.error("--stream-seconds takes 0 or more (0: no stream), --stream-every more than 0")
    if options.program and options.timeout * 1000 <= LATENCY_LIMIT_MS:
        parser.error("--timeout: more than %d s with --program" % (LATENCY_LIMIT_MS // 1000))
    if options.program and not os.access(options.binary, os.X_OK):
        parser.error("no program at %s: cmake -S . -B build-test -G Ninja "
                     "-DBRINDLEWICK_TEST_BUILD=ON && cmake --build build-test --target "
                     "brindlewick-pc" % options.binary)
    if not options.program and not os.access(options.browser, os.X_OK):
        parser.error("no page_browser at %s: cmake --build build-test --target page_browser"
                     % options.browser)
    options.binary = os.path.abspath(options.binary)
    options.browser = os.path.abspath(options.browser)
    options.web = os.path.abspath(options.web)
    return options


def program_main(options):
    inbox = program_inbox(options)
    server = MakerServer(allow_origins=["app://localhost"]).start()
    bench = ProgramBench(options, server)
    try:
        print("bench/page --program: %s, %d rounds, sizes %s, repeat %d, load average %.1f on %d "
              "cores" % (options.binary, options.rounds, ", ".join(map(str, options.sizes)),
                         options.repeat, os.getloadavg()[0], os.cpu_count()), flush=True)
        started = time.monotonic()
        for rnd in range(1, options.rounds + 1):
            bench.round(rnd, options.sizes, {size: inbox[:size] for size in options.sizes})
            print("round %d done at %.0f s" % (rnd, time.monotonic() - started), flush=True)
        for early in (True, False) if options.stream_seconds else ():
            stream = {True: "the stream from the first paint", False: "the stream once settled"}
            try:
                bench.stream_notes(inbox[:options.stream_size], early)
            except (Stuck, AssertionError, OSError) as e:
                bench.failures.append("%s: %s" % (stream[early], e))
            print("%s done at %.0f s" % (stream[early], time.monotonic() - started), flush=True)
        print("load average now %.1f" % os.getloadavg()[0])
        return print_program_report(bench, options.sizes)
    finally:
        server.close()


def page_main(options):
    states = {}
    for size in options.sizes:
        inbox = make_inbox(size, options.seed)
        states[size] = (inbox, make_state(inbox))
    browser = Browser(options.browser, options.web)
    try:
        browser.start()
        browser.request("POST", browser.s("/timeouts"),
                        {"script": (options.timeout + 30) * 1000, "pageLoad": 60000})
        bench = PageBench(browser, options)
        browser.load(report())
        size = browser.js("return [innerWidth, innerHeight];")
        print("bench/page: %d rounds, sizes %s, page %dx%d, load average %.1f on %d cores"
              % (options.rounds, ", ".join(map(str, options.sizes)), size[0], size[1],
                 os.getloadavg()[0], os.cpu_count()), flush=True)
        # A round of the smallest size first, not counted: the engine's first draws are slower.
        bench.round(0, options.sizes[:1], states)
        bench.samples.clear()
        bench.parts.clear()
        started = time.monotonic()
        for rnd in range(1, options.rounds + 1):
            bench.round(rnd, options.sizes, states)
            print("round %d done at %.0f s" % (rnd, time.monotonic() - started), flush=True)
        print("load average now %.1f" % os.getloadavg()[0])
        return print_report(bench, options.sizes)
    finally:
        browser.close()


def main():
    options = parse_args()
    verdicts = program_main(options) if options.program else page_main(options)
    return exit_status("bench/page", verdicts)


def exit_status(bench_name, verdicts):
    """1 when a goal was not met or could not be judged, after saying which."""
    failed = [name for name, met in verdicts if met == "no"]
    unknown = [name for name, met in verdicts if met == "not known"]
    for names, what in ((failed, "goals not met"), (unknown, "not measured, so not judged")):
        if names:
            print("%s: %s:\n  %s" % (bench_name, what, "\n  ".join(names)))
    if not any(met in ("yes", "no", "not known") for _, met in verdicts):
        print("%s: no goal judged (not the settings the goals name)" % bench_name)
    elif not failed and not unknown:
        print("%s: every goal judged was met" % bench_name)
    return 1 if failed or unknown else 0


if __name__ == "__main__":
    sys.exit(main())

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
    report to the first frame that shows note rows;
  - tick: a click on one row's tick box (`input.pick`) that ticks it;
  - TICK ALL: a click on `input.pickall`, ticking every note;
  - opening the menu: a click on the menu button (`.mopen`);
  - new note by poll: the state poll of the next 1.5 s is held; from handing it a report with one
    more note to the frame that shows that note's row;
  - note deleted: a note that is already in the document is ticked, then from the click on DELETE
    (no question is asked for such notes) to the frame without its row.
The floor, in the same run and the same browser: a plain page (no style sheet, no page script)
that draws a plain list of the same rows (title, received line, body text or items, the added
line) with plain DOM calls, from the same report text. Its figures: first draw (from parsing the
report to the frame that shows every row) and one-row change (one row's title changed).

Every round loads the page afresh for each size; the floor and the page take turns at going
first. A round of the smallest size warms the engine up first and is not counted. After each
action the page is taken back to where it was (untick, close the menu, the report as loaded).
Cheap actions (under 300 ms) are repeated within a round (--repeat). Between actions the bench
waits until the page is quiet: three frames in a row with no change in the document.
Prints for each size and action the median [min..max] in ms, then the ratios that the goals
name (at the largest size: tick, new note and opening the menu at most 3x the floor's one-row
change and at most 1.5x the same action at the smallest size; first draw at most 3x the floor's
first draw), the ratio of the medians and, paired, the median of the ratios within a round.

An action that has not shown after --timeout seconds is counted as timed out, and the rest of
that size's round is left out; the run goes on.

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
is measured). A quick run: --sizes 50,500 --rounds 2.
"""
import argparse
import datetime
import functools
import json
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "page"))
from page_harness import (Browser, WebDriverError, compact, entry, log_line,  # noqa: E402
                          report)

FLOOR_PATH = "/__bench/floor.html"
CHEAP_MS = 300
TICK_ROW = 1  # the row ticked: one of the first, in view
ADDED_ROW = 2  # a row made to be in the document, for the deletion

ACTIONS = [
    ("first", "first draw"),
    ("tick", "tick"),
    ("tickall", "TICK ALL"),
    ("menu", "opening the menu"),
    ("poll", "new note by poll"),
    ("delete", "note deleted"),
    ("floor_first", "floor: first draw"),
    ("floor_row", "floor: one-row change"),
]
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


def make_state(inbox):
    log = [log_line(1 + i % 3, ts=when(datetime.datetime(2026, 1, 15, 7, 0)
                                       - datetime.timedelta(hours=5 * i))) for i in range(20)]
    return report(inbox=inbox, log=log)


def new_note(inbox):
    last = inbox[0]
    return entry(last["id"] + 1, title="Ring the garage about the MOT",
                 text="They close at five on Friday.\nAsk whether the tyres need doing too.",
                 received="Thu 15 Jan, 07:34", ts=last["ts"] + 240)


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
    // The report texts of the round: as loaded, with one more note, without one note.
    variants(extra, dropped) {
      const base = standin.model.stateText;
      const more = JSON.parse(base);
      more.inbox.unshift(extra);  // the newest first, as the program sends it
      const less = JSON.parse(base);
      less.inbox = less.inbox.filter((e) => e.id !== dropped);
      this.texts = { base, more: JSON.stringify(more), less: JSON.stringify(less) };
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
            limit=self.limit_ms, split=self.options.split, **args)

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
            return self.timed("window.__standin.settleHung(a.n, {});", "B.rows() > 0", n=held[0])

        self.repeated(size, "first", rnd, first_draw)
        self.step()
        self.run("B.variants(a.extra, a.dropped); done(null);", extra=extra, dropped=dropped)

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

        def poll(i):
            held = self.run("B.holdPoll(B.texts.more).then(done, (e) => done({error: String(e)}));")
            return self.timed("window.__standin.settleHung(a.n, {});", "!!B.row(a.id)",
                              n=held, id=extra["id"])

        self.repeated(size, "poll", rnd, poll, as_loaded)

        def delete(i):
            self.step("B.pick(a.id);", id=dropped)
            self.check("B.ticked(a.id) && B.row(a.id).classList.contains('in')",
                       "the note to delete is not ticked, or not in the document", id=dropped)
            self.run("window.__standin.setState(B.texts.less); done(null);")
            return self.timed("B.click('#app .delsel');", "!B.row(a.id) && B.rows() > 0",
                              id=dropped)

        self.repeated(size, "delete", rnd, delete, as_loaded)

    def floor_round(self, size, state, rnd):
        self.b.server.overrides[FLOOR_PATH] = (200, "text/html; charset=utf-8",
                                               floor_page(compact(state)))
        inbox = state["inbox"]

        def first_draw(i):
            self.b.open(FLOOR_PATH)
            self.install()
            return self.timed("window.__floor.draw();",
                              "document.querySelectorAll('div[data-id]').length === a.n",
                              n=len(inbox))

        self.repeated(size, "floor_first", rnd, first_draw)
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


# ---- the report ------------------------------------------------------------------------------

def label(action):
    return dict(ACTIONS)[action]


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


def print_report(bench, sizes):
    samples = bench.samples
    width = 30
    print("\nms from the input to the end of the painted frame that shows it: median [min..max]")
    print("%-22s" % "" + "".join("%-*s" % (width, "%d notes" % s) for s in sizes))
    for action, name in ACTIONS:
        print("%-22s" % name + "".join("%-*s" % (width, spread([v for _, v in
              samples.get((s, action), [])])) for s in sizes))
        for part in SPLIT_PARTS if bench.options.split else ():
            print("%-22s" % ("  " + part) + "".join("%-*s" % (width, spread([v for _, v in
                  bench.parts.get((s, action, part), [])])) for s in sizes))
    print("figures measured: " + ", ".join("%d notes %d" % (s, sum(len(samples.get((s, a), []))
                                                          for a, _ in ACTIONS)) for s in sizes))

    big, small = sizes[-1], sizes[0]
    goals = []
    for action in ("tick", "poll", "menu"):
        goals.append(((big, action), (big, "floor_row"), 3.0))
        if small != big:
            goals.append(((big, action), (small, action), 1.5))
    goals.append(((big, "first"), (big, "floor_first"), 3.0))
    print("\n%-58s %7s %7s %6s  %s" % ("goal", "ratio", "paired", "limit", "met"))
    for a, b, limit in goals:
        whole, paired = ratios(samples, a, b)
        name = "%s at %d / %s at %d" % (label(a[1]), a[0], label(b[1]), b[0])
        met = "not known" if whole is None else "yes" if whole <= limit else "no"
        print("%-58s %7s %7s %6s  %s" % (name, "-" if whole is None else "%.2f" % whole,
                                        "-" if paired is None else "%.2f" % paired,
                                        "<= %.1f" % limit, met))
    print("ratio: of the medians (met is judged on it); paired: median of the ratios within a "
          "round; not known: a figure timed out or was not measured.")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--browser", default=os.path.join(ROOT, "build-test", "tests", "page",
                                                          "page_browser"))
    parser.add_argument("--web", default=os.path.join(ROOT, "web"))
    parser.add_argument("--sizes", default="50,500,5000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--timeout", type=int, default=120)
    parser.add_argument("--seed", type=int, default=14)
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()
    try:
        options.sizes = sorted({int(s) for s in options.sizes.split(",")})
    except ValueError:
        parser.error("--sizes takes numbers separated by commas")
    if not options.sizes or options.sizes[0] < ADDED_ROW + 1:
        parser.error("--sizes: each size at least %d" % (ADDED_ROW + 1))
    if options.rounds < 1 or options.repeat < 1 or options.timeout < 1:
        parser.error("--rounds, --repeat and --timeout take numbers of at least 1")
    if not os.access(options.browser, os.X_OK):
        parser.error("no page_browser at %s: cmake --build build-test --target page_browser"
                     % options.browser)
    options.browser = os.path.abspath(options.browser)
    options.web = os.path.abspath(options.web)
    return options


def main():
    options = parse_args()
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
        print_report(bench, options.sizes)
    finally:
        browser.close()


if __name__ == "__main__":
    main()

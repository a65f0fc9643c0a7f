// Loaded before the page script by the test copy of index.html. Stands in for the program: a
// bridge that answers from a model the test edits, a clock that moves only when the test says,
// and a clipboard whose outcome the test picks. Everything the test reads or sets is on
// window.__standin. The test's settings for this load arrive in window.__standin_config.
(function () {
  "use strict";
  const config = window.__standin_config || {};
  const RealDate = Date;
  const realSetTimeout = window.setTimeout.bind(window);
  const realPerformanceNow = performance.now.bind(performance);

  // ---- clock -------------------------------------------------------------------------------
  const clock = {
    wall: config.wall || 1768470000000, // ms since 1970 at load
    mono: 5000, // performance.now at load
    elapsed: 0, // ms the test has moved the clock since load
    timers: [], // {id, due, seq, fn, args, every}
    nextId: 1,
    seq: 0,
  };
  const wallNow = () => clock.wall + clock.elapsed;

  function addTimer(fn, delay, args, repeat) {
    const ms = Math.max(0, Number(delay) || 0);
    const timer = { id: clock.nextId++, due: clock.elapsed + ms, seq: clock.seq++, fn, args,
                    every: repeat ? Math.max(1, ms) : 0 };
    clock.timers.push(timer);
    return timer.id;
  }
  function dropTimer(id) {
    clock.timers = clock.timers.filter((t) => t.id !== id);
  }
  window.setTimeout = (fn, delay, ...args) => addTimer(fn, delay, args, false);
  window.setInterval = (fn, delay, ...args) => addTimer(fn, delay, args, true);
  window.clearTimeout = (id) => dropTimer(id);
  window.clearInterval = (id) => dropTimer(id);

  function FakeDate(...args) {
    if (!new.target) return new RealDate(wallNow()).toString();
    return args.length ? new RealDate(...args) : new RealDate(wallNow());
  }
  FakeDate.prototype = RealDate.prototype;
  FakeDate.now = () => wallNow();
  FakeDate.parse = RealDate.parse;
  FakeDate.UTC = RealDate.UTC;
  window.Date = FakeDate;
  Object.defineProperty(performance, "now", { value: () => clock.mono + clock.elapsed,
                                              configurable: true });

  // A real macrotask: every promise job queued so far has run when it fires.
  const flush = () => new Promise((resolve) => realSetTimeout(resolve, 0));

  function nextDue(limit) {
    let best = null;
    for (const t of clock.timers) {
      if (t.due > limit) continue;
      if (!best || t.due < best.due || (t.due === best.due && t.seq < best.seq)) best = t;
    }
    return best;
  }

  // Moves the clock by ms, running every timer that falls due on the way, in order, with the
  // clock standing at each timer's due time and promise jobs flushed after each.
  async function advance(ms) {
    await flush();
    const target = clock.elapsed + ms;
    for (let guard = 0; guard < 100000; ++guard) {
      const t = nextDue(target);
      if (!t) break;
      clock.elapsed = Math.max(clock.elapsed, t.due);
      if (t.every) {
        t.due += t.every;
        t.seq = clock.seq++;
      } else {
        dropTimer(t.id);
      }
      try {
        if (typeof t.fn === "function") t.fn(...t.args);
      } catch (e) {
        reportError(e); // as an uncaught error in a real timer would
      }
      await flush();
    }
    clock.elapsed = target;
    await flush();
    await flush();
    return clock.elapsed;
  }

  // ---- bridge ------------------------------------------------------------------------------
  // The state report as JSON text, exactly as the command would write it.
  const model = { stateText: config.stateText || null };
  // Per command: a list of one-time behaviours used first, then a standing one.
  // A behaviour: {delay: ms} {hang: true} {fail: text} {reject: text} {value: json text}
  // {raw: the whole reply text, as it stands}.
  const once = {};
  const standing = config.behave || {};
  for (const [cmd, list] of Object.entries(config.once || {})) once[cmd] = list.slice();
  const calls = []; // {n, cmd, args, at, settled, outcome}

  const defaults = {
    state: () => model.stateText,
    change_pin: () => '"7391"',
    relay_info: () => '{"box":"","key":""}',
    outbox_info: () => '{"box":"","key":"","items":[]}',
    deliver_remote: () => "0",
    check_update: () => "null",
    choose_doc: () => "false",
    new_doc: () => "false",
  };

  function replyText(cmd, behaviour) {
    if (behaviour.fail !== undefined) return JSON.stringify({ ok: false, error: behaviour.fail });
    const value = behaviour.value !== undefined ? behaviour.value
                  : defaults[cmd] ? defaults[cmd]() : "null";
    if (value === null) return JSON.stringify({ ok: false, error: "no state in the model" });
    return '{"ok":true,"value":' + value + "}";
  }

  function postMessage(message) {
    const cmd = message && message.cmd;
    let args;
    try {
      args = JSON.parse(JSON.stringify(message && message.args));
    } catch (e) {
      args = "<not JSON>";
    }
    const call = { n: calls.length + 1, cmd, args, at: clock.elapsed, settled: null, outcome: null };
    calls.push(call);
    const behaviour = (once[cmd] && once[cmd].length ? once[cmd].shift() : standing[cmd]) || {};
    return new Promise((resolve, reject) => {
      const settle = (how) => {
        call.settled = clock.elapsed;
        if (how.raw !== undefined) {
          call.outcome = how.raw;
          resolve(how.raw);
        } else if (how.reject !== undefined) {
          call.outcome = "rejected";
          reject(new Error(how.reject));
        } else {
          const text = replyText(cmd, how);
          call.outcome = text;
          resolve(text);
        }
      };
      if (behaviour.hang) call.release = (how) => { delete call.release; settle(how); };
      else if (behaviour.delay) addTimer(() => settle(behaviour), behaviour.delay, [], false);
      else settle(behaviour);
    });
  }

  const handler = { postMessage };
  Object.defineProperty(window, "webkit", { value: { messageHandlers: { bridge: handler } },
                                            configurable: true, writable: true });

  // ---- clipboard ---------------------------------------------------------------------------
  // config.clipboard: "ok" (default) or "fail"; config.execCopy: "ok" (default), "false" or
  // "throw". What reached either is recorded.
  const clip = { written: [], execCopies: [], mode: config.clipboard || "ok",
                 exec: config.execCopy || "ok" };
  const fakeClipboard = {
    writeText(text) {
      if (clip.mode === "fail") return Promise.reject(new DOMException("denied", "NotAllowedError"));
      clip.written.push(String(text));
      return Promise.resolve();
    },
  };
  Object.defineProperty(navigator, "clipboard", { value: fakeClipboard, configurable: true });
  const realExecCommand = document.execCommand.bind(document);
  document.execCommand = function (name, ...rest) {
    if (String(name).toLowerCase() !== "copy") return realExecCommand(name, ...rest);
    const active = document.activeElement;
    const area = active && active.tagName === "TEXTAREA" ? active : document.querySelector("textarea");
    const selected = area ? area.value.substring(area.selectionStart, area.selectionEnd)
                          : String(document.getSelection());
    clip.execCopies.push({ selected, inBody: !!(area && document.body.contains(area)) });
    if (clip.exec === "throw") throw new DOMException("copy refused", "SecurityError");
    return clip.exec !== "false";
  };

  // ---- storage -----------------------------------------------------------------------------
  try {
    localStorage.clear();
    for (const [key, value] of Object.entries(config.storage || {})) localStorage.setItem(key, value);
  } catch (e) {
    // storage is optional for the page
  }

  window.__standin = {
    clock, advance, flush, calls, once, standing, model, clip, realSetTimeout, realPerformanceNow,
    setState(text) { model.stateText = text; },
    behave(cmd, behaviour) {
      if (behaviour) standing[cmd] = behaviour;
      else delete standing[cmd];
    },
    queue(cmd, behaviour) { (once[cmd] = once[cmd] || []).push(behaviour); },
    // Settles a hung call by number, with a reply text or a failure.
    settleHung(n, how) {
      const call = calls[n - 1];
      if (call && call.release) call.release(how || {});
    },
    diag() {
      return calls.filter((c) => c.cmd === "diag_log").map((c) => c.args && c.args.text);
    },
    pendingTimers() { return clock.timers.map((t) => ({ due: t.due, every: t.every })); },
  };
})();

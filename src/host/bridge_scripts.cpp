#include "host/bridge_scripts.h"

namespace bw {

// In the bridge's world of the top frame: carries the page's calls to the handler, each with the
// token of the long reply it holds, and each reply back as two events: "<call id> <kind>" (v: the
// reply text, e: an error text, u: no text), then the text itself as the event's detail, handed
// on as it is however long.
const char* const kBridgeWorldScript = R"js((() => {
  const handler = window.webkit.messageHandlers.bridge;
  let kept = { token: "", text: "" }; // the last long reply
  const answer = (id, kind, text) => {
    document.dispatchEvent(new CustomEvent("brindlewick-bridge-reply", { detail: id + " " + kind }));
    document.dispatchEvent(new CustomEvent("brindlewick-bridge-text", { detail: text }));
  };
  const text_of = (e) => String(e && e.message || e);
  const unwrap = (id, value) => {
    if (typeof value !== "string") return answer(id, "u", "");
    if (value.startsWith("\u0001keep ")) {
      const gap = value.indexOf(" ", 6);
      kept = { token: value.slice(6, gap), text: value.slice(gap + 1) };
      return answer(id, "v", kept.text);
    }
    if (value.startsWith("\u0001same ")) {
      if (value.slice(6) === kept.token) return answer(id, "v", kept.text);
      return answer(id, "e", "The program's reply could not be read");
    }
    answer(id, "v", value);
  };
  document.addEventListener("brindlewick-bridge-call", (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    let message = call.message;
    if (message !== null && typeof message === "object" && !Array.isArray(message)) {
      message = Object.assign({}, message, { held: kept.token });
    }
    let sent;
    try {
      sent = handler.postMessage(message);
    } catch (e) {
      answer(call.id, "e", text_of(e));
      return;
    }
    Promise.resolve(sent).then((value) => unwrap(call.id, value),
                               (e) => answer(call.id, "e", text_of(e)));
  });
})();)js";

// In the page's own world of the top frame: the handler as the page script knows it,
// window.webkit.messageHandlers.bridge, whose postMessage answers with a promise.
const char* const kBridgePageScript = R"js((() => {
  let last = 0;
  const waiting = new Map();
  let replying = null; // the call whose text comes next
  document.addEventListener("brindlewick-bridge-reply", (event) => {
    const detail = String(event.detail);
    const gap = detail.indexOf(" ");
    const id = Number(detail.slice(0, gap));
    const call = waiting.get(id);
    waiting.delete(id);
    replying = call ? { call, kind: detail.slice(gap + 1) } : null;
  });
  document.addEventListener("brindlewick-bridge-text", (event) => {
    if (!replying) return;
    const { call, kind } = replying;
    replying = null;
    if (kind === "v") call.resolve(event.detail);
    else if (kind === "u") call.resolve(undefined);
    else call.reject(String(event.detail));
  });
  const bridge = Object.freeze({
    postMessage(message) {
      const id = ++last;
      const detail = JSON.stringify({ id, message });
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        document.dispatchEvent(new CustomEvent("brindlewick-bridge-call", { detail }));
      });
    },
  });
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze({ bridge }) }),
    writable: false, configurable: false,
  });
})();)js";

}  // namespace bw

// The page script: the bridge to the program and a small view of its state.

// Calls a named command of the program. Resolves with the command's JSON value; rejects with the
// plain error text. The host answers every message with {ok, value} or {ok: false, error}.
export function invoke(cmd, args = {}) {
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  if (!bridge) return Promise.reject("The program is not reachable from this page");
  return bridge.postMessage({ cmd, args }).then(
    (reply) => {
      if (reply && reply.ok === true) return reply.value;
      return Promise.reject(reply && typeof reply.error === "string" ? reply.error : "No reply");
    },
    (e) => Promise.reject(e instanceof Error ? e.message : String(e)),
  );
}

function escapeHtml(text) {
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

let errorText = "";
let lastState = null;

function render() {
  const app = document.getElementById("app");
  if (!app) return;
  const s = lastState;
  const rows = [];
  rows.push("<h1>Brindlewick</h1>");
  if (s) {
    rows.push(`<div class="card"><div class="label">PIN</div><div class="pin">${escapeHtml(s.pin ?? "")}</div></div>`);
    rows.push(`<div class="card"><div class="label">Document</div><div class="value doc-name">${escapeHtml(s.doc_name || "No document chosen yet")}</div></div>`);
    if (s.port !== undefined) {
      rows.push(`<div class="card"><div class="label">Phone link</div><div class="value port">${s.port ? "Listening on port " + escapeHtml(s.port) : "Not listening"}</div></div>`);
    }
  } else {
    rows.push('<div class="card"><div class="value">Starting...</div></div>');
  }
  rows.push(`<div class="error">${escapeHtml(errorText)}</div>`);
  app.innerHTML = rows.join("");
}

async function refreshState() {
  try {
    lastState = await invoke("state");
    errorText = "";
  } catch (e) {
    errorText = String(e);
  }
  render();
}

render();
refreshState();
setInterval(refreshState, 1500);

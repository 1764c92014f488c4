// The page's one state object and the helpers every screen shares: redraw,
// messages, and the wrapper every call to the agent goes through.

export const P = {
  s: null, // the last State from the agent
  sig: "", // its JSON text
  fatal: "", // why the first State failed, while none has arrived
  view: "overview",
  sid: 0,
  login: { step: "login", email: "", busy: false, error: "" },
  remote: { list: null, error: "", fetched: 0, loading: false },
  setup: null,
  restore: null,
  suggestions: [],
  modal: null,
  toast: null,
  pending: false,
  lang: "tr",
};

export function freshRestore() {
  return {
    snaps: null,
    error: "",
    loading: false,
    source: "",
    snap: "",
    path: "",
    entries: null,
    entriesError: "",
    entriesFor: "",
    shown: 1000,
  };
}
P.restore = freshRestore();

let redrawFn = () => {};
let afterFetch = async () => {};

export function setHooks(draw, fetchState) {
  redrawFn = draw;
  afterFetch = fetchState;
}

export function redraw() {
  redrawFn();
}

export function errText(e) {
  if (e && typeof e.message === "string" && e.message !== "") return e.message;
  if (typeof e === "string" && e !== "") return e;
  return "Bilinmeyen hata";
}

let toastTimer = 0;
let toastSeq = 0;

// One message at a time: 4 s; errors and warnings 7 s.
export function toast(text, level = "info") {
  clearTimeout(toastTimer);
  const id = ++toastSeq;
  const kind = level === true ? "error" : level || "info";
  P.toast = { text: String(text), level: kind, id };
  toastTimer = setTimeout(() => {
    if (P.toast && P.toast.id === id) {
      P.toast = null;
      redraw();
    }
  }, kind === "info" ? 4000 : 7000);
  redraw();
}

// Runs one call to the agent: a failure becomes an error message, and the
// state is fetched afterwards in every case. Returns {ok, value, error}.
export async function act(call, { fetch = true } = {}) {
  let out;
  try {
    out = { ok: true, value: await call() };
  } catch (e) {
    out = { ok: false, error: errText(e) };
    toast(out.error, true);
  }
  if (fetch) await afterFetch();
  return out;
}

// The selected service's view in the state, or null.
export function selected() {
  const list = (P.s && Array.isArray(P.s.services) && P.s.services) || [];
  return list.find((v) => v && v.id === P.sid) || null;
}

export function services() {
  return (P.s && Array.isArray(P.s.services) ? P.s.services : []).filter(
    (v) => v && typeof v === "object",
  );
}

export function panelAddress(path) {
  const base = P.s && typeof P.s.panelUrl === "string" ? P.s.panelUrl.replace(/\/+$/, "") : "";
  return base + path;
}

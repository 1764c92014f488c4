// Fetching and polling the agent's state: answers are applied in the order
// of their requests, unchanged polls draw nothing, a poll's redraw waits
// while the user types, and every finished job is announced once.
import { P, errText, freshRestore, redraw, services, toast } from "./core.js";
import { setFormatLang } from "./format.js";

let timer = 0;
let stopped = false;
let sent = 0; // requests made
let applied = 0; // the newest request whose answer was applied
let first = true;
const announced = new Set(); // ids of finished jobs already told about

const running = () => Boolean(P.s && P.s.job && typeof P.s.job === "object" && P.s.job.running);

export function inputFocused() {
  const a = document.activeElement;
  const root = document.getElementById("app");
  return Boolean(a && root && root.contains(a) && /^(INPUT|SELECT|TEXTAREA)$/.test(a.tagName));
}

export function pageLang(s) {
  const want = s && s.settings && s.settings.lang;
  if (want === "tr" || want === "en") return want;
  const nav = (navigator.language || "tr").toLowerCase();
  return nav.startsWith("tr") ? "tr" : "en";
}

export function applyLang(lang) {
  P.lang = lang;
  setFormatLang(lang);
  document.documentElement.lang = lang;
}

function announce(s) {
  const job = s.job;
  if (!job || typeof job !== "object" || job.running) return;
  const id = String(job.id);
  if (first) {
    // The job the page found finished when it opened was told about then.
    announced.add(id);
    return;
  }
  if (announced.has(id)) return;
  announced.add(id);
  if (job.kind === "restore") {
    if (job.error) toast("Geri yükleme tamamlanamadı: " + job.error, "error");
    else P.modal = { kind: "restored", job };
    return;
  }
  if (job.kind !== "backup") return;
  P.restore.snaps = null; // new versions: the list reloads
  const v = services().find((x) => x.id === job.serviceId);
  if (job.error) toast("Yedekleme tamamlanamadı: " + job.error, "error");
  else if (v && v.lastStatus === "partial")
    toast(v.lastError ? "Yedekleme eksik tamamlandı: " + v.lastError : "Yedekleme eksik tamamlandı.", "warning");
  else toast("Yedekleme tamamlandı.");
}

// One State request. A poll (`poll`) skips an unchanged answer and defers
// its redraw while an input has focus.
export async function fetchState(poll = false) {
  if (stopped) return;
  const mine = ++sent;
  let s;
  try {
    s = await App.State();
  } catch (e) {
    if (!P.s && mine > applied && !stopped) {
      P.fatal = errText(e);
      redraw();
    }
    return;
  }
  if (mine <= applied || stopped) return; // a later request's answer is already on screen
  applied = mine;
  if (!s || typeof s !== "object" || Array.isArray(s)) s = {};
  const sig = JSON.stringify(s);
  if (poll && sig === P.sig) return;
  P.s = s;
  P.sig = sig;
  P.fatal = "";
  applyLang(pageLang(s));
  const list = services();
  if (!P.sid || !list.some((v) => v.id === P.sid)) {
    const ready = list.find((v) => v.ready === true);
    const next = ready ? ready.id : 0;
    if (next !== P.sid) P.restore = freshRestore();
    P.sid = next;
  }
  announce(s);
  first = false;
  if (poll && inputFocused()) {
    P.pending = true;
    return;
  }
  redraw();
}

async function tick() {
  await fetchState(true);
  schedule();
}

// The next poll: 1 s while a job runs, else 5 s (or after `ms`).
export function schedule(ms) {
  clearTimeout(timer);
  if (stopped) return;
  timer = setTimeout(tick, ms ?? (running() ? 1000 : 5000));
}

// After starting a job: the next poll comes at the job's rhythm.
export function restartPolling() {
  schedule(1000);
}

// For good: the agent is going away (update, quit).
export function stopPolling() {
  stopped = true;
  clearTimeout(timer);
}

// The agent said no to going away: follow it again.
export function resumePolling() {
  stopped = false;
  schedule();
}

// The page's start: draws the screen the state calls for, handles every
// click, change, submission and the Escape key by delegation on the
// document, and polls the agent.
import { html, render } from "./lit-html.js";
import { CHANGE, CLICK, SUBMIT, closeModal, ensureLoads } from "./actions.js";
import { P, act, setHooks, services } from "./core.js";
import { dialogLayer, toastLayer } from "./dialogs.js";
import { fetchState, inputFocused, schedule } from "./poll.js";
import { serviceList, setupWizard, signinScreen, waitingScreen } from "./screens.js";
import { mainShell } from "./shell.js";

const root = document.getElementById("app");
let drawn = 0;
let focusKey = "";

function screenName() {
  const s = P.s;
  if (!s) return "waiting";
  if (!s.loggedIn || s.revoked) return "signin";
  if (P.setup) return "setup";
  if (services().some((v) => v.ready === true)) return "main";
  return "welcome";
}

function screen(name) {
  switch (name) {
    case "waiting":
      return waitingScreen();
    case "signin":
      return signinScreen();
    case "setup":
      return setupWizard();
    case "main":
      return mainShell();
    default:
      return serviceList(true);
  }
}

// Focus goes to the marked element when the screen, view, step or dialog
// changed, and never away from an input the user is in.
function autofocus(name) {
  const key = [name, P.view, P.login.step, P.setup && `${P.setup.exists}${P.setup.done}`, P.modal && P.modal.kind, P.modal && P.modal.done]
    .map(String)
    .join("|");
  if (key === focusKey) return;
  focusKey = key;
  if (inputFocused()) return;
  const scope = P.modal ? root.querySelector(".dialog") : root;
  const el = scope && scope.querySelector("[data-autofocus]");
  if (el) el.focus();
}

function draw() {
  P.pending = false;
  const name = screenName();
  const began = performance.now();
  render(html`${screen(name)}${dialogLayer()}${toastLayer()}`, root);
  // bench/page_bench.cjs collects how long each draw took.
  if (Array.isArray(window.velmoraDrawTimes)) window.velmoraDrawTimes.push(performance.now() - began);
  if (P.s) {
    // Draws of the agent's state, for tests that wait for one.
    drawn += 1;
    document.body.dataset.drawn = String(drawn);
  }
  document.body.dataset.screen = name;
  autofocus(name);
  Promise.resolve().then(() => ensureLoads(name));
}

setHooks(draw, () => fetchState(false));

function run(handler, el) {
  Promise.resolve()
    .then(() => handler(el))
    .catch((e) => console.warn("action failed", e));
}

document.addEventListener("click", (e) => {
  const el = e.target.closest("[data-url],[data-view],[data-action]");
  if (!el || !root.contains(el) || el.matches("form,input,select")) return;
  if (el.dataset.url !== undefined) {
    e.preventDefault();
    act(() => App.OpenURL(el.dataset.url), { fetch: false });
    return;
  }
  if (el.dataset.view) {
    P.view = el.dataset.view;
    draw();
    return;
  }
  const handler = CLICK[el.dataset.action];
  if (handler) run(handler, el);
});

document.addEventListener("change", (e) => {
  const el = e.target;
  if (!root.contains(el) || !el.dataset || !el.dataset.action) return;
  const handler = CHANGE[el.dataset.action];
  if (handler) run(handler, el);
});

document.addEventListener("submit", (e) => {
  const form = e.target;
  if (!root.contains(form)) return;
  e.preventDefault();
  const handler = SUBMIT[form.dataset.action];
  if (handler) run(handler, form);
});

const FOCUSABLE = "button:not([disabled]),input:not([disabled]),select:not([disabled]),summary,[href],[tabindex]:not([tabindex='-1'])";

document.addEventListener("keydown", (e) => {
  if (!P.modal) return;
  if (e.key === "Escape") {
    e.preventDefault();
    closeModal();
    return;
  }
  if (e.key !== "Tab") return;
  // Keyboard focus stays inside an open dialog.
  const dialog = root.querySelector(".dialog");
  const items = dialog ? [...dialog.querySelectorAll(FOCUSABLE)] : [];
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement);
  if (e.shiftKey && at <= 0) {
    e.preventDefault();
    items[items.length - 1].focus();
  } else if (!e.shiftKey && (at === -1 || at === items.length - 1)) {
    e.preventDefault();
    items[0].focus();
  }
});

// A poll's redraw waits for the focus to leave the page's fields.
document.addEventListener("focusout", (e) => {
  if (!P.pending) return;
  const next = e.relatedTarget;
  if (next && root.contains(next) && /^(INPUT|SELECT|TEXTAREA)$/.test(next.tagName)) return;
  draw();
});

async function start() {
  draw();
  App.SuggestedFolders().then(
    (list) => {
      P.suggestions = (Array.isArray(list) ? list : []).filter(
        (g) => g && typeof g.path === "string" && typeof g.label === "string",
      );
      if (P.s) draw();
    },
    () => {},
  );
  await fetchState(false);
  schedule();
}

start();

// The dialog layer (confirm, restore, restored, change password) and the
// one transient message.
import { html, nothing } from "./lit-html.js";
import { P } from "./core.js";
import { restoreDialog, restoredDialog } from "./restore.js";
import { chpassDialog } from "./settings.js";

function confirmDialog(m) {
  return html`<div class="dialog-body">
    <h2 id="dialog-title">${m.title}</h2>
    <p>${m.text}</p>
    <div class="buttons">
      <button data-action="modal-close" data-autofocus>Vazgeç</button>
      <button class=${m.danger ? "danger" : "primary"} data-action="confirm-yes">${m.ok}</button>
    </div>
  </div>`;
}

export function dialogLayer() {
  const m = P.modal;
  if (!m) return nothing;
  let body;
  switch (m.kind) {
    case "confirm":
      body = confirmDialog(m);
      break;
    case "restore":
      body = restoreDialog(m);
      break;
    case "restored":
      body = restoredDialog(m);
      break;
    case "chpass":
      body = chpassDialog(m);
      break;
    default:
      return nothing;
  }
  return html`<div class="backdrop">
    <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="dialog-title" data-dialog=${m.kind}>${body}</div>
  </div>`;
}

export function toastLayer() {
  const t = P.toast;
  if (!t) return html`<div class="toast-slot" role="status" aria-live="polite"></div>`;
  const urgent = t.level !== "info";
  return html`<div class="toast-slot" role=${urgent ? "alert" : "status"} aria-live=${urgent ? "assertive" : "polite"}>
    <div class="toast ${t.level}" data-toast=${t.level}>${t.text}</div>
  </div>`;
}

// Small pieces the screens share. Widths are drawn in SVG, never in style
// attributes, so the page's security policy needs no inline styles.
import { html, svg, nothing } from "./lit-html.js";
import { fmtSize } from "./format.js";

export const logo = () => html`<img class="logo" src="logo.svg" alt="Velmora" width="36" height="36" />`;

export const spinner = () => html`<span class="spinner" aria-hidden="true"></span>`;

// A horizontal bar filled to `percent` (0–100).
export function bar(percent, { label = "", full = false } = {}) {
  const p = Math.max(0, Math.min(100, Number.isFinite(percent) ? percent : 0));
  return html`<svg
    class="bar ${full ? "full" : ""}"
    viewBox="0 0 100 6"
    preserveAspectRatio="none"
    role="progressbar"
    aria-label=${label || nothing}
    aria-valuemin="0"
    aria-valuemax="100"
    aria-valuenow=${Math.round(p)}
  >
    ${svg`<rect class="track" width="100" height="6" rx="3" /><rect class="fill" width=${p} height="6" rx="3" />`}
  </svg>`;
}

// The panel's usage figures of one service as a labelled bar.
export function usage(remote) {
  const used = remote && typeof remote.used === "number" ? remote.used : null;
  const quota = remote && typeof remote.quota === "number" ? remote.quota : 0;
  const fill = quota > 0 && used !== null ? Math.min(100, Math.round((used * 100) / quota)) : 0;
  const figures = (used === null ? "—" : fmtSize(used)) + " / " + fmtSize(quota);
  return html`<div class="usage">
    <div class="usage-line"><span>Kullanılan alan</span><span>${figures}</span></div>
    ${bar(Math.max(1, fill), { label: "Kullanılan alan", full: fill > 90 })}
  </div>`;
}

export function alert(level, text, extra = nothing) {
  if (!text) return nothing;
  return html`<div class="alert ${level}" role=${level === "error" ? "alert" : "status"}>${text}${extra}</div>`;
}

// A check box drawn as a switch, announced as one.
export function toggle({ label, checked, action, id = "", hint = "" }) {
  return html`<label class="switch-row">
    <input type="checkbox" role="switch" data-action=${action} data-id=${id} .checked=${Boolean(checked)} />
    <span class="switch" aria-hidden="true"></span>
    <span class="switch-text">${label}${hint ? html`<small>${hint}</small>` : nothing}</span>
  </label>`;
}

// The restore browser: sources and versions of a service, the folders of
// one version, and the restore and "restored" dialogs.
import { html, nothing } from "./lit-html.js";
import { P } from "./core.js";
import { baseName, fmtCount, fmtDate, fmtSize } from "./format.js";
import { alert, spinner } from "./widgets.js";

export const PAGE = 1000; // entries drawn at once; the rest on demand

const str = (x) => (typeof x === "string" ? x : "");

// Snapshots grouped by host, user and path, in order of first appearance.
export function sourcesOf(snaps) {
  const out = [];
  const byKey = new Map();
  for (const sn of Array.isArray(snaps) ? snaps : []) {
    if (!sn || typeof sn !== "object") continue;
    const key = JSON.stringify([str(sn.host), str(sn.user), str(sn.path)]);
    let src = byKey.get(key);
    if (!src) {
      src = { key, host: str(sn.host), user: str(sn.user), path: str(sn.path), thisDevice: sn.thisDevice === true, snaps: [] };
      byKey.set(key, src);
      out.push(src);
    }
    src.snaps.push(sn);
  }
  return out;
}

// Keeps the selection valid for the current list: the same source when it
// is still there, else this device's first, else the first.
export function settleSelection() {
  const R = P.restore;
  const sources = sourcesOf(R.snaps);
  let src = sources.find((x) => x.key === R.source);
  if (!src) {
    src = sources.find((x) => x.thisDevice) || sources[0];
    R.source = src ? src.key : "";
    R.snap = "";
    R.path = "";
  }
  if (src && !src.snaps.some((sn) => sn.id === R.snap)) {
    R.snap = src.snaps[0].id;
    R.path = "";
  }
  return src || null;
}

export function currentSource() {
  return sourcesOf(P.restore.snaps).find((x) => x.key === P.restore.source) || null;
}

export function currentSnap() {
  const src = currentSource();
  return src ? src.snaps.find((sn) => sn.id === P.restore.snap) || null : null;
}

export const joinRel = (dir, name) => (dir ? dir + "/" + name : name);

// Where an entry came from on its own computer.
export function originalPlace(srcPath, rel) {
  const sep = srcPath.includes("\\") ? "\\" : "/";
  if (!rel) return srcPath;
  const tail = rel.split("/").join(sep);
  return srcPath.endsWith(sep) ? srcPath + tail : srcPath + sep + tail;
}

function crumbs(src) {
  const parts = P.restore.path ? P.restore.path.split("/") : [];
  const items = [[baseName(src.path) || src.path, ""]];
  parts.forEach((p, i) => items.push([p, parts.slice(0, i + 1).join("/")]));
  return html`<nav class="crumbs" aria-label="Klasör yolu"><ol>
    ${items.map(
      ([label, path], i) => html`<li><button class="link" data-action="restore-open" data-path=${path}
        aria-current=${i === items.length - 1 ? "location" : nothing}>${label}</button></li>`,
    )}
  </ol></nav>`;
}

function entryRow(e) {
  const name = str(e.name);
  const rel = joinRel(P.restore.path, name);
  const size = typeof e.size === "number" ? e.size : null;
  return html`<li class="entry ${e.dir ? "dir" : "file"}">
    ${e.dir
      ? html`<button class="link name" data-action="restore-open" data-path=${rel}><span class="kind" aria-hidden="true">▸</span>${name}</button>`
      : html`<span class="name">${name}</span>`}
    <span class="muted meta">${e.dir ? "" : fmtSize(size) + " · " + fmtDate(e.modTime)}</span>
    <button data-action="restore-ask" data-path=${rel} data-name=${name} aria-label=${"Geri yükle: " + name}>Geri yükle</button>
  </li>`;
}

function entries() {
  const R = P.restore;
  if (R.entriesError) return alert("error", R.entriesError);
  if (R.entries === null) return html`<p class="muted" role="status">${spinner()} Yükleniyor…</p>`;
  const list = R.entries.filter((e) => e && typeof e === "object");
  if (list.length === 0) return html`<p class="muted">Bu klasör boş.</p>`;
  const shown = list.slice(0, R.shown);
  return html`<ul class="entries" data-count=${shown.length}>${shown.map(entryRow)}</ul>
    ${list.length > shown.length
      ? html`<p><button data-action="restore-more">Daha fazla göster (${fmtCount(list.length - shown.length)} öğe daha)</button></p>`
      : nothing}`;
}

export function restoreView() {
  const R = P.restore;
  const running = Boolean(P.s.job && P.s.job.running);
  let body;
  if (R.error && R.snaps === null) {
    body = alert("error", R.error);
  } else if (R.snaps === null) {
    body = html`<p class="muted" role="status">${spinner()} Sürümler yükleniyor…</p>`;
  } else if (sourcesOf(R.snaps).length === 0) {
    body = html`<p class="muted">Bu alanda henüz yedek yok.</p>`;
  } else {
    const sources = sourcesOf(R.snaps);
    const src = currentSource() || sources[0];
    body = html`<div class="selectors">
        <label>Yedeklenen klasör
          <select data-action="restore-source">
            ${sources.map((x) => html`<option value=${x.key} ?selected=${x.key === src.key}>${x.path}${x.thisDevice ? "" : " — " + x.host}</option>`)}
          </select></label>
        <label>Sürüm
          <select data-action="restore-snap">
            ${src.snaps.map(
              (sn, i) => html`<option value=${str(sn.id)} ?selected=${sn.id === R.snap}>${fmtDate(sn.time)}${i === 0 ? " (en son)" : ""}${sn.partial ? " — eksik" : ""}</option>`,
            )}
          </select></label>
      </div>
      ${src.thisDevice
        ? nothing
        : alert("info", "Bu sürüm başka bir bilgisayardan (" + src.host + ") alınmış; dosyalar seçeceğiniz bir klasöre geri yüklenir.")}
      <div class="card">
        <div class="crumb-row">${crumbs(src)}
          <button data-action="restore-ask" data-path=${R.path} data-name=${R.path ? baseName(R.path) : baseName(src.path) || src.path}
            ?disabled=${running}>Bu klasörün tamamını geri yükle</button>
        </div>
        ${entries()}
      </div>`;
  }
  return html`<section class="view" data-screen="restore">
    <h1 tabindex="-1" data-autofocus>Geri yükle</h1>
    <p>Bir yedek sürümü seçin, dosya ya da klasörü geri getirin. <button data-action="restore-reload">Yenile</button></p>
    ${body}
  </section>`;
}

export function restoreDialog(m) {
  const sn = currentSnap();
  const src = currentSource();
  const mine = Boolean(src && src.thisDevice);
  return html`<form data-action="restore-go" class="dialog-body">
    <h2 id="dialog-title">“${m.name}” geri yüklensin</h2>
    <p>Sürüm: ${sn ? fmtDate(sn.time) : "—"}</p>
    <fieldset>
      <legend class="sr-only">Hedef</legend>
      ${mine
        ? html`<label class="choice"><input type="radio" name="target" value="original" checked data-autofocus />
            Özgün konumuna <span class="muted mono">${originalPlace(src.path, m.path)}</span></label>`
        : nothing}
      <label class="choice"><input type="radio" name="target" value="other" ?checked=${!mine} ?data-autofocus=${!mine} />
        Başka bir klasöre… <span class="muted">Klasörü bir sonraki adımda seçersiniz.</span></label>
    </fieldset>
    <label class="check"><input type="checkbox" name="overwrite" /> Var olan dosyaların üzerine yaz
      <small class="muted">İşaretlenmezse hedefte aynı adla duran dosyalara dokunulmaz.</small></label>
    <div class="buttons">
      <button type="button" data-action="modal-close">Vazgeç</button>
      <button type="submit" class="primary" ?disabled=${m.busy}>Geri yükle</button>
    </div>
  </form>`;
}

export function restoredDialog(m) {
  const r = (m.job && m.job.restore) || {};
  const errors = typeof r.errors === "number" ? r.errors : 0;
  return html`<div class="dialog-body">
    <h2 id="dialog-title">Geri yükleme tamamlandı</h2>
    <p>${fmtCount(r.files || 0)} dosya, ${fmtSize(r.bytes || 0)} geri yüklendi.</p>
    ${errors > 0
      ? alert("warning", String(errors) + " öğe yazılamadı (hedefte aynı adla dosya olabilir; “üzerine yaz” ile deneyin).")
      : nothing}
    <p class="mono">${str(r.target)}</p>
    <div class="buttons">
      ${r.target ? html`<button data-action="show-folder" data-path=${str(r.target)}>Klasörde göster</button>` : nothing}
      <button class="primary" data-action="modal-close" data-autofocus>Tamam</button>
    </div>
  </div>`;
}

// The main shell: sidebar, update banner, and the overview and folders
// views of the selected service.
import { html, nothing } from "./lit-html.js";
import { P, selected, services } from "./core.js";
import { runsChart } from "./chart.js";
import { DAYS, baseName, clockText, fmtCount, fmtDate, fmtSize, parseTime, relTime, sameFolder, scheduleText } from "./format.js";
import { alert, bar, logo, toggle, usage } from "./widgets.js";
import { restoreView } from "./restore.js";
import { settingsView } from "./settings.js";
import { serviceList } from "./screens.js";

const NAV = [
  ["overview", "Genel bakış"],
  ["folders", "Yedeklenecekler"],
  ["restore", "Geri yükle"],
  ["settings", "Ayarlar"],
];

const num = (n) => (typeof n === "number" && Number.isFinite(n) ? n : 0);
const folders = (v) => (v && Array.isArray(v.folders) ? v.folders.filter((f) => typeof f === "string") : []);

function sidebar() {
  const s = P.s;
  const ready = services().filter((v) => v.ready === true);
  return html`<nav class="sidebar" aria-label="Ana menü">
    <div class="brand">${logo()}<span>Yedekleme</span></div>
    ${ready.length > 1
      ? html`<label class="picker">Hizmet
          <select data-action="pick-service">
            ${ready.map((v) => html`<option value=${v.id} ?selected=${v.id === P.sid}>${v.name} (${v.size})</option>`)}
          </select></label>`
      : nothing}
    <ul>
      ${NAV.map(
        ([view, label]) => html`<li><button class="nav ${P.view === view ? "active" : ""}" data-view=${view}
          aria-current=${P.view === view ? "page" : nothing}>${label}</button></li>`,
      )}
    </ul>
    <div class="who">
      <strong>${s.userName || s.userEmail || ""}</strong>
      <span class="muted">${s.deviceName || ""}</span>
    </div>
  </nav>`;
}

function updateBanner() {
  const u = P.s.update;
  if (!u || typeof u !== "object") return nothing;
  return html`<div class="alert info banner" role="status">
    <span>Yeni sürüm hazır: ${u.version}${u.notes ? " — " + u.notes : ""}</span>
    <button class="primary" data-action="update">Şimdi güncelle</button>
  </div>`;
}

export function mainShell() {
  let view;
  switch (P.view) {
    case "folders":
      view = foldersView();
      break;
    case "restore":
      view = restoreView();
      break;
    case "settings":
      view = settingsView();
      break;
    case "services":
      view = serviceList(false);
      break;
    default:
      view = overview();
  }
  return html`<div class="shell" data-screen="main" data-view=${P.view}>
    ${sidebar()}
    <main class="content">${updateBanner()}${view}</main>
  </div>`;
}

function figure(value, caption) {
  return html`<div class="figure"><strong>${value}</strong><span>${caption}</span></div>`;
}

function progressCard(job, v) {
  if (job.kind === "restore") {
    const r = job.restore && typeof job.restore === "object" ? job.restore : {};
    const total = num(r.total);
    const p = total > 0 ? Math.round((num(r.bytes) * 100) / total) : 0;
    return html`<section class="card progress" aria-live="polite" data-card="progress">
      <h2>Geri yükleniyor…</h2>
      <p>${fmtCount(num(r.files))} dosya · ${fmtSize(num(r.bytes))}${total > 0 ? " / " + fmtSize(total) : ""}</p>
      ${bar(Math.max(3, p), { label: "Geri yükleme" })}
      <button data-action="cancel">Durdur</button>
    </section>`;
  }
  const scanned = num(job.hashed) + num(job.cached);
  const est = num(job.estBytes);
  const p = est > 0 ? Math.min(99, Math.round((scanned * 100) / est)) : 0;
  return html`<section class="card progress" aria-live="polite" data-card="progress">
    <h2>${job.trigger === "realtime" ? "Değişiklikler yükleniyor…" : "Yedekleniyor…"}</h2>
    <p>${v ? v.name : ""} · ${p > 0 ? "%" + p : "hazırlanıyor"}</p>
    ${bar(Math.max(3, p), { label: "Yedekleme" })}
    <div class="figures">
      ${figure(fmtCount(num(job.files)) + (num(job.estFiles) > 0 ? " / " + fmtCount(job.estFiles) : ""), "dosya işlendi")}
      ${figure(fmtSize(scanned) + (est > 0 ? " / " + fmtSize(est) : ""), "tarandı")}
      ${figure(fmtSize(num(job.uploaded)), "gönderildi (şifreli, sıkıştırılmış)")}
    </div>
    <p class="current mono">${job.current || ""}</p>
    <button data-action="cancel">Durdur</button>
  </section>`;
}

// Level, title and second line of the status card.
export function statusOf(v) {
  const lastRun = parseTime(v.lastRun);
  const def = "Son yedek " + relTime(v.lastRun) + " · " + fmtDate(v.lastRun);
  const mode = v.schedule && v.schedule.mode;
  if (folders(v).length === 0)
    return ["warning", "Yedeklenecek klasörleri seçin", "Henüz hangi klasörlerin yedekleneceğini seçmediniz."];
  if (lastRun === null)
    return [
      "warning",
      "İlk yedek bekleniyor",
      v.lastStatus === "error" ? "Son deneme başarısız oldu." : "İlk yedeği hemen başlatabilirsiniz.",
    ];
  if (v.lastStatus === "error") return ["error", "Son yedekleme başarısız", def];
  if (v.lastStatus === "partial") return ["warning", "Son yedek eksik tamamlandı", def];
  if (Date.now() - lastRun > 3 * 86400 * 1000 && mode !== "manual") return ["warning", "Yedek eskidi", def];
  return ["ok", "Yedekleriniz güncel", def];
}

function realtimeLine(v) {
  const rt = v.rt && typeof v.rt === "object" ? v.rt : {};
  switch (rt.state) {
    case "off":
      return html`Anlık yedekleme kapalı <button class="link" data-view="folders">Aç</button>`;
    case "running":
      return "Anlık yedekleme: değişiklikler yükleniyor…";
    case "pending":
      return "Anlık yedekleme: " + fmtCount(num(rt.pending)) + " değişiklik yüklenmeyi bekliyor";
    case "paused":
      return rt.reason === "battery"
        ? "Anlık yedekleme pilde ertelendi — şarja takılınca devam eder"
        : "Anlık yedekleme tarifeli bağlantıda ertelendi";
    case "backoff":
      return "Anlık yedekleme: son deneme başarısız, " + relTime(rt.retry, { due: true }) + " yeniden denenecek";
    case "error":
      return "Anlık yedekleme: klasör izlenemiyor (" + (rt.reason || "") + ")";
    default:
      return parseTime(v.lastRealtime) === null
        ? "Anlık yedekleme açık — henüz değişiklik yüklenmedi"
        : "Anlık yedekleme açık — son yükleme: " + relTime(v.lastRealtime);
  }
}

function folderBadge(v, path) {
  const results = Array.isArray(v.lastResults) ? v.lastResults : [];
  const r = results.find((x) => x && x.path === path);
  if (!r) return html`<span class="badge">henüz yedeklenmedi</span>`;
  if (r.error) return html`<span class="badge error" title=${r.error}>hata</span>`;
  return html`<span class="badge">${fmtCount(num(r.files))} dosya · ${fmtSize(num(r.bytes))}</span>`;
}

function overview() {
  const v = selected();
  if (!v) return html`<p class="muted">Hizmet seçilmedi.</p>`;
  const job = P.s.job && typeof P.s.job === "object" ? P.s.job : null;
  const running = Boolean(job && job.running);
  const mine = running && job.serviceId === v.id;
  const list = folders(v);
  let top;
  if (mine) {
    top = progressCard(job, v);
  } else {
    const [level, title, line] = statusOf(v);
    const next = parseTime(v.nextRun);
    const mode = v.schedule && v.schedule.mode;
    const third =
      next === null
        ? mode === "manual"
          ? "Otomatik yedek kapalı (elle)"
          : "—"
        : "Sonraki otomatik yedek: " + relTime(v.nextRun, { due: true });
    top = html`<section class="card status ${level}" data-card="status" data-level=${level}>
      <h2>${title}</h2>
      <p>${line}</p>
      <p class="muted">${third}</p>
      ${list.length === 0
        ? html`<button class="primary" data-view="folders">Klasör seç</button>`
        : html`<button class="primary" data-action="backup" data-id=${v.id} ?disabled=${running}>Şimdi yedekle</button>`}
      ${v.lastError ? alert(v.lastStatus === "error" ? "error" : "warning", v.lastError) : nothing}
    </section>`;
  }
  const remote = Array.isArray(P.remote.list) ? P.remote.list.find((r) => r && r.id === v.id) : null;
  return html`<section class="view" data-screen="overview">
    <h1 tabindex="-1" data-autofocus>${v.name}</h1>
    ${running && !mine ? alert("info", "Başka bir hizmette işlem sürüyor.") : nothing}
    ${top}
    ${list.length > 0 ? html`<p class="realtime" data-line="realtime">${realtimeLine(v)}</p>` : nothing}
    <div class="grid">
      ${Array.isArray(v.runs)
        ? html`<section class="card" data-card="runs">
            <h2>Son çalışmalar</h2>
            ${runsChart(v.runs)}
          </section>`
        : nothing}
      <section class="card">
        <h2>Yedekleme alanı</h2>
        <p>${v.size}</p>
        ${remote ? usage(remote) : html`<p class="muted">Kullanım bilgisi alınıyor…</p>`}
        <p class="muted small">Kota; S3, SFTP ve bu uygulamanın yedeklerinin toplamıdır.</p>
      </section>
      <section class="card">
        <h2>Zamanlama <button class="link" data-view="folders">Değiştir</button></h2>
        <p>${scheduleText(v.schedule)}</p>
        <p class="muted small">Bilgisayar kapalıysa yedek, açıldıktan kısa süre sonra alınır.</p>
      </section>
      <section class="card">
        <h2>Yedeklenen klasörler <button class="link" data-view="folders">Düzenle</button></h2>
        ${list.length === 0
          ? html`<p class="muted">Klasör seçilmedi.</p>`
          : html`<ul class="folders">
              ${list.map((f) => html`<li><div><strong>${baseName(f)}</strong><span class="muted mono">${f}</span></div>${folderBadge(v, f)}</li>`)}
            </ul>`}
      </section>
    </div>
  </section>`;
}

function foldersView() {
  const v = selected();
  if (!v) return html`<p class="muted">Hizmet seçilmedi.</p>`;
  const list = folders(v);
  const platform = P.s.platform;
  const chips = P.suggestions.filter((g) => !list.some((f) => sameFolder(f, g.path, platform)));
  const sch = v.schedule && typeof v.schedule === "object" ? v.schedule : {};
  const mode = sch.mode;
  const modes = [
    ["hourly", "Her saat"],
    ["every4h", "4 saatte bir"],
    ["daily", "Her gün"],
    ["weekly", "Her hafta"],
    ["manual", "Yalnız elle"],
  ];
  return html`<section class="view" data-screen="folders">
    <h1 tabindex="-1" data-autofocus>Yedeklenecekler</h1>
    <p>Seçtiğiniz klasörler alt klasörleriyle birlikte yedeklenir. Yalnız değişen kısımlar gönderilir.</p>
    <section class="card">
      <h2>Klasörler <button data-action="folder-add" data-id=${v.id}>Klasör ekle</button></h2>
      ${list.length === 0
        ? html`<p class="muted">Henüz klasör eklenmedi.</p>`
        : html`<ul class="folders">
            ${list.map(
              (f) => html`<li><div><strong>${baseName(f)}</strong><span class="muted mono">${f}</span></div>
                <button class="icon" data-action="folder-remove" data-id=${v.id} data-path=${f} title="Kaldır"
                  aria-label=${"Kaldır: " + f}>✕</button></li>`,
            )}
          </ul>`}
      ${chips.length
        ? html`<div class="chips"><span class="muted">Hızlı ekle</span>
            ${chips.map((g) => html`<button class="chip" data-action="folder-quick" data-id=${v.id} data-path=${g.path}>+ ${g.label}</button>`)}
          </div>`
        : nothing}
      <p class="muted small">Geçici dosyalar, önbellek klasörleri, Thumbs.db / .DS_Store gibi sistem dosyaları otomatik atlanır. Kullanımdaki (kilitli) dosyalar okunamazsa yedek yine tamamlanır, bu dosyalar raporda gösterilir.</p>
    </section>
    <section class="card">
      <h2>Anlık yedekleme</h2>
      ${toggle({
        label: "Anlık yedekleme",
        checked: v.realtime,
        action: "realtime",
        id: v.id,
        hint: "Değişen dosyalar, değişiklikler durulduktan kısa süre sonra yedeklenir.",
      })}
    </section>
    <section class="card">
      <h2>Zamanlama</h2>
      <form class="schedule" data-action="schedule-save" data-id=${v.id}>
        <label>Ne sıklıkla
          <select name="mode" data-action="schedule-mode" data-id=${v.id}>
            ${modes.map(([m, label]) => html`<option value=${m} ?selected=${m === mode}>${label}</option>`)}
            ${modes.some(([m]) => m === mode) ? nothing : html`<option value=${mode || ""} selected>${mode || "—"}</option>`}
          </select></label>
        ${mode === "weekly"
          ? html`<label>Gün <select name="weekday">
              ${DAYS.map((d, i) => html`<option value=${i} ?selected=${i === sch.weekday}>${d}</option>`)}
            </select></label>`
          : nothing}
        ${mode === "daily" || mode === "weekly"
          ? html`<label>Saat <input name="time" type="time" value=${clockText(sch)} /></label>`
          : nothing}
        <button type="submit">Kaydet</button>
      </form>
      <p class="muted small">Saklama: son 10 yedek, 48 saatlik, 30 günlük, 8 haftalık, 12 aylık ve 3 yıllık sürüm tutulur; daha eskileri otomatik silinir.</p>
    </section>
  </section>`;
}

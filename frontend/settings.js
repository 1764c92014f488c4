// The settings view and the change-password dialog.
import { html, nothing } from "./lit-html.js";
import { P, panelAddress, services } from "./core.js";
import { dayMonthYear } from "./format.js";
import { alert, toggle } from "./widgets.js";

const LIMITS = [0, 1, 2, 5, 10, 20, 50, 100];
const LANGS = [
  ["", "Sistem dili"],
  ["tr", "Türkçe"],
  ["en", "English"],
];

function serviceRow(v) {
  const since = dayMonthYear(v.since);
  return html`<li class="service-row">
    <div class="grow">
      <strong>${v.name}</strong> <span class="muted">${v.size}</span>
      <span class="badge ${v.ready === true ? "ok" : "warning"}">${v.ready === true ? "Bağlı" : "Kurulum tamamlanmadı"}</span>
      <p class="muted small">hizmet no ${v.id}${since ? " · alındı " + since : ""}${v.ready === true
          ? v.managed
            ? " · parola Velmora'da saklanıyor"
            : " · parola yalnız sizde"
          : ""}</p>
    </div>
    <div class="buttons">
      ${v.ready === true
        ? html`<button data-action="kit" data-id=${v.id}>Kurtarma bilgileri</button>
            <button data-action="chpass-open" data-id=${v.id}>Parolayı değiştir</button>`
        : html`<button data-action="setup" data-id=${v.id}>Kurulumu tamamla</button>`}
      <button class="danger" data-action="service-remove" data-id=${v.id}>Kaldır</button>
    </div>
  </li>`;
}

export function settingsView() {
  const s = P.s;
  const st = s.settings && typeof s.settings === "object" ? s.settings : {};
  const limit = typeof st.uploadLimitMbps === "number" ? st.uploadLimitMbps : 0;
  const u = s.update && typeof s.update === "object" ? s.update : null;
  return html`<section class="view" data-screen="settings">
    <h1 tabindex="-1" data-autofocus>Ayarlar</h1>
    <section class="card">
      <h2>Hesap</h2>
      <p><strong>${s.userName || ""}</strong> <span class="muted">${s.userEmail || ""}</span></p>
      <p>Bu cihaz: ${s.deviceName || ""}</p>
      <div class="buttons">
        <button data-url=${panelAddress("/account/hizmetler")}>Müşteri paneli</button>
        <button class="danger" data-action="logout">Oturumu kapat</button>
      </div>
      <p class="muted small">Oturumu kapattığınızda bu bilgisayarın yedekleme alanına erişimi kaldırılır. Yedekleriniz silinmez.</p>
    </section>
    <section class="card">
      <h2>Bağlı hizmetler <button data-action="services-open">Hizmet ekle</button></h2>
      <ul class="rows">${services().map(serviceRow)}</ul>
    </section>
    <section class="card">
      <h2>Yedekleme</h2>
      ${toggle({ label: "Pilde anlık yedeklemeyi ertele", checked: st.pauseOnBattery, action: "setting-battery" })}
      ${s.meteredSupported
        ? toggle({ label: "Tarifeli bağlantıda anlık yedeklemeyi ertele", checked: st.pauseOnMetered, action: "setting-metered" })
        : nothing}
      <label>Yükleme hızı sınırı
        <select data-action="setting-limit">
          ${LIMITS.map((n) => html`<option value=${n} ?selected=${n === limit}>${n === 0 ? "Sınırsız" : n + " Mbit/s"}</option>`)}
          ${LIMITS.includes(limit) ? nothing : html`<option value=${limit} selected>${limit + " Mbit/s"}</option>`}
        </select></label>
      <label>Dil
        <select data-action="setting-lang">
          ${LANGS.map(([v, label]) => html`<option value=${v} ?selected=${v === (st.lang || "")}>${label}</option>`)}
        </select></label>
    </section>
    <section class="card">
      <h2>Uygulama</h2>
      ${toggle({
        label: "Oturum açılışında başlat",
        checked: s.autostart,
        action: "autostart",
        hint: "Zamanlanmış yedeklerin alınması için açık kalmalı.",
      })}
      <p>Sürüm ${s.version || "—"}
        ${u
          ? html`<span>Yeni sürüm: ${u.version}</span> <button class="primary" data-action="update">Güncelle</button>`
          : html`<span class="badge ok">Güncel</span>`}</p>
      <div class="row">
        <div class="grow"><strong>Arka plan ajanını kapat</strong>
          <p class="muted small">Uygulama tamamen kapanır; yeniden açana dek otomatik yedek alınmaz.</p></div>
        <button class="danger" data-action="quit">Kapat</button>
      </div>
    </section>
  </section>`;
}

export function chpassDialog(m) {
  if (m.done) {
    return html`<div class="dialog-body">
      <h2 id="dialog-title">Şifreleme parolası değiştirildi</h2>
      <p>Bu alanı kullanan diğer bilgisayarlar 15 dakika içinde yeni parolayı soracak.</p>
      <p>Yeni bir kurtarma dosyası kaydetmeyi unutmayın; eskisi artık işe yaramaz.</p>
      <div class="buttons">
        <button data-action="modal-close">Kapat</button>
        <button class="primary" data-action="kit" data-id=${m.id} data-autofocus>Kurtarma bilgilerini kaydet</button>
      </div>
    </div>`;
  }
  return html`<form data-action="chpass" class="dialog-body">
    <h2 id="dialog-title">Şifreleme parolasını değiştir</h2>
    <p class="muted">Eski parola gerekmez.</p>
    <label>Yeni parola (en az 10 karakter) <input name="password" type="password" autocomplete="new-password" data-autofocus /></label>
    <label>Yeni parola (tekrar) <input name="again" type="password" autocomplete="new-password" /></label>
    <label class="check"><input type="checkbox" name="keep" ?checked=${m.managed} /> Parolayı Velmora'da sakla</label>
    <label class="check"><input type="checkbox" name="confirm" /> Saklanmayan bir parolayı kaybedersem yedeklerimin açılamayacağını anlıyorum.</label>
    ${alert("error", m.error)}
    <div class="buttons">
      <button type="button" data-action="modal-close">Vazgeç</button>
      <button type="submit" class="primary" ?disabled=${m.busy}>Parolayı değiştir</button>
    </div>
  </form>`;
}

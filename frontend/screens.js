// The screens before the main shell: waiting, sign-in, the service list
// (welcome screen and "services" view) and the setup wizard.
import { html, nothing } from "./lit-html.js";
import { P, panelAddress, services } from "./core.js";
import { dayMonthYear } from "./format.js";
import { alert, logo, spinner, usage } from "./widgets.js";

export function waitingScreen() {
  return html`<main class="center" data-screen="waiting">
    ${logo()}
    ${P.fatal
      ? html`<p class="alert error" role="alert" id="waiting">${P.fatal}</p>`
      : html`<p class="muted" id="waiting" role="status">${spinner()} Yedekleme ajanı başlatılıyor…</p>`}
  </main>`;
}

export function signinScreen() {
  const s = P.s;
  const L = P.login;
  const email = L.email || (typeof s.userEmail === "string" ? s.userEmail : "");
  const body =
    L.step === "2fa"
      ? html`<h1 id="signin-title">İki adımlı doğrulama</h1>
          <p>Doğrulama uygulamanızdaki 6 haneli kodu ya da bir kurtarma kodunu girin.</p>
          <form data-action="login2fa" aria-labelledby="signin-title">
            <label>Doğrulama kodu
              <input name="code" inputmode="numeric" autocomplete="one-time-code" maxlength="20" required data-autofocus />
            </label>
            ${alert("error", L.error)}
            <button class="primary" type="submit" ?disabled=${L.busy}>${L.busy ? spinner() : nothing}Doğrula</button>
          </form>
          <p><button type="button" class="link" data-action="login-back">Farklı hesapla giriş yap</button></p>`
      : html`<h1 id="signin-title">Velmora Yedekleme</h1>
          <p>Müşteri paneli e-postanız ve şifrenizle giriş yapın.</p>
          ${s.revoked
            ? alert("warning", "Bu cihazın erişimi kapatılmış ya da oturumunuzun süresi dolmuş. Yeniden giriş yapın.")
            : nothing}
          <form data-action="login" aria-labelledby="signin-title">
            <label>E-posta
              <input name="email" type="text" inputmode="email" spellcheck="false" autocomplete="username" required value=${email} ?data-autofocus=${!email} />
            </label>
            <label>Şifre
              <input name="password" type="password" autocomplete="current-password" required ?data-autofocus=${Boolean(email)} />
            </label>
            ${alert("error", L.error)}
            <button class="primary" type="submit" ?disabled=${L.busy}>${L.busy ? spinner() : nothing}Giriş yap</button>
          </form>
          <p class="muted">Şifrenizi mi unuttunuz?
            <button type="button" class="link" data-url=${panelAddress("/sifremi-unuttum")}>Panelden sıfırlayın</button></p>`;
  return html`<main class="center" data-screen="signin">
    <div class="card narrow">${logo()}${body}</div>
    <footer class="muted">Sürüm ${s.version || "—"}</footer>
  </main>`;
}

function firstWord(name) {
  return typeof name === "string" ? name.trim().split(/\s+/)[0] || "" : "";
}

function remoteCard(r) {
  const stored = services().find((v) => v.id === r.id);
  const since = dayMonthYear(r.since);
  let right;
  if (r.status !== "active") right = html`<span class="badge warning">Askıda</span>`;
  else if (stored && stored.ready === true) right = html`<span class="badge ok">Bu bilgisayara bağlı</span>`;
  else
    right = html`<button class="primary" data-action="setup" data-id=${r.id}>Bu bilgisayarı bağla</button>`;
  return html`<li class="card service">
    <div class="grow">
      <h3>${r.name}</h3>
      <p class="muted">${r.size ? r.size + " · " : ""}hizmet no ${r.id}${since ? " · alındı " + since : ""}</p>
      ${usage(r)}
    </div>
    <div>${right}</div>
  </li>`;
}

// The panel's services: the welcome screen (`welcome`) or the view.
export function serviceList(welcome) {
  const s = P.s;
  const R = P.remote;
  const heading = welcome
    ? "Hoş geldiniz" + (firstWord(s.userName) ? ", " + firstWord(s.userName) : "")
    : "Hizmetler";
  const list = Array.isArray(R.list) ? R.list.filter((r) => r && typeof r === "object") : null;
  let content;
  if (list === null) {
    content = R.loading
      ? html`<p class="muted" role="status">${spinner()} Hizmetler yükleniyor…</p>`
      : html`<button data-action="remote-refresh">Yenile</button>`;
  } else if (list.length === 0) {
    content = html`<div class="card empty">
      <h2>Dosya Yedekleme hizmetiniz yok</h2>
      <p>Bu uygulama Velmora Dosya Yedekleme alanınıza yedek alır. Paneldeki hesabınızda etkin bir Dosya Yedekleme hizmeti bulunamadı.</p>
      <div class="buttons">
        <button class="primary" data-url=${panelAddress("/dosya-yedekleme")}>Dosya Yedekleme satın al</button>
        <button data-action="remote-refresh" ?disabled=${R.loading}>Yenile</button>
      </div>
    </div>`;
  } else {
    content = html`<ul class="cards">${list.map(remoteCard)}</ul>
      <p><button data-action="remote-refresh" ?disabled=${R.loading}>Yenile</button></p>`;
  }
  return html`<section class=${welcome ? "welcome" : "view"} data-screen=${welcome ? "welcome" : "services"}>
    ${welcome ? html`<header class="top">${logo()}<button data-action="logout">Oturumu kapat</button></header>` : nothing}
    <h1 tabindex="-1" data-autofocus>${heading}</h1>
    <p>Yedeklerinizin saklanacağı Dosya Yedekleme alanını seçin.</p>
    ${alert("error", R.error)}
    ${content}
  </section>`;
}

function forgotHints() {
  return html`<details>
    <summary>Parolamı unuttum</summary>
    <ul>
      <li>İlk kurulumda kaydettiğiniz kurtarma dosyasını arayın: genellikle Belgeler klasöründe, adı "Velmora-Yedekleme-Kurtarma-…" ile başlar.</li>
      <li>Bu alanı kullanan başka bir bilgisayarda ya da telefonda parolayı okuyabilir veya sıfırlayabilirsiniz.</li>
      <li>Hiçbiri olmazsa müşteri panelinden uygulamanın yedeklerini silip yeniden başlayın.</li>
    </ul>
    <button type="button" data-url=${panelAddress("/account/hizmetler")}>Müşteri paneli</button>
  </details>`;
}

export function setupWizard() {
  const W = P.setup;
  const err = alert("error", W.error);
  let body;
  if (W.done === "managed") {
    body = html`<p data-autofocus tabindex="-1">Hazır. Yedekleriniz bu bilgisayarda şifrelenip öyle gönderilecek; şifreleme parolanızı Velmora güvenle saklıyor.</p>
      <button class="primary" data-action="setup-finish">Devam et</button>`;
  } else if (W.done === "own") {
    body = html`<p>Şifreleme parolanız ayarlandı. Yedekleriniz bu bilgisayarda şifrelenip öyle gönderilecek.</p>
      <h2 tabindex="-1" data-autofocus>Kurtarma bilgilerinizi kaydedin</h2>
      <p>Kurtarma dosyasını güvenli bir yerde saklayın: bu bilgisayar bozulursa yedeklerinize onunla ulaşırsınız.</p>
      <div class="buttons">
        <button data-action="kit" data-id=${W.id}>Kurtarma bilgilerini kaydet</button>
        <button class="primary" data-action="setup-finish">Devam et</button>
      </div>`;
  } else if (W.exists === null) {
    body = html`<p role="status">${spinner()} Depo bağlantısı hazırlanıyor…</p>`;
  } else if (W.exists) {
    body = html`<form data-action="setup-connect" aria-labelledby="setup-title">
        <p class="alert info">Bu alanda daha önce yedek alınmış (başka bir bilgisayardan ya da önceki kurulumdan). Devam etmek için o yedeklerin <strong>şifreleme parolasını</strong> girin.</p>
        <label>Şifreleme parolası <input name="password" type="password" autocomplete="off" required data-autofocus /></label>
        ${err}
        <div class="buttons">
          <button class="primary" type="submit" ?disabled=${W.busy}>${W.busy ? spinner() : nothing}Bağlan</button>
          <button type="button" data-action="setup-cancel">Vazgeç</button>
        </div>
      </form>
      ${forgotHints()}`;
  } else {
    body = html`<form data-action="setup-new" aria-labelledby="setup-title">
      <p>Yedekleriniz gönderilmeden önce bu bilgisayarda şifrelenir (AES-256). Şifreleme parolasını nasıl yönetmek istersiniz?</p>
      <fieldset>
        <legend class="sr-only">Parola yönetimi</legend>
        <label class="choice"><input type="radio" name="mode" value="managed" data-action="setup-mode" .checked=${W.managed} ?data-autofocus=${W.managed} />
          Parolayı Velmora saklasın <em>(önerilen)</em></label>
        <label class="choice"><input type="radio" name="mode" value="own" data-action="setup-mode" .checked=${!W.managed} />
          Kendi parolamı belirleyeceğim</label>
      </fieldset>
      ${W.managed
        ? nothing
        : html`<label>Şifreleme parolası (en az 10 karakter) <input name="password" type="password" autocomplete="new-password" /></label>
            <label>Parola (tekrar) <input name="again" type="password" autocomplete="new-password" /></label>
            <label class="check"><input type="checkbox" name="confirm" />
              Bu parolayı kaybedersem yedeklerimin <strong>kurtarılamayacağını</strong> anlıyorum. Velmora parolamı bilmez ve sıfırlayamaz.</label>`}
      ${err}
      <div class="buttons">
        <button class="primary" type="submit" ?disabled=${W.busy}>${W.busy ? spinner() : nothing}Devam et</button>
        <button type="button" data-action="setup-cancel">Vazgeç</button>
      </div>
    </form>`;
  }
  const name = (services().find((v) => v.id === W.id) || {}).name;
  const remote = Array.isArray(P.remote.list) ? P.remote.list.find((r) => r && r.id === W.id) : null;
  return html`<main class="center" data-screen="setup">
    <div class="card wide">
      ${logo()}
      <h1 id="setup-title">Kurulum${name || (remote && remote.name) ? html`: ${name || remote.name}` : nothing}</h1>
      ${body}
    </div>
  </main>`;
}

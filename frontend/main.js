// The page's start: shows the agent's state and polls it. The screens come
// later; every value from outside is set as text, never as markup.
const root = document.getElementById("app");
let last = null;
let lastSig = "";
let fatal = "";

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  for (const c of children) node.append(c instanceof Node ? c : String(c ?? ""));
  return node;
}

function row(label, value) {
  return [el("dt", {}, label), el("dd", {}, value)];
}

function render() {
  root.replaceChildren();
  root.append(el("h1", {}, "Velmora Yedekleme"));
  if (!last) {
    root.append(el("p", { class: fatal ? "error" : "muted", id: "waiting" },
      fatal || "Yedekleme ajanı başlatılıyor…"));
    return;
  }
  const s = last;
  const list = el("dl", { id: "state" },
    ...row("Sürüm", s.version),
    ...row("Oturum", s.loggedIn ? `${s.userName || ""} <${s.userEmail || ""}>` : "Oturum açılmadı"),
    ...row("Cihaz", s.deviceName || "—"),
    ...row("İş", s.job && s.job.running ? s.job.kind : "Yok"));
  root.append(list);
  const services = el("ul", { class: "services" });
  for (const svc of s.services || []) {
    services.append(el("li", {}, svc.name || svc.label || `#${svc.id}`));
  }
  root.append(services);
  document.body.dataset.drawn = String(Number(document.body.dataset.drawn || 0) + 1);
}

async function poll() {
  try {
    const s = await App.State();
    const sig = JSON.stringify(s);
    if (sig !== lastSig) {
      last = s;
      lastSig = sig;
      render();
    }
  } catch (e) {
    if (!last) {
      fatal = String(e && e.message ? e.message : e);
      render();
    }
  }
  setTimeout(poll, last && last.job && last.job.running ? 1000 : 5000);
}

render();
poll();

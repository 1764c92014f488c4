// What each action of the page does: one handler per data-action name,
// plus the loads a screen needs once it is drawn.
import { P, act, freshRestore, redraw, services, toast } from "./core.js";
import { parseClock, sameFolder } from "./format.js";
import { applyLang, fetchState, pageLang, restartPolling, resumePolling, stopPolling } from "./poll.js";
import { PAGE, currentSource, settleSelection } from "./restore.js";

const REMOTE_TTL = 300 * 1000;
const idOf = (el) => Number(el.dataset.id);
const intOr = (x, d) => (Number.isInteger(x) ? x : d);
const folderList = (v) => (v && Array.isArray(v.folders) ? v.folders.filter((f) => typeof f === "string") : []);

// ---- dialogs

let opener = null;

export function openModal(m) {
  opener = document.activeElement;
  P.modal = m;
  redraw();
}

export function closeModal() {
  P.modal = null;
  redraw();
  if (opener && document.contains(opener)) opener.focus();
  opener = null;
}

function confirmThen(title, text, ok, run) {
  openModal({ kind: "confirm", title, text, ok, danger: true, run });
}

// ---- loads

export async function loadRemote(force) {
  const R = P.remote;
  if (R.loading) return;
  if (!force && R.fetched && Date.now() - R.fetched < REMOTE_TTL) return;
  R.loading = true;
  R.fetched = Date.now();
  redraw();
  try {
    const list = await App.RemoteServices();
    R.list = Array.isArray(list) ? list : [];
    R.error = "";
  } catch (e) {
    R.error = e && e.message ? e.message : "Bilinmeyen hata";
  }
  R.loading = false;
  redraw();
}

async function loadSnapshots() {
  const R = P.restore;
  if (R.loading || !P.sid) return;
  R.loading = true;
  const sid = P.sid;
  try {
    const snaps = await App.Snapshots(sid);
    if (P.restore !== R) return; // another service meanwhile
    R.snaps = Array.isArray(snaps) ? snaps : [];
    R.error = "";
    settleSelection();
    R.entries = null;
    R.entriesFor = "";
  } catch (e) {
    if (P.restore !== R) return;
    R.error = e && e.message ? e.message : "Bilinmeyen hata";
  } finally {
    R.loading = false;
  }
  redraw();
}

async function loadEntries() {
  const R = P.restore;
  const key = JSON.stringify([R.snap, R.path]);
  R.entriesFor = key;
  R.entries = null;
  R.entriesError = "";
  R.shown = PAGE;
  try {
    const list = await App.Browse(P.sid, R.snap, R.path);
    if (P.restore !== R || R.entriesFor !== key) return; // the user moved on
    R.entries = Array.isArray(list) ? list : [];
  } catch (e) {
    if (P.restore !== R || R.entriesFor !== key) return;
    R.entriesError = e && e.message ? e.message : "Bilinmeyen hata";
  }
  redraw();
}

// Called after every redraw: fetches what the screen on view is missing.
export function ensureLoads(screen) {
  if (!P.s) return;
  if (screen === "welcome" || (screen === "main" && (P.view === "services" || P.view === "overview"))) {
    loadRemote(false);
  }
  if (screen === "main" && P.view === "restore") {
    const R = P.restore;
    if (R.snaps === null) {
      if (!R.loading && !R.error) loadSnapshots();
    } else if (R.snap && R.entriesFor !== JSON.stringify([R.snap, R.path])) {
      loadEntries();
    }
  }
}

// ---- sign-in

async function login(form) {
  const email = form.elements.email.value.trim();
  const password = form.elements.password.value;
  P.login = { ...P.login, email, busy: true, error: "" };
  redraw();
  const r = await act(() => App.Login(email, password), { fetch: false });
  if (r.ok && r.value && r.value.need2fa) {
    P.login = { step: "2fa", email, busy: false, error: "" };
  } else if (r.ok) {
    P.login = { step: "login", email: "", busy: false, error: "" };
    P.remote = { list: null, error: "", fetched: 0, loading: false };
  } else {
    P.login = { ...P.login, busy: false, error: r.error };
  }
  await fetchState();
}

async function login2fa(form) {
  const code = form.elements.code.value.trim();
  P.login = { ...P.login, busy: true, error: "" };
  redraw();
  const r = await act(() => App.Login2FA(code), { fetch: false });
  if (r.ok) {
    P.login = { step: "login", email: "", busy: false, error: "" };
    P.remote = { list: null, error: "", fetched: 0, loading: false };
  } else if (r.error.includes("yeniden giriş")) {
    P.login = { step: "login", email: P.login.email, busy: false, error: r.error };
  } else {
    P.login = { ...P.login, busy: false, error: r.error };
  }
  await fetchState();
}

function logout() {
  confirmThen(
    "Oturum kapatılsın mı?",
    "Oturumu kapattığınızda bu bilgisayarın yedekleme alanına erişimi kaldırılır. Yedekleriniz silinmez.",
    "Oturumu kapat",
    async () => {
      const r = await act(() => App.Logout(), { fetch: false });
      if (r.ok) {
        P.remote = { list: null, error: "", fetched: 0, loading: false };
        P.restore = freshRestore();
        P.view = "overview";
        P.login = { step: "login", email: "", busy: false, error: "" };
      }
      await fetchState();
    },
  );
}

// ---- setup wizard

function showService(id, view, message) {
  P.setup = null;
  P.sid = id;
  P.view = view;
  P.restore = freshRestore();
  if (message) toast(message);
}

async function startSetup(el) {
  const id = idOf(el);
  P.setup = { id, exists: null, busy: false, error: "", done: "", managed: true };
  redraw();
  const r = await act(() => App.SetupService(id));
  if (!P.setup || P.setup.id !== id) return;
  if (!r.ok) {
    P.setup = null;
  } else if (r.value && r.value.managed) {
    showService(id, "folders", "Bağlanıldı; şifreleme parolası Velmora'dan alındı.");
  } else {
    P.setup.exists = Boolean(r.value && r.value.repoExists);
  }
  redraw();
}

async function setupConnect(form) {
  const W = P.setup;
  if (W.busy) return;
  W.busy = true;
  W.error = "";
  redraw();
  const r = await act(() => App.SetPassword(W.id, form.elements.password.value, false));
  W.busy = false;
  if (r.ok) showService(W.id, "overview", "Depoya bağlanıldı.");
  else W.error = r.error;
  redraw();
}

async function setupNew(form) {
  const W = P.setup;
  if (W.busy) return;
  W.error = "";
  let call;
  if (W.managed) {
    call = () => App.SetupManaged(W.id);
  } else {
    const pw = form.elements.password.value;
    if (pw !== form.elements.again.value) W.error = "Parolalar aynı değil.";
    else if (!form.elements.confirm.checked) W.error = "Devam etmek için parola uyarısını onaylayın.";
    if (W.error) return redraw();
    call = () => App.SetPassword(W.id, pw, true);
  }
  W.busy = true;
  redraw();
  const r = await act(call);
  W.busy = false;
  if (r.ok) W.done = W.managed ? "managed" : "own";
  else W.error = r.error;
  redraw();
}

// ---- folders and schedule

async function setFolders(id, list) {
  await act(() => App.SetFolders(id, list));
}

async function addFolder(el) {
  const id = idOf(el);
  const r = await act(() => App.PickFolder("Yedeklenecek klasörü seçin"), { fetch: false });
  if (!r.ok || typeof r.value !== "string" || r.value === "") return;
  const v = services().find((x) => x.id === id);
  const list = folderList(v);
  if (list.some((f) => sameFolder(f, r.value, P.s.platform))) return toast("Bu klasör zaten listede.");
  await setFolders(id, [...list, r.value]);
}

function removeFolder(el) {
  const id = idOf(el);
  const path = el.dataset.path;
  confirmThen(
    "Klasör kaldırılsın mı?",
    "Bu klasör bundan sonra yedeklenmez. Daha önce alınmış yedekleri saklama süresi boyunca geri yükleyebilirsiniz.",
    "Kaldır",
    async () => {
      const v = services().find((x) => x.id === id);
      await setFolders(id, folderList(v).filter((f) => f !== path));
    },
  );
}

async function quickAdd(el) {
  const id = idOf(el);
  const v = services().find((x) => x.id === id);
  await setFolders(id, [...folderList(v), el.dataset.path]);
}

async function scheduleMode(el) {
  const id = idOf(el);
  const v = services().find((x) => x.id === id);
  const sch = (v && v.schedule) || {};
  await act(() => App.SetSchedule(id, el.value, intOr(sch.hour, 0), intOr(sch.minute, 0), intOr(sch.weekday, 0)));
}

async function scheduleSave(form) {
  const id = idOf(form);
  const v = services().find((x) => x.id === id);
  const sch = (v && v.schedule) || {};
  const mode = form.elements.mode.value;
  let hour = intOr(sch.hour, 0);
  let minute = intOr(sch.minute, 0);
  if (form.elements.time) {
    const at = parseClock(form.elements.time.value);
    if (!at) return toast("Saati SS:DD biçiminde girin.", "error");
    ({ hour, minute } = at);
  }
  const weekday = form.elements.weekday ? Number(form.elements.weekday.value) : intOr(sch.weekday, 0);
  const r = await act(() => App.SetSchedule(id, mode, hour, minute, weekday));
  if (r.ok) toast("Zamanlama kaydedildi.");
}

// ---- restore

function restoreAsk(el) {
  openModal({ kind: "restore", path: el.dataset.path || "", name: el.dataset.name || "", busy: false });
}

async function restoreGo(form) {
  const m = P.modal;
  if (!m || m.busy) return;
  const src = currentSource();
  const snap = P.restore.snap;
  const overwrite = form.elements.overwrite.checked;
  let target = "";
  if (form.elements.target.value !== "original") {
    const picked = await act(() => App.PickFolder("Geri yükleme hedef klasörü"), { fetch: false });
    if (!picked.ok || typeof picked.value !== "string" || picked.value === "") return;
    target = picked.value;
  }
  if (!src) return;
  m.busy = true;
  closeModal();
  const r = await act(() => App.Restore(P.sid, snap, m.path, target, overwrite));
  if (r.ok) restartPolling();
}

// ---- settings

async function sendSettings(change) {
  const st = (P.s && P.s.settings) || {};
  const next = {
    pauseOnBattery: Boolean(st.pauseOnBattery),
    pauseOnMetered: Boolean(st.pauseOnMetered),
    uploadLimitMbps: intOr(st.uploadLimitMbps, 0),
    lang: typeof st.lang === "string" ? st.lang : "",
    ...change,
  };
  await act(() => App.SetSettings(next.pauseOnBattery, next.pauseOnMetered, next.uploadLimitMbps, next.lang));
}

async function changePassword(form) {
  const m = P.modal;
  if (!m || m.busy) return; // a second submit while busy is ignored
  const pw = form.elements.password.value;
  const keep = form.elements.keep.checked;
  m.error = "";
  if ([...pw].length < 10) m.error = "Şifreleme parolası en az 10 karakter olmalı.";
  else if (pw !== form.elements.again.value) m.error = "Parolalar aynı değil.";
  else if (!keep && !form.elements.confirm.checked) m.error = "Devam etmek için parola uyarısını onaylayın.";
  if (m.error) return redraw();
  m.busy = true;
  redraw();
  const r = await act(() => App.ChangePassword(m.id, pw, keep));
  m.busy = false;
  if (r.ok) m.done = true;
  else m.error = r.error;
  redraw();
}

async function saveKit(el) {
  const r = await act(() => App.SaveRecoveryKit(idOf(el)), { fetch: false });
  if (r.ok && typeof r.value === "string" && r.value !== "") toast("Kurtarma bilgileri kaydedildi: " + r.value);
}

async function applyUpdate() {
  toast("Güncelleme indiriliyor…");
  // The agent and this window end once the installer runs; a poll now
  // would only start the old agent again.
  stopPolling();
  const r = await act(() => App.ApplyUpdate(), { fetch: false });
  if (!r.ok) {
    // The agent refused and is still there: keep following it.
    resumePolling();
  }
}

function quit() {
  confirmThen("Ajan kapatılsın mı?", "Uygulamayı yeniden açana dek otomatik yedek alınmaz.", "Kapat", async () => {
    stopPolling();
    await act(() => App.QuitAgent(), { fetch: false });
  });
}

// ---- the table

export const CLICK = {
  "login-back": () => {
    P.login = { step: "login", email: P.login.email, busy: false, error: "" };
    redraw();
  },
  logout,
  "remote-refresh": () => loadRemote(true),
  setup: startSetup,
  "setup-cancel": () => {
    P.setup = null;
    redraw();
  },
  "setup-finish": () => {
    showService(P.setup.id, "folders");
    redraw();
  },
  kit: saveKit,
  update: applyUpdate,
  backup: async (el) => {
    const r = await act(() => App.StartBackup(idOf(el)));
    if (r.ok) restartPolling();
  },
  cancel: () => act(() => App.Cancel()),
  "folder-add": addFolder,
  "folder-remove": removeFolder,
  "folder-quick": quickAdd,
  "restore-reload": () => {
    P.restore = { ...freshRestore(), source: P.restore.source, snap: P.restore.snap, path: P.restore.path };
    redraw();
  },
  "restore-open": (el) => {
    P.restore.path = el.dataset.path || "";
    redraw();
  },
  "restore-more": () => {
    P.restore.shown += PAGE;
    redraw();
  },
  "restore-ask": restoreAsk,
  "show-folder": (el) => act(() => App.ShowInFolder(el.dataset.path), { fetch: false }),
  "modal-close": closeModal,
  "confirm-yes": async () => {
    const m = P.modal;
    closeModal();
    if (m && m.run) await m.run();
  },
  "chpass-open": (el) => {
    const v = services().find((x) => x.id === idOf(el));
    openModal({ kind: "chpass", id: idOf(el), managed: Boolean(v && v.managed), busy: false, error: "", done: false });
  },
  "service-remove": (el) => {
    const id = idOf(el);
    confirmThen(
      "Hizmet bu bilgisayardan kaldırılsın mı?",
      "Bu bilgisayar bu alana yedek almayı bırakır ve erişim anahtarı silinir. Alandaki yedekler silinmez.",
      "Kaldır",
      () => act(() => App.RemoveService(id)),
    );
  },
  "services-open": () => {
    P.view = "services";
    redraw();
    loadRemote(true);
  },
  quit,
};

export const CHANGE = {
  "pick-service": (el) => {
    P.sid = Number(el.value);
    P.restore = freshRestore();
    redraw();
  },
  "setup-mode": (el) => {
    P.setup.managed = el.value === "managed";
    redraw();
  },
  realtime: async (el) => {
    const on = el.checked;
    const r = await act(() => App.SetRealtime(idOf(el), on));
    if (r.ok) toast(on ? "Anlık yedekleme açıldı." : "Anlık yedekleme kapatıldı.");
  },
  "schedule-mode": scheduleMode,
  "restore-source": (el) => {
    const R = P.restore;
    R.source = el.value;
    R.snap = "";
    R.path = "";
    settleSelection();
    redraw();
  },
  "restore-snap": (el) => {
    P.restore.snap = el.value;
    P.restore.path = "";
    redraw();
  },
  "setting-battery": (el) => sendSettings({ pauseOnBattery: el.checked }),
  "setting-metered": (el) => sendSettings({ pauseOnMetered: el.checked }),
  "setting-limit": (el) => sendSettings({ uploadLimitMbps: Number(el.value) }),
  "setting-lang": async (el) => {
    applyLang(pageLang({ settings: { lang: el.value } }));
    await sendSettings({ lang: el.value });
  },
  autostart: (el) => act(() => App.SetAutostart(el.checked)),
};

export const SUBMIT = {
  login,
  login2fa,
  "setup-connect": setupConnect,
  "setup-new": setupNew,
  "schedule-save": scheduleSave,
  "restore-go": restoreGo,
  chpass: changePassword,
};


// The page's screens in headless Chromium, loaded through the browser mode
// of the real executable, with a recording App fed State fixtures.
"use strict";
const assert = require("node:assert/strict");
const { Harness, until, screenIs, text, count, callsOf } = require("./page_harness.cjs");
const F = require("./page_fixtures.cjs");

const h = new Harness();
const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// Opens a page, runs `body`, and checks that it stayed clean.
async function withPage(state, opts, body) {
  const t = await h.open(state, { clock: F.NOW, ...opts });
  await body(t);
  const violations = await t.page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], "security policy violations");
  assert.deepEqual(t.errors, [], "console and page errors");
}

const click = (t, selector) => t.page.click(selector);
// "enabled", "disabled" or "missing" for each button label.
const buttonStates = (t, labels) =>
  t.page.evaluate((ls) => {
    const out = {};
    const buttons = [...document.querySelectorAll("#app button")];
    for (const l of ls) {
      const b = buttons.find((x) => x.textContent.trim() === l);
      out[l] = b ? (b.disabled ? "disabled" : "enabled") : "missing";
    }
    return out;
  }, labels);

// Waits until the page shows every text of `wanted` (one or a list).
async function hasText(t, wanted) {
  const all = [].concat(wanted);
  return until(async () => {
    const seen = await text(t);
    return all.every((x) => seen.includes(x));
  }, JSON.stringify(all)).catch(async (e) => {
    throw new Error(e.message + "\npage text:\n" + (await text(t)));
  });
}

// ---- one table: fixture → screen, key texts, enabled and disabled actions

const ready2 = [F.service(), F.service({ id: 9, name: "Ev", size: "20 GB", folders: [] })];
const table = [
  { name: "no agent", fresh: true, state: () => { throw new Error("Yedekleme ajanı başlatılamadı: izin yok"); },
    screen: "waiting", texts: ["Yedekleme ajanı başlatılamadı: izin yok"] },
  { name: "signed out", state: F.state({ loggedIn: false, services: [] }), screen: "signin",
    texts: ["Müşteri paneli e-postanız ve şifrenizle giriş yapın.", "Sürüm 1.2.1", "Şifrenizi mi unuttunuz?"],
    enabled: ["Giriş yap", "Panelden sıfırlayın"] },
  { name: "revoked", state: F.state({ revoked: true }), screen: "signin",
    texts: ["Bu cihazın erişimi kapatılmış ya da oturumunuzun süresi dolmuş. Yeniden giriş yapın."] },
  { name: "no panel services", fresh: true, state: F.state({ services: [] }), screen: "welcome", answers: { RemoteServices: [] },
    texts: ["Hoş geldiniz, Ayşe", "Dosya Yedekleme hizmetiniz yok"], enabled: ["Dosya Yedekleme satın al", "Yenile", "Oturumu kapat"] },
  { name: "panel services", fresh: true, state: F.state({ services: [F.service({ ready: false })] }), screen: "welcome",
    answers: { RemoteServices: [F.remote(), F.remote({ id: 8, name: "Askıdaki", status: "suspended", used: null })] },
    texts: ["100 GB · hizmet no 7 · alındı 12.03.2024", "42,0 GB / 100,0 GB", "Askıda", "— / 100,0 GB"],
    enabled: ["Bu bilgisayarı bağla"] },
  { name: "no folders", state: F.state({ services: [F.service({ folders: [], lastRun: F.NEVER })] }), screen: "main",
    // An agent that keeps no run history: no chart card at all.
    texts: ["Yedeklenecek klasörleri seçin", "Henüz hangi klasörlerin yedekleneceğini seçmediniz.", "Klasör seçilmedi."],
    absentSelectors: ["[data-card=runs]"],
    enabled: ["Klasör seç"], missing: ["Şimdi yedekle"], absentTexts: ["Anlık yedekleme", "Son çalışmalar"] },
  { name: "first backup failed", state: F.state({ services: [F.service({ lastRun: F.NEVER, lastStatus: "error", lastError: "Depoya erişim reddedildi." })] }),
    screen: "main", texts: ["İlk yedek bekleniyor", "Son deneme başarısız oldu.", "Depoya erişim reddedildi."] },
  { name: "last failed", state: F.state({ services: [F.service({ lastStatus: "error", lastError: "Ağ yok." })] }), screen: "main",
    texts: ["Son yedekleme başarısız", "Son yedek 2 saat önce", "Ağ yok."] },
  { name: "partial", state: F.state({ services: [F.service({ lastStatus: "partial", lastError: "3 dosya okunamadı (kullanımda ya da izin yok)" })] }),
    screen: "main", texts: ["Son yedek eksik tamamlandı", "3 dosya okunamadı"] },
  { name: "stale", state: F.state({ services: [F.service({ lastRun: F.ago(4 * 86400) })] }), screen: "main", texts: ["Yedek eskidi", "4 gün önce"] },
  { name: "up to date", state: F.state({ services: [F.service({ runs: F.runs() })] }), screen: "main",
    texts: ["Yedekleriniz güncel", "Sonraki otomatik yedek: 30 dk sonra", "Her gün 02:30", "Anlık yedekleme açık — son yükleme: 10 dk önce",
      "1.200 dosya · 5,0 GB", "henüz yedeklenmedi", "42,0 GB / 100,0 GB"],
    enabled: ["Şimdi yedekle"], missing: ["Durdur"] },
  { name: "due run", state: F.state({ services: [F.service({ nextRun: F.ago(300), schedule: { mode: "manual", hour: 0, minute: 0, weekday: 0 } })] }),
    screen: "main", texts: ["Sonraki otomatik yedek: birazdan", "Yalnız elle"], absentTexts: ["5 dk önce"] },
  { name: "manual", state: F.state({ services: [F.service({ nextRun: F.NEVER, schedule: { mode: "manual", hour: 1, minute: 2, weekday: 0 } })] }),
    screen: "main", texts: ["Otomatik yedek kapalı (elle)"] },
  { name: "backup running", state: F.state({ job: F.job() }), screen: "main",
    texts: ["Yedekleniyor…", "Ofis yedeği · %40", "420 / 1.000", "4,0 GB / 10,0 GB", "700,0 MB", "/home/ayse/Belgeler/rapor.odt"],
    enabled: ["Durdur"], missing: ["Şimdi yedekle"] },
  { name: "real-time running", state: F.state({ job: F.job({ trigger: "realtime", estBytes: 0 }) }), screen: "main",
    texts: ["Değişiklikler yükleniyor…", "hazırlanıyor"] },
  { name: "restore running", state: F.state({ job: F.job({ kind: "restore", restore: { files: 12, bytes: 1024 ** 2, total: 4 * 1024 ** 2, skipped: 0, errors: 0, target: "" } }) }),
    screen: "main", texts: ["Geri yükleniyor…", "12 dosya · 1,0 MB / 4,0 MB"], enabled: ["Durdur"] },
  { name: "job elsewhere", state: F.state({ services: ready2, job: F.job({ serviceId: 9 }) }), screen: "main",
    texts: ["Başka bir hizmette işlem sürüyor."], disabled: ["Şimdi yedekle"], selector: "select[data-action=pick-service]" },
  { name: "real-time states", state: F.state({ services: [F.service({ rt: { state: "backoff", reason: "", pending: 0, retry: F.later(600) } })] }),
    screen: "main", texts: ["Anlık yedekleme: son deneme başarısız, 10 dk sonra yeniden denenecek"] },
  { name: "real-time off", state: F.state({ services: [F.service({ rt: { state: "off" } })] }), screen: "main",
    texts: ["Anlık yedekleme kapalı"], enabled: ["Aç"] },
  { name: "update", state: F.state({ update: { version: "1.3.0", notes: "Daha hızlı geri yükleme", url: "", sha256: "", size: 1, sig: "" } }),
    screen: "main", texts: ["Yeni sürüm hazır: 1.3.0 — Daha hızlı geri yükleme"], enabled: ["Şimdi güncelle"] },
  { name: "folders view", state: F.state({ services: [F.service({ folders: ["/home/ayse/belgeler"] })] }), view: "folders", screen: "main",
    // Linux tells "belgeler" and "Belgeler" apart: both chips stay.
    texts: ["+ Belgeler", "+ Müzik", "Ne sıklıkla", "Saat", "Saklama: son 10 yedek"], enabled: ["Klasör ekle", "Kaydet"] },
  { name: "folders on windows", fresh: true, state: F.state({ platform: "windows", services: [F.service({ folders: ["C:\\Users\\ayse\\documents"] })] }),
    view: "folders", screen: "main", answers: { SuggestedFolders: [{ label: "Belgeler", path: "C:\\Users\\ayse\\Documents" }] },
    texts: ["Zamanlama"], absentTexts: ["+ Belgeler"] },
  { name: "restore view", state: F.state(), view: "restore", screen: "main",
    texts: ["Bir yedek sürümü seçin", "(en son)", "Faturalar", "rapor.odt", "2 KB · "], enabled: ["Bu klasörün tamamını geri yükle", "Yenile"] },
  { name: "restore empty", fresh: true, state: F.state(), view: "restore", screen: "main", answers: { Snapshots: [] }, texts: ["Bu alanda henüz yedek yok."] },
  { name: "settings", state: F.state({ services: [F.service(), F.service({ id: 9, name: "Ev", ready: false, managed: false })] }),
    view: "settings", screen: "main",
    texts: ["Bu cihaz: masa", "parola Velmora'da saklanıyor", "Kurulum tamamlanmadı", "Sürüm 1.2.1", "Güncel", "Tarifeli bağlantıda"],
    enabled: ["Kurtarma bilgileri", "Parolayı değiştir", "Kurulumu tamamla", "Hizmet ekle", "Kapat", "Müşteri paneli"] },
];

// What the rows share unless they say otherwise.
const tableAnswers = {
  RemoteServices: [F.remote(), F.remote({ id: 8, name: "Askıdaki", status: "suspended", used: null })],
  SuggestedFolders: [{ label: "Belgeler", path: "/home/ayse/Belgeler" }, { label: "Müzik", path: "/home/ayse/Müzik" }],
  Snapshots: F.snaps(),
  Browse: F.entries(),
};

// The next row on the page already open: its state arrives by a poll at
// the fixtures' "now", as it would from the agent.
async function swapState(t, row) {
  await t.page.evaluate(() => document.activeElement && document.activeElement.blur());
  const drawn = () => t.page.evaluate(() => Number(document.body.dataset.drawn || 0));
  const d0 = await drawn();
  t.answers = { ...t.answers, ...tableAnswers, ...(row.answers || {}) };
  t.state = row.state;
  await t.page.clock.setSystemTime(new Date(F.NOW.getTime() - 5000));
  await t.page.clock.runFor(5000);
  await until(async () => (await drawn()) > d0, "the row's state drawn");
}

async function checkRow(t, row) {
  await screenIs(t, row.screen);
  if (row.screen === "main") await click(t, `[data-view=${row.view || "overview"}]`);
  await hasText(t, row.texts || []);
  const all = await text(t);
  for (const x of row.absentTexts || []) assert.ok(!all.includes(x), `${x} should be absent`);
  const want = {};
  for (const [list, st] of [[row.enabled, "enabled"], [row.disabled, "disabled"], [row.missing, "missing"]]) {
    for (const b of list || []) want[b] = st;
  }
  assert.deepEqual(await buttonStates(t, Object.keys(want)), want);
  if (row.selector) assert.ok(await t.page.$(row.selector), row.selector);
  for (const sel of row.absentSelectors || []) assert.equal(await t.page.$(sel), null, sel);
  if (row.screen === "main" && !row.selector) {
    assert.equal(await t.page.$("select[data-action=pick-service]"), null, "one service, no picker");
  }
}

test("fixture table: every screen and view", async () => {
  // Rows share one loaded page where they can: a row marked fresh (it needs
  // answers the page fetches only once) and the row after it load anew.
  let loaded = false;
  for (const row of table) {
    const body = (t) => checkRow(t, row);
    try {
      if (row.fresh || !loaded) {
        await withPage(row.state, { answers: { ...tableAnswers, ...(row.answers || {}) } }, body);
        loaded = !row.fresh;
      } else {
        const t = h.tab;
        await swapState(t, row);
        await body(t);
        assert.deepEqual(t.errors, [], "console and page errors");
      }
    } catch (e) {
      e.message = `[${row.name}] ${e.message}`;
      throw e;
    }
  }
});

test("the chart shows the last 30 runs, partial and failed ones marked", async () => {
  await withPage(F.state({ services: [F.service({ runs: F.runs() })] }), {}, async (t) => {
    await screenIs(t, "main");
    const chart = await t.page.evaluate(() => {
      const svg = document.querySelector(".chart svg");
      return {
        bars: svg.querySelectorAll("g.run").length,
        partial: svg.querySelectorAll("g.run.partial").length,
        failed: svg.querySelectorAll("g.run.failed .cross").length,
        label: svg.getAttribute("aria-label"),
        line: svg.querySelector("polyline.duration").getAttribute("points").split(" ").length,
      };
    });
    assert.deepEqual(chart, {
      bars: 30, partial: 1, failed: 1, line: 30,
      label: "Son 30 çalışma: 28 tamamlandı, 1 eksik, 1 başarısız ya da durduruldu",
    });
  });
});

// ---- polling on the page clock

test("polling: 5 s idle, 1 s during a job, unchanged answers draw nothing", async () => {
  await withPage(F.state(), {}, async (t) => {
    await screenIs(t, "main");
    const drawn = () => t.page.evaluate(() => Number(document.body.dataset.drawn));
    const states = () => count(t, "State");
    await until(async () => (await drawn()) > 0, "first draw");
    const n0 = states();
    await t.page.clock.runFor(4900);
    assert.equal(states(), n0, "no poll before 5 s");
    await t.page.clock.runFor(100);
    await until(() => states() === n0 + 1, "poll at 5 s");
    const d0 = await drawn();
    // The same answer again: no redraw.
    await t.page.clock.runFor(5000);
    await until(() => states() === n0 + 2, "second poll");
    await t.page.evaluate(() => 0);
    assert.equal(await drawn(), d0, "unchanged answer redrew");
    // A running job: answered, drawn, and polled every second.
    t.state = F.state({ job: F.job() });
    await t.page.clock.runFor(5000);
    await hasText(t, "Yedekleniyor…");
    const n1 = states();
    await t.page.clock.runFor(999);
    assert.equal(states(), n1);
    await t.page.clock.runFor(1);
    await until(() => states() === n1 + 1, "poll at 1 s during a job");
  });
});

test("starting a backup polls at the job's rhythm at once", async () => {
  await withPage(F.state(), { answers: { StartBackup: null } }, async (t) => {
    await screenIs(t, "main");
    await click(t, "button[data-action=backup]");
    await until(() => count(t, "StartBackup") === 1, "StartBackup");
    assert.deepEqual(callsOf(t, "StartBackup")[0].args, [7]);
    await until(() => count(t, "State") >= 2, "state after the action");
    const n = count(t, "State");
    await t.page.evaluate(() => 0);
    await t.page.clock.runFor(1000);
    await until(() => count(t, "State") === n + 1, "poll 1 s after starting");
  });
});

test("after ApplyUpdate nothing polls any more", async () => {
  const st = F.state({ update: { version: "1.3.0", notes: "", url: "", sha256: "", size: 1, sig: "" } });
  await withPage(st, { answers: { ApplyUpdate: null } }, async (t) => {
    await screenIs(t, "main");
    await click(t, "button[data-action=update]");
    await until(() => count(t, "ApplyUpdate") === 1, "ApplyUpdate");
    await hasText(t, "Güncelleme indiriliyor…");
    const n = count(t, "State");
    await t.page.clock.runFor(30000);
    await t.page.evaluate(() => 0);
    assert.equal(count(t, "State"), n, "polled after the update started");
  });
});

// ---- focus deferral

test("a poll's redraw waits while the user types, and the typing survives", async () => {
  await withPage(F.state({ loggedIn: false, userEmail: "" }), {}, async (t) => {
    await screenIs(t, "signin");
    // The focus starts in the first empty field.
    assert.equal(await t.page.evaluate(() => document.activeElement.name), "email");
    await t.page.keyboard.type("ayse@exa");
    t.state = F.state({ loggedIn: false, userEmail: "", revoked: true });
    const n = count(t, "State");
    await t.page.clock.runFor(5000);
    await until(() => count(t, "State") === n + 1, "poll");
    await t.page.evaluate(() => 0);
    assert.ok(!(await text(t)).includes("erişimi kapatılmış"), "redrew under typing");
    await t.page.keyboard.press("Tab"); // into the password field: still typing
    await t.page.evaluate(() => 0);
    assert.ok(!(await text(t)).includes("erişimi kapatılmış"));
    await t.page.keyboard.press("Tab"); // onto the button: now it draws
    await hasText(t, "erişimi kapatılmış");
    assert.equal(await t.page.inputValue("input[name=email]"), "ayse@exa");
  });
});

// ---- completion announcements by job id

test("announcements: a job that failed before any poll saw it, once, in request order", async () => {
  const finished = F.job({ running: false, finished: F.ago(1), error: "Ağ yok." });
  await withPage(F.state(), { answers: { Cancel: null } }, async (t) => {
    await screenIs(t, "main");
    t.state = F.state({ job: finished });
    // A poll and an action's fetch race with the same finished job.
    await t.page.clock.runFor(5000);
    await click(t, "button[data-action=backup]").catch(() => {});
    await hasText(t, "Yedekleme tamamlanamadı: Ağ yok.");
    await until(() => count(t, "State") >= 3, "both answers");
    await t.page.clock.runFor(5000);
    await until(() => count(t, "State") >= 4, "another poll");
    await t.page.evaluate(() => 0);
    const toasts = await t.page.evaluate(() => window.__toasts);
    assert.deepEqual(toasts.filter((x) => x.includes("tamamlanamadı")), ["error:Yedekleme tamamlanamadı: Ağ yok."]);
  });
});

test("announcements: an older answer arriving late is not applied", async () => {
  await withPage(F.state({ job: F.job() }), {}, async (t) => {
    await screenIs(t, "main");
    await hasText(t, "Yedekleniyor…");
    // The next poll's answer (still running) is held back; the fetch after
    // an action brings the finished job first.
    let release;
    const held = new Promise((r) => (release = r));
    t.hold = async (call) => {
      if (call.method === "State" && !t.heldOnce) {
        t.heldOnce = true;
        await held;
      }
    };
    const runningState = t.state;
    await t.page.clock.runFor(1000); // poll: held, will answer "running"
    await until(() => t.heldOnce, "held poll");
    t.hold = null;
    t.state = F.state({ job: F.job({ running: false, finished: F.ago(1) }) });
    await click(t, "button[data-action=cancel]");
    await hasText(t, "Yedekleme tamamlandı.");
    t.state = runningState;
    release();
    await t.page.evaluate(() => 0);
    await new Promise((r) => setTimeout(r, 100));
    assert.ok(!(await text(t)).includes("Yedekleniyor…"), "a stale answer was applied");
  });
});

test("announcements: partial is a warning naming the error; restore opens the restored dialog; none at start", async () => {
  const done = F.job({ id: 2, running: false, finished: F.ago(1) });
  await withPage(F.state({ job: F.job({ id: 1, running: false, finished: F.ago(99), error: "eski" }) }), {}, async (t) => {
    await screenIs(t, "main");
    t.state = F.state({ job: done, services: [F.service({ lastStatus: "partial", lastError: "3 dosya okunamadı (kullanımda ya da izin yok)" })] });
    await t.page.clock.runFor(5000);
    await hasText(t, "Yedekleme eksik tamamlandı: 3 dosya okunamadı");
    t.state = F.state({
      job: F.job({ id: 3, kind: "restore", running: false, finished: F.ago(1),
        restore: { files: 3, bytes: 4096, total: 4096, skipped: 0, errors: 2, target: "/tmp/geri" } }),
    });
    await t.page.clock.runFor(5000);
    await t.page.waitForSelector("[data-dialog=restored]");
    await hasText(t, "3 dosya, 4 KB geri yüklendi.");
    await hasText(t, "2 öğe yazılamadı");
    const toasts = await t.page.evaluate(() => window.__toasts);
    assert.deepEqual(toasts, ["warning:Yedekleme eksik tamamlandı: 3 dosya okunamadı (kullanımda ya da izin yok)"]);
    await click(t, "[data-dialog=restored] button[data-action=show-folder]");
    await until(() => count(t, "ShowInFolder") === 1, "ShowInFolder");
    assert.deepEqual(callsOf(t, "ShowInFolder")[0].args, ["/tmp/geri"]);
    await click(t, "[data-dialog=restored] button[data-action=modal-close]");
    t.state = F.state({ job: F.job({ id: 4, kind: "restore", running: false, finished: F.ago(1), error: "İşlem durduruldu." }) });
    await t.page.clock.runFor(5000);
    await hasText(t, "Geri yükleme tamamlanamadı: İşlem durduruldu.");
    assert.equal(await t.page.$("[data-dialog]"), null);
  });
});

// ---- hostile text everywhere

const HOSTILE = [
  '<img src=x onerror="window.__pwned=(window.__pwned||0)+1;App.QuitAgent()">',
  '"><script>window.__pwned=1</script><b x="',
  "'); App.ChangePassword(7, 'xxxxxxxxxx', false); ('",
  "\u202Egnp.exe\u202C \u200F مرحبا",
  "<svg onload=window.__pwned=1>",
  "javascript:window.__pwned=1",
  "x".repeat(10000),
];

// Every string of `value` replaced by hostile text, in turn.
function hostile(value, i = { n: 0 }) {
  if (typeof value === "string") return HOSTILE[i.n++ % HOSTILE.length];
  if (Array.isArray(value)) return value.map((v) => hostile(v, i));
  if (value && typeof value === "object") {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = hostile(v, i);
    return out;
  }
  return value;
}

test("hostile text in every field runs no script and breaks nothing", async () => {
  // The fields that steer the page keep usable values; every text is hostile.
  const svc = (over) => ({
    ...hostile(F.service({ runs: F.runs() })),
    id: 7, ready: true, ...over,
  });
  const base = hostile(F.state());
  const st = { ...base, loggedIn: true, revoked: false, services: [svc({}), svc({ id: 9, ready: true })],
    settings: { ...base.settings, lang: "tr" }, platform: "linux" };
  const fail = () => { throw new Error(HOSTILE[0]); };
  const answers = {
    RemoteServices: hostile([F.remote()]).map((r) => ({ ...r, id: 7 })),
    Snapshots: hostile(F.snaps()).map((s, i) => ({ ...s, thisDevice: i === 0 })),
    Browse: hostile(F.entries()),
    SuggestedFolders: hostile([{ label: "Belgeler", path: "/x" }]),
    StartBackup: fail,
  };
  const visit = async (t) => {
    for (const view of ["overview", "folders", "restore", "settings"]) {
      await t.page.click(`[data-view=${view}]`);
      await t.page.waitForSelector(`[data-screen=${view}]`);
    }
    await t.page.click("button[data-action=services-open]");
    await t.page.waitForSelector("[data-screen=services] li.card.service");
    await t.page.click("[data-view=overview]");
  };
  await withPage(st, { answers }, async (t) => {
    await screenIs(t, "main");
    await visit(t);
    // A failing action shows the hostile error as a message.
    await t.page.click("button[data-action=backup]");
    await until(async () => (await t.page.evaluate(() => window.__toasts.length)) > 0, "error message");
    // Running job with hostile texts, the restore dialog, the update banner.
    t.state = { ...st, job: { ...hostile(F.job()), id: 5, running: true, serviceId: 7 },
      update: hostile({ version: "9", notes: "n", url: "u", sha256: "s", size: 1, sig: "g" }) };
    await t.page.clock.runFor(5000);
    await t.page.waitForSelector("[data-card=progress]");
    await t.page.click("[data-view=restore]");
    await t.page.waitForSelector("button[data-action=restore-ask][data-name]");
    await t.page.click("ul.entries button[data-action=restore-ask]");
    await t.page.waitForSelector("[data-dialog=restore]");
    await t.page.keyboard.press("Escape");
    // A finished restore with a hostile target and a hostile failure.
    t.state = { ...t.state, job: { ...hostile(F.job({ kind: "restore" })), kind: "restore", id: 6, running: false, error: "" } };
    await t.page.clock.runFor(1000);
    await t.page.waitForSelector("[data-dialog=restored]");
    const seen = await text(t);
    assert.ok(seen.includes("<img src=x onerror="), "hostile text shows as text");
    const pwned = await t.page.evaluate(() => window.__pwned);
    assert.equal(pwned, undefined, "script ran");
    for (const m of ["QuitAgent", "ChangePassword", "Restore", "RemoveService", "Logout", "OpenURL"]) {
      assert.equal(count(t, m), 0, m + " was called");
    }
  });
  // The sign-in and welcome screens with hostile texts.
  await withPage({ ...base, loggedIn: false, revoked: true }, {}, async (t) => {
    await screenIs(t, "signin");
    assert.equal(await t.page.evaluate(() => window.__pwned), undefined);
  });
  await withPage({ ...base, loggedIn: true, revoked: false, services: [] }, { answers }, async (t) => {
    await screenIs(t, "welcome");
    await t.page.waitForSelector("li.card.service");
    assert.equal(await t.page.evaluate(() => window.__pwned), undefined);
  });
});

// ---- bad input

test("bad input: missing fields, unknown values, odd times, 1,000 services, 100,000 entries", async () => {
  const odd = [
    {},
    { loggedIn: true },
    { loggedIn: true, services: [{}] },
    { loggedIn: true, services: [null, 3, { id: 1, ready: true, lastRun: "0001-01-01T00:00:00Z", nextRun: "bozuk", schedule: { mode: "yearly" },
      lastStatus: "mystery", folders: "/not/a/list", rt: { state: "dancing" }, lastResults: "x" }], job: { running: true, kind: "format", serviceId: 1 } },
    F.state({ services: [F.service({ lastRun: F.later(86400 * 400), nextRun: "0001-01-01T00:00:00Z", schedule: { mode: "daily" } })] }),
  ];
  // The first as the page's first answer, the others by polls.
  await withPage(odd[0], {}, async (t) => {
    for (const [i, st] of odd.entries()) {
      if (i > 0) await swapState(t, { state: st });
      await until(async () => (await t.page.evaluate(() => document.body.dataset.screen)) !== "waiting", "a screen");
      assert.ok((await text(t)).trim().length > 0, "blank page for " + JSON.stringify(st).slice(0, 80));
    }
    // An unreadable schedule time shows an empty field, not 00:00.
    await screenIs(t, "main");
    await hasText(t, "Her gün");
    await t.page.click("[data-view=folders]");
    assert.equal(await t.page.inputValue("input[name=time]"), "");
  });
  // Services with only what the picker needs: the rest is missing, as bad input may be.
  const many = F.state({ services: [F.service(), ...Array.from({ length: 999 }, (_, i) => ({ id: i + 100, name: "Hizmet " + i, size: "1 GB", ready: true }))] });
  const when = F.ago(60);
  const huge = Array.from({ length: 100000 }, (_, i) => ({ name: `d${i}`, dir: false, size: i, modTime: when }));
  await withPage(many, { answers: { Snapshots: F.snaps(), Browse: huge } }, async (t) => {
    await screenIs(t, "main");
    assert.equal(await t.page.$$eval("select[data-action=pick-service] option", (o) => o.length), 1000);
    await t.page.click("[data-view=restore]");
    await t.page.waitForSelector("ul.entries");
    assert.equal(await t.page.$$eval("ul.entries > li", (l) => l.length), 1000);
    await hasText(t, "Daha fazla göster (99.000 öğe daha)");
    await t.page.click("button[data-action=restore-more]");
    await until(async () => (await t.page.$$eval("ul.entries > li", (l) => l.length)) === 2000, "2,000 entries");
  });
});

// ---- keyboard paths

async function tabTo(t, predicate, what) {
  for (let i = 0; i < 40; i++) {
    if (await t.page.evaluate(predicate)) return;
    await t.page.keyboard.press("Tab");
  }
  throw new Error("Tab never reached " + what);
}

test("keyboard only: sign in with the second factor", async () => {
  const st = F.state({ loggedIn: false, userEmail: "" });
  const answers = {
    Login: () => ({ need2fa: true }),
    Login2FA: ([code]) => {
      if (code !== "123456") throw new Error("Kod hatalı.");
      t2.state = F.state();
      return null;
    },
  };
  let t2;
  await withPage(st, { answers }, async (t) => {
    t2 = t;
    await screenIs(t, "signin");
    await t.page.keyboard.type("ayse@example.com");
    await t.page.keyboard.press("Tab");
    await t.page.keyboard.type("gizli parola");
    await t.page.keyboard.press("Enter");
    await until(() => count(t, "Login") === 1, "Login");
    assert.deepEqual(callsOf(t, "Login")[0].args, ["ayse@example.com", "gizli parola"]);
    await hasText(t, "İki adımlı doğrulama");
    assert.equal(await t.page.evaluate(() => document.activeElement.name), "code");
    await t.page.keyboard.type("000000");
    await t.page.keyboard.press("Enter");
    await hasText(t, "Kod hatalı.");
    await t.page.fill("input[name=code]", "");
    await t.page.focus("input[name=code]");
    await t.page.keyboard.type("123456");
    await t.page.keyboard.press("Enter");
    await screenIs(t, "main");
  });
});

test("sign-in: an expired challenge returns to the first step; the form keeps the e-mail", async () => {
  const answers = {
    Login: () => ({ need2fa: true }),
    Login2FA: () => { throw new Error("Doğrulama süresi doldu; yeniden giriş yapın."); },
  };
  await withPage(F.state({ loggedIn: false, userEmail: "eski@example.com" }), { answers }, async (t) => {
    await screenIs(t, "signin");
    assert.equal(await t.page.inputValue("input[name=email]"), "eski@example.com");
    assert.equal(await t.page.evaluate(() => document.activeElement.name), "password");
    // An address with Turkish letters is the panel's to judge, not the form's.
    await t.page.fill("input[name=email]", "AYŞE@ÖRNEK.COM");
    await t.page.fill("input[name=password]", "p");
    await t.page.click("button[type=submit]");
    await t.page.waitForSelector("input[name=code]");
    assert.deepEqual(callsOf(t, "Login")[0].args, ["AYŞE@ÖRNEK.COM", "p"]);
    await t.page.fill("input[name=code]", "1");
    await t.page.click("button[type=submit]");
    await hasText(t, "Doğrulama süresi doldu; yeniden giriş yapın.");
    assert.equal(await t.page.inputValue("input[name=email]"), "AYŞE@ÖRNEK.COM");
  });
});

test("keyboard only: restore a file to its own place, Escape answers no", async () => {
  const answers = { Snapshots: F.snaps(), Browse: ([, , p]) => (p === "" ? F.entries() : [{ name: "ocak.pdf", dir: false, size: 10, modTime: F.ago(5) }]), Restore: null };
  await withPage(F.state(), { answers }, async (t) => {
    await screenIs(t, "main");
    await tabTo(t, () => document.activeElement.dataset.view === "restore", "the restore view");
    await t.page.keyboard.press("Enter");
    await t.page.waitForSelector("ul.entries");
    await tabTo(t, () => document.activeElement.dataset.path === "Faturalar" && document.activeElement.dataset.action === "restore-open", "the folder");
    await t.page.keyboard.press("Enter");
    await hasText(t, "ocak.pdf");
    assert.deepEqual(callsOf(t, "Browse").at(-1).args, [7, "s3", "Faturalar"]);
    await tabTo(t, () => document.activeElement.dataset.path === "Faturalar/ocak.pdf", "the file's button");
    await t.page.keyboard.press("Enter");
    await t.page.waitForSelector("[data-dialog=restore]");
    await hasText(t, "“ocak.pdf” geri yüklensin");
    await hasText(t, "/home/ayse/Belgeler/Faturalar/ocak.pdf");
    assert.equal(await t.page.evaluate(() => document.activeElement.value), "original");
    await t.page.keyboard.press("Escape");
    await until(async () => !(await t.page.$("[data-dialog]")), "dialog closed");
    assert.equal(await t.page.evaluate(() => document.activeElement.dataset.path), "Faturalar/ocak.pdf", "focus returns");
    await t.page.keyboard.press("Enter");
    await t.page.waitForSelector("[data-dialog=restore]");
    await tabTo(t, () => document.activeElement.type === "submit", "the dialog's button");
    await t.page.keyboard.press("Enter");
    await until(() => count(t, "Restore") === 1, "Restore");
    assert.deepEqual(callsOf(t, "Restore")[0].args, [7, "s3", "Faturalar/ocak.pdf", "", false]);
  });
});

test("restore from another device: a folder is picked; cancelling the picker starts nothing", async () => {
  let pick = "";
  const answers = { Snapshots: F.snaps(), Browse: F.entries(), Restore: null, PickFolder: () => pick };
  await withPage(F.state(), { answers }, async (t) => {
    await screenIs(t, "main");
    await t.page.click("[data-view=restore]");
    await t.page.waitForSelector("ul.entries");
    const other = JSON.stringify(["dizustu", "ali", "C:\\Users\\ali\\Documents"]);
    await t.page.selectOption("select[data-action=restore-source]", other);
    await hasText(t, "Bu sürüm başka bir bilgisayardan (dizustu) alınmış");
    await until(() => callsOf(t, "Browse").some((c) => c.args[1] === "o1"), "browse o1");
    await t.page.click("button:has-text('Bu klasörün tamamını geri yükle')");
    await t.page.waitForSelector("[data-dialog=restore]");
    assert.equal(await t.page.$("input[value=original]"), null);
    await t.page.click("[data-dialog] button[type=submit]");
    await until(() => count(t, "PickFolder") === 1, "picker");
    assert.deepEqual(callsOf(t, "PickFolder")[0].args, ["Geri yükleme hedef klasörü"]);
    assert.equal(count(t, "Restore"), 0);
    pick = "/tmp/hedef";
    await t.page.click("[data-dialog] button[type=submit]");
    await until(() => count(t, "Restore") === 1, "Restore");
    assert.deepEqual(callsOf(t, "Restore")[0].args, [7, "o1", "", "/tmp/hedef", false]);
  });
});

// ---- the other actions

test("setup wizard: managed, existing repository, own password", async () => {
  const st = F.state({ services: [F.service({ ready: false })] });
  let setup = { managed: true };
  const answers = { RemoteServices: [F.remote()], SetupService: () => setup, SetPassword: null, SetupManaged: null, SaveRecoveryKit: "/home/ayse/kit.txt" };
  await withPage(st, { answers }, async (t) => {
    await screenIs(t, "welcome");
    await t.page.click("button[data-action=setup]");
    await hasText(t, "Bağlanıldı; şifreleme parolası Velmora'dan alındı.");
    // Not ready yet in this fixture: back on the welcome screen, the view is folders.
    setup = { repoExists: true };
    await t.page.click("button[data-action=setup]");
    await hasText(t, "Bu alanda daha önce yedek alınmış");
    await t.page.fill("input[name=password]", "eski parola");
    await t.page.click("button[type=submit]");
    await until(() => count(t, "SetPassword") === 1, "SetPassword");
    assert.deepEqual(callsOf(t, "SetPassword")[0].args, [7, "eski parola", false]);
    await hasText(t, "Depoya bağlanıldı.");
    setup = {};
    await t.page.click("button[data-action=setup]");
    await hasText(t, "Şifreleme parolasını nasıl yönetmek istersiniz?");
    await t.page.click("input[value=own]");
    await t.page.fill("input[name=password]", "uzun bir parola");
    await t.page.fill("input[name=again]", "başka");
    await t.page.click("form button[type=submit]");
    await hasText(t, "Parolalar aynı değil.");
    await t.page.fill("input[name=again]", "uzun bir parola");
    await t.page.click("form button[type=submit]");
    await hasText(t, "Devam etmek için parola uyarısını onaylayın.");
    await t.page.check("input[name=confirm]");
    await t.page.click("form button[type=submit]");
    await hasText(t, "Kurtarma bilgilerinizi kaydedin");
    assert.deepEqual(callsOf(t, "SetPassword")[1].args, [7, "uzun bir parola", true]);
    await t.page.click("button[data-action=kit]");
    await hasText(t, "Kurtarma bilgileri kaydedildi: /home/ayse/kit.txt");
    await t.page.click("button[data-action=setup-finish]");
    // Managed choice.
    await t.page.click("button[data-action=setup]");
    await hasText(t, "Parolayı Velmora saklasın");
    await t.page.click("form button[type=submit]");
    await hasText(t, "şifreleme parolanızı Velmora güvenle saklıyor");
    assert.deepEqual(callsOf(t, "SetupManaged")[0].args, [7]);
    // An error closes the wizard with the message.
    answers.SetupService = () => { throw new Error("Hizmet askıda."); };
    t.answers.SetupService = answers.SetupService;
    await t.page.click("button[data-action=setup-finish]");
    await t.page.click("button[data-action=setup]");
    await hasText(t, "Hizmet askıda.");
    await screenIs(t, "welcome");
  });
});

test("folders, schedule, real-time, settings and dialogs call App as the screens say", async () => {
  const answers = {
    SuggestedFolders: [{ label: "Müzik", path: "/home/ayse/Müzik" }],
    PickFolder: "/home/ayse/Yeni", SetFolders: null, SetSchedule: null, SetRealtime: null, SetSettings: null,
    SetAutostart: null, ChangePassword: null, RemoveService: null, Logout: null, QuitAgent: null, OpenURL: null,
  };
  await withPage(F.state(), { answers }, async (t) => {
    await screenIs(t, "main");
    await t.page.click("[data-view=folders]");
    await t.page.click("button[data-action=folder-add]");
    await until(() => count(t, "SetFolders") === 1, "add");
    assert.deepEqual(callsOf(t, "PickFolder")[0].args, ["Yedeklenecek klasörü seçin"]);
    assert.deepEqual(callsOf(t, "SetFolders")[0].args, [7, ["/home/ayse/Belgeler", "/home/ayse/Fotoğraflar", "/home/ayse/Yeni"]]);
    await t.page.click("button[data-action=folder-quick]");
    await until(() => count(t, "SetFolders") === 2, "quick add");
    assert.deepEqual(callsOf(t, "SetFolders")[1].args[1].at(-1), "/home/ayse/Müzik");
    await t.page.click("button[data-action=folder-remove][data-path='/home/ayse/Belgeler']");
    await hasText(t, "Klasör kaldırılsın mı?");
    await t.page.click("button[data-action=confirm-yes]");
    await until(() => count(t, "SetFolders") === 3, "remove");
    assert.deepEqual(callsOf(t, "SetFolders")[2].args, [7, ["/home/ayse/Fotoğraflar"]]);
    await t.page.fill("input[name=time]", "07:45");
    await t.page.click("form.schedule button[type=submit]");
    await hasText(t, "Zamanlama kaydedildi.");
    assert.deepEqual(callsOf(t, "SetSchedule")[0].args, [7, "daily", 7, 45, 1]);
    await t.page.selectOption("select[data-action=schedule-mode]", "weekly");
    await until(() => count(t, "SetSchedule") === 2, "mode");
    assert.deepEqual(callsOf(t, "SetSchedule")[1].args, [7, "weekly", 2, 30, 1]);
    await t.page.click("label.switch-row");
    await hasText(t, "Anlık yedekleme kapatıldı.");
    assert.deepEqual(callsOf(t, "SetRealtime")[0].args, [7, false]);

    await t.page.click("[data-view=settings]");
    await t.page.selectOption("select[data-action=setting-limit]", "20");
    await until(() => count(t, "SetSettings") === 1, "settings");
    assert.deepEqual(callsOf(t, "SetSettings")[0].args, [true, true, 20, "tr"]);
    await t.page.click("button[data-url]");
    await until(() => count(t, "OpenURL") === 1, "OpenURL");
    assert.deepEqual(callsOf(t, "OpenURL")[0].args, ["https://panel.velmora.example/account/hizmetler"]);
    // Change password: checks in order, then the call; a second submit is ignored.
    await t.page.click("button[data-action=chpass-open]");
    await t.page.waitForSelector("[data-dialog=chpass]");
    assert.equal(await t.page.isChecked("input[name=keep]"), true);
    await t.page.fill("input[name=password]", "kısa");
    await t.page.click("[data-dialog] button[type=submit]");
    await hasText(t, "Şifreleme parolası en az 10 karakter olmalı.");
    await t.page.fill("input[name=password]", "yepyeni parola");
    await t.page.fill("input[name=again]", "yepyeni parola");
    await t.page.uncheck("input[name=keep]");
    await t.page.click("[data-dialog] button[type=submit]");
    await hasText(t, "Devam etmek için parola uyarısını onaylayın.");
    await t.page.check("input[name=confirm]");
    await t.page.click("[data-dialog] button[type=submit]");
    await hasText(t, "Şifreleme parolası değiştirildi");
    assert.deepEqual(t.calls.filter((c) => c.method === "ChangePassword").map((c) => c.args), [[7, "yepyeni parola", false]]);
    await t.page.click("[data-dialog] button[data-action=modal-close]");
    // Removal and quitting ask first; "Vazgeç" answers no.
    await t.page.click("button[data-action=service-remove]");
    await hasText(t, "Hizmet bu bilgisayardan kaldırılsın mı?");
    await t.page.click("[data-dialog] button[data-action=modal-close]");
    assert.equal(count(t, "RemoveService"), 0);
    await t.page.click("button[data-action=quit]");
    await hasText(t, "Ajan kapatılsın mı?");
    await t.page.click("button[data-action=confirm-yes]");
    await until(() => count(t, "QuitAgent") === 1, "QuitAgent");
  });
});

async function main() {
  const only = process.argv[2] ? new RegExp(process.argv[2]) : null;
  await h.start();
  let passed = 0;
  let failed = 0;
  for (const { name, fn } of tests) {
    if (only && !only.test(name)) continue;
    const began = Date.now();
    try {
      await fn();
      passed++;
      console.log(`ok   ${name} (${Date.now() - began} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}\n${e.stack || e}`);
    }
  }
  await h.stop();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch(async (e) => {
  console.error(e);
  await h.stop();
  process.exit(1);
});

// Runs the real executable's browser mode and opens its page in headless
// Chromium with a recording App: every App call the page makes is answered
// by the test (from State fixtures) and recorded, and no agent is started.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` (real time, short steps) until it returns something truthy.
async function until(fn, what, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(10);
  }
}

class Harness {
  async start() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-page-"));
    const env = {
      PATH: "/usr/bin:/bin",
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, "config"),
      XDG_CACHE_HOME: path.join(this.home, "cache"),
      XDG_DATA_HOME: path.join(this.home, "data"),
    };
    this.ui = spawn(process.env.VELMORA_PROGRAM, ["--browser"], { env, stdio: ["ignore", "pipe", "inherit"] });
    this.address = await new Promise((resolve, reject) => {
      let out = "";
      this.ui.stdout.on("data", (d) => {
        out += d;
        const nl = out.indexOf("\n");
        if (nl >= 0) resolve(out.slice(0, nl));
      });
      this.ui.on("exit", (code) => reject(new Error(`browser mode ended with ${code}`)));
      setTimeout(() => reject(new Error("no address printed")), 10000);
    });
    this.origin = new URL(this.address).origin;
    this.browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.ui && this.ui.exitCode === null) this.ui.kill("SIGTERM");
    if (this.home) fs.rmSync(this.home, { recursive: true, force: true });
  }

  // Loads the page with `state` as the agent's answer. `answers` maps App
  // method names to values or functions (args, call) → value; a thrown
  // Error rejects the call with its text. The page's clock stands still at
  // `clock` until a test moves it. One browser tab serves every test (a new
  // tab costs more than the page itself); each load starts afresh.
  async open(state, { answers = {}, clock } = {}) {
    if (!this.tab) this.tab = await this.newTab();
    const t = this.tab;
    Object.assign(t, {
      state,
      answers: { SuggestedFolders: [], RemoteServices: [], Snapshots: [], Browse: [], ...answers },
      calls: [],
      errors: [], // page errors and console errors
      hold: null, // (call) → promise to wait on before answering
    });
    if (!clock) {
      // Real time (benchmarks).
    } else if (!t.clockSet) {
      // Started a minute early so that pausing at `clock` is never a step back.
      await t.page.clock.install({ time: new Date(clock.getTime() - 60000) });
      await t.page.clock.pauseAt(clock);
      t.clockSet = true;
    } else {
      await t.page.clock.setSystemTime(clock);
    }
    // From the bare page, the address with its token would only change the
    // fragment; a blank page in between makes it a new load.
    await t.page.goto("about:blank");
    await t.page.goto(this.address);
    return t;
  }

  async newTab() {
    const context = await this.browser.newContext({ viewport: { width: 1040, height: 720 }, locale: "tr-TR" });
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    const t = { page, context };
    page.on("pageerror", (e) => t.errors.push("pageerror: " + e.message));
    page.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") t.errors.push(m.type() + ": " + m.text());
    });
    await page.route(this.origin + "/app", async (route) => {
      const { method, args } = route.request().postDataJSON();
      const call = { method, args };
      const mine = t.calls;
      mine.push(call);
      if (t.hold) await t.hold(call);
      let answer = method === "State" ? t.state : t.answers[method];
      let body;
      try {
        if (typeof answer === "function") answer = await answer(args, call);
        body = { data: answer === undefined ? null : answer };
      } catch (e) {
        body = { error: e.message };
      }
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) }).catch(() => {});
    });
    // Counts script run by hostile text, policy violations and messages.
    await page.addInitScript(() => {
      window.__violations = [];
      window.__toasts = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
      new MutationObserver(() => {
        const el = document.querySelector("[data-toast]");
        const text = el ? el.dataset.toast + ":" + el.textContent : "";
        if (text && text !== window.__lastToast) window.__toasts.push(text);
        window.__lastToast = text;
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    return t;
  }
}

// Helpers on an opened page.
const screenIs = (t, name) =>
  until(() => t.page.evaluate((n) => document.body.dataset.screen === n, name), "screen " + name);
const text = (t) => t.page.evaluate(() => document.getElementById("app").innerText);
const count = (t, method) => t.calls.filter((c) => c.method === method).length;
const callsOf = (t, method) => t.calls.filter((c) => c.method === method);

module.exports = { Harness, until, sleep, screenIs, text, count, callsOf };

// The page in headless Chromium through the browser mode of the real
// executable: the same embedded page, App calls over the token-protected
// endpoint to the real agent, and the security policy on the page.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const assert = require("node:assert/strict");
const { chromium } = require("playwright-core");

const program = process.env.VELMORA_PROGRAM;
const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-browser-"));
const env = {
  PATH: "/usr/bin:/bin",
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, "config"),
  XDG_CACHE_HOME: path.join(home, "cache"),
  XDG_DATA_HOME: path.join(home, "data"),
};
if (process.env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;

let ui;
let browser;

function agentPid() {
  try {
    return JSON.parse(fs.readFileSync(path.join(home, "config", "Velmora Yedekleme", "ajan.json"))).pid;
  } catch {
    return 0;
  }
}

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  if (ui && ui.exitCode === null) ui.kill("SIGTERM");
  const pid = agentPid();
  if (pid) try { process.kill(pid, "SIGKILL"); } catch {}
  fs.rmSync(home, { recursive: true, force: true });
}

async function main() {
  ui = spawn(program, ["--browser"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const address = await new Promise((resolve, reject) => {
    let out = "";
    ui.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    ui.on("exit", (code) => reject(new Error(`browser mode ended with ${code}`)));
    setTimeout(() => reject(new Error("no address printed")), 10000);
  });
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{48}$/);
  const origin = new URL(address).origin;

  // The endpoint refuses calls without the token.
  for (const token of [undefined, "0".repeat(48)]) {
    const headers = { "Content-Type": "application/json" };
    if (token) headers["X-Token"] = token;
    const res = await fetch(origin + "/app", {
      method: "POST", headers, body: JSON.stringify({ method: "State", args: [] }),
    });
    assert.equal(res.status, 403);
  }
  // Files are served with the policy; unknown ones are not found.
  const index = await fetch(origin + "/");
  assert.equal(index.status, 200);
  assert.match(index.headers.get("content-security-policy"), /script-src 'self'/);
  assert.equal((await fetch(origin + "/../etc/passwd")).status, 404);

  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage({ viewport: { width: 1040, height: 720 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(address);
  // The page's first App call starts the real agent and draws its state.
  await page.waitForFunction(() => document.body.dataset.screen === "signin", null, { timeout: 20000 });
  assert.match(await page.textContent("#app"), /1\.2\.1/);
  assert.equal(new URL(page.url()).hash, "", "the token leaves the address bar");
  const state = await page.evaluate(() => App.State());
  assert.equal(state.version, "1.2.1");
  assert.equal(await page.evaluate(() => App.Platform()), "linux");
  const rejected = await page.evaluate(() => App.SetRealtime("x", true).then(() => "ok", (e) => e.message));
  assert.equal(rejected, "Geçersiz çağrı: App.SetRealtime için id bir tam sayı olmalı");
  // Injected markup does not run.
  const ran = await page.evaluate(async () => {
    document.getElementById("app").insertAdjacentHTML("beforeend", '<img src=x onerror="window.ran = 1">');
    await new Promise((r) => setTimeout(r, 300));
    return window.ran === undefined ? "no" : "yes";
  });
  assert.equal(ran, "no");
  assert.deepEqual(errors, []);
  console.log("browser mode: ok");
}

main().then(cleanup, async (e) => {
  console.error(e);
  await cleanup();
  process.exit(1);
});

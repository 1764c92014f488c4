// The page's redraw time in headless Chromium and the size of the embedded
// page. Goals: a redraw of the overview under 16 ms and of a 1,000-entry
// restore listing under 50 ms at the median; the page under 150 KB.
//   NODE_PATH=.npm/node_modules VELMORA_PROGRAM=build/velmora-yedekleme node bench/page_bench.cjs
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { Harness, until } = require("../tests/browser/page_harness.cjs");
const F = require("../tests/browser/page_fixtures.cjs");

const ROUNDS = 40;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The files src/ui/CMakeLists.txt embeds.
function pageBytes() {
  const dir = path.join(__dirname, "..", "frontend");
  const files = fs.readdirSync(dir).filter((f) => /\.(html|js|css|svg)$/.test(f)).map((f) => path.join(dir, f));
  files.push(path.join(dir, "node_modules", "lit-html", "lit-html.js"));
  return files.reduce((n, f) => n + fs.statSync(f).size, 0);
}

async function drawTimes(t) {
  return t.page.evaluate(() => window.velmoraDrawTimes.splice(0));
}

async function main() {
  const h = new Harness();
  await h.start();
  try {
    const listing = (snap) => Array.from({ length: 1000 }, (_, i) => ({
      name: `${snap}-belge-${i}.odt`, dir: i % 10 === 0, size: i * 1000, modTime: F.ago(i * 60),
    }));
    const snaps = [F.snaps()[0], { ...F.snaps()[0], id: "s4", time: F.ago(7200) }];
    const st = F.state({
      services: [F.service({ runs: F.runs() }), F.service({ id: 9, name: "Ev", runs: F.runs().slice(5), lastStatus: "partial" })],
    });
    const t = await h.open(st, { answers: { Snapshots: snaps, Browse: ([, snap]) => listing(snap), RemoteServices: [F.remote()] } });
    await t.page.evaluate(() => { window.velmoraDrawTimes = []; });
    await until(() => t.page.evaluate(() => document.body.dataset.screen === "main"), "main screen", 20000);

    // Overview: switching services redraws the whole overview with other data.
    await drawTimes(t);
    for (let i = 0; i < ROUNDS; i++) {
      await t.page.selectOption("select[data-action=pick-service]", String(i % 2 ? 7 : 9));
    }
    const overview = await drawTimes(t);

    // Restore listing: each version shows 1,000 other entries.
    await t.page.click("[data-view=restore]");
    await t.page.waitForSelector("ul.entries");
    const listingDraws = [];
    for (let i = 0; i < ROUNDS / 2; i++) {
      const snap = i % 2 ? "s3" : "s4";
      await drawTimes(t);
      await t.page.selectOption("select[data-action=restore-snap]", snap);
      await t.page.waitForSelector(`ul.entries > li:first-child :text("${snap}-belge-0.odt")`);
      const times = await drawTimes(t);
      listingDraws.push(times[times.length - 1]);
    }
    const bytes = pageBytes();
    const row = (name, value, goal, unit) =>
      console.log(`${name.padEnd(34)} ${value.toFixed(unit === "KB" ? 1 : 2).padStart(8)} ${unit}   goal < ${goal} ${unit}   ${value < goal ? "met" : "MISSED"}`);
    row("overview redraw (median)", median(overview), 16, "ms");
    row("1,000-entry listing redraw (median)", median(listingDraws), 50, "ms");
    row("embedded page size", bytes / 1024, 150, "KB");
    console.log(`(${overview.length} overview draws, ${listingDraws.length} listing draws; load average ${require("node:os").loadavg()[0].toFixed(1)})`);
  } finally {
    await h.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

// State fixtures for the page tests: small builders over one base state.
"use strict";

const NOW = new Date("2026-12-18T10:00:00+03:00");
const ago = (sec) => new Date(NOW.getTime() - sec * 1000).toISOString();
const later = (sec) => new Date(NOW.getTime() + sec * 1000).toISOString();
const NEVER = "0001-01-01T00:00:00Z";

function service(over = {}) {
  return {
    id: 7,
    name: "Ofis yedeği",
    size: "100 GB",
    endpoint: "s3.example",
    region: "",
    bucket: "b",
    prefix: "p/",
    accessKey: "AK",
    host: "masa",
    user: "ayse",
    ready: true,
    since: "2024-03-12",
    managed: true,
    folders: ["/home/ayse/Belgeler", "/home/ayse/Fotoğraflar"],
    schedule: { mode: "daily", hour: 2, minute: 30, weekday: 1 },
    realtime: true,
    lastRun: ago(2 * 3600),
    lastStatus: "ok",
    lastError: "",
    lastResults: [{ path: "/home/ayse/Belgeler", id: "k1", files: 1200, bytes: 5 * 1024 ** 3, errors: 0, unchanged: false }],
    lastAttempt: ago(2 * 3600),
    lastRealtime: ago(600),
    nextRun: later(1800),
    rt: { state: "watching", reason: "", pending: 0, retry: NEVER },
    ...over,
  };
}

function state(over = {}) {
  return {
    version: "1.2.1",
    loggedIn: true,
    revoked: false,
    userName: "Ayşe Yılmaz",
    userEmail: "ayse@example.com",
    deviceName: "masa",
    panelUrl: "https://panel.velmora.example",
    autostart: true,
    services: [service()],
    job: null,
    update: null,
    settings: { pauseOnBattery: true, pauseOnMetered: true, uploadLimitMbps: 0, lang: "tr" },
    onBattery: false,
    meteredSupported: true,
    platform: "linux",
    ...over,
  };
}

function job(over = {}) {
  return {
    id: 1766041200000000000,
    kind: "backup",
    serviceId: 7,
    started: ago(60),
    finished: NEVER,
    running: true,
    error: "",
    manual: true,
    trigger: "manual",
    files: 420,
    hashed: 3 * 1024 ** 3,
    cached: 1024 ** 3,
    uploaded: 700 * 1024 ** 2,
    estFiles: 1000,
    estBytes: 10 * 1024 ** 3,
    current: "/home/ayse/Belgeler/rapor.odt",
    errors: 0,
    errList: [],
    restore: { files: 0, bytes: 0, total: 0, skipped: 0, errors: 0, target: "" },
    ...over,
  };
}

function remote(over = {}) {
  return {
    id: 7,
    since: "2024-03-12T08:00:00Z",
    key_mode: "managed",
    name: "Ofis yedeği",
    size: "100 GB",
    status: "active",
    used: 42 * 1024 ** 3,
    quota: 100 * 1024 ** 3,
    attached: true,
    endpoint: "s3.example",
    region: "",
    bucket: "b",
    prefix: "p/",
    ...over,
  };
}

function snaps() {
  return [
    { id: "s3", host: "masa", user: "ayse", path: "/home/ayse/Belgeler", time: ago(3600), files: 3, dirs: 1, bytes: 300, errors: 0, partial: false, thisDevice: true },
    { id: "s2", host: "masa", user: "ayse", path: "/home/ayse/Belgeler", time: ago(90000), files: 3, dirs: 1, bytes: 300, errors: 1, partial: true, thisDevice: true },
    { id: "o1", host: "dizustu", user: "ali", path: "C:\\Users\\ali\\Documents", time: ago(7200), files: 1, dirs: 1, bytes: 10, errors: 0, partial: false, thisDevice: false },
  ];
}

function entries() {
  return [
    { name: "Faturalar", dir: true, size: 0, modTime: ago(86400) },
    { name: "rapor.odt", dir: false, size: 2048, modTime: ago(7200) },
  ];
}

// 35 runs a day apart: partial and failed ones among them.
function runs() {
  const out = [];
  for (let i = 35; i > 0; i--) {
    const started = ago(i * 86400);
    const status = i === 3 ? "partial" : i === 5 ? "error" : "ok";
    out.push({ started, finished: ago(i * 86400 - 60 * (i % 7 + 1)), status, bytes: (i % 5 + 1) * 1024 ** 3 });
  }
  return out;
}

module.exports = { NOW, NEVER, ago, later, service, state, job, remote, snaps, entries, runs };

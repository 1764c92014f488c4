// How values read on the page: sizes, counts, dates, relative times and
// schedules. Every function takes whatever the agent sent and never throws.

let lang = "tr";

export function setFormatLang(l) {
  lang = l === "en" ? "en" : "tr";
}

const locale = () => (lang === "en" ? "en-GB" : "tr-TR");

// A time from the agent, or null when it is absent ("", "0001-…") or
// unreadable.
export function parseTime(t) {
  if (typeof t !== "string" || t === "" || t.startsWith("0001-")) return null;
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? ms : null;
}

const isCount = (n) => typeof n === "number" && Number.isFinite(n);

export function fmtSize(bytes) {
  if (!isCount(bytes)) return "—";
  const units = [
    [1024 ** 4, 2, "TB"],
    [1024 ** 3, 1, "GB"],
    [1024 ** 2, 1, "MB"],
  ];
  let text = null;
  for (const [base, digits, unit] of units) {
    if (bytes >= base) {
      text = (bytes / base).toFixed(digits) + " " + unit;
      break;
    }
  }
  if (text === null) text = Math.max(0, Math.round(bytes / 1024)) + " KB";
  return lang === "en" ? text : text.replace(".", ",");
}

// Formatters are costly to make and a listing formats thousands of values.
const formatters = new Map();
function formatter(kind) {
  const key = kind + locale();
  let f = formatters.get(key);
  if (!f) {
    f =
      kind === "count"
        ? new Intl.NumberFormat(locale())
        : new Intl.DateTimeFormat(locale(), {
            day: "2-digit",
            month: "long",
            year: "numeric",
            hour: "2-digit",
            minute: "2-digit",
          });
    formatters.set(key, f);
  }
  return f;
}

export function fmtCount(n) {
  if (!isCount(n)) return "—";
  return formatter("count").format(n);
}

export function fmtDate(t) {
  const ms = parseTime(t);
  if (ms === null) return "—";
  return formatter("date").format(ms);
}

// "5 dk önce", "2 saat sonra" … For a due time (`due`), a moment already
// past reads "birazdan": the run is about to happen, not behind us.
export function relTime(t, { due = false } = {}) {
  const ms = parseTime(t);
  const en = lang === "en";
  if (ms === null) return en ? "never" : "hiç";
  const diff = (ms - Date.now()) / 1000;
  if (diff >= 0 || due) {
    const s = Math.max(0, diff);
    if (s < 60) return en ? "shortly" : "birazdan";
    if (s < 3600) return Math.round(s / 60) + (en ? " min from now" : " dk sonra");
    if (s < 86400) return Math.round(s / 3600) + (en ? " h from now" : " saat sonra");
    return fmtDate(t);
  }
  const s = -diff;
  if (s < 60) return en ? "just now" : "az önce";
  if (s < 3600) return Math.round(s / 60) + (en ? " min ago" : " dk önce");
  if (s < 86400) return Math.round(s / 3600) + (en ? " h ago" : " saat önce");
  if (s < 7 * 86400) return Math.round(s / 86400) + (en ? " days ago" : " gün önce");
  return fmtDate(t);
}

export const DAYS = ["Pazar", "Pazartesi", "Salı", "Çarşamba", "Perşembe", "Cuma", "Cumartesi"];

const pad2 = (n) => String(n).padStart(2, "0");

const validClock = (h, m) =>
  Number.isInteger(h) && Number.isInteger(m) && h >= 0 && h < 24 && m >= 0 && m < 60;

// "HH:MM" of a schedule, or "" when its hour or minute is missing or out of
// range (never a made-up midnight).
export function clockText(schedule) {
  const h = schedule && schedule.hour;
  const m = schedule && schedule.minute;
  return validClock(h, m) ? pad2(h) + ":" + pad2(m) : "";
}

// The hour and minute typed into a time field, or null.
export function parseClock(text) {
  const found = /^(\d{1,2}):(\d{2})$/.exec(String(text || "").trim());
  if (!found) return null;
  const h = Number(found[1]);
  const m = Number(found[2]);
  return validClock(h, m) ? { hour: h, minute: m } : null;
}

export function scheduleText(schedule) {
  const mode = schedule && typeof schedule.mode === "string" ? schedule.mode : "";
  const at = clockText(schedule);
  switch (mode) {
    case "hourly":
      return "Her saat";
    case "every4h":
      return "4 saatte bir";
    case "daily":
      return at ? "Her gün " + at : "Her gün";
    case "weekly": {
      const day = DAYS[schedule.weekday];
      return ["Her", day, at].filter(Boolean).join(" ");
    }
    case "manual":
      return "Yalnız elle";
    default:
      return mode || "—";
  }
}

// The last element of a path written with "/" or "\".
export function baseName(path) {
  const parts = String(path || "").split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path || "");
}

// Whether two folder paths name the same folder, as the platform compares
// them: letter case counts everywhere but on Windows.
export function sameFolder(a, b, platform) {
  const trim = (p) => String(p).replace(/[\\/]+$/, "");
  if (platform === "windows") return trim(a).toLowerCase() === trim(b).toLowerCase();
  return trim(a) === trim(b);
}

// "12.03.2024" from a text that starts with a year-month-day date.
export function dayMonthYear(text) {
  const found = /^(\d{4})-(\d{2})-(\d{2})/.exec(typeof text === "string" ? text : "");
  return found ? `${found[3]}.${found[2]}.${found[1]}` : "";
}

export function durationText(seconds) {
  if (!isCount(seconds) || seconds < 0) return "—";
  if (seconds < 60) return Math.round(seconds) + " sn";
  if (seconds < 3600) return Math.round(seconds / 60) + " dk";
  return (seconds / 3600).toFixed(1).replace(".", lang === "en" ? "." : ",") + " saat";
}

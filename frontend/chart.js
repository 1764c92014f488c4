// The last 30 runs of a service as a small chart: one bar per run for the
// size it stored, a line for how long it took; partial runs are amber and
// failed ones red with a cross, so a gap in the rhythm shows at a glance.
import { html, svg, nothing } from "./lit-html.js";
import { durationText, fmtDate, fmtSize, parseTime } from "./format.js";

const W = 300;
const H = 64;
const STATUS_TEXT = { ok: "tamamlandı", partial: "eksik", error: "başarısız", cancelled: "durduruldu" };

// The usable runs, oldest first, at most 30.
export function chartRuns(runs) {
  if (!Array.isArray(runs)) return [];
  const out = [];
  for (const r of runs) {
    if (!r || typeof r !== "object") continue;
    const start = parseTime(r.started);
    if (start === null) continue;
    const end = parseTime(r.finished);
    out.push({
      start,
      started: r.started,
      seconds: end !== null && end >= start ? (end - start) / 1000 : null,
      bytes: typeof r.bytes === "number" && r.bytes >= 0 ? r.bytes : 0,
      status: typeof r.status === "string" ? r.status : "",
    });
  }
  out.sort((a, b) => a.start - b.start);
  return out.slice(-30);
}

export function runsChart(runs) {
  const list = chartRuns(runs);
  if (list.length === 0) return html`<p class="muted">Henüz kayıtlı çalışma yok.</p>`;
  const maxBytes = Math.max(1, ...list.map((r) => r.bytes));
  const maxSec = Math.max(1, ...list.map((r) => r.seconds || 0));
  const step = W / 30;
  const barW = step * 0.7;
  const counts = { ok: 0, partial: 0, error: 0 };
  for (const r of list) {
    if (r.status === "partial") counts.partial++;
    else if (r.status === "error" || r.status === "cancelled") counts.error++;
    else counts.ok++;
  }
  const summary =
    `Son ${list.length} çalışma: ${counts.ok} tamamlandı, ${counts.partial} eksik, ` +
    `${counts.error} başarısız ya da durduruldu`;
  const x0 = W - list.length * step;
  const points = list
    .map((r, i) => (r.seconds === null ? null : [x0 + i * step + step / 2, H - 4 - ((H - 8) * r.seconds) / maxSec]))
    .filter(Boolean)
    .map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`)
    .join(" ");
  const bars = list.map((r, i) => {
    const x = x0 + i * step + (step - barW) / 2;
    const h = Math.max(2, ((H - 8) * r.bytes) / maxBytes);
    const failed = r.status === "error" || r.status === "cancelled";
    const kind = failed ? "failed" : r.status === "partial" ? "partial" : "ok";
    const tip = `${fmtDate(r.started)} · ${fmtSize(r.bytes)} · ${durationText(r.seconds)} · ${STATUS_TEXT[r.status] || r.status || "—"}`;
    return svg`<g class="run ${kind}" data-status=${kind}>
      <title>${tip}</title>
      <rect x=${x.toFixed(1)} y=${(H - h).toFixed(1)} width=${barW.toFixed(1)} height=${h.toFixed(1)} />
      ${failed
        ? svg`<path class="cross" d=${`M${(x + 1).toFixed(1)} ${H - 9} l${(barW - 2).toFixed(1)} 7 m0 -7 l-${(barW - 2).toFixed(1)} 7`} />`
        : nothing}
    </g>`;
  });
  return html`<figure class="chart">
    <svg viewBox="0 0 ${W} ${H}" role="img" aria-label=${summary}>
      ${bars}
      ${points.includes(" ") ? svg`<polyline class="duration" points=${points} />` : nothing}
    </svg>
    <figcaption class="muted">
      <span class="key size">Saklanan boyut</span> <span class="key time">Süre</span>
      <span class="key partial">Eksik</span> <span class="key failed">Başarısız</span>
    </figcaption>
  </figure>`;
}

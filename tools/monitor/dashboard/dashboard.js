"use strict";
// The monitor's dashboard. Every value from the database is set with
// textContent or handed to Chart.js as data; nothing is parsed as markup.

let range = 86400000;
const charts = [];
// The monitor's figures, as /api/figures gives them: name, label, unit,
// decimals, where a history row holds it (member) and the chart it is on.
let FIGURES = [];

const MINUTE = 60e3;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

function cell(tag, value) {
  const e = document.createElement(tag);
  e.textContent = value;
  return e;
}

function fixed(v, digits) {
  return v === null || v === undefined ? "" : v.toFixed(digits);
}

// A figure of a history row, by its dotted member: "loaded.download.median_ms".
function valueAt(row, member) {
  return member.split(".").reduce((v, key) => v === null || v === undefined ? v : v[key], row);
}

// The figures the transfers measure, as the runs' table shows them.
function transferFigures() {
  return FIGURES.filter(f => !f.probed && f.member);
}

// Times are shown in the browser's local time, UTC beside them on hover.
const localTime = new Intl.DateTimeFormat(undefined,
                                          {hour: "2-digit", minute: "2-digit", hour12: false});
const localDate = new Intl.DateTimeFormat(undefined, {month: "short", day: "numeric"});
const localYear = new Intl.DateTimeFormat(undefined, {year: "numeric", month: "short"});

function localWhen(ms) {
  return localDate.format(ms) + " " + localTime.format(ms);
}

function utcWhen(ms) {
  return new Date(ms).toISOString().slice(0, 16).replace("T", " ") + " UTC";
}

function age(ms) {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 90) return s + " s ago";
  if (s < 90 * 60) return Math.round(s / 60) + " min ago";
  if (s < 36 * 3600) return Math.round(s / 3600) + " h ago";
  return Math.round(s / 86400) + " d ago";
}

// ---- Time axis ---------------------------------------------------------------

// Tick steps that read as round times; the smallest that gives at most
// eight ticks over the span shown is taken.
const STEPS = [
  {ms: MINUTE, minutes: 1}, {ms: 2 * MINUTE, minutes: 2}, {ms: 5 * MINUTE, minutes: 5},
  {ms: 10 * MINUTE, minutes: 10}, {ms: 15 * MINUTE, minutes: 15}, {ms: 30 * MINUTE, minutes: 30},
  {ms: HOUR, minutes: 60}, {ms: 2 * HOUR, minutes: 120}, {ms: 3 * HOUR, minutes: 180},
  {ms: 6 * HOUR, minutes: 360}, {ms: 12 * HOUR, minutes: 720},
  {ms: DAY, days: 1}, {ms: 2 * DAY, days: 2}, {ms: 7 * DAY, days: 7}, {ms: 14 * DAY, days: 14},
  {ms: 30 * DAY, months: 1}, {ms: 91 * DAY, months: 3}, {ms: 365 * DAY, months: 12},
];

// The first round local time of the step at or after ms.
function firstTick(ms, step) {
  const d = new Date(ms);
  d.setSeconds(0, 0);
  if (step.minutes) {
    const minutes = d.getHours() * 60 + d.getMinutes();
    d.setHours(0, Math.floor(minutes / step.minutes) * step.minutes);
  } else {
    d.setHours(0, 0);
    if (step.months) {
      d.setDate(1);
      d.setMonth(Math.floor(d.getMonth() / step.months) * step.months);
    }
  }
  while (d.getTime() < ms) nextTick(d, step);
  return d;
}

function nextTick(d, step) {
  if (step.minutes) d.setMinutes(d.getMinutes() + step.minutes);
  else if (step.days) d.setDate(d.getDate() + step.days);
  else d.setMonth(d.getMonth() + step.months);
}

function timeTicks(min, max) {
  const span = Math.max(max - min, MINUTE);
  const step = STEPS.find(s => span / s.ms <= 8) || STEPS[STEPS.length - 1];
  const ticks = [];
  for (const d = firstTick(min, step); d.getTime() <= max && ticks.length < 40; nextTick(d, step)) {
    ticks.push({value: d.getTime()});
  }
  return {ticks, step};
}

// A tick's label: the time of day for steps under a day, with the date
// where the day would otherwise be unclear; the date for longer steps.
function tickLabel(ms, step, spansDays, first) {
  if (step.months) return localYear.format(ms);
  if (step.days) return localDate.format(ms);
  const d = new Date(ms);
  const midnight = d.getHours() === 0 && d.getMinutes() === 0;
  if (spansDays || first || midnight) return [localTime.format(ms), localDate.format(ms)];
  return localTime.format(ms);
}

const timeAxis = {
  type: "linear",
  bounds: "data",  // the span of the runs, not widened to round numbers of milliseconds
  afterBuildTicks(scale) {
    const {ticks, step} = timeTicks(scale.min, scale.max);
    scale.ticks = ticks;
    scale.velkorStep = step;
  },
  ticks: {
    autoSkip: false,
    maxRotation: 0,
    callback(value, index) {
      const scale = this;
      const spansDays = scale.max - scale.min > DAY;
      return tickLabel(value, scale.velkorStep, spansDays, index === 0);
    },
  },
};

// ---- Table -------------------------------------------------------------------

function showTable(rows) {
  const head = document.querySelector("#runs thead");
  const titles = ["time", "target", "kind"]
      .concat(transferFigures().map(f => f.label + " " + f.unit), ["result"]);
  const tr = document.createElement("tr");
  for (const t of titles) tr.appendChild(cell("th", t));
  head.replaceChildren(tr);
  const body = document.querySelector("#runs tbody");
  body.replaceChildren();
  for (const r of rows) {
    const tr = document.createElement("tr");
    if (!r.ok) tr.className = "failed";
    const when = cell("td", localWhen(r.started_ms));
    when.title = utcWhen(r.started_ms);
    tr.appendChild(when);
    tr.append(cell("td", r.target), cell("td", r.kind));
    for (const f of transferFigures()) {
      const td = cell("td", fixed(valueAt(r, f.member), f.decimals));
      td.dataset.label = f.label + " " + f.unit;  // a narrow screen shows it beside the value
      tr.appendChild(td);
    }
    const result = cell("td", r.ok ? "ok" : "failed: " + r.error);
    result.className = "result";
    tr.appendChild(result);
    body.appendChild(tr);
  }
}

// The runs table's page: its filters, and where each page shown began
// (its "until"), so that "newer" goes back the way "older" came.
const RUNS_PAGE = 20;

// The API on the page's origin, which carries no credentials: a page opened
// as https://user:pw@host/ resolves a relative URL with them in it, and the
// browser refuses to fetch such a URL. It keeps the authorisation for the
// origin, and sends it with these.
function api(path) {
  return fetch(new URL(path, location.origin));
}
const runsView = {target: "", result: "", pages: [null]};

async function loadRuns() {
  const until = runsView.pages[runsView.pages.length - 1];
  const q = new URLSearchParams({limit: String(RUNS_PAGE)});
  if (runsView.target) q.set("target", runsView.target);
  if (runsView.result) q.set("result", runsView.result);
  if (until !== null) q.set("until", String(until));
  const answer = await api("/api/runs?" + q);
  const rows = await answer.json();
  const total = Number(answer.headers.get("X-Total-Count") || rows.length);
  showTable(rows);
  const shown = (runsView.pages.length - 1) * RUNS_PAGE;
  document.getElementById("runs-count").textContent = rows.length
      ? (shown + 1) + "–" + (shown + rows.length) + " of " + (shown + total)
      : "no runs";
  document.getElementById("runs-newer").disabled = runsView.pages.length === 1;
  const older = document.getElementById("runs-older");
  older.disabled = total <= rows.length;
  older.dataset.until = rows.length ? String(rows[rows.length - 1].started_ms) : "";
}

function runsTargets(targets) {
  const select = document.getElementById("runs-target");
  const have = new Set(Array.from(select.options).map(o => o.value));
  for (const t of targets) {
    if (have.has(t)) continue;
    const o = document.createElement("option");
    o.value = t;
    o.textContent = t;
    select.appendChild(o);
  }
}

function wireRuns() {
  const restart = () => {
    runsView.target = document.getElementById("runs-target").value;
    runsView.result = document.getElementById("runs-result").value;
    runsView.pages = [null];
    loadRuns();
  };
  document.getElementById("runs-target").addEventListener("change", restart);
  document.getElementById("runs-result").addEventListener("change", restart);
  document.getElementById("runs-older").addEventListener("click", e => {
    runsView.pages.push(Number(e.target.dataset.until));
    loadRuns();
  });
  document.getElementById("runs-newer").addEventListener("click", () => {
    runsView.pages.pop();
    loadRuns();
  });
}

// ---- Cards ------------------------------------------------------------------

// A figure's value as a cell of its column (className): "–" for none.
function figureCell(className, f, v, text) {
  const none = v === null || v === undefined;
  const td = cell("td", none ? "–" : text || v.toFixed(f.decimals));
  td.className = className;
  td.dataset.figure = f.name;
  if (!none) td.dataset.value = String(v);
  return td;
}

// The last run's value; a 0 that rests on a count (no segment of N sent
// again) says the most it may be instead, as "< 0.12".
function lastCell(f, s) {
  const v = s.figures.last[f.name], bound = (s.figures.bound || {})[f.name];
  if (v !== 0 || bound === null || bound === undefined) return figureCell("last", f, v);
  const td = figureCell("last", f, v, "< " + bound.toFixed(bound < 1 ? 2 : 1));
  td.title = "none sent again of the segments counted: under " + bound.toFixed(2) + " " + f.unit +
             ", 95 % sure";
  return td;
}

// Where the day's runs differ by much (the 90th percentile half as much
// again as the 10th), a median alone reads as a value the runs had; it is
// shown with their spread.
const SPREAD = 1.5;

function medianCell(f, s) {
  const day = s.figures.day[f.name];
  const td = figureCell("median", f, day);
  const low = s.figures.day_p10[f.name], high = s.figures.day_p90[f.name];
  if (day === null || day === undefined || low === null || low === undefined ||
      high === null || high === undefined) {
    return td;
  }
  td.title = "10th to 90th percentile of the day's runs: " + low.toFixed(f.decimals) + " to " +
             high.toFixed(f.decimals) + " " + f.unit;
  if (high > SPREAD * low) {
    const spread = cell("span", low.toFixed(f.decimals) + "–" + high.toFixed(f.decimals));
    spread.className = "spread";
    td.append(document.createElement("br"), spread);
  }
  return td;
}

// The day's median against the week's, in percent of the week's.
function change(day, week) {
  if (day === null || day === undefined || !week) return null;
  return (day - week) / week * 100;
}

// "+3.1 %", "−12 %", "0.0 %": a sign only where the figure shown moved.
function signed(percent) {
  const text = Math.abs(percent).toFixed(Math.abs(percent) < 9.95 ? 1 : 0);
  if (Number(text) === 0) return text + " %";
  return (percent > 0 ? "+" : "−") + text + " %";
}

// Is the link fine: ok, degraded (an alert fires while the runs succeed)
// or failing, since when and why.
function stateOf(s) {
  const state = document.createElement("p");
  if (s.state === "failing") {
    state.textContent = "failing since " + localWhen(s.failing_since_ms) + " (" +
                        age(s.failing_since_ms) + "): " + s.last.error;
    state.title = "since " + utcWhen(s.failing_since_ms);
  } else if (s.state === "degraded") {
    // the runs succeed, and an alert fires for them: not a green "ok"
    state.textContent = "degraded: " + s.firing.map(a => a.alertname + " (" + a.rule + ")").join(", ");
    state.title = s.firing.map(a => a.summary + ", firing since " + utcWhen(a.started_ms)).join("\n");
  } else {
    state.textContent = "ok";
  }
  state.className = "state " + s.state;
  state.dataset.state = s.state;
  state.dataset.failingSince = s.failing_since_ms === null ? "" : String(s.failing_since_ms);
  return state;
}

// The figure a card leads with where the probes ran.
const LEAD = "idle_latency";

// A figure a row: the last run, the day's median and its change against
// the week's, in four narrow columns that fit a phone.
function figuresTable(s) {
  const table = document.createElement("table");
  const head = document.createElement("tr");
  head.appendChild(cell("th", ""));
  const titles = [["last", "last", "the last run"],
                  ["median", "24 h", "the median of the last 24 hours' successful runs"],
                  ["change", "vs 7 d", "the 24-hour median against the 7-day median"]];
  for (const [className, text, title] of titles) {
    const th = cell("th", text);
    th.className = className;
    th.title = title;
    head.appendChild(th);
  }
  head.lastChild.title += ": " + s.week.runs + " successful runs in 7 days" +
                         (s.week.runs < s.week.needed ? ", fewer than the " + s.week.needed +
                                                        " a median takes" : "");
  table.appendChild(head);
  // where probes ran, the idle round trip leads as the latency, and the
  // ping is named for what it is (two round trips on a LAN, a mean of ten
  // requests on the internet)
  const shown = FIGURES.filter(f => s.figures.shown.includes(f.name));
  // (of the target's runs, not the last one alone: a card keeps its rows
  // while it fails, a dash where the failed run has no figure)
  const has = values => values[LEAD] !== null && values[LEAD] !== undefined;
  const probed = has(s.figures.last) || has(s.figures.day) || has(s.figures.week);
  const rows = probed ? shown.filter(f => f.name === LEAD).concat(shown.filter(f => f.name !== LEAD))
                      : shown.filter(f => f.name !== LEAD);
  for (const f of rows) {
    const tr = document.createElement("tr");
    const label = f.name === LEAD ? "latency (idle)"
                  : f.name === "ping" && probed ? "ping (" + s.ping_is + ")" : f.label;
    const name = cell("th", label + " ");
    name.appendChild(cell("span", f.unit)).className = "unit";
    tr.appendChild(name);
    const day = s.figures.day[f.name], week = s.figures.week[f.name];
    const delta = change(day, week);
    const moved = figureCell("change", f, delta, delta === null ? "" : signed(delta));
    if (week !== null && week !== undefined) {
      moved.title = "7-day median " + week.toFixed(f.decimals) + " " + f.unit;
    }
    tr.append(lastCell(f, s), medianCell(f, s), moved);
    table.appendChild(tr);
  }
  return table;
}

// The trend figure over the runs shown, as a line without axes: a gap for
// each failure or outage, as on the charts, and a red mark where it failed.
function trendLine(f, runs) {
  const svg = "http://www.w3.org/2000/svg";
  const box = document.createElementNS(svg, "svg");
  box.classList.add("trend");
  box.dataset.figure = f.name;
  const points = pointsOf(runs, r => valueAt(r, f.member));
  const values = points.filter(p => p.y !== null).map(p => p.y);
  const xs = runs.map(r => r.started_ms);
  if (!xs.length) return box;
  const [left, right] = [Math.min(...xs), Math.max(...xs)];
  const top = values.length ? Math.max(...values) : 1;
  const bottom = values.length ? Math.min(...values) : 0;
  const [width, height] = [300, 40];
  box.setAttribute("viewBox", "0 0 " + width + " " + height);
  box.setAttribute("preserveAspectRatio", "none");
  const x = v => right > left ? (v - left) / (right - left) * width : width / 2;
  const y = v => top > bottom ? height - 3 - (v - bottom) / (top - bottom) * (height - 6) : height / 2;
  let line = [];
  const flush = () => {
    if (!line.length) return;
    const l = document.createElementNS(svg, "polyline");
    l.setAttribute("points", line.join(" "));
    box.appendChild(l);
    line = [];
  };
  for (const p of points) {
    if (p.y === null) flush();
    else line.push(x(p.x).toFixed(1) + "," + y(p.y).toFixed(1));
  }
  flush();
  for (const r of runs.filter(r => !r.ok)) {
    const mark = document.createElementNS(svg, "rect");
    mark.setAttribute("x", (x(r.started_ms) - 1).toFixed(1));
    mark.setAttribute("y", "0");
    mark.setAttribute("width", "2");
    mark.setAttribute("height", String(height));
    mark.classList.add("failed");
    box.appendChild(mark);
  }
  const title = document.createElementNS(svg, "title");
  title.textContent = f.label + (values.length ? ", " + bottom.toFixed(f.decimals) + " to " +
                                 top.toFixed(f.decimals) + " " + f.unit : ": none") +
                      " since " + localWhen(left);
  box.appendChild(title);
  return box;
}

// The last run's latency under load at a glance, as DSLReports' speed test
// grades bufferbloat: the latency the loaded link adds to idle.
function gradeOf(s) {
  const g = s.responsiveness;
  if (!g) return null;
  const p = cell("p", "bufferbloat " + g.grade + ": +" + g.added_ms.toFixed(g.added_ms < 10 ? 1 : 0) +
                      " ms under load");
  p.className = "grade";
  p.dataset.grade = g.grade;
  p.title = "the latency the last run's download and upload added to its idle round trip; " +
            "A+ under 5 ms, A 30, B 60, C 200, D 400, F beyond";
  return p;
}

// The last run's responsiveness in the draft's bands, with how far the
// draft trusts it: a speed test's three-second phases are of low
// confidence, the responsiveness test's own runs say theirs.
function bandOf(s) {
  const loaded = s.last && s.last.loaded;
  if (!loaded || typeof loaded.rpm !== "number") return null;
  const rpm = loaded.rpm;
  const band = rpm < 300 ? "poor" : rpm < 1000 ? "fair" : rpm < 6000 ? "good" : "excellent";
  const confidence = loaded.rpm_confidence || "low";
  const p = cell("p", "responsiveness " + Math.round(rpm) + " RPM: " + band + " (" + confidence +
                      " confidence)");
  p.className = "band";
  p.dataset.band = band;
  p.dataset.confidence = confidence;
  p.title = "round trips a minute under working conditions, as the IETF responsiveness draft " +
            "bands them: poor under 300, fair under 1000, good under 6000, excellent beyond";
  return p;
}

// What a person opens the page for: is the link fine, what did the last
// run measure, what does it usually measure, and where is it going.
function cardOf(s, index, runs) {
  const card = document.createElement("article");
  card.className = "card summary";
  card.dataset.target = s.target;
  card.dataset.state = s.state;
  const name = document.createElement("h2");
  const link = cell("a", s.target);
  link.href = "#target-" + index;
  name.appendChild(link);
  card.append(name, stateOf(s));
  const grade = gradeOf(s);
  if (grade) card.appendChild(grade);
  const band = bandOf(s);
  if (band) card.appendChild(band);
  const day = s.day;
  const when = cell("p", "last run " + age(s.last.started_ms) + " \u00b7 24 h: " + day.runs +
                         " runs" + (day.failures ? ", " + day.failures + " failed" : ""));
  when.className = "runs";
  when.title = utcWhen(s.last.started_ms);
  card.append(when, figuresTable(s));
  const trend = FIGURES.find(f => f.trend && s.figures.shown.includes(f.name));
  if (trend) card.appendChild(trendLine(trend, runs));
  return card;
}

function showCards(targets, runsOf, summaries) {
  const byTarget = new Map(summaries.map(s => [s.target, s]));
  const cards = targets.map((t, i) => [byTarget.get(t), i]).filter(([s]) => s)
      .map(([s, i]) => cardOf(s, i, runsOf.get(s.target) || []));
  document.getElementById("cards").replaceChildren(...cards);
}

// Each target's runs, oldest first, from the API's newest first.
function runsByTarget(rows) {
  const out = new Map();
  for (let i = rows.length - 1; i >= 0; --i) {
    const r = rows[i];
    if (!out.has(r.target)) out.set(r.target, []);
    out.get(r.target).push(r);
  }
  return out;
}

// ---- Charts ------------------------------------------------------------------

const colours = {download: "#1f77b4", upload: "#2ca02c", ping: "#ff7f0e", jitter: "#9467bd",
                 idle: "#7f7f7f", "during download": "#1f77b4", "during upload": "#2ca02c",
                 loss: "#8c564b"};
const FAILED = "rgba(170, 0, 0, 0.18)";
const THRESHOLD = "#c0392b";

// A figure's points over a target's runs, oldest first: a run that failed,
// or an outage (a gap of more than 2.5 times the usual interval), breaks
// the line instead of being bridged by it. A run without the figure (one
// not probed, say) has no point: empty, never zero.
function pointsOf(runs, key) {
  const value = typeof key === "function" ? key : r => r[key];
  const gaps = runs.slice(1).map((r, i) => r.started_ms - runs[i].started_ms).sort((a, b) => a - b);
  const usual = gaps.length ? gaps[Math.floor(gaps.length / 2)] : 0;
  const points = [];
  runs.forEach((r, i) => {
    if (i > 0 && usual > 0 && r.started_ms - runs[i - 1].started_ms > 2.5 * usual) {
      points.push({x: (r.started_ms + runs[i - 1].started_ms) / 2, y: null});
    }
    if (!r.ok) {
      points.push({x: r.started_ms, y: null});
    } else {
      const v = value(r);
      if (v !== null && v !== undefined) points.push({x: r.started_ms, y: v});
    }
  });
  return points;
}

// Each failure as a band across the chart where it happened, at least a
// few pixels wide, so that none is missed at any range.
const failureBands = {
  id: "failureBands",
  beforeDatasetsDraw(chart) {
    const failed = chart.data.datasets.find(d => d.label === "failed");
    if (!failed || !failed.data.length) return;
    const {ctx, chartArea: area, scales: {x}} = chart;
    ctx.save();
    ctx.fillStyle = FAILED;
    for (const p of failed.data) {
      const at = x.getPixelForValue(p.x);
      if (at < area.left || at > area.right) continue;
      ctx.fillRect(at - 3, area.top, 6, area.bottom - area.top);
    }
    ctx.restore();
  },
};

// An absolute rule's threshold, as a dashed line across the runs shown, in
// the colour of the one series it watches: on a chart of two rates a
// download rule's line says nothing of the upload.
function thresholdLine(rule, points, colour) {
  const xs = points.map(p => p.x);
  const from = Math.min(...xs), to = Math.max(...xs);
  return {label: rule.rule, data: [{x: from, y: rule.threshold}, {x: to, y: rule.threshold}],
          borderColor: colour || THRESHOLD, backgroundColor: colour || THRESHOLD,
          borderDash: [6, 4], borderWidth: 1.5, pointRadius: 0, threshold: true,
          figure: rule.figure};
}

// series: [label, points] a figure; labels: each rule's figure's label, by its name.
function chart(canvas, series, failed, unit, rules, labels) {
  const datasets = series.map(([label, points]) => ({label, data: points, pointRadius: 2,
                                                     borderColor: colours[label],
                                                     backgroundColor: colours[label],
                                                     spanGaps: false}));
  const shown = series.flatMap(([, points]) => points).concat(failed);
  if (shown.length) {
    datasets.push(...rules.map(r => thresholdLine(r, shown, colours[labels.get(r.figure)])));
  }
  // the failures' own dataset: hovering a band tells its error
  datasets.push({label: "failed", data: failed, showLine: false, pointRadius: 0,
                 pointHitRadius: 6, borderColor: "#a00", backgroundColor: FAILED});
  return new Chart(canvas, {
    type: "line",
    data: {datasets},
    plugins: [failureBands],
    options: {
      animation: false,
      maintainAspectRatio: false,  // the grid's cell sets the height
      scales: {x: timeAxis, y: {beginAtZero: true, title: {display: true, text: unit}}},
      plugins: {tooltip: {callbacks: {
        title: items => items.length ? [localWhen(items[0].parsed.x), utcWhen(items[0].parsed.x)]
                                     : "",
        label: item => item.raw.error !== undefined ? "failed: " + item.raw.error
                                                   : item.dataset.label + ": " + item.parsed.y}}}
    }
  });
}

// The absolute rules that hold for a target and watch one of figures.
function rulesFor(rules, target, figures) {
  return rules.filter(r => !r.relative && r.threshold !== null && figures.includes(r.figure) &&
                           (r.target === null || r.target === target));
}

// One alert as a line: what, where, since when and why.
function alertLine(a) {
  const p = document.createElement("p");
  p.className = "alert";
  p.dataset.alertname = a.alertname;
  p.appendChild(cell("strong", a.alertname));
  p.appendChild(document.createTextNode(" (" + a.rule + ") on " + a.target + ", firing since " +
                                        localWhen(a.started_ms) + ": " + a.summary));
  p.title = "since " + utcWhen(a.started_ms);
  return p;
}

// What fires now, above everything else; nothing when all is well.
function showAlerts(alerts) {
  const box = document.getElementById("alerts");
  const firing = alerts.filter(a => a.firing);
  box.replaceChildren();
  box.hidden = firing.length === 0;
  if (!firing.length) return;
  box.appendChild(cell("h2", firing.length === 1 ? "1 alert firing" : firing.length + " alerts firing"));
  for (const a of firing) box.appendChild(alertLine(a));
}

function showTargets(targets, runsOf, summaries, page) {
  const box = document.getElementById("charts");
  charts.splice(0).forEach(c => c.destroy());
  box.replaceChildren();
  const byTarget = new Map(summaries.map(s => [s.target, s]));
  targets.forEach((target, index) => {
    const section = document.createElement("section");
    section.dataset.target = target;
    section.id = "target-" + index;
    section.appendChild(cell("h2", target));
    box.appendChild(section);
    if (typeof Chart === "undefined") return;
    const summary = byTarget.get(target);
    const mine = runsOf.get(target) || [];
    const failed = mine.filter(r => !r.ok).map(r => ({x: r.started_ms, y: 0, error: r.error}));
    // a chart for each axis the figures name, with the figures this
    // target's kind yields (the LAN test measures no jitter); the probes'
    // charts only where the runs shown have their figures (TLS: https)
    const yielded = FIGURES.filter(f => f.chart && (!summary || f.probed ||
                                                    summary.figures.shown.includes(f.name)));
    const series = new Map(yielded.map(f => [f, pointsOf(mine, r => valueAt(r, f.member))]));
    const measured = axis => yielded.some(f => f.chart === axis &&
                                               (!f.probed || series.get(f).some(p => p.y !== null)));
    // the charts side by side as the width allows (the grid in the style)
    const grid = document.createElement("div");
    grid.className = "chart-grid";
    section.appendChild(grid);
    for (const axis of [...new Set(yielded.map(f => f.chart))].filter(measured)) {
      const onAxis = yielded.filter(f => f.chart === axis);
      const frame = document.createElement("div");
      frame.className = "chart";
      frame.dataset.axis = axis;
      const canvas = document.createElement("canvas");
      frame.appendChild(canvas);
      grid.appendChild(frame);
      charts.push(chart(canvas, onAxis.map(f => [f.label, series.get(f)]), failed, axis,
                        rulesFor(page.rules, target, onAxis.map(f => f.name)),
                        new Map(onAxis.map(f => [f.name, f.label]))));
    }
  });
  if (typeof Chart === "undefined") {
    box.appendChild(cell("p", "The charts need Chart.js (Debian's libjs-chart.js); the table has the runs."));
  }
}

async function load() {
  try {
    const since = range ? Date.now() - range : 0;
    const get = path => api(path).then(r => r.json());
    const [figures, targets, rows, summaries, alerts] = await Promise.all([
      get("/api/figures"), get("/api/targets"), get("/api/results?since=" + since),
      get("/api/summary"), get("/api/alerts")]);
    FIGURES = figures;
    showAlerts(alerts.alerts);
    runsTargets(targets);
    const runsOf = runsByTarget(rows);
    showCards(targets, runsOf, summaries);
    showTargets(targets, runsOf, summaries, alerts);
    await loadRuns();
    document.getElementById("status").textContent = "updated " + localWhen(Date.now());
  } catch (e) {
    document.getElementById("status").textContent = "could not load the results: " + e;
  }
}

for (const b of document.querySelectorAll("#ranges button")) {
  b.addEventListener("click", () => {
    range = Number(b.dataset.range);
    document.querySelectorAll("#ranges button").forEach(x => x.classList.toggle("chosen", x === b));
    load();
  });
}
document.querySelector("#ranges button").classList.add("chosen");
wireRuns();
load();
setInterval(load, 60000);

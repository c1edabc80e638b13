// The scenario page: one session per tab (its id lives in this page only), the
// controls sent on every change (the latest wins while a run is under way), the
// charts redrawn with Plotly.react. window.kestova.times holds, per redraw, the
// milliseconds from the control's change to the last chart's redraw event.
"use strict";
const $ = (id) => document.getElementById(id);
const state = { session: null, busy: false, again: false, changedAt: null, transmission: false, years: null };
window.kestova = { times: [], server: [], drawing: [], redraws: 0, averted: null };
const COLOURS = { baseline: "#4a5568", scenario: "#c0392b" };
const FILL = { baseline: "rgba(74,85,104,0.15)", scenario: "rgba(192,57,43,0.15)" };
const fmt = (v) => v === null || v === undefined ? "–" : Math.round(v).toLocaleString("en-US");

function status(text) { $("status").textContent = text; }
function showError(text) { const e = $("error"); e.textContent = text || ""; e.hidden = !text; }

async function call(url, options) {
  const r = await fetch(url, options);
  let body = null;
  try { body = await r.json(); } catch (_) { body = { error: `the server answered ${r.status}` }; }
  if (!r.ok) throw new Error(body.error || `the server answered ${r.status}`);
  return body;
}
const post = (url, body) => call(url, { method: "POST", headers: { "Content-Type": "application/json" },
                                        body: JSON.stringify({ session: state.session, ...body }) });

function controls() {
  const num = (id) => { const v = $(id).value.trim(); return v === "" ? null : Number(v); };
  const out = { start: num("start"), factor: num("factor") };
  for (const g of ["adult", "child", "pmtct"]) {
    if ($(g + "_on").checked) { out[g + "_target"] = num(g + "_target"); out[g + "_year"] = num(g + "_year"); }
  }
  return out;
}

function describe() {
  const c = controls();
  const parts = [];
  const names = { adult: "adults on treatment", child: "children on treatment", pmtct: "mothers on treatment" };
  for (const g of ["adult", "child", "pmtct"]) {
    if (c[g + "_target"] !== undefined) parts.push(`${names[g]} ${c[g + "_target"]} % by ${c[g + "_year"]}`);
  }
  if (c.factor !== null && c.factor !== 1) parts.push(`${state.transmission ? "transmission rate" : "incidence"} ×${c.factor} from ${c.start}`);
  return "scenario: " + (parts.length ? parts.join(", ") : "no change");
}

function syncOutputs() {
  document.querySelectorAll("output").forEach((o) => { o.textContent = $(o.htmlFor).value; });
  document.querySelectorAll("fieldset[data-group]").forEach((f) => {
    f.classList.toggle("off", !$(f.dataset.group + "_on").checked);
  });
}

function changed() {
  syncOutputs();
  state.changedAt = performance.now();
  if (state.busy) { state.again = true; return; }
  update();
}

async function update() {
  if (!state.session || !state.years) return;
  state.busy = true; state.again = false;
  const started = state.changedAt ?? performance.now();
  try {
    const r = await post("/api/scenario", { controls: controls() });
    showError("");
    const answered = performance.now();
    await draw(r);
    window.kestova.drawing.push(performance.now() - answered);
    window.kestova.times.push(performance.now() - started);
    window.kestova.server.push(r.server_ms);
    status(describe());
  } catch (e) {
    showError(e.message);
  } finally {
    state.busy = false;
    if (state.again) { update(); }
  }
}

function band(x, q, who, name) {
  const [lo, , hi] = q;
  return { x: x.concat(x.slice().reverse()), y: hi.concat(lo.slice().reverse()), fill: "toself",
           fillcolor: FILL[who], line: { width: 0 }, hoverinfo: "skip", showlegend: false, name: name + " 95 %",
           type: "scatter", mode: "lines" };
}

// one layout object per chart, changed only when its x range does: Plotly.react then
// redraws the traces alone
const layouts = {};
function layoutOf(name, s, range) {
  const kept = layouts[name];
  if (kept && kept.xaxis.range[0] === range[0] && kept.xaxis.range[1] === range[1]) return kept;
  layouts[name] = { title: { text: s.title, font: { size: 14 }, x: 0.02 }, margin: { l: 64, r: 12, t: 36, b: 32 },
                    yaxis: { title: { text: s.unit, font: { size: 11 } }, rangemode: "tozero", gridcolor: "#eef0f3" },
                    xaxis: { gridcolor: "#eef0f3", range },
                    legend: { orientation: "h", x: 1, xanchor: "right", y: 1.02, yanchor: "bottom", font: { size: 11 } },
                    paper_bgcolor: "#fff", plot_bgcolor: "#fff", font: { family: "system-ui, sans-serif" },
                    datarevision: 0 };
  return layouts[name];
}

function draw(r) {
  const x = r.years;
  const withBands = r.draws > 1;
  const holder = $("charts");
  const pending = [];
  for (const [name, s] of Object.entries(r.series)) {
    let div = document.getElementById("chart-" + name);
    if (!div) { div = document.createElement("div"); div.id = "chart-" + name; div.className = "chart"; holder.appendChild(div); }
    const traces = [];
    for (const who of ["baseline", "scenario"]) {
      if (withBands) traces.push(band(x, s[who], who, who));
      traces.push({ x, y: s[who][1], name: who === "baseline" ? "baseline" : "scenario", type: "scatter", mode: "lines",
                    line: { color: COLOURS[who], width: 2, dash: who === "baseline" ? "dot" : "solid" } });
    }
    const range = [Math.max(x[0], (controls().start || x[0]) - 20), x[x.length - 1]];
    const layout = layoutOf(name, s, range);
    layout.datarevision += 1;
    // the chart's redraw event (plotly_afterplot) once it has been drawn before; the
    // first time, the end of its first drawing
    const redrawn = div.once ? new Promise((resolve) => div.once("plotly_afterplot", resolve)) : null;
    const drawn = Plotly.react(div, traces, layout, { displayModeBar: false, responsive: true });
    pending.push(redrawn || drawn);
  }
  const body = $("averted").querySelector("tbody");
  body.innerHTML = "";
  const labels = { infections: "New infections", hiv_deaths: "HIV deaths" };
  for (const row of r.averted) {
    const tr = document.createElement("tr");
    tr.dataset.averted = row.averted;
    tr.innerHTML = `<td>${labels[row.averted] || row.averted} ${row.first_year}–${row.last_year}</td>` +
      `<td class="median">${fmt(row.median)}</td><td>${withBands ? fmt(row.lower) + " to " + fmt(row.upper) : "–"}</td>` +
      `<td>${fmt(row.baseline_median)}</td>`;
    body.appendChild(tr);
  }
  window.kestova.averted = Object.fromEntries(r.averted.map((a) => [a.averted, a.median]));
  const note = $("incidence");
  note.classList.toggle("responds", r.transmission);
  note.textContent = r.transmission
    ? "New infections respond to treatment here (a transmission fit): incidence is " + r.incidence + "."
    : "Incidence is an input here: new adult infections do not respond to treatment (only to the factor on " +
      "incidence); children's infections respond to the prevention of vertical transmission. Upload a fit made " +
      "with model=\"transmission\" for infections that respond to treatment.";
  return Promise.all(pending).then(() => { window.kestova.redraws += 1; });
}

function loaded(meta) {
  state.years = [meta.first_year, meta.last_year];
  state.transmission = meta.transmission;
  for (const id of ["start", "adult_year", "child_year", "pmtct_year"]) {
    $(id).min = meta.first_year + 1; $(id).max = meta.last_year;
  }
  $("factor_label").textContent = meta.transmission ? "Factor on the transmission rate" : "Factor on incidence";
  $("source").textContent = `${meta.source}: ${meta.first_year}–${meta.last_year}` +
    (meta.fit ? `, ${meta.draws} posterior draws (95 % bands)` : ", one deterministic run");
  state.changedAt = performance.now();
  return update();
}

async function choose(kind) {
  showError("");
  $("country").disabled = kind !== "country";
  if (kind === "country" && !$("country").value) { status("choose a country"); return; }
  status("projecting the baseline…");
  try {
    await loaded(await post("/api/source", kind === "country" ? { kind, country: $("country").value } : { kind }));
    $("upload").value = "";
  } catch (e) { showError(e.message); status("the source could not be used"); }
}

async function upload(file) {
  showError("");
  status(`reading ${file.name}…`);
  const form = new FormData();
  form.append("session", state.session);
  form.append("file", file);
  try {
    const meta = await call("/api/upload", { method: "POST", body: form });
    document.querySelectorAll("input[name=kind]").forEach((el) => { el.checked = false; });
    $("country").disabled = true;
    await loaded(meta);
  }
  catch (e) { showError(`${file.name}: ${e.message}`); status("the file could not be used"); }
}

async function start() {
  syncOutputs();
  try {
    state.session = (await call("/api/session", { method: "POST" })).session;
  } catch (e) { showError(e.message); return; }
  document.querySelectorAll("#controls input[type=range], #controls input[type=number], #controls input[type=checkbox]")
    .forEach((el) => el.addEventListener(el.type === "range" ? "input" : "change", changed));
  document.querySelectorAll("input[name=kind]").forEach((el) => el.addEventListener("change", () => choose(el.value)));
  $("country").addEventListener("change", () => choose("country"));
  $("upload").addEventListener("change", (ev) => { if (ev.target.files[0]) upload(ev.target.files[0]); });
  document.querySelectorAll("[data-csv]").forEach((b) => b.addEventListener("click", () => {
    window.location.href = `/api/csv?table=${b.dataset.csv}&session=${encodeURIComponent(state.session)}`;
  }));
  document.querySelectorAll("[data-image]").forEach((b) => b.addEventListener("click", () => {
    document.querySelectorAll(".chart").forEach((div) =>
      Plotly.downloadImage(div, { format: b.dataset.image, filename: "kestova-" + div.id.slice(6), width: 900, height: 500 }));
  }));
  call("/api/countries").then((r) => {
    $("country").innerHTML = '<option value="">choose…</option>' + r.countries.map((c) => `<option>${c}</option>`).join("");
  }).catch(() => { $("country").innerHTML = '<option value="">(no country data installed)</option>'; });
  await choose("default");
}
start();

// The demo archive's page: reads svrdemo-data/manifest.json and the pieces
// it names (newest day first), and shows the demos as a table to search,
// sort and page through. Every text from the data goes into the page as
// text (textContent), never as markup.
"use strict";

(function () {
  const DATA = "svrdemo-data/manifest.json";
  const PARALLEL = 4;

  const all = [];
  let root = "";
  let piecesTotal = 0;
  let piecesDone = 0;
  let failed = "";
  let sortKey = "time";
  let sortDir = -1;
  let page = 0;
  let pageSize = 50;
  let view = [];
  let dirty = true;
  let renderQueued = false;

  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  const pad = (n) => String(n).padStart(2, "0");
  function utc(t) {
    const d = new Date(t * 1000);
    return d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1) + "-" + pad(d.getUTCDate()) + " " +
      pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes()) + ":" + pad(d.getUTCSeconds());
  }
  function clock(t) {
    const d = new Date(t * 1000);
    return pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes()) + ":" + pad(d.getUTCSeconds());
  }
  function duration(s) {
    if (s === null) return "\u2013";
    return Math.floor(s / 3600) + ":" + pad(Math.floor(s / 60) % 60) + ":" + pad(s % 60);
  }
  function size(b) {
    const units = ["KiB", "MiB", "GiB", "TiB"];
    if (b < 1024) return b + " B";
    let v = b / 1024, u = 0;
    while (v >= 1024 && u + 1 < units.length) { v /= 1024; u++; }
    return v.toFixed(v < 10 ? 1 : 0) + " " + units[u];
  }
  function decode(u) {
    try { return decodeURIComponent(u); } catch (e) { return u; }
  }
  const number = (n) => n.toLocaleString("en-US");

  // A row of a piece: [path (percent-encoded, relative to the archive),
  // start, duration or null, names, guid, map, state, size, marks
  // [[time, text]...], slot, has metadata].
  function demo(r) {
    const path = decode(r[0]);
    const slash = path.indexOf("/");
    const names = Array.isArray(r[3]) ? r[3].map(String) : [];
    return {
      url: r[0], path: path,
      file: path.slice(path.lastIndexOf("/") + 1),
      server: slash < 0 ? "" : path.slice(0, slash),
      time: Number(r[1]) || 0,
      duration: r[2] === null ? null : Number(r[2]),
      names: names, guid: String(r[4]), map: String(r[5]), state: String(r[6]),
      size: Number(r[7]) || 0,
      marks: Array.isArray(r[8]) ? r[8].map((m) => [Number(m[0]) || 0, String(m[1])]) : [],
      meta: r[10] === 1,
      hay: names.join("\n").toLowerCase(),
    };
  }

  const compare = {
    time: (a, b) => a.time - b.time,
    duration: (a, b) => (a.duration === null ? -1 : a.duration) - (b.duration === null ? -1 : b.duration),
    names: (a, b) => (a.names[0] || "").localeCompare(b.names[0] || "", "en", { sensitivity: "base" }),
    guid: (a, b) => a.guid.localeCompare(b.guid),
    map: (a, b) => a.map.localeCompare(b.map),
    server: (a, b) => a.server.localeCompare(b.server),
    state: (a, b) => a.state.localeCompare(b.state),
    size: (a, b) => a.size - b.size,
    marks: (a, b) => a.marks.length - b.marks.length,
    file: (a, b) => a.path.localeCompare(b.path),
  };

  function filters() {
    const when = (id) => {
      const v = $(id).value;
      if (!v) return null;
      const t = Date.parse(v + (v.length <= 16 ? ":00Z" : "Z"));
      return isNaN(t) ? null : t / 1000;
    };
    return {
      name: $("q-name").value.trim().toLowerCase(),
      guid: $("q-guid").value.trim().toLowerCase(),
      map: $("q-map").value.trim().toLowerCase(),
      server: $("q-server").value,
      from: when("q-from"),
      until: when("q-until"),
    };
  }

  function matches(d, f) {
    if (f.name && !d.hay.includes(f.name)) return false;
    if (f.guid && !d.guid.toLowerCase().includes(f.guid)) return false;
    if (f.map && !d.map.toLowerCase().includes(f.map)) return false;
    if (f.server && d.server !== f.server) return false;
    // A demo is in the range when its recording overlaps it.
    const end = d.time + (d.duration || 0);
    if (f.from !== null && end < f.from) return false;
    if (f.until !== null && d.time > f.until) return false;
    return true;
  }

  function rebuild() {
    const f = filters();
    view = all.filter((d) => matches(d, f));
    const cmp = compare[sortKey];
    view.sort((a, b) => sortDir * cmp(a, b) || b.time - a.time || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    dirty = false;
  }

  function cell(tr, cls, text) {
    const td = el("td", cls, text);
    tr.appendChild(td);
    return td;
  }

  function row(d) {
    const tr = el("tr");
    cell(tr, "time", utc(d.time)).title = d.meta ? "start of the recording" : "no metadata: time the file was written";
    cell(tr, "duration", duration(d.duration));
    const names = cell(tr, "names");
    if (d.names.length === 0) names.appendChild(el("span", "none", d.meta ? "" : "no metadata"));
    for (const n of d.names) names.appendChild(el("span", "", n));
    cell(tr, "guid", d.guid).title = d.guid;
    cell(tr, "map", d.map).title = d.map;
    cell(tr, "server", d.server).title = d.server;
    const st = cell(tr, "state");
    st.appendChild(el("span", "badge badge-" + d.state.replace(/[^a-z_]/g, ""), d.state.replace(/_/g, " ")));
    cell(tr, "size num", size(d.size)).title = number(d.size) + " bytes";
    const marks = cell(tr, "marks");
    for (const m of d.marks) {
      const s = el("span");
      const t = el("time", "", clock(m[0]));
      t.dateTime = new Date(m[0] * 1000).toISOString();
      s.appendChild(t);
      s.appendChild(document.createTextNode(m[1]));
      marks.appendChild(s);
    }
    const a = el("a", "", d.file);
    // Relative to the archive, every byte of the path percent-encoded, so no
    // name can make it another scheme or leave the archive.
    a.href = "./" + root + d.url;
    a.setAttribute("download", d.file);
    a.title = d.path;
    cell(tr, "file").appendChild(a);
    return tr;
  }

  function render() {
    renderQueued = false;
    if (dirty) rebuild();
    const pages = Math.max(1, Math.ceil(view.length / pageSize));
    if (page >= pages) page = pages - 1;
    if (page < 0) page = 0;
    const from = page * pageSize;
    const rows = view.slice(from, from + pageSize).map(row);
    document.querySelector("#demos tbody").replaceChildren(...rows);
    $("p-where").textContent = "Page " + number(page + 1) + " of " + number(pages);
    $("p-first").disabled = $("p-prev").disabled = page === 0;
    $("p-next").disabled = $("p-last").disabled = page >= pages - 1;
    let s = view.length === 0 ? "No demos match." :
      "Showing " + number(from + 1) + "\u2013" + number(from + rows.length) + " of " + number(view.length) +
      (view.length === 1 ? " demo" : " demos") + (view.length === all.length ? "." : " that match.");
    if (piecesDone < piecesTotal) s += " Reading the archive: " + number(piecesDone) + " of " + number(piecesTotal) + " parts\u2026";
    if (failed) s += " " + failed;
    $("status").textContent = s;
    for (const th of document.querySelectorAll("#demos th")) {
      if (th.dataset.key === sortKey) th.setAttribute("aria-sort", sortDir > 0 ? "ascending" : "descending");
      else th.removeAttribute("aria-sort");
    }
    const html = document.documentElement;
    html.dataset.rendered = String((Number(html.dataset.rendered) || 0) + 1);
    html.dataset.loaded = String(all.length);
    // When the first rows and the whole archive were shown (ms after the page began to load).
    if (!html.dataset.firstMs && rows.length) html.dataset.firstMs = String(Math.round(performance.now()));
    if (piecesDone === piecesTotal && piecesTotal >= 0 && !html.dataset.ready) {
      html.dataset.readyMs = String(Math.round(performance.now()));
      html.dataset.ready = "1";
    }
  }

  function schedule(changed) {
    if (changed) dirty = true;
    if (!renderQueued) {
      renderQueued = true;
      requestAnimationFrame(render);
    }
  }

  async function fetchJson(url, fresh) {
    const r = await fetch(url, { cache: fresh ? "no-cache" : "default", credentials: "same-origin" });
    if (!r.ok) throw new Error(url + ": " + r.status + " " + r.statusText);
    return r.json();
  }

  async function load() {
    let m;
    try {
      m = await fetchJson(DATA, true);
    } catch (e) {
      $("summary").textContent = "The archive's data could not be read (" + e.message + ").";
      piecesTotal = 0;
      schedule(false);
      return;
    }
    root = typeof m.root === "string" ? m.root : "";
    const servers = Array.isArray(m.servers) ? m.servers.map(String) : [];
    $("summary").textContent = number(Number(m.demos) || 0) + " demos, " + size(Number(m.bytes) || 0) +
      ", " + servers.length + (servers.length === 1 ? " server" : " servers") + "; index of " + String(m.generated);
    const sel = $("q-server");
    for (const s of servers) {
      const o = el("option", "", s || "(top folder)");
      o.value = s;
      sel.appendChild(o);
    }
    const pieces = Array.isArray(m.pieces) ? m.pieces : [];
    piecesTotal = pieces.length;
    let next = 0;
    async function worker() {
      while (next < pieces.length) {
        const p = pieces[next++];
        try {
          const rows = await fetchJson(String(p.file), false);
          for (const r of rows) all.push(demo(r));
        } catch (e) {
          failed = "Part of the archive could not be read (" + e.message + "); reload the page.";
        }
        piecesDone++;
        schedule(true);
      }
    }
    const workers = [];
    for (let i = 0; i < PARALLEL; i++) workers.push(worker());
    await Promise.all(workers);
    schedule(true);
  }

  function setup() {
    let timer = 0;
    const changed = () => { page = 0; schedule(true); };
    for (const id of ["q-name", "q-guid", "q-map"]) {
      $(id).addEventListener("input", () => { clearTimeout(timer); timer = setTimeout(changed, 150); });
    }
    for (const id of ["q-server", "q-from", "q-until"]) $(id).addEventListener("change", changed);
    $("search").addEventListener("submit", (e) => { e.preventDefault(); changed(); });
    $("search").addEventListener("reset", () => setTimeout(changed, 0));
    for (const th of document.querySelectorAll("#demos th")) {
      th.querySelector("button").addEventListener("click", () => {
        const k = th.dataset.key;
        if (k === sortKey) sortDir = -sortDir;
        else { sortKey = k; sortDir = k === "time" || k === "size" || k === "duration" || k === "marks" ? -1 : 1; }
        page = 0;
        schedule(true);
      });
    }
    const pages = () => Math.max(1, Math.ceil(view.length / pageSize));
    $("p-first").addEventListener("click", () => { page = 0; schedule(false); });
    $("p-prev").addEventListener("click", () => { page--; schedule(false); });
    $("p-next").addEventListener("click", () => { page++; schedule(false); });
    $("p-last").addEventListener("click", () => { page = pages() - 1; schedule(false); });
    $("p-size").addEventListener("change", () => { pageSize = Number($("p-size").value) || 50; page = 0; schedule(false); });
    piecesTotal = -1;
    load();
  }

  document.addEventListener("DOMContentLoaded", setup);
})();

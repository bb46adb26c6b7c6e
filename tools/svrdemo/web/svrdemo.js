// The demo archive's page. Its worker (svrdemo-worker.js) opens the
// archive's index in place, over HTTP range requests, and answers each
// search; this script keeps the search in the page's URL (so that it can be
// pasted into a ticket, and the back button goes back), and shows the rows
// and the detail view of one demo. Every text from the archive goes into
// the page as text (textContent), never as markup.
"use strict";

(function () {
  const DB = "svrdemo-data/archive.sqlite";
  const DEFAULT_ROWS = 50;
  const SORTS = ["time", "duration", "size", "marks", "guid", "map", "server"];

  const $ = (id) => document.getElementById(id);
  const html = document.documentElement;
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  };
  const number = (n) => Number(n).toLocaleString("en-US");

  // ---- one notion of time: local, 24-hour, UTC on hover -----------------

  const pad = (n) => String(n).padStart(2, "0");
  function stamp(d, utc) {
    return utc
      ? d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1) + "-" + pad(d.getUTCDate()) + " " + pad(d.getUTCHours()) +
          ":" + pad(d.getUTCMinutes()) + ":" + pad(d.getUTCSeconds())
      : d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + pad(d.getHours()) + ":" +
          pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  }
  const zone = (() => {
    try { return Intl.DateTimeFormat().resolvedOptions().timeZone || "local time"; } catch (e) { return "local time"; }
  })();
  function timeEl(t) {
    const d = new Date(Number(t) * 1000);
    const e = el("time", "", isNaN(d) ? "\u2013" : stamp(d, false));
    if (!isNaN(d)) {
      e.dateTime = d.toISOString();
      e.title = stamp(d, true) + " UTC";
    }
    return e;
  }
  // A duration as svrdemo info writes it: H:MM:SS, to the nearest second.
  function duration(ms) {
    if (ms === null || ms === undefined) return "\u2013";
    const s = Math.floor(Number(ms) / 1000 + 0.5);
    return Math.floor(s / 3600) + ":" + pad(Math.floor(s / 60) % 60) + ":" + pad(s % 60);
  }
  // A short span as m:ss ("1:05"), h:mm:ss from an hour on.
  function minutes(ms) {
    return duration(Math.max(0, ms)).replace(/^0:0?/, "");
  }
  function size(b) {
    const units = ["KiB", "MiB", "GiB", "TiB"];
    if (b < 1024) return b + " B";
    let v = b / 1024, u = 0;
    while (v >= 1024 && u + 1 < units.length) { v /= 1024; u++; }
    return v.toFixed(v < 10 ? 1 : 0) + " " + units[u];
  }
  // A time field: YYYY-MM-DD[ HH:MM[:SS]], local. Until a day means its end.
  function parseField(v, end) {
    const m = /^\s*(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2}))?)?\s*$/.exec(v);
    if (!m) return undefined;
    const hasTime = m[4] !== undefined;
    const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), hasTime ? Number(m[4]) : end ? 23 : 0,
      hasTime ? Number(m[5]) : end ? 59 : 0, m[6] !== undefined ? Number(m[6]) : end ? 59 : 0);
    if (isNaN(d) || d.getMonth() !== Number(m[2]) - 1) return undefined;
    return Math.floor(d.getTime() / 1000);
  }
  function fieldText(t) {
    const d = new Date(t * 1000);
    const s = stamp(d, false);
    return s.endsWith(":00") ? s.slice(0, 16) : s;
  }
  // In the URL a time is UTC (2026-12-20T13:00:00Z), so that a pasted link
  // means the same moment to everyone; seconds since 1970 are taken too.
  function urlTime(t) { return new Date(t * 1000).toISOString().replace(".000Z", "Z"); }
  function parseUrlTime(v) {
    if (/^\d{1,12}$/.test(v)) return Number(v);
    const t = Date.parse(v);
    return isNaN(t) ? null : Math.floor(t / 1000);
  }

  // ---- the worker ------------------------------------------------------------

  let worker = null;
  let seq = 0;
  const pending = new Map();
  function ask(msg) {
    return new Promise((resolve, reject) => {
      msg.seq = ++seq;
      pending.set(msg.seq, { resolve, reject });
      worker.postMessage(msg);
    });
  }
  function startWorker() {
    worker = new Worker("svrdemo-worker.js", { type: "module" });
    worker.onmessage = (ev) => {
      const m = ev.data;
      const p = pending.get(m.seq);
      if (!p) return;
      pending.delete(m.seq);
      if (m.type === "error") p.reject(m);
      else p.resolve(m);
    };
    worker.onerror = (ev) => {
      ev.preventDefault();
      problem("The page's worker could not start (" + (ev.message || "an error") + ").", "worker");
      for (const p of pending.values()) p.reject({ kind: "worker", message: "the worker stopped" });
      pending.clear();
    };
  }

  // ---- the search in the URL ---------------------------------------------------

  // player, guid, map, server ("/" the top folder), from, until, marked
  // (mark text; empty: any mark), sort, dir, page, rows, demo (detail view).
  function stateFromUrl() {
    const p = new URLSearchParams(location.search);
    const s = {
      player: p.get("player") || "", guid: p.get("guid") || "", map: p.get("map") || "",
      server: p.get("server") || "",
      from: p.has("from") ? parseUrlTime(p.get("from")) : null,
      until: p.has("until") ? parseUrlTime(p.get("until")) : null,
      mark: p.get("marked") || "", marked: p.has("marked"),
      sort: SORTS.includes(p.get("sort")) ? p.get("sort") : "time",
      dir: 0, page: Math.max(1, Math.floor(Number(p.get("page"))) || 1),
      rows: [25, 50, 100, 200].includes(Number(p.get("rows"))) ? Number(p.get("rows")) : DEFAULT_ROWS,
      demo: p.get("demo") || "",
    };
    const dir = p.get("dir");
    s.dir = dir === "asc" ? 1 : dir === "desc" ? -1 : defaultDir(s.sort);
    return s;
  }
  function defaultDir(sort) { return sort === "guid" || sort === "map" || sort === "server" ? 1 : -1; }
  function urlOf(s) {
    const p = new URLSearchParams();
    if (s.player) p.set("player", s.player);
    if (s.guid) p.set("guid", s.guid);
    if (s.map) p.set("map", s.map);
    if (s.server) p.set("server", s.server);
    if (s.from !== null) p.set("from", urlTime(s.from));
    if (s.until !== null) p.set("until", urlTime(s.until));
    if (s.mark || s.marked) p.set("marked", s.mark);
    if (s.sort !== "time") p.set("sort", s.sort);
    if (s.dir !== defaultDir(s.sort)) p.set("dir", s.dir > 0 ? "asc" : "desc");
    if (s.page > 1) p.set("page", String(s.page));
    if (s.rows !== DEFAULT_ROWS) p.set("rows", String(s.rows));
    if (s.demo) p.set("demo", s.demo);
    const db = new URLSearchParams(location.search).get("db");
    if (db) p.set("db", db);
    const q = p.toString().replace(/%2F/g, "/").replace(/%3A/g, ":");
    return location.pathname + (q ? "?" + q : "");
  }

  let state = null;
  function fillForm(s) {
    $("q-player").value = s.player;
    $("q-guid").value = s.guid;
    $("q-map").value = s.map;
    const sel = $("q-server");
    if (s.server && !Array.from(sel.options).some((o) => o.value === s.server)) {
      const o = el("option", "", s.server + " (not in the archive)");
      o.value = s.server;
      sel.appendChild(o);
    }
    sel.value = s.server;
    $("q-from").value = s.from === null ? "" : fieldText(s.from);
    $("q-until").value = s.until === null ? "" : fieldText(s.until);
    $("q-mark").value = s.mark;
    $("q-marked").checked = s.marked;
    $("p-size").value = String(s.rows);
  }
  // The form as a search; null (and the field marked) when a time is not understood.
  function readForm() {
    const s = Object.assign({}, state);
    s.player = $("q-player").value.trim();
    s.guid = $("q-guid").value.trim();
    s.map = $("q-map").value.trim();
    s.server = $("q-server").value;
    s.mark = $("q-mark").value.trim();
    s.marked = $("q-marked").checked || s.mark !== "";
    let bad = false;
    for (const [id, key, end] of [["q-from", "from", false], ["q-until", "until", true]]) {
      const v = $(id).value.trim();
      const t = v ? parseField(v, end) : null;
      $(id).classList.toggle("bad", t === undefined);
      if (t === undefined) bad = true;
      else s[key] = t;
    }
    if (bad) {
      problem("Write a time as YYYY-MM-DD HH:MM (or only the day), in local time (" + zone + ").", "field");
      return null;
    }
    s.page = 1;
    s.demo = "";
    return s;
  }

  // ---- showing a search ----------------------------------------------------------

  let info = null;
  let root = "";
  let searchNo = 0;

  function problem(text, kind) {
    const st = $("status");
    st.textContent = text;
    st.classList.add("problem");
    html.dataset.error = kind;
    if (!html.dataset.errorMs) html.dataset.errorMs = String(Math.round(performance.now()));
  }
  function say(text) {
    const st = $("status");
    st.textContent = text;
    st.classList.remove("problem");
    delete html.dataset.error;
  }

  // A link to a demo, relative to the archive; the path comes percent-encoded
  // from the index, and anything else is not made a link.
  const SAFE_PATH = /^[A-Za-z0-9\-._~%/]+$/;
  function demoHref(url) {
    if (!SAFE_PATH.test(url) || url.startsWith("/") || url.split("/").includes("..")) return null;
    return "./" + root + url;
  }
  function fileLink(d) {
    const name = d.path.slice(d.path.lastIndexOf("/") + 1);
    const href = demoHref(d.url);
    if (!href) return el("span", "none", name);
    const a = el("a", "", name);
    a.href = href;
    a.setAttribute("download", name);
    a.title = d.path;
    a.addEventListener("click", (e) => e.stopPropagation());
    return a;
  }

  function cell(tr, cls, text, title) {
    const td = el("td", cls, text);
    if (title) td.title = title;
    tr.appendChild(td);
    return td;
  }

  function row(d) {
    const tr = el("tr");
    tr.tabIndex = 0;
    tr.dataset.demo = d.url;
    const t = cell(tr, "time");
    t.appendChild(timeEl(d.start));
    if (!d.meta) t.title = "no metadata: when the file was last written";
    cell(tr, "duration num", (d.estimated && d.durationMs !== null ? "~" : "") + duration(d.durationMs),
      d.estimated ? "estimated from the file's blocks" : "");
    const p = cell(tr, "player", null, d.player);
    if (!d.meta) p.appendChild(el("span", "none", "no metadata"));
    else p.appendChild(document.createTextNode(d.player));
    if (d.players > 1) p.appendChild(el("span", "more", "+" + (d.players - 1)));
    cell(tr, "guid", d.guid, d.guid);
    cell(tr, "map", d.map, d.map);
    cell(tr, "server", d.server || "(top folder)", d.server || "the archive's top folder");
    const st = cell(tr, "state");
    st.appendChild(el("span", "badge badge-" + d.state.replace(/[^a-z_]/g, ""), d.state.replace(/_/g, " ")));
    cell(tr, "size num", size(d.size), number(d.size) + " bytes");
    const marks = cell(tr, "marks");
    if (d.marks > 0) {
      marks.appendChild(el("span", "count", d.marks));
      marks.appendChild(document.createTextNode(d.mark || ""));
      marks.title = d.mark + (d.marks > 1 ? " (and " + (d.marks - 1) + " more)" : "");
    }
    cell(tr, "file").appendChild(fileLink(d));
    tr.addEventListener("click", () => openDetail(d.url));
    tr.addEventListener("keydown", (e) => { if (e.key === "Enter") openDetail(d.url); });
    return tr;
  }

  function sortHeads() {
    for (const th of document.querySelectorAll("#demos th")) {
      if (th.dataset.key === state.sort) th.setAttribute("aria-sort", state.dir > 0 ? "ascending" : "descending");
      else th.removeAttribute("aria-sort");
    }
  }

  async function runSearch() {
    const mine = ++searchNo;
    const s = state;
    const q = { player: s.player, guid: s.guid, map: s.map, server: s.server, from: s.from, until: s.until,
      mark: s.mark, marked: s.marked, sort: s.sort, dir: s.dir, offset: (s.page - 1) * s.rows, limit: s.rows };
    html.dataset.busy = "1";
    const t0 = performance.now();
    let r;
    try {
      r = await ask({ type: "search", q: q });
    } catch (e) {
      if (mine === searchNo) {
        problem("The search failed: " + e.message, e.kind || "search");
        delete html.dataset.busy;
      }
      return;
    }
    if (mine !== searchNo) return;
    if (r.reopened) opened(r.reopened, true);
    const v = r.value;
    const rows = v.rows.map(row);
    document.querySelector("#demos tbody").replaceChildren(...rows);
    const pages = Math.max(1, Math.ceil(v.total / s.rows));
    const page = Math.floor(v.offset / s.rows) + 1;
    if (page !== s.page) {
      state.page = page;
      history.replaceState(null, "", urlOf(state));
    }
    $("p-where").textContent = "Page " + number(page) + " of " + (v.exact ? number(pages) : "more than " + number(pages));
    $("p-first").disabled = $("p-prev").disabled = page <= 1;
    $("p-next").disabled = v.exact ? page >= pages : false;
    $("p-last").disabled = !v.exact || page >= pages;
    const filtered = !!(s.player || s.guid || s.map || s.server || s.from !== null || s.until !== null || s.marked);
    let text;
    if (Number(info.demos) === 0) text = "The archive has no demos yet.";
    else if (v.total === 0) text = "No demo matches this search.";
    else {
      text = "Showing " + number(v.offset + 1) + "\u2013" + number(v.offset + rows.length) + " of " +
        (v.exact ? "" : "more than ") + number(v.total) + (v.total === 1 ? " demo" : " demos") +
        (filtered ? " that match." : ".");
    }
    for (const n of v.notes) text += " " + n;
    if (r.reopened) text += " The archive's index was replaced by a newer one while the page was open: this is the new one.";
    say(text);
    sortHeads();
    html.dataset.searches = String((Number(html.dataset.searches) || 0) + 1);
    html.dataset.lastMs = String(Math.round(performance.now() - t0));
    html.dataset.workerMs = String(r.stats.ms);
    html.dataset.lastBytes = String(r.stats.bytes);
    html.dataset.lastRequests = String(r.stats.requests);
    html.dataset.rows = String(rows.length);
    if (!html.dataset.firstMs) html.dataset.firstMs = String(Math.round(performance.now()));
    delete html.dataset.busy;
    markOpenRow();
  }

  // ---- the detail view -------------------------------------------------------------

  // What can be done with a mark, in the last cell of its row in the detail
  // view: the clip of it that svrdemo index cut (a minute or so around it),
  // or why there is none.
  function markActions(demo, mark) {
    const td = el("td", "d-actions");
    const [clip, name, from, to, note] = mark.slice(3, 8);
    const href = clip === null ? null : demoHref(String(clip));
    if (!href) {
      const none = el("span", "none", "no clip");
      none.title = note !== null ? "No clip: " + note
        : clip !== null ? "No clip: its path cannot be linked"
        : "No clip was cut: svrdemo index cuts them where the demos are";
      td.appendChild(none);
      return td;
    }
    const a = el("a", "", "clip " + minutes(Number(to) - Number(from)));
    a.href = href;
    a.setAttribute("download", String(name));
    a.title = "Download the clip: from " + minutes(-Number(from)) + " before the mark to " +
      minutes(Number(to)) + " after it (" + String(name) + ")";
    td.appendChild(a);
    return td;
  }

  function fact(dl, name, value, cls) {
    dl.appendChild(el("dt", "", name));
    const dd = el("dd", cls || "");
    if (value instanceof Node) dd.appendChild(value);
    else dd.textContent = value;
    dl.appendChild(dd);
  }
  function after(ms) {
    return ms === null || ms === undefined ? "\u2013" : "+" + duration(Math.max(0, Number(ms)));
  }

  let detailNo = 0;
  async function showDetail(url) {
    const mine = ++detailNo;
    const aside = $("detail");
    if (!url) {
      aside.hidden = true;
      markOpenRow();
      return;
    }
    let r;
    try {
      r = await ask({ type: "detail", url: url });
    } catch (e) {
      if (mine === detailNo) problem("The demo could not be read: " + e.message, e.kind || "detail");
      return;
    }
    if (mine !== detailNo) return;
    const d = r.value;
    if (!d) {
      aside.hidden = false;
      $("d-title").textContent = "No such demo in the archive";
      $("d-link").replaceChildren();
      $("d-facts").replaceChildren();
      $("d-names").replaceChildren();
      $("d-marks").replaceChildren();
      html.dataset.detail = "missing";
      return;
    }
    $("d-title").textContent = d.meta ? d.player || "(no name)" : d.path.slice(d.path.lastIndexOf("/") + 1);
    const link = fileLink(d);
    $("d-link").replaceWith(link);
    link.id = "d-link";
    if (link.tagName === "A") link.textContent = "Download " + link.textContent + " (" + size(d.size) + ")";
    const dl = $("d-facts");
    dl.replaceChildren();
    fact(dl, "File", d.path);
    fact(dl, "Server", d.server || "(the archive's top folder)");
    // The server's own name for itself, where the recorder wrote one.
    if (d.recordedBy !== null && d.recordedBy !== undefined) fact(dl, "Recorded by", d.recordedBy);
    fact(dl, "Map", d.map || "\u2013");
    const span = el("span");
    span.appendChild(timeEl(d.start));
    span.appendChild(document.createTextNode(" to "));
    span.appendChild(timeEl(d.end));
    fact(dl, "Recorded", span);
    fact(dl, "Duration", (d.estimated ? "~" : "") + duration(d.durationMs) +
      (d.estimated ? " (estimated from the file)" : " (the server's clock)"));
    const state = el("span", "badge badge-" + d.state.replace(/[^a-z_]/g, ""), d.state.replace(/_/g, " "));
    fact(dl, "State", state);
    fact(dl, "Size", size(d.size) + " (" + number(d.size) + " bytes)");
    fact(dl, "GUID", d.guid || "\u2013", "mono");
    if (d.slot !== null && d.slot !== undefined) fact(dl, "Slot", String(d.slot));
    if (!d.meta) fact(dl, "Metadata", "none: the times are the file's");
    const names = d.names.map((n) => {
      const tr = el("tr");
      const when = el("td");
      if (n[1] !== null) when.appendChild(timeEl(Number(d.start) + Math.floor(Number(n[1]) / 1000)));
      tr.appendChild(when);
      tr.appendChild(el("td", "", after(n[1])));
      tr.appendChild(el("td", "", n[0]));
      return tr;
    });
    if (!names.length) names.push(emptyRow(3, d.meta ? "no name recorded" : "no metadata"));
    $("d-names").replaceChildren(...names);
    const marks = d.markList.map((m) => {
      const tr = el("tr");
      const when = el("td");
      when.appendChild(timeEl(m[1]));
      tr.appendChild(when);
      tr.appendChild(el("td", "", after(m[2])));
      tr.appendChild(el("td", "", m[0]));
      tr.appendChild(markActions(d, m));
      return tr;
    });
    if (!marks.length) marks.push(emptyRow(4, "no marks"));
    $("d-marks").replaceChildren(...marks);
    aside.hidden = false;
    html.dataset.detail = d.url;
    markOpenRow();
  }
  function emptyRow(n, text) {
    const tr = el("tr");
    const td = el("td", "none", text);
    td.colSpan = n;
    tr.appendChild(td);
    return tr;
  }
  function markOpenRow() {
    for (const tr of document.querySelectorAll("#demos tbody tr")) {
      tr.classList.toggle("open", !$("detail").hidden && tr.dataset.demo === state.demo);
    }
  }

  // ---- moving through searches -------------------------------------------------------

  // A new search or view: a new entry in the browser's history.
  function go(s, replace, again) {
    const searchChanged = again || !state || JSON.stringify(Object.assign({}, s, { demo: "" })) !==
      JSON.stringify(Object.assign({}, state, { demo: "" }));
    const detailChanged = !state || s.demo !== state.demo;
    state = s;
    const url = urlOf(s);
    if (url !== location.pathname + location.search) {
      if (replace) history.replaceState(null, "", url);
      else history.pushState(null, "", url);
    }
    if (searchChanged) runSearch();
    if (detailChanged) showDetail(s.demo);
  }
  function openDetail(url) {
    go(Object.assign({}, state, { demo: url }));
  }
  function closeDetail() {
    go(Object.assign({}, state, { demo: "" }));
  }

  function opened(o, again) {
    info = o.info;
    const r = typeof info.root === "string" ? info.root : "";
    root = /^(\.\.\/)*([A-Za-z0-9\-._~%]+\/)*$/.test(r) ? r : "";
    const servers = o.servers;
    const generated = new Date(Number(info.generated) * 1000);
    $("summary").textContent = number(info.demos) + (Number(info.demos) === 1 ? " demo, " : " demos, ") +
      size(Number(info.bytes) || 0) + ", " + servers.length + (servers.length === 1 ? " server" : " servers") +
      "; index made " + (isNaN(generated) ? "?" : stamp(generated, false).slice(0, 16));
    $("summary").title = isNaN(generated) ? "" : "UTC " + stamp(generated, true);
    const sel = $("q-server");
    const keep = sel.value;
    sel.replaceChildren(el("option", "", "all"));
    sel.options[0].value = "";
    for (const s of servers) {
      const o = el("option", "", (s[1] || "(top folder)") + " \u2013 " + number(s[2]));
      o.value = s[1] || "/";
      sel.appendChild(o);
    }
    if (again) sel.value = keep;
  }

  async function setup() {
    $("zone").textContent = zone;
    state = stateFromUrl();
    fillForm(state);
    sortHeads();
    let db = DB;
    const asked = new URLSearchParams(location.search).get("db");
    if (asked) {
      // Another copy of the index (a pre-signed URL of the object store), on this site only.
      let u;
      try { u = new URL(asked, location.href); } catch (e) { u = null; }
      if (!u || u.origin !== location.origin) {
        problem("The db parameter names another site; the page reads an index of its own site only.", "db");
        return;
      }
      db = u.href;
    }
    try {
      startWorker();
      const o = await ask({ type: "open", url: new URL(db, location.href).href });
      html.dataset.openRequests = String(o.stats.requests);
      opened(o, false);
    } catch (e) {
      $("summary").textContent = "The archive's index could not be opened.";
      problem(e.message || String(e), e.kind || "open");
      return;
    }
    html.dataset.openMs = String(Math.round(performance.now()));
    html.dataset.open = "1";
    runSearch();
    if (state.demo) showDetail(state.demo);

    let timer = 0;
    const typed = () => {
      clearTimeout(timer);
      html.dataset.pending = "1";
      timer = setTimeout(() => {
        delete html.dataset.pending;
        const s = readForm();
        if (s) go(s, true);
      }, 250);
    };
    for (const id of ["q-player", "q-guid", "q-map", "q-mark"]) $(id).addEventListener("input", typed);
    const committed = (again) => {
      clearTimeout(timer);
      delete html.dataset.pending;
      const s = readForm();
      if (s) go(s, false, again === true);
    };
    for (const id of ["q-player", "q-guid", "q-map", "q-mark", "q-server", "q-from", "q-until", "q-marked"]) {
      $(id).addEventListener("change", committed);
    }
    // Search asks again even when nothing changed (the index may have).
    $("search").addEventListener("submit", (e) => { e.preventDefault(); committed(true); });
    $("search").addEventListener("reset", () => setTimeout(() => {
      for (const id of ["q-from", "q-until"]) $(id).classList.remove("bad");
      committed();
    }, 0));
    for (const th of document.querySelectorAll("#demos th")) {
      const b = th.querySelector("button");
      if (!b) continue;
      b.addEventListener("click", () => {
        const k = th.dataset.key;
        const s = Object.assign({}, state, { page: 1 });
        if (k === s.sort) s.dir = -s.dir;
        else { s.sort = k; s.dir = defaultDir(k); }
        go(s);
      });
    }
    const page = (n) => go(Object.assign({}, state, { page: Math.max(1, n) }));
    $("p-first").addEventListener("click", () => page(1));
    $("p-prev").addEventListener("click", () => page(state.page - 1));
    $("p-next").addEventListener("click", () => page(state.page + 1));
    $("p-last").addEventListener("click", () => page(Number.MAX_SAFE_INTEGER));
    $("p-size").addEventListener("change", () => go(Object.assign({}, state, { rows: Number($("p-size").value) || DEFAULT_ROWS, page: 1 })));
    $("d-close").addEventListener("click", closeDetail);
    document.addEventListener("keydown", (e) => { if (e.key === "Escape" && !$("detail").hidden) closeDetail(); });
    window.addEventListener("popstate", () => {
      const s = stateFromUrl();
      fillForm(s);
      const searchChanged = JSON.stringify(Object.assign({}, s, { demo: "" })) !==
        JSON.stringify(Object.assign({}, state, { demo: "" }));
      const detailChanged = s.demo !== state.demo;
      state = s;
      if (searchChanged) runSearch();
      if (detailChanged) showDetail(s.demo);
    });
  }

  document.addEventListener("DOMContentLoaded", setup);
})();

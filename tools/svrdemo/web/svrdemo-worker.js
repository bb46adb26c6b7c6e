// The archive page's worker: SQLite's WebAssembly build reading the page's
// database (svrdemo-data/archive.sqlite) in place, over HTTP range requests,
// through a read-only VFS of its own. SQLite asks for pages synchronously,
// and a worker may wait on an XMLHttpRequest, so each read is one
// synchronous range request (or none: what was read is kept). Every reply
// carries the file's size and ETag; one that differs from the first means
// the file was replaced, and the database is opened again. Nothing is
// asked with HEAD: a pre-signed URL of an object store allows GET alone.
import * as sqliteModule from "./svrdemo-lib/sqlite3.js";

const BLOCK = 4096; // the database's page size: reads are whole blocks
const KEEP_BLOCKS = 8192; // 32 MiB of the file kept in the worker
const PROBE_MS = 1000; // the longest the first probe may take
const AHEAD_MAX = 16; // blocks read at once when SQLite walks the file in order
const MAX_MATCHED_NAMES = 5000; // names a name search may match
const COUNT_CAP = 10000; // matches counted exactly up to this many

class Replaced extends Error {}
class HttpError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

// ---- the file on the web server ------------------------------------------

const remote = {
  url: "",
  size: -1,
  etag: null,
  blocks: new Map(), // block number -> Uint8Array, oldest first
  requests: 0,
  bytes: 0,
  sameOrigin: true,
  fresh: false, // block 0 is the probe's, not yet used
  lastMiss: -1, // the block read last, at the end that a walk goes on from
  ahead: 1, // blocks the next read in the same direction takes
};

function contentRange(v) {
  const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(v || "");
  return m ? { from: Number(m[1]), to: Number(m[2]), size: Number(m[3]) } : null;
}

// The first request, asynchronous and aborted as soon as its headers are
// in: a server that ignores ranges answers 200 with the whole file, which
// is not waited for.
async function probe(url) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), PROBE_MS * 10);
  let r;
  try {
    r = await fetch(url, { headers: { Range: "bytes=0-" + (BLOCK - 1) }, cache: "no-store", signal: ctl.signal,
      credentials: "same-origin" });
  } catch (e) {
    clearTimeout(timer);
    throw new HttpError("unreachable", "The archive's index could not be read (" + e.message + ").");
  }
  clearTimeout(timer);
  remote.requests++;
  const range = contentRange(r.headers.get("Content-Range"));
  if (r.status === 206 && range) {
    const body = new Uint8Array(await r.arrayBuffer());
    remote.bytes += body.length;
    return { size: range.size, etag: r.headers.get("ETag"), body: body, from: range.from };
  }
  ctl.abort();
  if (r.status === 200) {
    throw new HttpError("norange", "This web server does not answer range requests, which the page needs to " +
      "read the archive's index in place (python3 -m http.server does not). Serve it with nginx, as " +
      "examples/nginx-demo-archive.conf does, or from the object store.");
  }
  if (r.status === 206) {
    throw new HttpError("norange", "The web server answered a range request without Content-Range" +
      (remote.sameOrigin ? "" : " (from another origin it must expose Content-Range and ETag through CORS)") + ".");
  }
  if (r.status === 404 || r.status === 403) {
    throw new HttpError("missing", "There is no index of the archive here (" + r.status + " for " +
      "svrdemo-data/archive.sqlite): make it with svrdemo index ARCHIVE --html.");
  }
  throw new HttpError("http", "The archive's index could not be read (HTTP " + r.status + ").");
}

function rememberBlock(n, data) {
  remote.blocks.delete(n);
  remote.blocks.set(n, data);
  if (remote.blocks.size > KEEP_BLOCKS) remote.blocks.delete(remote.blocks.keys().next().value);
}

// Blocks first..last (inclusive), in one synchronous range request.
function fetchBlocks(first, last) {
  const from = first * BLOCK;
  const to = Math.min((last + 1) * BLOCK, remote.size) - 1;
  const x = new XMLHttpRequest();
  x.open("GET", remote.url, false);
  x.responseType = "arraybuffer";
  x.setRequestHeader("Range", "bytes=" + from + "-" + to);
  // Same origin only: elsewhere the header would need a CORS preflight.
  if (remote.sameOrigin) x.setRequestHeader("Cache-Control", "no-cache");
  x.send();
  remote.requests++;
  const range = contentRange(x.getResponseHeader("Content-Range"));
  if (x.status !== 206 || !range) throw new HttpError("http", "range request failed: HTTP " + x.status);
  const etag = x.getResponseHeader("ETag");
  if (range.size !== remote.size || (remote.etag && etag && etag !== remote.etag)) {
    throw new Replaced("the index was replaced");
  }
  const data = new Uint8Array(x.response);
  remote.bytes += data.length;
  if (range.from !== from || data.length !== to - from + 1) throw new HttpError("http", "short range reply");
  for (let b = first; b <= last; b++) {
    const at = (b - first) * BLOCK;
    rememberBlock(b, data.subarray(at, Math.min(at + BLOCK, data.length)));
  }
}

// Copies bytes [offset, offset + n) of the file into dest; the number copied.
function readAt(dest, offset, n) {
  const end = Math.min(offset + n, remote.size);
  if (offset >= end) return 0;
  const first = Math.floor(offset / BLOCK), last = Math.floor((end - 1) / BLOCK);
  // The first block holds SQLite's change counter, which it reads again at
  // the start of each query: asked of the server each time, so that a
  // replaced file is noticed.
  if (first === 0 && !remote.fresh) remote.blocks.delete(0);
  remote.fresh = false;
  // A single block missing next to the one read before it: SQLite is
  // walking a table or an index in order (a search by server, map or time
  // reads neighbouring pages), and the reads grow, doubling up to
  // AHEAD_MAX blocks, in the walk's direction; any other read takes what it
  // asks for, so that lookups far apart read no more than their pages.
  if (first === last && first > 0 && !remote.blocks.has(first)) {
    let from = first, to = first;
    const down = remote.lastMiss === first + 1, up = remote.lastMiss === first - 1;
    remote.ahead = down || up ? Math.min(AHEAD_MAX, remote.ahead * 2) : 1;
    const lastBlock = Math.floor((remote.size - 1) / BLOCK);
    if (down) while (from > 1 && first - from + 1 < remote.ahead && !remote.blocks.has(from - 1)) from--;
    if (up) while (to < lastBlock && to - first + 1 < remote.ahead && !remote.blocks.has(to + 1)) to++;
    fetchBlocks(from, to);
    remote.lastMiss = down ? from : to;
  }
  let missing = -1;
  for (let b = first; b <= last + 1; b++) {
    const have = b <= last && remote.blocks.has(b);
    if (b <= last && !have && missing < 0) missing = b;
    if ((have || b > last) && missing >= 0) {
      fetchBlocks(missing, b - 1);
      remote.lastMiss = b - 1;
      missing = -1;
    }
  }
  for (let b = first; b <= last; b++) {
    const block = remote.blocks.get(b);
    const start = Math.max(offset, b * BLOCK), stop = Math.min(end, (b + 1) * BLOCK);
    dest.set(block.subarray(start - b * BLOCK, stop - b * BLOCK), start - offset);
  }
  return end - offset;
}

// ---- the VFS ----------------------------------------------------------------

let sqlite3 = null;
let db = null;
let lastError = null;

function installVfs() {
  const capi = sqlite3.capi, wasm = sqlite3.wasm;
  const io = new capi.sqlite3_io_methods();
  io.$iVersion = 1;
  const vfs = new capi.sqlite3_vfs();
  vfs.$iVersion = 2;
  vfs.$szOsFile = capi.sqlite3_file.structInfo.sizeof;
  vfs.$mxPathname = 4096;
  const fail = (e, rc) => {
    lastError = e;
    return rc;
  };
  sqlite3.vfs.installVfs({
    io: {
      struct: io,
      methods: {
        xClose: () => 0,
        xRead(pFile, pDest, n, offset64) {
          try {
            const dest = wasm.heap8u().subarray(Number(pDest), Number(pDest) + n);
            const got = readAt(dest, Number(offset64), n);
            if (got < n) {
              dest.fill(0, got);
              return capi.SQLITE_IOERR_SHORT_READ;
            }
            return 0;
          } catch (e) {
            return fail(e, capi.SQLITE_IOERR_READ);
          }
        },
        xWrite: () => capi.SQLITE_READONLY,
        xTruncate: () => capi.SQLITE_READONLY,
        xSync: () => 0,
        xFileSize(pFile, pSize) {
          wasm.poke64(pSize, BigInt(remote.size));
          return 0;
        },
        xLock: () => 0,
        xUnlock: () => 0,
        xCheckReservedLock(pFile, pOut) {
          wasm.poke32(pOut, 0);
          return 0;
        },
        xFileControl: () => capi.SQLITE_NOTFOUND,
        xSectorSize: () => BLOCK,
        xDeviceCharacteristics: () => 0,
      },
    },
    vfs: {
      struct: vfs,
      name: "svrdemo-http",
      methods: {
        xOpen(pVfs, zName, pFile, flags, pOutFlags) {
          // The database alone: temporary data stays in memory.
          if (!(flags & capi.SQLITE_OPEN_MAIN_DB)) return capi.SQLITE_CANTOPEN;
          const f = new capi.sqlite3_file(pFile);
          f.$pMethods = io.pointer;
          f.dispose();
          wasm.poke32(pOutFlags, capi.SQLITE_OPEN_READONLY);
          return 0;
        },
        xDelete: () => capi.SQLITE_READONLY,
        xAccess(pVfs, zName, flags, pOut) {
          wasm.poke32(pOut, 0); // no journal, no WAL: the file is only ever replaced whole
          return 0;
        },
        xFullPathname(pVfs, zName, nOut, pOut) {
          return wasm.cstrncpy(pOut, zName, nOut) < nOut ? 0 : capi.SQLITE_CANTOPEN;
        },
        xRandomness(pVfs, nOut, pOut) {
          const heap = wasm.heap8u();
          for (let i = 0; i < nOut; i++) heap[Number(pOut) + i] = (Math.random() * 256) & 255;
          return nOut;
        },
        xSleep: () => 0,
        xCurrentTime(pVfs, pOut) {
          wasm.poke(pOut, 2440587.5 + Date.now() / 864e5, "double");
          return 0;
        },
        xCurrentTimeInt64(pVfs, pOut) {
          wasm.poke(pOut, 210866760000000 + Date.now(), "i64");
          return 0;
        },
        xGetLastError: () => 0,
      },
    },
  });
}

async function openDb(url) {
  if (!sqlite3) {
    const init = sqliteModule.default || Object.values(sqliteModule).find((v) => typeof v === "function");
    sqlite3 = await init({ print: () => {}, printErr: () => {} });
    installVfs();
  }
  if (db) {
    db.close();
    db = null;
  }
  remote.url = url;
  remote.sameOrigin = new URL(url, self.location.href).origin === self.location.origin;
  remote.blocks.clear();
  remote.etag = null;
  remote.size = -1;
  const p = await probe(url);
  remote.size = p.size;
  remote.etag = p.etag;
  if (p.from === 0 && p.body.length === Math.min(BLOCK, p.size)) {
    rememberBlock(0, p.body);
    remote.fresh = true;
  }
  db = new sqlite3.oo1.DB({ filename: url, flags: "r", vfs: "svrdemo-http" });
  db.exec("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -16384;");
  const info = {};
  for (const r of rows("SELECT key, value FROM info")) info[r[0]] = r[1];
  if (Number(rows("PRAGMA user_version")[0][0]) !== 2 || Number(info.format) !== 2) {
    throw new HttpError("format", "This index was made by another version of svrdemo; run svrdemo index " +
      "ARCHIVE --html again.");
  }
  return {
    info: info,
    servers: rows("SELECT id, name, demos FROM servers ORDER BY id"),
    maps: rows("SELECT id, name, demos FROM maps ORDER BY id"),
  };
}

function rows(sql, bind) {
  return db.exec({ sql: sql, bind: bind, rowMode: "array", returnValue: "resultRows" });
}

// ---- the searches -------------------------------------------------------------

// As svrdemo folds names: colour codes (^ and the character after it) and
// everything outside printable ASCII removed, ASCII letters in lower case.
function fold(s) {
  let o = "";
  for (let i = 0; i < s.length; i++) {
    if (s[i] === "^" && i + 1 < s.length && s[i + 1] !== "^") {
      i++;
      continue;
    }
    const c = s.charCodeAt(i);
    if (c >= 0x20 && c <= 0x7e) o += c >= 0x41 && c <= 0x5a ? String.fromCharCode(c + 32) : s[i];
  }
  return o;
}

// The sortable columns, each read through an index ending in the demo's
// number, so that ties fall in time order.
const SORTS = {
  time: "d.id",
  duration: "d.duration_ms",
  size: "d.size",
  marks: "d.marks",
  guid: "d.guid_key",
  map: "d.map",
  server: "d.server",
};

// A search: q = {player, guid, map, server, from, until, mark, marked, sort,
// dir (1 or -1), offset, limit}. Builds one WHERE for the rows and the
// count, and notes which filters it has, for the cheaper ways below.
function conditions(q, keyBytes, info) {
  const where = [];
  const bind = {};
  const notes = [];
  const kinds = [];
  const high = "char(1114111)";
  const player = q.player ? fold(q.player) : "";
  let names = null;
  if (player) {
    bind.$pk = player.slice(0, keyBytes);
    names = "SELECT DISTINCT player FROM player_keys WHERE key >= $pk AND key < $pk || " + high;
    if (player.length > keyBytes) {
      bind.$pf = player;
      names = "SELECT id FROM players WHERE id IN (" + names + ") AND instr(key, $pf) > 0";
    }
    const matched = rows("SELECT count(*) FROM (" + names + " LIMIT " + (MAX_MATCHED_NAMES + 1) + ")", bind)[0][0];
    if (matched > MAX_MATCHED_NAMES) {
      notes.push("More than " + MAX_MATCHED_NAMES.toLocaleString("en-US") + " player names hold \u201c" +
        q.player + "\u201d: the demos of the first of them are shown; type more of the name.");
    }
    names += " LIMIT " + MAX_MATCHED_NAMES;
    where.push("d.id IN (SELECT demo FROM player_demos WHERE player IN (" + names + "))");
    kinds.push("player");
  }
  const guid = q.guid ? fold(q.guid) : "";
  if (guid) {
    // The start or the end of a guid (admins quote either).
    bind.$g = guid;
    bind.$gr = Array.from(guid).reverse().join("");
    where.push("(d.guid_key >= $g AND d.guid_key < $g || " + high + " OR d.guid_rkey >= $gr AND d.guid_rkey < $gr || " +
      high + ")");
    kinds.push("guid");
  }
  const map = q.map ? fold(q.map) : "";
  if (map) {
    bind.$m = map;
    where.push("d.map IN (SELECT id FROM maps WHERE instr(folded, $m) > 0)");
    kinds.push("map");
  }
  if (q.server !== null && q.server !== undefined && q.server !== "") {
    // The folder's name as shown ("/" for the archive's top folder).
    bind.$s = q.server === "/" ? "" : q.server;
    where.push("d.server IN (SELECT id FROM servers WHERE name = $s)");
    kinds.push("server");
  }
  const from = q.from !== null && q.from !== undefined, until = q.until !== null && q.until !== undefined;
  if (from || until) {
    // A demo is in the range when its recording overlaps it. The demos are
    // numbered in order of start, so the range of starts is a range of
    // numbers, which a search in time order walks from its end.
    bind.$fromSpan = from ? q.from - (Number(info.max_span) || 0) : -9007199254740991;
    bind.$from = from ? q.from : -9007199254740991;
    bind.$until = until ? q.until : 9007199254740991;
    where.push("d.id BETWEEN ifnull((SELECT id FROM demos WHERE start >= $fromSpan ORDER BY start, id LIMIT 1), 0)" +
      " AND ifnull((SELECT id FROM demos WHERE start <= $until ORDER BY start DESC, id DESC LIMIT 1), -1)" +
      " AND d.\"end\" >= $from AND d.start <= $until");
    kinds.push("time");
  }
  const mark = q.mark ? fold(q.mark) : "";
  let marks = null;
  if (mark) {
    bind.$mk = mark.slice(0, keyBytes);
    marks = "SELECT demo FROM mark_keys WHERE key >= $mk AND key < $mk || " + high;
    if (mark.length > keyBytes) {
      bind.$mf = mark;
      marks = "SELECT demo FROM marks WHERE demo IN (" + marks + ") AND instr(lower(text), $mf) > 0";
    }
    where.push("d.id IN (" + marks + ")");
    kinds.push("mark");
  } else if (q.marked) {
    where.push("d.marks > 0");
    kinds.push("marked");
  }
  return { where: where.length ? " WHERE " + where.join(" AND ") : "", bind: bind, notes: notes, kinds: kinds,
    names: names, marks: marks };
}

// What the table shows of a demo, as a JSON array (the same columns as
// player_rows.row, which svrdemo index --html writes).
const ROW = "json_array(d.id, d.url, s.name, d.start, d.duration_ms, d.estimated, d.player, d.players, d.guid, " +
  "m.name, d.state, d.size, d.marks, substr(d.mark, 1, 80), d.meta)";
const FROM = " FROM demos d JOIN servers s ON s.id = d.server JOIN maps m ON m.id = d.map";

// A path below the archive from its percent-encoded form: UTF-8 where it
// is, otherwise its bytes as ISO 8859-1; control characters as U+FFFD.
function pathOf(url) {
  const bytes = [];
  for (let i = 0; i < url.length; i++) {
    if (url[i] === "%" && /^[0-9A-Fa-f]{2}$/.test(url.substr(i + 1, 2))) {
      bytes.push(parseInt(url.substr(i + 1, 2), 16));
      i += 2;
    } else {
      bytes.push(url.charCodeAt(i) & 0xff);
    }
  }
  const b = Uint8Array.from(bytes);
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(b);
  } catch (e) {
    text = String.fromCharCode(...b);
  }
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, "\ufffd");
}

function demoRow(json) {
  const r = JSON.parse(json);
  return {
    id: r[0], url: String(r[1]), path: pathOf(String(r[1])), server: String(r[2]), start: r[3], durationMs: r[4],
    estimated: r[5] === 1, player: String(r[6]), players: r[7], guid: String(r[8]), map: String(r[9]),
    state: String(r[10]), size: r[11], marks: r[12], mark: r[13] === null ? "" : String(r[13]), meta: r[14] === 1,
  };
}

// How many demos match, exactly up to COUNT_CAP, reading as little as it
// can: the archive's, a server's and the maps' counts are in the database;
// the demos of names or marks are counted without their rows, a time range
// in its index.
function count(c, info) {
  const only = c.kinds.length === 1 ? c.kinds[0] : c.kinds.length === 0 ? "none" : "";
  const capped = (sql) => rows("SELECT count(*) FROM (" + sql + " LIMIT " + (COUNT_CAP + 1) + ")", c.bind)[0][0];
  if (only === "none") return Number(info.demos) || 0;
  if (only === "server") return rows("SELECT ifnull(sum(demos), 0) FROM servers WHERE name = $s", { $s: c.bind.$s })[0][0];
  if (only === "map") {
    return rows("SELECT ifnull(sum(demos), 0) FROM maps WHERE instr(folded, $m) > 0", { $m: c.bind.$m })[0][0];
  }
  if (only === "player") return capped("SELECT DISTINCT demo FROM player_demos WHERE player IN (" + c.names + ")");
  if (only === "mark") return capped("SELECT DISTINCT demo FROM (" + c.marks + ")");
  if (only === "guid") return capped(GUIDS);
  if (only === "time") {
    return capped("SELECT 1 FROM demos INDEXED BY demos_start WHERE start >= $fromSpan AND start <= $until" +
      " AND \"end\" >= $from");
  }
  return capped("SELECT 1 FROM demos d" + c.where);
}

// The demos of a guid by its start or its end, with their players, from
// the guids' indexes alone.
const GUIDS = "SELECT id, pkey FROM demos WHERE guid_key >= $g AND guid_key < $g || char(1114111) UNION " +
  "SELECT id, pkey FROM demos WHERE guid_rkey >= $gr AND guid_rkey < $gr || char(1114111)";

// Demos whose rows may be read from player_rows (a name the only filter,
// newest or oldest first, not too many): a few pages instead of a page each.
const CLUSTERED_AT_MOST = 20000;

function search(q, info) {
  const keyBytes = Number(info.key_bytes) || 24;
  const c = conditions(q, keyBytes, info);
  const col = SORTS[q.sort] || SORTS.time;
  const dir = q.dir > 0 ? "ASC" : "DESC";
  const limit = Math.max(1, Math.min(500, Number(q.limit) || 50));
  let offset = Math.max(0, Number(q.offset) || 0);
  let total = count(c, info);
  const exact = total <= COUNT_CAP || c.kinds.length === 0 || (c.kinds.length === 1 &&
    (c.kinds[0] === "server" || c.kinds[0] === "map"));
  if (exact && offset >= total) offset = Math.max(0, (Math.ceil(total / limit) - 1) * limit);
  // A page past the middle is read from the other end: the last page costs
  // what the first does.
  let reverse = false, skip = offset, take = limit;
  if (exact && offset > total / 2) {
    reverse = true;
    take = Math.min(limit, total - offset);
    skip = total - offset - take;
  }
  const d = reverse ? (dir === "ASC" ? "DESC" : "ASC") : dir;
  let list;
  const alone = c.kinds.length === 1 && col === "d.id" && total <= CLUSTERED_AT_MOST ? c.kinds[0] : "";
  if (alone === "player") {
    list = rows("SELECT row FROM player_rows WHERE player IN (" + c.names + ") GROUP BY demo ORDER BY demo " + d +
      " LIMIT " + take + " OFFSET " + skip, c.bind);
  } else if (alone === "guid") {
    // A guid's demos are a player's: their rows are together in player_rows
    // (a demo without one is read from its own row).
    list = rows("SELECT ifnull(pr.row, (SELECT " + ROW + FROM + " WHERE d.id = g.id)) FROM (" + GUIDS + ") g" +
      " LEFT JOIN player_rows pr ON pr.player = g.pkey AND pr.demo = g.id ORDER BY g.id " + d +
      " LIMIT " + take + " OFFSET " + skip, c.bind);
  } else {
    const order = col === "d.id" ? "d.id " + d : col + " " + d + ", d.id " + d;
    list = rows("SELECT " + ROW + FROM + c.where + " ORDER BY " + order + " LIMIT " + take + " OFFSET " + skip, c.bind);
  }
  list = list.map((r) => demoRow(r[0]));
  if (reverse) list = list.reverse();
  return { rows: list, total: total, exact: exact, offset: offset, notes: c.notes };
}

function detail(url) {
  // By its path below the archive, as the page's URL names it.
  const r = rows("SELECT " + ROW + ", d.slot, d.\"end\", d.recorded_by" + FROM + " WHERE d.url = ?", [String(url)]);
  if (!r.length) return null;
  const demo = demoRow(r[0][0]);
  demo.slot = r[0][1];
  demo.end = r[0][2];
  demo.recordedBy = r[0][3];
  demo.names = rows("SELECT name, at_ms FROM names WHERE demo = ? ORDER BY pos", [demo.id]);
  // Each mark: text, epoch, at_ms, then its clip (path, name to save it as,
  // from and to in ms around the mark) or why there is none.
  demo.markList = rows("SELECT text, epoch, at_ms, clip, clip_name, clip_from, clip_to, clip_note FROM marks" +
    " WHERE demo = ? ORDER BY pos", [demo.id]);
  return demo;
}

// ---- messages -----------------------------------------------------------------

let opened = null;
let dbUrl = "";

async function run(msg) {
  const before = { requests: remote.requests, bytes: remote.bytes, t: performance.now() };
  const stats = () => ({ requests: remote.requests - before.requests, bytes: remote.bytes - before.bytes,
    ms: Math.round(performance.now() - before.t) });
  if (msg.type === "open") {
    dbUrl = msg.url;
    opened = await openDb(dbUrl);
    return { type: "open", info: opened.info, servers: opened.servers, maps: opened.maps, stats: stats() };
  }
  if (!opened) throw new HttpError("closed", "The archive's index is not open.");
  // A replaced index is opened again, once, and the question asked again.
  for (let attempt = 0; ; attempt++) {
    try {
      const value = msg.type === "search" ? search(msg.q, opened.info) : detail(msg.url);
      return { type: msg.type, value: value, stats: stats(), reopened: attempt > 0 ? opened : null };
    } catch (e) {
      const replaced = lastError instanceof Replaced || e instanceof Replaced;
      lastError = null;
      if (!replaced || attempt > 0) throw e;
      opened = await openDb(dbUrl);
    }
  }
}

let queue = Promise.resolve();
self.onmessage = (ev) => {
  const msg = ev.data;
  queue = queue.then(async () => {
    try {
      const reply = await run(msg);
      reply.seq = msg.seq;
      self.postMessage(reply);
    } catch (e) {
      const cause = lastError || e;
      lastError = null;
      self.postMessage({ type: "error", seq: msg.seq, kind: cause.kind || (cause instanceof Replaced ? "replaced" : "sqlite"),
        message: cause.message || String(cause) });
    }
  });
};

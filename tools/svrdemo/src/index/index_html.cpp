// The static web page of an archive's index: the page, its style and script
// and SQLite's WebAssembly build (built into svrdemo), and the page's own
// database, svrdemo-data/archive.sqlite, which the page queries in place
// over HTTP range requests. That database is made from the index, anew each
// time and renamed into place whole, so that a browser reading it never sees
// it half written; it holds only what the page shows (no addresses, nothing
// of the index's bookkeeping), with the tables and indexes each search of
// the page reads, and the demos numbered in order of time.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "find.h"
#include "index.h"
#include "index_clips.h"
#include "index_db.h"
#include "index_page.h"
#include "util.h"
#include "web_assets.h"

namespace svrdemo {

using idx::Db;
using idx::real_path;
using idx::Stmt;

using detail::errno_text;
using detail::fmt;
using namespace page;

namespace {

const char *const kDataDir = kPageDataDir;
constexpr const char *kPageDb = "archive.sqlite";

// The page database's format, in its user_version; the page refuses others.
constexpr int kPageFormat = 2;

// Pages of 4 KiB: a search reads a page of each B-tree level it descends
// and a page for each row it shows that lies apart from the others, so a
// small page wastes little of each range read; walks in order are read in
// larger pieces by the page's worker.
constexpr int kPageSize = 4096;

// The search keys of a name or a mark: each suffix of its folded text, cut
// to this many bytes. A search for a longer text looks up its first bytes
// and checks the rest on the text itself.
constexpr size_t kKeyBytes = 24;

const char *const kPageSchema =
    // key: format, generated (seconds since 1970), root (the archive's URL
    // relative to the page), demos, bytes, max_span (the longest demo, s)
    "CREATE TABLE info (key TEXT PRIMARY KEY, value) WITHOUT ROWID;\n"
    // The archive's top folders ("" for demos at its top), numbered in order.
    "CREATE TABLE servers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, demos INTEGER NOT NULL);\n"
    "CREATE TABLE maps (id INTEGER PRIMARY KEY, name TEXT NOT NULL, folded TEXT NOT NULL, demos INTEGER NOT NULL);\n"
    // One row a demo, numbered in order of start: a search in time order
    // walks the numbers. start/end are seconds since 1970 (for a demo
    // without metadata, as find estimates them: estimated = 1); duration_ms
    // is info's (the server's clock); player the name at the start; url the
    // path below the archive, percent-encoded (the page shows it decoded:
    // as UTF-8 where it is, else its bytes as ISO 8859-1); mark the first
    // mark's text, cut for the row; recorded_by the metadata's server (the
    // recorder's name for the server, where it gives one); pkey the player (players.id) of the name at
    // the start, under which player_rows holds the demo's row.
    "CREATE TABLE demos (\n"
    "  id INTEGER PRIMARY KEY, url TEXT NOT NULL, server INTEGER NOT NULL,\n"
    "  start INTEGER NOT NULL, \"end\" INTEGER NOT NULL, duration_ms INTEGER, estimated INTEGER NOT NULL,\n"
    "  player TEXT NOT NULL, players INTEGER NOT NULL, guid TEXT NOT NULL, guid_key TEXT NOT NULL,\n"
    "  guid_rkey TEXT NOT NULL, map INTEGER NOT NULL, state TEXT NOT NULL, size INTEGER NOT NULL,\n"
    "  marks INTEGER NOT NULL, mark TEXT, slot INTEGER, meta INTEGER NOT NULL, pkey INTEGER, recorded_by TEXT);\n"
    // Every name a demo's player used, in order, with when (ms from the start).
    "CREATE TABLE names (demo INTEGER NOT NULL, pos INTEGER NOT NULL, name TEXT NOT NULL, at_ms INTEGER,\n"
    "  PRIMARY KEY (demo, pos)) WITHOUT ROWID;\n"
    // Every mark, with when (ms from the start) and its clip: the clip's
    // path below the archive (percent-encoded), the name to save it as and
    // where it begins and ends (ms from the mark); no clip: clip_note says
    // why (null when none was cut, as for demos that are elsewhere).
    "CREATE TABLE marks (demo INTEGER NOT NULL, pos INTEGER NOT NULL, text TEXT NOT NULL, epoch INTEGER NOT NULL,\n"
    "  at_ms INTEGER, clip TEXT, clip_name TEXT, clip_from INTEGER, clip_to INTEGER, clip_note TEXT,\n"
    "  PRIMARY KEY (demo, pos)) WITHOUT ROWID;\n"
    // The search by name: each folded name once (players), every suffix of
    // it (player_keys), and the demos it is in (player_demos).
    "CREATE TABLE players (id INTEGER PRIMARY KEY, key TEXT NOT NULL);\n"
    "CREATE TABLE player_keys (key TEXT NOT NULL, player INTEGER NOT NULL, PRIMARY KEY (key, player)) WITHOUT ROWID;\n"
    "CREATE TABLE player_demos (player INTEGER NOT NULL, demo INTEGER NOT NULL, PRIMARY KEY (player, demo))"
    " WITHOUT ROWID;\n"
    // The rows of a search by name alone, in one place for each name (what
    // the table shows of each demo, as a JSON array: see kRowJson), so that
    // such a search reads a few pages instead of one for each demo.
    "CREATE TABLE player_rows (player INTEGER NOT NULL, demo INTEGER NOT NULL, row TEXT NOT NULL,\n"
    "  PRIMARY KEY (player, demo)) WITHOUT ROWID;\n"
    // The search in marks: every suffix of each folded mark text.
    "CREATE TABLE mark_keys (key TEXT NOT NULL, demo INTEGER NOT NULL, PRIMARY KEY (key, demo)) WITHOUT ROWID;\n";

// Made after the rows are in.
const char *const kPageIndexes = "CREATE INDEX demos_start ON demos(start, \"end\");\n"
                                 "CREATE INDEX demos_url ON demos(url);\n"
                                 "CREATE INDEX demos_server ON demos(server, id);\n"
                                 "CREATE INDEX demos_map ON demos(map, id);\n"
                                 // with the demo's player: its row is in player_rows
                                 "CREATE INDEX demos_guid ON demos(guid_key, id, pkey);\n"
                                 "CREATE INDEX demos_guid_r ON demos(guid_rkey, id, pkey);\n"
                                 "CREATE INDEX demos_size ON demos(size, id);\n"
                                 "CREATE INDEX demos_duration ON demos(duration_ms, id);\n"
                                 "CREATE INDEX demos_marks ON demos(marks, id);\n";

// The staging tables, in a database of their own beside the page's: the
// demos as the index gives them (in path order), numbered afterwards.
const char *const kStageSchema =
    "CREATE TABLE stage.demos (seq INTEGER PRIMARY KEY, url TEXT, server TEXT, start INTEGER,\n"
    "  \"end\" INTEGER, duration_ms INTEGER, estimated INTEGER, player TEXT, players INTEGER, guid TEXT,\n"
    "  guid_key TEXT, guid_rkey TEXT, map TEXT, map_key TEXT, state TEXT, size INTEGER, marks INTEGER, mark TEXT,\n"
    "  slot INTEGER, meta INTEGER, first_key TEXT, recorded_by TEXT);\n"
    "CREATE TABLE stage.names (seq INTEGER, pos INTEGER, name TEXT, at_ms INTEGER);\n"
    "CREATE TABLE stage.marks (seq INTEGER, pos INTEGER, text TEXT, epoch INTEGER, at_ms INTEGER, clip TEXT,\n"
    "  clip_name TEXT, clip_from INTEGER, clip_to INTEGER, clip_note TEXT);\n"
    "CREATE TABLE stage.player_demos (key TEXT, seq INTEGER);\n"
    "CREATE TABLE stage.mark_keys (key TEXT, seq INTEGER);\n";

// From the staging tables into the page's, the demos numbered by start.
const char *const kFromStage =
    "CREATE TABLE stage.ids AS SELECT seq, row_number() OVER (ORDER BY start, url) AS id FROM stage.demos;\n"
    "CREATE UNIQUE INDEX stage.ids_seq ON ids(seq);\n"
    "INSERT INTO servers (name, demos) SELECT server, count(*) FROM stage.demos GROUP BY server ORDER BY server;\n"
    "INSERT INTO maps (name, folded, demos) SELECT min(map), map_key, count(*) FROM stage.demos\n"
    "  GROUP BY map_key ORDER BY map_key;\n"
    "CREATE INDEX stage.demos_server ON demos(server);\n"
    "INSERT INTO players (key) SELECT DISTINCT key FROM stage.player_demos ORDER BY key;\n"
    "CREATE UNIQUE INDEX players_key ON players(key);\n"
    "INSERT INTO demos SELECT i.id, d.url, s.id, d.start, d.\"end\", d.duration_ms, d.estimated, d.player,\n"
    "  d.players, d.guid, d.guid_key, d.guid_rkey, m.id, d.state, d.size, d.marks, d.mark, d.slot, d.meta, p.id,\n"
    "  d.recorded_by\n"
    "  FROM stage.demos d JOIN stage.ids i ON i.seq = d.seq JOIN servers s ON s.name = d.server\n"
    "  JOIN maps m ON m.folded = d.map_key LEFT JOIN players p ON p.key = d.first_key ORDER BY i.id;\n"
    "INSERT INTO names SELECT i.id, n.pos, n.name, n.at_ms FROM stage.names n JOIN stage.ids i ON i.seq = n.seq\n"
    "  ORDER BY i.id, n.pos;\n"
    "INSERT INTO marks SELECT i.id, k.pos, k.text, k.epoch, k.at_ms, k.clip, k.clip_name, k.clip_from, k.clip_to,\n"
    "  k.clip_note FROM stage.marks k\n"
    "  JOIN stage.ids i ON i.seq = k.seq ORDER BY i.id, k.pos;\n"
    "INSERT OR IGNORE INTO player_demos SELECT p.id, i.id FROM stage.player_demos x\n"
    "  JOIN players p ON p.key = x.key JOIN stage.ids i ON i.seq = x.seq ORDER BY p.id, i.id;\n"
    "INSERT OR IGNORE INTO mark_keys SELECT x.key, i.id FROM stage.mark_keys x JOIN stage.ids i ON i.seq = x.seq\n"
    "  ORDER BY x.key, i.id;\n";

// A row of the table as the page reads it (svrdemo-worker.js reads the same
// columns in this order): d is the demo, s its server, m its map.
#define SVRDEMO_ROW_JSON                                                                                               \
    "json_array(d.id, d.url, s.name, d.start, d.duration_ms, d.estimated, d.player, d.players, d.guid, m.name,"        \
    " d.state, d.size, d.marks, substr(d.mark, 1, 80), d.meta)"
const char *const kPlayerRows =
    "INSERT INTO player_rows SELECT p.player, p.demo, " SVRDEMO_ROW_JSON
    " FROM player_demos p JOIN demos d ON d.id = p.demo JOIN servers s ON s.id = d.server JOIN maps m ON m.id = d.map"
    " ORDER BY p.player, p.demo;\n";

// Every suffix of a folded key (cut to kKeyBytes) into `out`.
void suffixes(const std::string &key, std::set<std::string> &out) {
    for (size_t i = 0; i < key.size(); ++i)
        if (key[i] != ' ' || i == 0)
            out.insert(key.substr(i, kKeyBytes));
}

struct PageDb {
    Db db;
    std::unique_ptr<Stmt> demo, name, mark, player, mark_key;
    int64_t seq = 0;

    bool prepare(std::string &error) {
        demo = std::make_unique<Stmt>(db, "INSERT INTO stage.demos VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10,"
                                          " ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)");
        name = std::make_unique<Stmt>(db, "INSERT INTO stage.names VALUES (?, ?, ?, ?)");
        mark = std::make_unique<Stmt>(db, "INSERT INTO stage.marks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        player = std::make_unique<Stmt>(db, "INSERT INTO stage.player_demos VALUES (?, ?)");
        mark_key = std::make_unique<Stmt>(db, "INSERT INTO stage.mark_keys VALUES (?, ?)");
        if (demo->ok() && name->ok() && mark->ok() && player->ok() && mark_key->ok())
            return true;
        error = db.last_error();
        return false;
    }

    // The names used, the one at the start first, each once, and the
    // search keys of all of them; how many were shown.
    bool add_names(const IndexedDemo &d, size_t &shown) {
        const Metadata &m = d.meta.meta;
        std::vector<std::pair<std::string, std::optional<int64_t>>> names;
        std::set<std::string> keys;
        if (d.meta.status == MetaStatus::Ok) {
            names.emplace_back(m.clean_name, 0);
            keys.insert(name_key(m.name));
            keys.insert(name_key(m.clean_name));
            for (const MetaName &n : m.names) {
                keys.insert(name_key(n.name));
                keys.insert(name_key(n.clean_name));
                if (std::none_of(names.begin(), names.end(), [&](const auto &x) { return x.first == n.clean_name; }))
                    names.emplace_back(n.clean_name, diff_ms(n.server_time, m.start.server_time));
            }
        }
        keys.erase(std::string());
        shown = names.size();
        for (size_t i = 0; i < names.size(); ++i) {
            name->bind(1, seq);
            name->bind(2, static_cast<int64_t>(i));
            name->bind(3, latin1_text(names[i].first));
            name->bind(4, names[i].second);
            if (!name->run())
                return false;
        }
        for (const std::string &k : keys) {
            player->bind(1, k);
            player->bind(2, seq);
            if (!player->run())
                return false;
        }
        return true;
    }

    // The marks with their clips, and the search keys of their texts.
    bool add_marks(const IndexedDemo &d) {
        if (d.meta.status != MetaStatus::Ok)
            return true;
        const Metadata &m = d.meta.meta;
        std::set<std::string> keys;
        for (size_t i = 0; i < m.marks.size(); ++i) {
            const MetaMark &k = m.marks[i];
            mark->bind(1, seq);
            mark->bind(2, static_cast<int64_t>(i));
            mark->bind(3, latin1_text(k.text));
            mark->bind(4, k.epoch);
            mark->bind(5, diff_ms(k.server_time, m.start.server_time));
            for (int c = 6; c <= 10; ++c)
                mark->bind_null(c);
            for (const MarkClip &c : d.clips) {
                if (c.pos != static_cast<int64_t>(i))
                    continue;
                if (!c.file.empty()) {
                    mark->bind(6, url_path(c.file));
                    mark->bind(7, clip_download_name(d.rel, c.pos));
                    mark->bind(8, c.from_ms);
                    mark->bind(9, c.to_ms);
                } else {
                    mark->bind(10, latin1_text(c.note));
                }
            }
            if (!mark->run())
                return false;
            suffixes(name_key(k.text), keys);
        }
        for (const std::string &k : keys) {
            mark_key->bind(1, k);
            mark_key->bind(2, seq);
            if (!mark_key->run())
                return false;
        }
        return true;
    }

    bool add(const IndexedDemo &d, int64_t &longest) {
        const bool meta = d.meta.status == MetaStatus::Ok;
        const Metadata &m = d.meta.meta;
        const Span sp = span_of(d, longest);
        ++seq;
        size_t names = 0;
        if (!add_names(d, names) || !add_marks(d))
            return false;
        const std::string guid_key = meta ? name_key(m.guid) : std::string();
        demo->bind(1, seq);
        demo->bind(2, url_path(d.rel));
        demo->bind(3, path_text(d.server));
        demo->bind(4, sp.start);
        demo->bind(5, sp.end);
        demo->bind(6, sp.duration_ms);
        demo->bind(7, static_cast<int64_t>(sp.estimated));
        demo->bind(8, meta ? latin1_text(m.clean_name) : std::string());
        demo->bind(9, static_cast<int64_t>(names));
        demo->bind(10, meta ? latin1_text(m.guid) : std::string());
        demo->bind(11, guid_key);
        demo->bind(12, std::string(guid_key.rbegin(), guid_key.rend()));
        demo->bind(13, meta ? latin1_text(m.map) : std::string());
        demo->bind(14, meta ? name_key(m.map) : std::string());
        demo->bind(15, shown_state(d));
        demo->bind(16, static_cast<int64_t>(std::min<uint64_t>(d.size, INT64_MAX)));
        demo->bind(17, static_cast<int64_t>(meta ? m.marks.size() : 0));
        demo->bind(18,
                   meta && !m.marks.empty() ? std::optional<std::string>(latin1_text(m.marks[0].text)) : std::nullopt);
        demo->bind(19, meta ? std::optional<int64_t>(m.slot) : std::nullopt);
        demo->bind(20, static_cast<int64_t>(meta));
        demo->bind(21, meta ? name_key(m.clean_name) : std::string());
        demo->bind(22, meta && m.server ? std::optional<std::string>(latin1_text(*m.server)) : std::nullopt);
        return demo->run();
    }
};

// The search keys of each name, from the names themselves.
bool write_player_keys(Db &db, std::string &error) {
    Stmt names(db, "SELECT id, key FROM players");
    Stmt put(db, "INSERT OR IGNORE INTO player_keys VALUES (?, ?)");
    if (!names.ok() || !put.ok()) {
        error = db.last_error();
        return false;
    }
    while (names.step() == SQLITE_ROW) {
        std::set<std::string> keys;
        suffixes(names.text(1), keys);
        for (const std::string &k : keys) {
            put.bind(1, k);
            put.bind(2, names.integer(0));
            if (!put.run()) {
                error = db.last_error();
                return false;
            }
        }
    }
    return true;
}

// The page database's facts (its table info).
bool write_info(Db &db, uint64_t demos, uint64_t bytes, int64_t span, const std::string &root, std::string &error) {
    Stmt info(db, "INSERT INTO info VALUES (?, ?)");
    if (!info.ok()) {
        error = db.last_error();
        return false;
    }
    const std::pair<const char *, int64_t> numbers[] = {
        {"format", kPageFormat},
        {"generated", static_cast<int64_t>(std::time(nullptr))},
        {"demos", static_cast<int64_t>(demos)},
        {"bytes", static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX))},
        {"max_span", span},
        {"key_bytes", static_cast<int64_t>(kKeyBytes)}};
    for (const auto &n : numbers) {
        info.bind(1, std::string(n.first));
        info.bind(2, n.second);
        if (!info.run()) {
            error = db.last_error();
            return false;
        }
    }
    info.bind(1, std::string("root"));
    info.bind(2, root);
    if (!info.run()) {
        error = db.last_error();
        return false;
    }
    return true;
}

// Opens the page's database at `path`, with its staging tables in `dir`.
bool begin_page_db(PageDb &p, const std::string &dir, const std::string &path, std::string &error) {
    if (!p.db.open(path, true, true, 0, error, true))
        return false;
    if (dir.find('\'') != std::string::npos) {
        error = dir + ": a folder name with a quote";
        return false;
    }
    const std::string head = fmt("PRAGMA page_size = %d; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
                                 "PRAGMA temp_store = FILE; ATTACH '%s/stage.sqlite' AS stage;"
                                 "PRAGMA stage.journal_mode = OFF; PRAGMA stage.synchronous = OFF;",
                                 kPageSize, dir.c_str());
    if (!p.db.exec(head.c_str(), error) || !p.db.exec(kPageSchema, error) || !p.db.exec(kStageSchema, error) ||
        !p.db.exec("BEGIN", error) || !p.prepare(error)) {
        error = path + ": cannot build the page's database: " + error;
        return false;
    }
    return true;
}

// Builds the page's database in the folder `dir` from the demos of `source`.
bool build_page_db(const PageSource &source, const std::string &dir, const std::string &root, uint64_t &demos,
                   std::string &error) {
    const std::string path = dir + "/" + kPageDb;
    PageDb p;
    if (!begin_page_db(p, dir, path, error))
        return false;
    int64_t span = 0;
    uint64_t total = 0, bytes = 0;
    bool failed = false;
    bool ok = source(
        [&](const IndexedDemo &d) {
            if (failed)
                return;
            if (!p.add(d, span))
                failed = true;
            ++total;
            bytes += d.size;
        },
        error);
    if (!ok)
        return false;
    if (failed) {
        error = path + ": cannot build the page's database: " + p.db.last_error();
        return false;
    }
    p.demo.reset();
    p.name.reset();
    p.mark.reset();
    p.player.reset();
    p.mark_key.reset();
    const std::string sql = std::string(kFromStage) + kPageIndexes + kPlayerRows;
    const std::string tail =
        fmt("COMMIT; DETACH stage; ANALYZE; PRAGMA user_version = %d; PRAGMA journal_mode = DELETE;", kPageFormat);
    if (!p.db.exec(sql.c_str(), error) || !write_player_keys(p.db, error) ||
        !write_info(p.db, total, bytes, span, root, error) || !p.db.exec(tail.c_str(), error)) {
        error = path + ": cannot build the page's database: " + error;
        return false;
    }
    p.db.close();
    demos = total;
    return true;
}

} // namespace

bool write_index_page(const std::string &archive, const std::string &db, const std::string &out, std::string &error,
                      uint64_t *data_bytes) {
    if (!make_dir(out, error))
        return false;
    std::string out_abs = real_path(out), archive_abs = real_path(archive);
    if (out_abs.empty() || archive_abs.empty()) {
        error = (out_abs.empty() ? out : archive) + ": " + errno_text(errno);
        return false;
    }
    std::map<std::string, std::vector<MarkClip>> clips;
    if (!read_clips(db, clips, error))
        return false;
    PageSource source = [&db, &clips](const std::function<void(const IndexedDemo &)> &each, std::string &e) {
        return index_each(
            db,
            [&](const IndexedDemo &d) {
                auto it = clips.find(d.rel);
                if (it == clips.end())
                    return each(d);
                IndexedDemo with = d;
                with.clips = it->second;
                each(with);
            },
            e);
    };
    return write_page_from(source, root_from(out_abs, archive_abs), out, error, data_bytes);
}

bool write_page_from(const PageSource &source, const std::string &root, const std::string &out, std::string &error,
                     uint64_t *data_bytes) {
    if (!make_dir(out, error))
        return false;
    Fd outfd, datafd, libfd;
    outfd.fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (outfd.fd < 0) {
        error = out + ": " + errno_text(errno);
        return false;
    }
    datafd.fd = open_subdir(outfd.fd, kDataDir, out + "/" + kDataDir, error);
    if (datafd.fd < 0)
        return false;
    libfd.fd = open_subdir(outfd.fd, "svrdemo-lib", out + "/svrdemo-lib", error);
    if (libfd.fd < 0)
        return false;

    uint64_t bytes = 0, demos = 0;
    {
        BuildDir build;
        if (!build.make(datafd.fd, out + "/" + kDataDir, error))
            return false;
        if (!build_page_db(source, build.path, root, demos, error))
            return false;
        const std::string from = build.name + "/" + kPageDb;
        struct stat st;
        if (fstatat(datafd.fd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            bytes += static_cast<uint64_t>(st.st_size);
        // Renamed into place whole: a page reading the old one sees its ETag
        // change and opens the new one.
        if (renameat(datafd.fd, from.c_str(), datafd.fd, kPageDb) != 0) {
            error = out + "/" + kDataDir + "/" + kPageDb + ": " + errno_text(errno);
            return false;
        }
    }
    if (!write_assets(outfd.fd, libfd.fd, out, bytes, error))
        return false;
    remove_old_data(datafd.fd);
    if (data_bytes)
        *data_bytes = bytes;
    return true;
}

} // namespace svrdemo
// The static web page of an archive's index: the page, its style and script
// (built into svrdemo) and the demos as JSON in pieces of one day each, so
// that the page shows the newest demos before it has read the rest.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index.h"
#include "index_db.h"
#include "timeparse.h"
#include "util.h"
#include "web_assets.h"

namespace svrdemo {

using idx::real_path;

using detail::errno_text;
using detail::fmt;

namespace {

// A piece of the data holds at most this many demos (a day with more is
// split), so that no single file is slow to fetch or parse.
constexpr size_t kMaxRowsPerPiece = 4000;

// Pieces a page may still be reading are kept this long after a newer page
// stopped using them.
constexpr time_t kKeepOldPieces = 3600;

const char *const kDataDir = kPageDataDir;

// Appends a text as a JSON string. The bytes are taken as ISO 8859-1 (as the
// recorder's texts are), and everything outside printable ASCII, and the
// characters that mean something in HTML, is escaped, so the data is plain
// ASCII whatever a client put into its name.
void json_text(std::string &o, const std::string &s) {
    o += '"';
    detail::append_escaped(o, s, detail::ByteEscape::Json, "<>&'");
    o += '"';
}

// Percent-encodes a relative path for a URL, byte by byte, keeping '/'.
std::string url_path(const std::string &rel) {
    static const char hex[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : rel) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            o += static_cast<char>(c);
        } else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

uint64_t fnv1a(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// What the page shows as the state: the scan's, except that a cut-short demo
// whose metadata says it is being recorded shows "recording", one whose
// recording failed shows "failed", and a complete one that svrdemo ended
// after a crash shows "repaired".
std::string shown_state(const IndexedDemo &d) {
    if (d.meta.status == MetaStatus::Ok) {
        if (d.meta.meta.state == "recording" && d.scan.state == State::CutShort)
            return "recording";
        if (d.meta.meta.state == "repaired" && d.scan.state == State::Complete)
            return "repaired";
        if (d.meta.meta.state == "failed")
            return "failed";
    }
    return state_name(d.scan.state);
}

struct Row {
    int64_t time = 0;
    std::string json;
};

std::string row_json(const IndexedDemo &d, int64_t &time) {
    const bool meta = d.meta.status == MetaStatus::Ok;
    const Metadata &m = d.meta.meta;
    time = meta ? m.start.epoch : d.mtime_ns / 1'000'000'000;
    std::string o = "[";
    json_text(o, url_path(d.rel));
    o += fmt(",%" PRId64 ",", time);
    if (meta && m.end)
        o += fmt("%" PRId64, std::max<int64_t>(0, m.end->epoch - m.start.epoch));
    else
        o += "null";
    o += ",[";
    std::vector<std::string> names;
    if (meta) {
        names.push_back(m.clean_name);
        for (const MetaName &n : m.names)
            if (std::find(names.begin(), names.end(), n.clean_name) == names.end())
                names.push_back(n.clean_name);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (i)
            o += ',';
        json_text(o, names[i]);
    }
    o += "],";
    json_text(o, meta ? m.guid : "");
    o += ',';
    json_text(o, meta ? m.map : "");
    o += ',';
    json_text(o, shown_state(d));
    o += fmt(",%" PRIu64 ",[", d.size);
    if (meta)
        for (size_t i = 0; i < m.marks.size(); ++i) {
            o += fmt("%s[%" PRId64 ",", i ? "," : "", m.marks[i].epoch);
            json_text(o, m.marks[i].text);
            o += ']';
        }
    o += fmt("],%" PRId64 ",%d]", meta ? m.slot : -1, meta ? 1 : 0);
    return o;
}

// Writes `data` to `path` through a temporary name in the same directory.
bool write_atomic(const std::string &path, const std::string &data, std::string &error) {
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = tmp + ": " + errno_text(errno);
        return false;
    }
    bool ok = detail::write_all(fd, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        error = path + ": " + errno_text(e);
    }
    return ok;
}

bool same_content(const std::string &path, const std::string &body) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string have(body.size() + 1, '\0');
    size_t got = 0;
    for (ssize_t n; got < have.size() && (n = ::read(fd, &have[got], have.size() - got)) > 0;)
        got += static_cast<size_t>(n);
    ::close(fd);
    return got == body.size() && have.compare(0, got, body) == 0;
}

bool make_dir(const std::string &path, std::string &error) {
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        ::mkdir(path.substr(0, at).c_str(), 0755); // the folders above it, as mkdir -p
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
        error = path + ": not a directory";
        return false;
    }
    error = path + ": cannot create the directory: " + errno_text(errno);
    return false;
}

std::vector<std::string> components(const std::string &abs) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < abs.size()) {
        size_t j = abs.find('/', i);
        if (j == std::string::npos)
            j = abs.size();
        if (j > i)
            parts.push_back(abs.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// The archive as a relative URL from the page's directory ("" or ending in '/').
std::string root_from(const std::string &out_abs, const std::string &archive_abs) {
    std::vector<std::string> o = components(out_abs), a = components(archive_abs);
    size_t common = 0;
    while (common < o.size() && common < a.size() && o[common] == a[common])
        ++common;
    std::string rel;
    for (size_t i = common; i < o.size(); ++i)
        rel += "../";
    for (size_t i = common; i < a.size(); ++i)
        rel += url_path(a[i]) + "/";
    return rel;
}

} // namespace

bool write_index_page(const std::string &archive, const std::string &db, const std::string &out, std::string &error,
                      uint64_t *data_bytes) {
    if (!make_dir(out, error))
        return false;
    const std::string data_dir = out + "/" + kDataDir;
    if (!make_dir(data_dir, error))
        return false;
    std::string out_abs = real_path(out), archive_abs = real_path(archive);
    if (out_abs.empty() || archive_abs.empty()) {
        error = (out_abs.empty() ? out : archive) + ": " + errno_text(errno);
        return false;
    }

    // Newest day first; within a day newest first.
    std::map<std::string, std::vector<Row>, std::greater<std::string>> days;
    std::set<std::string> servers;
    uint64_t total = 0, total_size = 0;
    bool ok = index_each(
        db,
        [&](const IndexedDemo &d) {
            Row r;
            r.json = row_json(d, r.time);
            days[utc_day_text(r.time)].push_back(std::move(r));
            servers.insert(d.server);
            ++total;
            total_size += d.size;
        },
        error);
    if (!ok)
        return false;

    uint64_t bytes = 0;
    std::set<std::string> used;
    std::string pieces;
    for (auto &day : days) {
        std::vector<Row> &rows = day.second;
        std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.time > b.time; });
        for (size_t from = 0, part = 0; from < rows.size(); from += kMaxRowsPerPiece, ++part) {
            size_t to = std::min(rows.size(), from + kMaxRowsPerPiece);
            std::string body = "[";
            for (size_t i = from; i < to; ++i) {
                body += i == from ? "\n" : ",\n";
                body += rows[i].json;
            }
            body += "\n]\n";
            std::string name = fmt("%s-%zu-%016" PRIx64 ".json", day.first.c_str(), part, fnv1a(body));
            std::string path = data_dir + "/" + name;
            struct stat st;
            // Named by content: a piece that is there already is the same.
            if (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != body.size())
                if (!write_atomic(path, body, error))
                    return false;
            used.insert(name);
            bytes += body.size();
            pieces += fmt("%s\n {\"file\": \"%s/%s\", \"day\": \"%s\", \"count\": %zu, \"from\": %" PRId64
                          ", \"to\": %" PRId64 "}",
                          pieces.empty() ? "" : ",", kDataDir, name.c_str(), day.first.c_str(), to - from,
                          rows[to - 1].time, rows[from].time);
        }
    }
    const time_t now = std::time(nullptr);
    const std::string generated = utc_text(static_cast<int64_t>(now));
    std::string manifest = "{\"format\": 1, \"generated\": \"" + generated + "\", \"root\": ";
    json_text(manifest, root_from(out_abs, archive_abs));
    manifest += fmt(", \"demos\": %" PRIu64 ", \"bytes\": %" PRIu64 ", \"servers\": [", total, total_size);
    bool first = true;
    for (const std::string &s : servers) {
        if (!first)
            manifest += ", ";
        json_text(manifest, s);
        first = false;
    }
    manifest += "],\n\"pieces\": [" + pieces + "\n]}\n";

    for (const WebAsset &a : web_assets()) {
        std::string body(reinterpret_cast<const char *>(a.data), a.size);
        // Written only when it differs, so that the folder (often the
        // archive's own) changes only when svrdemo does.
        if (!same_content(out + "/" + a.name, body) && !write_atomic(out + "/" + a.name, body, error))
            return false;
        bytes += a.size;
    }
    // The manifest last: a page that loads meanwhile sees the old pieces or
    // the new ones, whole.
    if (!write_atomic(data_dir + "/manifest.json", manifest, error))
        return false;
    bytes += manifest.size();

    // Pieces no longer named, once no page can still be reading them.
    if (DIR *d = opendir(data_dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() < 5 || n.compare(n.size() - 5, 5, ".json") != 0 || n == "manifest.json" || used.count(n))
                continue;
            struct stat st;
            std::string p = data_dir + "/" + n;
            if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > kKeepOldPieces)
                ::unlink(p.c_str());
        }
        closedir(d);
    }
    if (data_bytes)
        *data_bytes = bytes;
    return true;
}

} // namespace svrdemo

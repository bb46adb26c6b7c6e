// svrdemo info, verify and cat: the verbs that read demos and change none.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <unistd.h>

#include "cli.h"
#include "find.h"
#include "demo_json.h"
#include "json.h"
#include "keyframes.h"
#include "metadata.h"
#include "util.h"
#include "options.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::fmt;

// What info says about the metadata beside a demo, one line each ("" when
// there is none), and what verify warns of.
static std::string meta_error_line(const DemoRecord &r) {
    // Missing metadata is no error, since a demo may stand alone; only a file that is there and
    // cannot be used gives a line.
    if (r.meta.status == MetaStatus::Ok || r.meta.status == MetaStatus::Missing)
        return "";
    return "metadata file " + metadata_path(r.where.path) + ": " + r.meta.error;
}

// Server times are in milliseconds, so a start of 5000 and a time of 65000 give 60 seconds.
// Subtracting two extreme 64-bit integers could overflow, which is undefined, while doubles only
// lose precision.
static std::string since_start(const Metadata &m, int64_t server_time) {
    // In double: no figure read is trusted to be small.
    return duration_text((static_cast<double>(server_time) - static_cast<double>(m.start.server_time)) / 1000);
}

static std::vector<std::string> metadata_lines(const DemoRecord &r) {
    std::vector<std::string> out;
    // Without usable metadata the result is the one error line, or nothing at all when there is no
    // file.
    if (!r.has_meta()) {
        std::string e = meta_error_line(r);
        if (!e.empty())
            out.push_back(e);
        return out;
    }
    const Metadata &m = r.meta.meta;
    std::string how = quoted(m.state);
    // The error text appears only inside the brackets of the end reason, as in: state (reason:
    // error).
    if (m.end_reason)
        how += " (" + quoted(*m.end_reason) + (m.error ? ": " + quoted(*m.error) : "") + ")";
    std::string who =
        "metadata: " + how + fmt(", slot %" PRId64 ", player ", m.slot) + quoted(m.name) + ", guid " + quoted(m.guid);
    if (m.ip)
        who += ", address " + quoted(*m.ip);
    who += ", map " + quoted(m.map) + ", game " + quoted(m.game);
    if (m.server)
        who += ", server " + quoted(*m.server);
    out.push_back(who);
    std::string when = "metadata: from " + quoted(m.start.utc) + " (local " + quoted(m.start.local) + ")";
    // Three cases: a recorded end gives its time and the length; a repaired demo has no end time
    // to show; any other state without an end reads as not ended.
    if (m.end)
        when += " to " + quoted(m.end->utc) + ", " + since_start(m, m.end->server_time);
    else
        when += m.state == "repaired" ? ", end not recorded (repaired by svrdemo)" : ", not ended";
    when += fmt(", %" PRIu64 " message blocks, %" PRIu64 " stream bytes, ", m.message_blocks, m.stream_bytes);
    out.push_back(when + "recorder " + quoted(m.recorder));
    if (m.prerecord_ms)
        out.push_back(fmt("metadata: begins %" PRId64 " ms before the record command", *m.prerecord_ms));
    // Starts at 1 because the first entry is the name the demo began with, not a change. Names A,
    // B and C give two lines, for B and C; a list of one or none gives no line.
    for (size_t i = 1; i < m.names.size(); ++i)
        out.push_back("metadata: renamed " + quoted(m.names[i].name) + " at " + since_start(m, m.names[i].server_time) +
                      fmt(" (sequence %" PRId64 ")", m.names[i].sequence));
    // The list above may be incomplete, so the count of names left out is said right after it; the
    // marks below do the same.
    if (m.names_dropped)
        out.push_back(fmt("metadata: %" PRIu64 " more names not stored", m.names_dropped));
    for (const MetaMark &k : m.marks)
        out.push_back("metadata: mark at " + since_start(m, k.server_time) +
                      fmt(" (sequence %" PRId64 ", ", k.sequence) + quoted(k.utc) + "): " + quoted(k.text));
    if (m.marks_dropped)
        out.push_back(fmt("metadata: %" PRIu64 " more marks not stored", m.marks_dropped));
    // These come with the record that cmd_info got from record_of, which had both the metadata's
    // path and the scan of the demo.
    for (const std::string &d : r.mismatch)
        out.push_back("metadata disagrees: " + d);
    return out;
}

// The keyframes of the side file beside a demo, one line each (none without
// one), placed from the demo's start; those past the end of a demo cut
// short are said to be of no use.
static std::vector<std::string> keyframe_lines(const DemoRecord &r) {
    std::vector<std::string> out;
    const std::string path = keyframes_path(r.where.path);
    const KeysRead k = read_keyframes(path);
    if (k.status == KeysStatus::Missing)
        return out;
    // A file that cannot be used gives this one line and none of its keyframes.
    if (k.status != KeysStatus::Ok) {
        out.push_back("keyframe file " + path + ": " + k.error);
        return out;
    }
    // Times count from the first keyframe, not from the metadata, so they work without any.
    // Keyframes at 50000 and 70000 are shown at 0 and 20 seconds.
    const int64_t start = k.keyframes.empty() ? 0 : k.keyframes.front().server_time;
    // start is 64 bits wide, so the subtraction cannot overflow as it could between two 32-bit
    // times. A position exactly at whole_end already counts as past the end, since no whole block
    // begins there.
    for (const Keyframe &f : k.keyframes)
        out.push_back("keyframe at " + duration_text(static_cast<double>(f.server_time - start) / 1000) +
                      fmt(" (server time %" PRId32 ", sequence %" PRId32 ")", f.server_time, f.sequence) +
                      (f.position >= r.scan.whole_end ? ": past the demo's last whole block, of no use" : ""));
    // A torn file still has Ok as its status: the entries before the cut are listed above, and
    // only the last is lost.
    if (k.torn)
        out.push_back("keyframe file " + path + ": its last entry is cut short (left out)");
    return out;
}

int cmd_info(const Verb &verb, const std::vector<std::string> &args) {
    bool json = false, verbose = false;
    const Options opts = {flag({"--json"}, "one JSON document: an array of one object per file", json),
                          verbose_option(verbose)};
    std::vector<std::string> files;
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    if (files.empty())
        return usage_error("info needs at least one FILE", verb.name);
    int rc = kExitOk;
    // Arguments that fail to expand are reported through rc, and the demos that were found are
    // still shown.
    std::vector<DemoPath> demos = expand_all(files, rc, true, verbose).demos;
    Json j;
    // The array is opened before the loop and closed after it, so the output is one whole JSON
    // document even when no demo was found.
    j.array(true);
    for (const DemoPath &d : demos) {
        DemoRecord r = record_of(d, scan_demo(d, false));
        const ScanResult &s = r.scan;
        // With --json a bad file still gets its object, so the array has one entry for each demo;
        // as plain text it gives no line on standard output. Both forms report it on standard
        // error below.
        if (json) {
            demo_object(j, r, kDefaultFps);
        } else if (!bad_input(s)) {
            out_line("%s", describe(s).c_str());
            for (const std::string &line : metadata_lines(r))
                out_line("%s: %s", s.path.c_str(), line.c_str());
            for (const std::string &line : keyframe_lines(r))
                out_line("%s: %s", s.path.c_str(), line.c_str());
        }
        if (bad_input(s)) {
            err_line(s.path + ": " + s.error);
            // The exit status is the highest over all files, so a good file after a bad one does
            // not hide the failure.
            rc = std::max(rc, bad_input_exit(s));
        }
    }
    if (json)
        std::printf("%s\n", j.end().str().c_str());
    return rc;
}

// A good demo prints nothing, so output means something to look at. FAIL lines raise the exit
// status; recording and warning lines leave it as it is.
int cmd_verify(const Verb &verb, const std::vector<std::string> &args) {
    bool verbose = false;
    std::vector<std::string> files;
    if (int rc = parse(verb, {verbose_option(verbose)}, args, files); rc >= 0)
        return rc;
    if (files.empty())
        return usage_error("verify needs at least one FILE", verb.name);
    int rc = kExitOk;
    // The loop runs over a data member of the returned object, which keeps that whole object alive
    // until the loop ends.
    for (const DemoPath &d : expand_all(files, rc, true, verbose).demos) {
        DemoRecord rec = record_of(d, scan_demo(d, false));
        const ScanResult &r = rec.scan;
        if (bad_input(r)) {
            // On stderr as every verb reports it, and among the FAIL lines,
            // so that standard output names every file that fails.
            err_line(r.path + ": " + r.error);
            out_line("%s: FAIL: %s", r.path.c_str(), r.error.c_str());
            rc = std::max(rc, bad_input_exit(r));
            // A file that could not be scanned has no state or warnings worth testing, so the
            // checks below are skipped.
            continue;
        }
        // This test has to come before is_ok, or a demo still being written could be reported as
        // failed. Its warnings and metadata are still checked below.
        if (r.state == State::Recording) {
            // Not finished yet, and nothing wrong with it: said, not failed.
            out_line("%s: recording: %s", r.path.c_str(), kRecordingText);
        } else if (!is_ok(r)) {
            out_line("%s: FAIL: %s", r.path.c_str(), problem(r).c_str());
            rc = std::max(rc, static_cast<int>(kExitProblem));
        }
        for (const std::string &w : warnings(r))
            out_line("%s: warning: %s", r.path.c_str(), w.c_str());
        // The metadata beside it: a warning, as the demo itself may be fine.
        std::string e = meta_error_line(rec);
        if (!e.empty())
            out_line("%s: warning: %s", r.path.c_str(), e.c_str());
        // These are warnings too, so a demo that disagrees with its metadata but is sound itself
        // still verifies with success.
        for (const std::string &m : rec.mismatch)
            out_line("%s: warning: metadata disagrees: %s", r.path.c_str(), m.c_str());
    }
    return rc;
}

int cmd_cat(const Verb &verb, const std::vector<std::string> &args) {
    std::vector<std::string> files;
    if (int rc = parse(verb, {}, args, files); rc >= 0)
        return rc;
    // Only one, since the output is a bare stream in which nothing would show where a second demo
    // begins.
    if (files.size() != 1)
        return usage_error("cat needs exactly one FILE", verb.name);
    // Writes straight to the descriptor, past stdio's buffer, so nothing else may be printed to
    // standard output here: it would mix with the demo's bytes. The message of a failure goes to
    // standard error for the same reason.
    OpResult res = cat_file(files[0], STDOUT_FILENO);
    if (res.exit_code != kExitOk)
        err_line(res.message);
    return res.exit_code;
}

} // namespace svrdemo::cli

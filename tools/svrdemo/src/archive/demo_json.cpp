// The demo object of info, ls and find in JSON: the scan's fields, the
// file's size and time, and the metadata record beside it.
#include "demo_json.h"

#include <cinttypes>

#include "find.h"
#include "metadata.h"
#include "timeparse.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

// Builds one JSON object per demo by appending keys to a shared writer, so call order is the order
// of the output. The demo's object takes the scan's fields first, then file facts and duration,
// then the metadata as a nested object, and last what went wrong with it. Each function closes the
// objects and arrays it opens, which lets them nest. Missing values mostly become null so that the
// key stays, but a few metadata keys are left out instead.
static void optional_bytes(Json &j, const char *key, const std::optional<std::string> &v) {
    if (v)
        j.key(key).bytes(*v);
    else
        j.key(key).null();
}

// Tests presence, not value: a stored 0 is written as 0, and only an absent number becomes null.
static void optional_integer(Json &j, const char *key, const std::optional<int64_t> &v) {
    if (v)
        j.key(key).integer(*v);
    else
        j.key(key).null();
}

// Writes a bare value, so the caller must have written its key just before.
static void moment(Json &j, const MetaTime &t) {
    j.object().key("utc").bytes(t.utc).key("local").bytes(t.local).key("server_time").integer(t.server_time).end();
}

void metadata_object(Json &j, const Metadata &m) {
    j.object();
    j.key("format_version").integer(m.format_version);
    j.key("recorder").bytes(m.recorder);
    j.key("state").bytes(m.state);
    optional_bytes(j, "end_reason", m.end_reason);
    optional_bytes(j, "error", m.error);
    j.key("file").bytes(m.file);
    j.key("compression").bytes(m.compression);
    j.key("slot").integer(m.slot);
    j.key("name").bytes(m.name);
    j.key("clean_name").bytes(m.clean_name);
    j.key("guid").bytes(m.guid);
    // Unlike the fields above, an absent ip or server leaves no key at all, not a null.
    if (m.ip)
        j.key("ip").bytes(*m.ip);
    if (m.server)
        j.key("server").bytes(*m.server);
    j.key("map").bytes(m.map);
    j.key("game").bytes(m.game);
    j.key("start");
    moment(j, m.start);
    j.key("end");
    // A record without an end still gets the key, with null.
    if (m.end)
        moment(j, *m.end);
    else
        j.null();
    optional_integer(j, "first_sequence", m.first_sequence);
    optional_integer(j, "last_sequence", m.last_sequence);
    j.key("message_blocks").count(m.message_blocks);
    j.key("stream_bytes").count(m.stream_bytes);
    j.key("names").array();
    for (const MetaName &n : m.names)
        j.object()
            .key("name")
            .bytes(n.name)
            .key("clean_name")
            .bytes(n.clean_name)
            .key("server_time")
            .integer(n.server_time)
            .key("sequence")
            .integer(n.sequence)
            .end();
    j.end();
    j.key("names_dropped").count(m.names_dropped);
    j.key("marks").array();
    for (const MetaMark &k : m.marks)
        j.object()
            .key("text")
            .bytes(k.text)
            .key("server_time")
            .integer(k.server_time)
            .key("sequence")
            .integer(k.sequence)
            .key("utc")
            .bytes(k.utc)
            .end();
    j.end();
    j.key("marks_dropped").count(m.marks_dropped);
    if (m.prerecord_ms)
        j.key("prerecord_ms").integer(*m.prerecord_ms);
    // An empty list that is present gives [] and its dropped count; an absent one leaves out both
    // keys.
    if (m.keyframes) {
        j.key("keyframes").array();
        for (const MetaKeyframe &k : *m.keyframes)
            j.object().key("server_time").integer(k.server_time).key("sequence").integer(k.sequence).end();
        j.end();
        j.key("keyframes_dropped").count(m.keyframes_dropped);
    }
    j.end();
}

void demo_object(Json &j, const DemoRecord &r, double fps) {
    j.object();
    // A null scan stands for a demo that was not scanned; the path is passed either way.
    scan_fields(j, r.where.path, r.scanned ? &r.scan : nullptr);
    j.key("relative").text(r.where.rel);
    if (r.info.ok) {
        // Whole seconds, the fraction dropped; both time fields come from this one value, so they
        // agree.
        const int64_t mtime = static_cast<int64_t>(r.info.mtime.tv_sec);
        j.key("size").count(r.info.size).key("mtime").integer(mtime).key("mtime_utc").text(utc_text(mtime));
    } else {
        j.key("size").null().key("mtime").null().key("mtime_utc").null();
    }
    const std::optional<double> duration = demo_duration(r, fps);
    if (duration)
        j.key("duration_seconds").number(*duration, "%.2f");
    else
        j.key("duration_seconds").null();
    const Metadata *m = r.has_meta() ? &r.meta.meta : nullptr;
    j.key("metadata");
    if (m)
        metadata_object(j, *m);
    else
        j.null();
    // No metadata file is not an error: metadata_error is null then too, and text appears only for
    // the other statuses.
    if (r.meta.status == MetaStatus::Ok || r.meta.status == MetaStatus::Missing)
        j.key("metadata_error").null();
    else
        j.key("metadata_error").text(r.meta.error);
    // Written even when nothing disagrees, as an empty array.
    j.key("metadata_mismatch").array();
    for (const std::string &s : r.mismatch)
        j.text(s);
    j.end();
    j.end();
}

} // namespace svrdemo

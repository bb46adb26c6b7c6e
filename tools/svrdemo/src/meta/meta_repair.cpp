// Marking the metadata file of a repaired demo: its few changed values
// replaced in the text itself, so that nothing else of the file changes.
#include "meta_repair.h"
#include "meta_edit.h"

#include <algorithm>
#include <cinttypes>
#include <utility>
#include <vector>

#include "json.h"
#include "metadata.h"
#include "util.h"

namespace svrdemo {

namespace {

using detail::Member;
using detail::top_members;

// A sequence, or null without message blocks.
std::string sequence(bool present, int32_t v) {
    Json j;
    return (present ? j.integer(v) : j.null()).str();
}

} // namespace

bool repaired_metadata(const std::string &text, const ScanResult &fixed, const std::string &utc, const std::string &by,
                       std::string &out, std::string &why) {
    MetaRead r = parse_metadata(text);
    if (r.status != MetaStatus::Ok) {
        why = r.error.empty() ? "not a metadata file" : r.error;
        return false;
    }
    if (r.meta.state != "recording") {
        why = "its state is not \"recording\"";
        return false;
    }
    // The record of the last write lags the demo, never leads it: one that
    // leads is not this demo's.
    ScanResult lagging = fixed;
    lagging.state = State::CutShort;
    lagging.whole_end = fixed.stream_bytes;
    std::vector<std::string> off = compare_metadata(r.meta, lagging);
    if (!off.empty()) {
        why = "it does not fit the demo (" + off[0] + ")";
        return false;
    }

    const bool blocks = fixed.message_blocks > 0;
    std::vector<std::pair<std::string, std::string>> values = {
        {"state", Json().bytes("repaired").str()},
        {"message_blocks", Json().count(fixed.message_blocks).str()},
        {"stream_bytes", Json().count(fixed.stream_bytes).str()},
        {"first_sequence", sequence(blocks, fixed.first_sequence)},
        {"last_sequence", sequence(blocks, fixed.last_sequence)},
        {"repaired", Json().object().key("utc").bytes(utc).key("by").bytes(by).end().str()},
    };
    std::vector<Member> members;
    if (!top_members(text, members) || members.empty()) {
        why = "not a metadata file: not a JSON object";
        return false;
    }
    // Replacements from the end of the text, so that earlier offsets hold.
    std::vector<std::pair<Member, std::string>> edits;
    for (const auto &v : values) {
        const Member *found = nullptr;
        for (const Member &m : members) {
            if (m.key != v.first)
                continue;
            if (found) {
                why = "the field \"" + v.first + "\" is written twice";
                return false;
            }
            found = &m;
        }
        if (found)
            edits.push_back({*found, v.second});
        else // only "repaired" can be missing: the reader required the rest
            edits.push_back(
                {Member{v.first, members.back().end, members.back().end}, ", \"" + v.first + "\": " + v.second});
    }
    std::stable_sort(edits.begin(), edits.end(),
                     [](const auto &a, const auto &b) { return a.first.begin > b.first.begin; });
    out = text;
    for (const auto &e : edits)
        out.replace(e.first.begin, e.first.end - e.first.begin, e.second);

    MetaRead check = parse_metadata(out);
    std::vector<std::string> still =
        check.status == MetaStatus::Ok ? compare_metadata(check.meta, fixed) : std::vector<std::string>{check.error};
    if (check.status != MetaStatus::Ok || check.meta.state != "repaired" || !still.empty()) {
        why = "the updated file would not agree with the demo (" + (still.empty() ? "" : still[0]) + ")";
        return false;
    }
    return true;
}

} // namespace svrdemo

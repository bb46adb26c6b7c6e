// svrdemo clip: a short demo around a mark or a time, cut byte for byte from
// the latest keyframe at or before its start (placed as clip_plan.h says).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "cli.h"
#include "clip.h"
#include "clip_plan.h"
#include "keyframes.h"
#include "metadata.h"
#include "options.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::fmt;

namespace {

// "90", "90s", "1m", "1m30s", "1:30", "1:02:03", "1500ms" as milliseconds.
bool parse_span(const std::string &s, int64_t &ms) {
    // An empty text is refused here because the loop over units below would never run and would
    // accept it as 0 ms.
    if (s.empty())
        return false;
    // A colon anywhere selects the clock form, where each piece must be digits only: units do not
    // mix with it, so "1:30s" is refused.
    if (s.find(':') != std::string::npos) {
        int64_t total = 0;
        size_t at = 0;
        // The test is <= and not <, so that a colon at the very end still yields one more, empty
        // piece: "1:" is refused instead of being read as "1".
        for (int part = 0; at <= s.size(); ++part) {
            size_t colon = s.find(':', at);
            std::string piece = s.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
            // part counts from 0, so a fourth piece, as in "1:2:3:4", is refused.
            if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos || part > 2)
                return false;
            // Each further piece moves the earlier ones up by a factor of 60: "1:02:03" goes 1,
            // 62, 3723, and so becomes 3723000 ms.
            total = total * 60 + std::strtoll(piece.c_str(), nullptr, 10);
            if (colon == std::string::npos)
                break;
            at = colon + 1;
        }
        ms = total * 1000;
        return true;
    }
    // Without a colon the text is a run of numbers with units, added up: "1m30s" is 60000 + 30000
    // = 90000 ms.
    int64_t total = 0;
    size_t at = 0;
    while (at < s.size()) {
        size_t digits = at;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
            ++digits;
        // A number must come first, which also refuses a sign. At most nine digits keep the
        // product with the largest factor, 3600000, well inside 64 bits.
        if (digits == at || digits - at > 9)
            return false;
        const int64_t n = std::strtoll(s.substr(at, digits - at).c_str(), nullptr, 10);
        std::string unit;
        at = digits;
        // The unit is everything up to the next digit, so "1.5s" has the unit "." and is refused.
        while (at < s.size() && (s[at] < '0' || s[at] > '9'))
            unit += s[at++];
        if (unit == "ms")
            total += n;
        else if (unit.empty() || unit == "s")
            total += n * 1000;
        else if (unit == "m")
            total += n * 60000;
        else if (unit == "h")
            total += n * 3600000;
        else
            return false;
    }
    ms = total;
    return true;
}

// The option keeps a reference to target, which must outlive the parsing. target stays empty
// unless a valid value is given, so a given 0 can be told from an option left out.
Option span_option(std::vector<std::string> names, const char *value, std::string help,
                   std::optional<int64_t> &target) {
    return valued(std::move(names), value, std::move(help), [&target](const std::string &v) -> std::string {
        int64_t ms;
        if (!parse_span(v, ms))
            return "want seconds (90, 90s), minutes and seconds (1m30s, 1:30) or ms (1500ms)";
        target = ms;
        return "";
    });
}

} // namespace

// Runs in stages: parse the options, check how they combine, load the demo, plan the cut, write
// the clip, then report what was really cut.
int cmd_clip(const Verb &verb, const std::vector<std::string> &args) {
    std::optional<int64_t> at, from, to, before, after;
    std::optional<uint64_t> mark;
    std::string out;
    bool gzip = false;
    const Options opts = {
        valued({"--mark"}, "N", "around the demo's mark N (1 is the first, as info lists them)",
               [&mark](const std::string &v) -> std::string {
                   if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
                       std::strtoull(v.c_str(), nullptr, 10) == 0)
                       return "want a mark's number, 1 or more";
                   mark = std::strtoull(v.c_str(), nullptr, 10);
                   return "";
               })
            .required(),
        span_option({"--at"}, "TIME", "around TIME into the demo (1:30, 90s)", at).required().apart_from("--mark"),
        span_option({"--from"}, "TIME", "from TIME into the demo (with --to)", from).required().apart_from("--mark"),
        span_option({"--to"}, "TIME", "to TIME into the demo (with --from)", to).with("--from"),
        span_option({"--before"}, "SPAN", "with --mark or --at: from SPAN before it (default 30s)", before),
        span_option({"--after"}, "SPAN", "with --mark or --at: to SPAN after it (default 30s)", after),
        flag({"--gzip", "-z"}, "write the clip gzip-compressed (default: plain)", gzip),
        valued({"-o", "--output"}, "OUT", "the clip's file (must not exist)",
               [&out](const std::string &v) {
                   out = v;
                   return std::string();
               })
            .required(),
    };
    std::vector<std::string> files;
    // A negative result means go on; anything else is the exit status to end with.
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    // --from and --to count as one way together, so one without the other passes this count and is
    // caught by comparing the two below.
    const int ways = (mark ? 1 : 0) + (at ? 1 : 0) + (from || to ? 1 : 0);
    if (files.size() != 1)
        return usage_error("clip needs exactly one DEMO", verb.name);
    if (ways != 1 || (from.has_value() != to.has_value()))
        return usage_error("clip needs one of --mark N, --at TIME, or --from TIME with --to TIME", verb.name);
    if ((before || after) && !mark && !at)
        return usage_error("--before and --after go with --mark or --at", verb.name);
    // The option itself takes any text, so an empty name is caught here.
    if (out.empty())
        return usage_error("clip needs -o OUT", verb.name);
    const std::string &demo = files[0];

    ClipSource src;
    ClipPlan plan;
    OpResult res;
    // The fields are filled by position, and the last five share a type: a changed order would
    // still compile.
    ClipAsk ask{mark, at, from, to, before, after};
    ClipDone done;
    // Each step runs only if the one before succeeded. The result is judged by res alone
    // afterwards, so a failing step has to leave its status and message there.
    if (load_clip_source(demo, nullptr, src, res) && plan_clip(src, ask, plan, res)) {
        plan.request.out = out;
        plan.request.gzip = gzip;
        res = clip_demo(plan.request, done);
    }
    if (res.exit_code != kExitOk) {
        err_line(res.message);
        return res.exit_code;
    }
    // The report starts from the keyframe used, not from the time asked for.
    const Keyframe &k = plan.request.keys[plan.request.keyframe];
    const int64_t last_time = clip_last_time(src, plan, done);
    const int64_t start_time = src.start_time;
    std::printf("%s: %s from %s (server time %" PRId32 ", keyframe at sequence %" PRId32
                ") to %s (server time about %" PRId64 ", sequence %" PRId32 ")%s: %" PRIu64 " message blocks, %" PRIu64
                " stream bytes\n",
                out.c_str(), gzip ? "gzip" : "plain", offset_text(k.server_time - start_time).c_str(), k.server_time,
                k.sequence, offset_text(last_time - start_time).c_str(), last_time, done.last_sequence,
                done.demo_ended ? " (the demo's end)" : "", done.blocks, done.out_bytes);
    // With the moment at 90000 and the keyframe at 58500, this says 31.5 s before, even if 30 s
    // were asked.
    if (plan.around)
        std::printf("%s: begins %s s before %s and ends %s s after it\n", out.c_str(),
                    fmt("%.1f", static_cast<double>(plan.moment - k.server_time) / 1000).c_str(), plan.what.c_str(),
                    fmt("%.1f", static_cast<double>(last_time - plan.moment) / 1000).c_str());
    return kExitOk;
}

} // namespace svrdemo::cli

// svrdemo prune: remove demos by age and size, oldest first.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "util.h"

namespace svrdemo::cli {

using detail::fmt;

int cmd_prune(const std::vector<std::string> &args) {
    std::vector<std::string> files;
    PruneRules rules;
    bool dry_run = false, opt_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        std::string v;
        if (opt_end || a.size() < 2 || a[0] != '-') {
            files.push_back(a);
        } else if (a == "--") {
            opt_end = true;
        } else if (a == "--dry-run" || a == "-n") {
            dry_run = true;
        } else if (is_option(a, "--older-than") || is_option(a, "--min-age")) {
            const bool older = is_option(a, "--older-than");
            const std::string name = older ? "--older-than" : "--min-age";
            if (!option_value(args, i, name, v))
                return kExitUsage;
            int64_t secs;
            if (!parse_age(v, secs))
                return usage_error("bad " + name + " " + v + ": a number and s, m, h or d (30d, 12h, 10m)");
            if (older) {
                rules.older_than_set = true;
                rules.older_than = secs;
            } else {
                rules.min_age = secs;
            }
        } else if (is_option(a, "--keep-size") || is_option(a, "--smaller-than")) {
            const bool keep = is_option(a, "--keep-size");
            const std::string name = keep ? "--keep-size" : "--smaller-than";
            if (!option_value(args, i, name, v))
                return kExitUsage;
            uint64_t bytes;
            if (!parse_size(v, bytes))
                return usage_error("bad " + name + " " + v + ": bytes, or a number and K, M, G or T (50G)");
            if (keep) {
                rules.keep_size_set = true;
                rules.keep_size = bytes;
            } else {
                rules.smaller_than_set = true;
                rules.smaller_than = bytes;
            }
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (!rules.older_than_set && !rules.keep_size_set && !rules.smaller_than_set)
        return usage_error("prune needs at least one of --older-than, --keep-size, --smaller-than");
    if (files.empty())
        return usage_error("prune needs at least one FILE or DIR");

    int rc = kExitOk;
    std::vector<PruneCandidate> demos;
    std::set<std::pair<dev_t, ino_t>> seen; // a file named twice is counted once
    for (const DemoPath &d : expand(files, rc)) {
        std::string why;
        struct stat st;
        if (::stat(d.path.c_str(), &st) != 0) {
            err_line(d.path + ": cannot open: " + detail::errno_text(errno));
            rc = kExitUsage;
            continue;
        }
        if (!seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        if (!is_demo_name(d.path)) {
            err_line(d.path + ": not named like a demo (.dm_84, .dm_84.gz); left alone");
            rc = std::max(rc, static_cast<int>(kExitProblem));
            continue;
        }
        if (!looks_like_demo(d.path, why)) {
            err_line(d.path + ": " + why + "; left alone");
            rc = std::max(rc,
                          why.rfind("cannot", 0) == 0 ? static_cast<int>(kExitUsage) : static_cast<int>(kExitProblem));
            continue;
        }
        FileInfo fi = file_info(d.path);
        if (!fi.ok) {
            err_line(d.path + ": cannot stat: " + detail::errno_text(errno));
            rc = kExitUsage;
            continue;
        }
        PruneCandidate c;
        c.path = d.path;
        c.size = fi.size;
        c.mtime = fi.mtime;
        demos.push_back(c);
    }
    const time_t now = std::time(nullptr);
    plan_prune(demos, rules, now);

    size_t removed = 0;
    uint64_t freed = 0;
    for (const PruneCandidate &c : demos) {
        if (!c.remove)
            continue;
        std::string what =
            c.path + fmt(" (%" PRIu64 " bytes, modified ", c.size) + local_time(c.mtime.tv_sec) + "): " + c.why;
        if (!dry_run) {
            // Touched since it was looked at? Then it is not as old as it was.
            FileInfo now_fi = file_info(c.path);
            if (!now_fi.ok || now_fi.mtime.tv_sec != c.mtime.tv_sec || now_fi.mtime.tv_nsec != c.mtime.tv_nsec) {
                std::printf("kept %s: changed since it was looked at\n", c.path.c_str());
                continue;
            }
            if (::unlink(c.path.c_str()) != 0) {
                err_line(c.path + ": cannot remove: " + detail::errno_text(errno));
                rc = kExitUsage;
                continue;
            }
        }
        std::printf("%s %s\n", dry_run ? "would remove" : "removed", what.c_str());
        ++removed;
        freed += c.size;
    }
    std::printf("%s %zu demo%s, %s %" PRIu64 " bytes (%s)\n", dry_run ? "would remove" : "removed", removed,
                removed == 1 ? "" : "s", dry_run ? "would free" : "freed", freed, human_size(freed).c_str());
    return rc;
}

} // namespace svrdemo::cli

// svrdemo prune: remove demos by age and size, oldest first.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "names.h"
#include "options.h"
#include "prune.h"
#include "units.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::fmt;

// The demos among `files` that prune may consider; what is not a demo is
// reported and left alone.
static std::vector<PruneCandidate> candidates(const std::vector<std::string> &files, int &rc) {
    std::vector<PruneCandidate> demos;
    std::set<std::pair<dev_t, ino_t>> seen; // a file named twice is counted once
    for (const DemoPath &d : expand(files, rc)) {
        std::string why;
        struct stat st;
        // Follows symbolic links, so a link and its target have the same device and inode and
        // count as one demo below.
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
            // Searching backwards from position 0 can match only at the very start. A reason that
            // begins with "cannot" is thus taken as an I/O error, status 2, and any other as a
            // file that is no demo, status 1.
            rc = std::max(rc,
                          why.rfind("cannot", 0) == 0 ? static_cast<int>(kExitUsage) : static_cast<int>(kExitProblem));
            continue;
        }
        PruneCandidate c;
        c.path = d.path;
        c.size = static_cast<uint64_t>(st.st_size);
        // Kept to the nanosecond, since remove_planned() compares it with the file's time just
        // before removal.
        c.mtime = st.st_mtim;
        demos.push_back(c);
    }
    return demos;
}

// Removes (or with dry_run names) the demos the plan marked; prints a line
// for each and the total.
static void remove_planned(const std::vector<PruneCandidate> &demos, bool dry_run, int &rc) {
    size_t removed = 0;
    uint64_t freed = 0;
    for (const PruneCandidate &c : demos) {
        if (!c.remove)
            continue;
        // Put together before the removal, from what was recorded earlier, because the file is
        // gone by the time the line is printed.
        std::string what =
            c.path + fmt(" (%" PRIu64 " bytes, modified ", c.size) + local_time(c.mtime.tv_sec) + "): " + c.why;
        // A dry run skips both the second look and the unlink, so it names what was planned even
        // if a file has changed since.
        if (!dry_run) {
            // Touched since it was looked at? Then it is not as old as it was.
            FileInfo now_fi = file_info(c.path);
            if (!now_fi.ok || now_fi.mtime.tv_sec != c.mtime.tv_sec || now_fi.mtime.tv_nsec != c.mtime.tv_nsec) {
                std::printf("kept %s: changed since it was looked at\n", c.path.c_str());
                continue;
            }
            // A failed removal does not stop the run: the file is reported, left out of the
            // totals, and the next one is tried.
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
}

int cmd_prune(const Verb &verb, const std::vector<std::string> &args) {
    // Each rule has a flag of its own besides its value, so "--smaller-than 0" still counts as
    // given and differs from no rule at all.
    PruneRules rules;
    bool dry_run = false;
    const Options opts = {
        age_option({"--older-than"}, "remove demos not modified for AGE", rules.older_than, &rules.older_than_set),
        size_option({"--keep-size"}, "remove the oldest demos until the rest fit in SIZE", rules.keep_size,
                    &rules.keep_size_set),
        size_option({"--smaller-than"}, "remove demos smaller than SIZE", rules.smaller_than, &rules.smaller_than_set),
        age_option({"--min-age"}, "never remove one modified within AGE (default " + age_text(kDefaultMinAge) + ")",
                   rules.min_age),
        flag({"--dry-run", "-n"}, "say what would be removed, remove nothing", dry_run),
    };
    std::vector<std::string> files;
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    // --min-age only protects demos and selects none, so it does not count as a rule here. Without
    // this check a bare "prune DIR" would go on with nothing to select by.
    if (!rules.older_than_set && !rules.keep_size_set && !rules.smaller_than_set)
        return usage_error("prune needs at least one of --older-than, --keep-size, --smaller-than", verb.name);
    if (files.empty())
        return usage_error("prune needs at least one FILE or DIR", verb.name);

    int rc = kExitOk;
    // Gathering, planning and removing are separate passes: keeping to a total size needs the
    // sizes of all candidates before the first one can be chosen.
    std::vector<PruneCandidate> demos = candidates(files, rc);
    // The clock is read once, so all demos are measured against the same moment however long the
    // removal takes.
    plan_prune(demos, rules, std::time(nullptr));
    remove_planned(demos, dry_run, rc);
    // Files left alone or not removed show in the status; a demo kept because it changed meanwhile
    // does not.
    return rc;
}

} // namespace svrdemo::cli

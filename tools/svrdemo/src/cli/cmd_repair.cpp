// svrdemo repair: IN to a new OUT, or --in-place over directories of demos.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cli.h"
#include "options.h"
#include "repair_in_place.h"
#include "verbs.h"

namespace svrdemo::cli {

// Every cut-short demo among `files` that no recorder is writing, repaired
// in place; a line for each one repaired or left alone, and a summary.
static int repair_all(const std::vector<std::string> &files, int64_t min_age, bool dry_run, bool verbose) {
    // The worst result of the run: expansion can set it, and the loop below only ever raises it.
    int rc = kExitOk;
    // A directory without demos is fine here: nothing was cut short.
    const Expansion x = expand_all(files, rc, false, verbose);
    size_t repaired = 0, complete = 0, left = 0, failed = 0;
    // Read once, so that each demo's age is measured against the same moment however long the run
    // takes.
    const time_t now = std::time(nullptr);
    for (const DemoPath &d : x.demos) {
        InPlaceResult r = repair_in_place(d, min_age, dry_run, now);
        // The highest exit code wins, so a demo that goes well after a failed one does not hide
        // the failure.
        rc = std::max(rc, r.exit_code);
        switch (r.outcome) {
        case InPlace::Repaired:
        // A dry run counts under the same number; only the first words of the summary tell the two
        // apart.
        case InPlace::WouldRepair: ++repaired; break;
        case InPlace::Complete: ++complete; break;
        case InPlace::LeftAlone: ++left; break;
        case InPlace::Failed: ++failed; break;
        }
        // Failures go to err_line and other news to standard output; an outcome with an empty
        // message is only counted.
        if (r.outcome == InPlace::Failed)
            err_line(r.message);
        else if (!r.message.empty())
            std::printf("%s\n", r.message.c_str());
        if (!r.meta.empty())
            std::printf("%s\n", r.meta.c_str());
    }
    std::printf("%s %zu demo%s; %zu complete; %zu left alone; %zu failed\n", dry_run ? "would repair" : "repaired",
                repaired, repaired == 1 ? "" : "s", complete, left, failed);
    return rc;
}

int cmd_repair(const Verb &verb, const std::vector<std::string> &args) {
    // min_age_set tells a given --min-age from the default, which the value alone cannot when both
    // are equal.
    bool in_place = false, dry_run = false, verbose = false, min_age_set = false;
    int64_t min_age = kDefaultMinAge;
    const Options opts = {
        flag({"--in-place"}, "repair cut-short demos where they are (FILE|DIR...)", in_place),
        age_option({"--min-age"},
                   "with --in-place: only demos not modified within AGE (default " + age_text(kDefaultMinAge) + ")",
                   min_age, &min_age_set)
            .with("--in-place"),
        flag({"--dry-run", "-n"}, "with --in-place: say what would be repaired, change nothing", dry_run)
            .with("--in-place"),
        verbose_option(verbose).with("--in-place"),
    };
    std::vector<std::string> files;
    // parse() gives -1 to go on; 0 or more is an exit code, as after --help, and ends the verb
    // here.
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    if (in_place) {
        if (files.empty())
            return usage_error("repair --in-place needs at least one FILE or DIR", verb.name);
        return repair_all(files, min_age, dry_run, verbose);
    }
    // parse() does not check which options go together, so without this a --dry-run with IN and
    // OUT would still write OUT.
    if (min_age_set || dry_run)
        return usage_error("--min-age and --dry-run go with --in-place", verb.name);
    if (files.size() != 2)
        return usage_error("repair needs exactly IN and OUT", verb.name);
    OpResult res = repair_file(files[0], files[1]);
    if (res.exit_code == kExitOk)
        std::printf("%s\n", res.message.c_str());
    else
        err_line(res.message);
    return res.exit_code;
}

} // namespace svrdemo::cli

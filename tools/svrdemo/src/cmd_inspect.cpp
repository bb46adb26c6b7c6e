// svrdemo info, verify and cat: the verbs that read demos and change none.
#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include "cli.h"
#include "options.h"
#include "verbs.h"

namespace svrdemo::cli {

// Reports on demos or streams one out, without changing them. Info and verify share one path:
// parse() fills the operands, expand_all() turns them into demos, scan_demo() examines each, and
// the worst exit status met is returned. They differ in judgement: info raises the status only for
// input it cannot use, while verify also fails a demo that is_ok() rejects. Cat takes a single
// file and leaves the work to cat_file().
int cmd_info(const Verb &verb, const std::vector<std::string> &args) {
    bool json = false, verbose = false;
    const Options opts = {flag({"--json"}, "one JSON document: an array of one object per file", json),
                          verbose_option(verbose)};
    std::vector<std::string> files;
    // Nothing with an effect may come before this call: the overall usage runs the verb with no
    // arguments just to collect its synopsis, and parse() then returns 0 to stop it here.
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    if (files.empty())
        return usage_error("info needs at least one FILE", verb.name);
    int rc = kExitOk;
    std::vector<DemoPath> demos = expand_all(files, rc, true, verbose).demos;
    if (json)
        std::fputs("[", stdout);
    for (size_t i = 0; i < demos.size(); ++i) {
        ScanResult r = scan_demo(demos[i], false);
        if (json) {
            // Bad input gets an object too, so the index alone decides the comma and the array
            // stays well formed.
            std::printf("%s\n  %s", i ? "," : "", to_json(r).c_str());
        } else if (!bad_input(r)) {
            std::printf("%s\n", describe(r).c_str());
        }
        if (bad_input(r)) {
            err_line(r.path + ": " + r.error);
            rc = std::max(rc, bad_input_exit(r));
        }
    }
    if (json)
        std::fputs("\n]\n", stdout);
    return rc;
}

int cmd_verify(const Verb &verb, const std::vector<std::string> &args) {
    bool verbose = false;
    std::vector<std::string> files;
    if (int rc = parse(verb, {verbose_option(verbose)}, args, files); rc >= 0)
        return rc;
    if (files.empty())
        return usage_error("verify needs at least one FILE", verb.name);
    int rc = kExitOk;
    for (const DemoPath &d : expand_all(files, rc, true, verbose).demos) {
        ScanResult r = scan_demo(d, false);
        if (bad_input(r)) {
            // On stderr as every verb reports it, and among the FAIL lines,
            // so that standard output names every file that fails.
            err_line(r.path + ": " + r.error);
            std::printf("%s: FAIL: %s\n", r.path.c_str(), r.error.c_str());
            rc = std::max(rc, bad_input_exit(r));
            continue;
        }
        if (!is_ok(r)) {
            std::printf("%s: FAIL: %s\n", r.path.c_str(), problem(r).c_str());
            // Raises the status but never lowers it: a 2 from an earlier unreadable file outlives
            // a later 1.
            rc = std::max(rc, static_cast<int>(kExitProblem));
        }
        // Reached by failed demos as well, so one file can have both a FAIL line and warnings.
        for (const std::string &w : warnings(r))
            std::printf("%s: warning: %s\n", r.path.c_str(), w.c_str());
    }
    return rc;
}

int cmd_cat(const Verb &verb, const std::vector<std::string> &args) {
    std::vector<std::string> files;
    if (int rc = parse(verb, {}, args, files); rc >= 0)
        return rc;
    if (files.size() != 1)
        return usage_error("cat needs exactly one FILE", verb.name);
    OpResult res = cat_file(files[0], STDOUT_FILENO);
    // The message goes to stderr because stdout carries the demo's bytes.
    if (res.exit_code != kExitOk)
        err_line(res.message);
    return res.exit_code;
}

} // namespace svrdemo::cli

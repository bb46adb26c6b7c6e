// svrdemo: command-line tool for operators' demo files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive.h"
#include "cli.h"
#include "demo.h"

using namespace svrdemo;
using namespace svrdemo::cli;

// Runs one command per call: main takes the first argument as the command name, answers version
// and help requests itself, and passes the remaining arguments to one handler whose return value
// becomes the exit status. The handlers here share parse_files for options and file names; info
// and verify then expand the names into demos and scan each one, while repair and cat hand their
// names straight to one operation. A problem with one file does not end an info or verify run: its
// exit code is merged into rc, where the highest code wins.
static const char kUsage[] = "Usage:\n"
                             "  svrdemo info [--json] FILE|DIR...\n"
                             "                                 one row per file: plain or gzip, message blocks,\n"
                             "                                 sequence range, data bytes, complete or cut short\n"
                             "  svrdemo verify FILE|DIR...     exit 0 only if every file is a complete demo;\n"
                             "                                 one line per file that is not, warnings for gaps\n"
                             "  svrdemo repair IN OUT          write OUT ending after the last whole block of IN,\n"
                             "                                 with the end marker; OUT must not exist\n"
                             "  svrdemo cat FILE               write the plain (decompressed) stream to stdout\n"
                             "  svrdemo ls [--json] [--fps N] FILE|DIR...\n"
                             "                                 one row per demo, oldest first, and totals\n"
                             "  svrdemo ls --finished [-0] [--min-age AGE] DIR...\n"
                             "                                 complete demos not modified for AGE (default 10m),\n"
                             "                                 relative to DIR, one per line (NUL-separated with -0)\n"
                             "  svrdemo compress [--level N] [-j N] [--dry-run] FILE|DIR...\n"
                             "                                 complete plain demos into NAME.dm_84.gz (level 1-9,\n"
                             "                                 default 9; N files at a time)\n"
                             "  svrdemo prune [--older-than AGE] [--keep-size SIZE] [--smaller-than SIZE]\n"
                             "                [--min-age AGE] [--dry-run] FILE|DIR...\n"
                             "                                 remove demos, oldest first; never one modified\n"
                             "                                 within --min-age (default 10m)\n"
                             "  svrdemo --help                 this text\n"
                             "  svrdemo --version              the release it belongs to\n"
                             "\n"
                             "A DIR means every .dm_84 and .dm_84.gz file below it, in path order.\n"
                             "AGE: a number and s, m, h or d (30d, 12h, 10m). SIZE: bytes, or a number and\n"
                             "K, M, G or T (powers of 1024: 50G).\n"
                             "Plain and gzip files are told apart by content, not by name.\n"
                             "Exit status: 0 ok; 1 a file has a problem (not complete for verify and cat,\n"
                             "not a demo, corrupt gzip, cannot be repaired); 2 usage or I/O error (missing or\n"
                             "unreadable file, OUT exists, write failure).\n";

// Splits args into files; accepts the flags in `flags` (set to true when
// seen) and "--" to end options.
static bool parse_files(const std::vector<std::string> &args, std::vector<std::string> &files, bool *json) {
    // Once "--" clears this, each later argument is a file, even one starting with a dash: --json
    // -- -a.dm_84 sets *json and yields the single file -a.dm_84.
    bool opts = true;
    for (const std::string &a : args) {
        if (opts && a == "--") {
            opts = false;
        } else if (opts && json && a == "--json") {
            *json = true;
        } else if (opts && a.size() > 1 && a[0] == '-') {
            // With a null json, "--json" ends up here too, which is how verify, repair and cat
            // refuse it. A lone "-" is too short to count as an option and is kept as a file name.
            usage_error("unknown option " + a);
            return false;
        } else {
            files.push_back(a);
        }
    }
    return true;
}

// A scan that is not is_ok is no failure by itself here: only bad_input raises rc, unlike in
// cmd_verify.
static int cmd_info(const std::vector<std::string> &args) {
    std::vector<std::string> files;
    bool json = false;
    if (!parse_files(args, files, &json))
        return kExitUsage;
    if (files.empty())
        return usage_error("info needs at least one FILE");
    int rc = kExitOk;
    std::vector<DemoPath> demos = expand(files, rc, true);
    if (json)
        std::fputs("[", stdout);
    for (size_t i = 0; i < demos.size(); ++i) {
        ScanResult r = scan_file(demos[i].path);
        if (json) {
            // The comma goes before each object but the first, so no trailing one needs removing;
            // with no demos the output is still a valid empty array.
            std::printf("%s\n  %s", i ? "," : "", to_json(r).c_str());
        } else if (!bad_input(r)) {
            std::printf("%s\n", describe(r).c_str());
        }
        // In JSON mode a bad input has already been printed as an object, which keeps the array
        // complete, and is reported here as well; in row mode this line is all it gets.
        if (bad_input(r)) {
            err_line(r.path + ": " + r.error);
            rc = std::max(rc, bad_input_exit(r));
        }
    }
    if (json)
        std::fputs("\n]\n", stdout);
    return rc;
}

// Prints nothing for a demo that is ok and has no warnings. Warnings are printed but leave the
// exit status alone.
static int cmd_verify(const std::vector<std::string> &args) {
    std::vector<std::string> files;
    if (!parse_files(args, files, nullptr))
        return kExitUsage;
    if (files.empty())
        return usage_error("verify needs at least one FILE");
    int rc = kExitOk;
    for (const DemoPath &d : expand(files, rc, true)) {
        ScanResult r = scan_file(d.path);
        if (bad_input(r)) {
            err_line(r.path + ": " + r.error);
            rc = std::max(rc, bad_input_exit(r));
            continue;
        }
        if (!is_ok(r)) {
            std::printf("%s: FAIL: %s\n", r.path.c_str(), problem(r).c_str());
            // std::max deduces one type from both arguments, so the constant is cast to match the
            // int rc.
            rc = std::max(rc, static_cast<int>(kExitProblem));
        }
        for (const std::string &w : warnings(r))
            std::printf("%s: warning: %s\n", r.path.c_str(), w.c_str());
    }
    return rc;
}

// Both names are used as given, without expand, so a folder is not walked here; the order on the
// command line is IN, then OUT.
static int cmd_repair(const std::vector<std::string> &args) {
    std::vector<std::string> files;
    if (!parse_files(args, files, nullptr))
        return kExitUsage;
    if (files.size() != 2)
        return usage_error("repair needs exactly IN and OUT");
    OpResult res = repair_file(files[0], files[1]);
    if (res.exit_code == kExitOk)
        std::printf("%s\n", res.message.c_str());
    else
        err_line(res.message);
    return res.exit_code;
}

static int cmd_cat(const std::vector<std::string> &args) {
    std::vector<std::string> files;
    if (!parse_files(args, files, nullptr))
        return kExitUsage;
    if (files.size() != 1)
        return usage_error("cat needs exactly one FILE");
    OpResult res = cat_file(files[0], STDOUT_FILENO);
    // Standard output carries the demo's stream, so success prints no message, which would
    // otherwise end up among the data.
    if (res.exit_code != kExitOk)
        err_line(res.message);
    return res.exit_code;
}

int main(int argc, char **argv) {
    // This must come first: with no command, argv + 2 would lie beyond argv + argc and the vector
    // below would get an invalid range. With argc 2 the range is empty.
    if (argc < 2)
        return usage_error("missing command");
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "--version") {
        std::printf("svrdemo %s\n", SVR_VERSION);
        return kExitOk;
    }
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs("svrdemo: inspect, verify, repair and unpack demo files (.dm_84, .dm_84.gz)\n\n", stdout);
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // Looked for in all the arguments, also after "--", before a command starts, so prune --help
    // removes nothing.
    for (const std::string &a : args)
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    if (cmd == "info")
        return cmd_info(args);
    if (cmd == "verify")
        return cmd_verify(args);
    if (cmd == "repair")
        return cmd_repair(args);
    if (cmd == "cat")
        return cmd_cat(args);
    if (cmd == "ls")
        return cmd_ls(args);
    if (cmd == "compress")
        return cmd_compress(args);
    if (cmd == "prune")
        return cmd_prune(args);
    return usage_error("unknown command " + cmd);
}

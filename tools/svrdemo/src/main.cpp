// svrdemo: command-line tool for operators' demo files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "demo.h"

using namespace svrdemo;

namespace {

const char kUsage[] = "Usage:\n"
                      "  svrdemo info [--json] FILE...  one row per file: plain or gzip, message blocks,\n"
                      "                                 sequence range, data bytes, complete or cut short\n"
                      "  svrdemo verify FILE...         exit 0 only if every file is a complete demo;\n"
                      "                                 one line per file that is not, warnings for gaps\n"
                      "  svrdemo repair IN OUT          write OUT ending after the last whole block of IN,\n"
                      "                                 with the end marker; OUT must not exist\n"
                      "  svrdemo cat FILE               write the plain (decompressed) stream to stdout\n"
                      "  svrdemo --help                 this text\n"
                      "  svrdemo --version              the release it belongs to\n"
                      "\n"
                      "Plain and gzip files are told apart by content, not by name.\n"
                      "Exit status: 0 ok; 1 a file has a problem (not complete for verify and cat,\n"
                      "not a demo, corrupt gzip, cannot be repaired); 2 usage or I/O error (missing or\n"
                      "unreadable file, OUT exists, write failure).\n";

int usage_error(const std::string &what) {
    std::fprintf(stderr, "svrdemo: %s (see svrdemo --help)\n", what.c_str());
    return kExitUsage;
}

void err_line(const std::string &line) {
    std::fflush(stdout); // keep rows and errors in order on a terminal
    std::fprintf(stderr, "svrdemo: %s\n", line.c_str());
}

// Bad input: the file could not be read as a demo at all.
bool bad_input(const ScanResult &r) {
    return r.state == State::IoError || r.state == State::Empty || r.state == State::NotDemo ||
           r.state == State::GzipCorrupt;
}

int bad_input_exit(const ScanResult &r) {
    return r.state == State::IoError ? kExitUsage : kExitProblem;
}

// Splits args into files; accepts the flags in `flags` (set to true when
// seen) and "--" to end options.
bool parse_files(const std::vector<std::string> &args, std::vector<std::string> &files, bool *json) {
    bool opts = true;
    for (const std::string &a : args) {
        if (opts && a == "--") {
            opts = false;
        } else if (opts && json && a == "--json") {
            *json = true;
        } else if (opts && a.size() > 1 && a[0] == '-') {
            usage_error("unknown option " + a);
            return false;
        } else {
            files.push_back(a);
        }
    }
    return true;
}

int cmd_info(const std::vector<std::string> &args) {
    std::vector<std::string> files;
    bool json = false;
    if (!parse_files(args, files, &json))
        return kExitUsage;
    if (files.empty())
        return usage_error("info needs at least one FILE");
    int rc = kExitOk;
    if (json)
        std::fputs("[", stdout);
    for (size_t i = 0; i < files.size(); ++i) {
        ScanResult r = scan_file(files[i]);
        if (json) {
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

int cmd_verify(const std::vector<std::string> &args) {
    std::vector<std::string> files;
    if (!parse_files(args, files, nullptr))
        return kExitUsage;
    if (files.empty())
        return usage_error("verify needs at least one FILE");
    int rc = kExitOk;
    for (const std::string &f : files) {
        ScanResult r = scan_file(f);
        if (bad_input(r)) {
            err_line(r.path + ": " + r.error);
            rc = std::max(rc, bad_input_exit(r));
            continue;
        }
        if (!is_ok(r)) {
            std::printf("%s: FAIL: %s\n", r.path.c_str(), problem(r).c_str());
            rc = std::max(rc, int(kExitProblem));
        }
        for (const std::string &w : warnings(r))
            std::printf("%s: warning: %s\n", r.path.c_str(), w.c_str());
    }
    return rc;
}

int cmd_repair(const std::vector<std::string> &args) {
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

int cmd_cat(const std::vector<std::string> &args) {
    std::vector<std::string> files;
    if (!parse_files(args, files, nullptr))
        return kExitUsage;
    if (files.size() != 1)
        return usage_error("cat needs exactly one FILE");
    OpResult res = cat_file(files[0], STDOUT_FILENO);
    if (res.exit_code != kExitOk)
        err_line(res.message);
    return res.exit_code;
}

} // namespace

int main(int argc, char **argv) {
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
    return usage_error("unknown command " + cmd);
}

// Helpers shared by the commands of the svrdemo program: usage errors, the
// demos named by the arguments, and texts for the terminal.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "index.h"
#include "util.h"

namespace svrdemo::cli {

// With the verb "ls" the hint reads "(see svrdemo ls --help)"; with a null verb it reads "(see
// svrdemo --help)".
int usage_error(const std::string &what, const char *verb) {
    std::fprintf(stderr, "svrdemo: %s (see svrdemo %s%s--help)\n", what.c_str(), verb ? verb : "", verb ? " " : "");
    return kExitUsage;
}

void err_line(const std::string &line) {
    std::fflush(stdout); // keep rows and errors in order on a terminal
    std::fprintf(stderr, "svrdemo: %s\n", terminal_text(line).c_str());
}

// Keeps control bytes in file names or demo texts from acting on the terminal: a newline becomes
// \x0a and an escape byte \x1b. It works byte by byte, so a UTF-8 letter of two bytes gives two
// such groups. A backslash passes unchanged, so the result cannot be turned back reliably.
std::string terminal_text(const std::string &s) {
    std::string o;
    o.reserve(s.size());
    for (unsigned char c : s) {
        if (c >= 0x20 && c <= 0x7e) {
            o += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            o += buf;
        }
    }
    return o;
}

void out_line(const char *format, ...) {
    va_list ap, again;
    va_start(ap, format);
    // The first vsnprintf only measures and uses up `ap`; the second, which writes the text, needs
    // its own copy.
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(&s[0], s.size() + 1, format, again);
    va_end(again);
    s = terminal_text(s);
    // Added after terminal_text, which would have turned it into \x0a. For the same reason formats
    // passed here must not end in a newline.
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stdout);
}

bool bad_input(const ScanResult &r) {
    return r.state == State::IoError || r.state == State::Empty || r.state == State::NotDemo ||
           r.state == State::GzipCorrupt;
}

int bad_input_exit(const ScanResult &r) {
    // Meant for results that bad_input accepts; any state but IoError gives kExitProblem, even a
    // sound one.
    return r.state == State::IoError ? kExitUsage : kExitProblem;
}

// `rc` is left alone when nothing is wrong, so the caller has to set it first.
Expansion expand_all(const std::vector<std::string> &args, int &rc, bool need_demos, bool verbose) {
    Expansion x = expand_paths(args);
    for (const std::string &e : x.errors) {
        err_line(e);
        rc = kExitUsage;
    }
    if (verbose)
        for (const std::string &l : x.links)
            err_line(l + ": a symbolic link; skipped");
    if (need_demos) {
        // A directory that holds no demo is most likely the wrong one.
        std::vector<bool> any(args.size(), false);
        // A plain file counts as a demo of its own argument, so only directories can be reported
        // below. One that could not be read gets this line as well as its error.
        for (const DemoPath &d : x.demos)
            any[d.arg] = true;
        for (size_t i = 0; i < args.size(); ++i)
            if (!any[i]) {
                err_line(args[i] + ": no demo files (.dm_84, .dm_84.gz) below it");
                rc = std::max(rc, static_cast<int>(kExitProblem));
            }
    }
    return x;
}

std::vector<DemoPath> expand(const std::vector<std::string> &args, int &rc, bool need_demos,
                             std::vector<std::string> *temps) {
    Expansion x = expand_all(args, rc, need_demos, false);
    if (temps)
        for (const DemoPath &t : x.temps)
            temps->push_back(t.path);
    return x.demos;
}

std::string printable(const std::string &s) {
    if (s.empty())
        return "-";
    std::string o = s;
    // Replaces each byte by one '?', so the length in bytes stays the same and columns can rely on
    // it.
    for (char &c : o)
        if (c < 0x20 || c > 0x7e)
            c = '?';
    return o;
}

std::string quoted(const std::string &s) {
    return "\"" + detail::escape_bytes(s) + "\"";
}

std::string duration_text(double seconds) {
    // Written as a negation so that NaN, for which every comparison is false, becomes 0 as
    // negative values do.
    if (!(seconds >= 0))
        seconds = 0;
    // Rounds to the nearest second before splitting, so seconds never show as 60: 3661.5 becomes
    // 3662 and prints as "1:01:02".
    uint64_t s = static_cast<uint64_t>(seconds + 0.5);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu:%02u:%02u", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
    return buf;
}

// The indexes over the folders asked, brought up to date after a change of
// their files, so that they hold no more than the files do.
void refresh_indexes(const std::vector<std::string> &files, int &rc) {
    std::set<std::string> done;
    for (const std::string &f : files) {
        struct stat st;
        const size_t slash = f.rfind('/');
        // A file that has just been removed fails the stat and still leads to its folder:
        // "a/x.dm_84" gives "a/", and a name without a slash gives ".".
        const std::string dir = (::stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? f
                                : slash == std::string::npos                         ? "."
                                                                                     : f.substr(0, slash + 1);
        std::string archive, error;
        IndexStats stats;
        if (!refresh_folder_index(dir, archive, stats, error)) {
            err_line("the index of " + dir + ": " + error);
            // A failure raises the exit code, but the remaining folders are still brought up to
            // date.
            rc = std::max(rc, static_cast<int>(kExitUsage));
        } else if (!archive.empty() && done.insert(archive).second) {
            std::printf("updated the index of %s\n", archive.c_str());
        }
    }
}

} // namespace svrdemo::cli

// Helpers shared by the commands of the svrdemo program.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "demo.h"
#include "find.h"
#include "walk.h"

namespace svrdemo::cli {

// "svrdemo: WHAT (see svrdemo VERB --help)" on stderr; returns kExitUsage.
int usage_error(const std::string &what, const char *verb = nullptr);

// "svrdemo: LINE" on stderr, after flushing stdout to keep the order; LINE
// through terminal_text.
void err_line(const std::string &line);

// A line for a terminal: every byte outside printable ASCII (0x20-0x7E) as
// \xNN, so that no name from a file or folder moves the cursor, turns the
// text around or fakes a line.
std::string terminal_text(const std::string &s);

// printf of one line on stdout, through terminal_text; the newline is added.
void out_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The index of each folder asked (a FILE's folder) brought up to date after a
// change of its files, so that it holds no more than the files do; one line
// per index updated, rc kExitUsage on a failure.
void refresh_indexes(const std::vector<std::string> &files, int &rc);

// Bad input: the file could not be read as a demo at all.
bool bad_input(const ScanResult &r);
int bad_input_exit(const ScanResult &r);

// Expands FILE and DIR arguments (see expand_paths), printing walk errors
// and, when verbose, the symbolic links passed by;
// rc becomes kExitUsage if there were any. With need_demos, a directory with
// no demo below it is an error too (status 1).
Expansion expand_all(const std::vector<std::string> &args, int &rc, bool need_demos, bool verbose);

// The same, for the demos only (and the paths of compress's temporary files);
// rc becomes kExitUsage if there were any. With need_demos, a directory with
// no demo below it is an error too (status 1).
std::vector<DemoPath> expand(const std::vector<std::string> &args, int &rc, bool need_demos = false,
                             std::vector<std::string> *temps = nullptr);

// scan_demo (find.h) reads a demo through the descriptor of its folder.
using svrdemo::scan_demo;

// A text from a file (a player's name) for a terminal: bytes outside
// 0x20-0x7E become '?'; "-" for an empty text.
std::string printable(const std::string &s);
// ... in double quotes, with '"', '\\' and those bytes escaped (\x1b).
std::string quoted(const std::string &s);

// 3725 seconds as "1:02:05".
std::string duration_text(double seconds);

} // namespace svrdemo::cli

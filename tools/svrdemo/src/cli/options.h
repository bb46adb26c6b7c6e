// The command line of svrdemo: one table of options per verb, one parser for
// all of them, and the usage texts built from the same tables.
//
// A verb is one entry of the table in verbs.cpp (name, synopsis, what it does,
// its function). Its function declares its options as a table, each option
// writing into a variable of the function, and calls parse():
//
//     bool json = false;
//     Options opts = {flag({"--json"}, "one JSON document", json)};
//     std::vector<std::string> files;
//     if (int rc = parse(verb, opts, args, files); rc >= 0)
//         return rc;
//
// parse() handles "--help" (the verb's usage), "--", "--name=V", "--name V",
// "-jV", "-j V", unknown options and missing values, each with one line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace svrdemo::cli {

struct Verb;

struct Option {
    std::vector<std::string> names; // "--level", or {"--jobs", "-j"}; the first is shown in errors
    const char *value = nullptr;    // placeholder of the value ("AGE"); nullptr for a flag
    std::string help;               // one line for the verb's usage
    // Takes the value (empty for a flag); returns "" or why it is bad, which
    // parse() prints as "bad NAME VALUE: WHY".
    std::function<std::string(const std::string &)> set;
    // The value may be left out ("--marked", "--marked TEXT"): then the next
    // argument is the value only when it is no option and names no file or
    // directory; "--marked=TEXT" always is. Left out, set() gets "".
    bool value_optional = false;
};
using Options = std::vector<Option>;

// A flag that sets `target` to true.
Option flag(std::vector<std::string> names, std::string help, bool &target);
// An option with a value that `set` checks and stores.
Option valued(std::vector<std::string> names, const char *value, std::string help,
              std::function<std::string(const std::string &)> set);
// An option whose value may be left out (see Option::value_optional).
Option optional_valued(std::vector<std::string> names, const char *value, std::string help,
                       std::function<std::string(const std::string &)> set);
// AGE (30d, 12h, 10m, 45s) in seconds; `seen` (may be null) becomes true.
Option age_option(std::vector<std::string> names, std::string help, int64_t &seconds, bool *seen = nullptr);
// SIZE (bytes, or K, M, G, T); `seen` (may be null) becomes true.
Option size_option(std::vector<std::string> names, std::string help, uint64_t &bytes, bool *seen = nullptr);

// Splits `args` into options (applied through the table) and operands.
// Returns -1 to go on, or the exit status to end with: 0 after printing the
// verb's usage for --help, kExitUsage after a usage error.
int parse(const Verb &verb, const Options &opts, const std::vector<std::string> &args,
          std::vector<std::string> &operands);

// The usage of one verb: synopsis, what it does, its options.
std::string verb_usage(const Verb &verb, const Options &opts);

// --verbose, -v: the symbolic links a directory walk passes by are named.
Option verbose_option(bool &verbose);

// --fps N: the frame rate above 0 the lengths of demos without metadata
// are counted at (ls and find; default kDefaultFps).
Option fps_option(double &fps);

// "10m" for 600, "2h" for 7200: the largest unit that divides it.
std::string age_text(int64_t seconds);

} // namespace svrdemo::cli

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
//
// The synopsis of the verb is made from the same table, as git's
// usage_with_options does, so that it never names an option the verb does
// not take nor leaves one out. Each option is shown "[--name VALUE]", in the
// order of the table, before the operands of the form (verbs.cpp); what the
// table says besides shapes it:
//
//     flag({"-0"}, ..., nul).with("--finished")      only in the form
//                                                     "ls --finished ... DIR"
//     valued({"--exec-timeout"}, ...).with("--exec") "[--exec CMD [--exec-timeout SECONDS]]"
//     flag({"--json"}, ..., json).apart_from("--finished")
//                                                     not in the --finished form
//     valued({"--name"}, ...).required().apart_from("--guid")
//                                                     "(--guid GUID | --name NAME)"
//
// These only shape the text: the verb itself refuses what does not go together.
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

    // Where the synopsis shows it (see above); names are the first of names.
    const char *goes_with = nullptr; // the option it needs
    const char *not_with = nullptr;  // the option it does not go with
    bool needed = false;             // shown without brackets

    Option &with(const char *option) {
        goes_with = option;
        return *this;
    }
    Option &apart_from(const char *option) {
        not_with = option;
        return *this;
    }
    Option &required() {
        needed = true;
        return *this;
    }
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

// The command lines of a verb, one for each of its forms, without
// "svrdemo NAME": each a list of words that are not to be broken ("[--at TIME]").
std::vector<std::vector<std::string>> synopsis(const Verb &verb, const Options &opts);

// The synopsis of every verb for the overall usage. A verb's table lives in
// its function, so this runs each verb once with no arguments while parse()
// is told to hand over the verb's synopsis and return 0 before the verb does
// anything else (every verb calls parse() first).
std::vector<std::vector<std::string>> verb_synopsis(const Verb &verb);

// --verbose, -v: the symbolic links a directory walk passes by are named.
Option verbose_option(bool &verbose);

// --fps N: the frame rate above 0 the lengths of demos without metadata
// are counted at (ls and find; default kDefaultFps).
Option fps_option(double &fps);

// "10m" for 600, "2h" for 7200: the largest unit that divides it.
std::string age_text(int64_t seconds);

} // namespace svrdemo::cli

// The one parser of svrdemo's options, over each verb's table, and the
// usage texts made from the same tables.
#include "options.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "cli.h"
#include "find.h"
#include "units.h"
#include "verbs.h"

namespace svrdemo::cli {

// The null value marks an option that takes none, which parse() tests. The target is held by
// reference and must outlive the table.
Option flag(std::vector<std::string> names, std::string help, bool &target) {
    return {std::move(names), nullptr, std::move(help), [&target](const std::string &) {
                target = true;
                return std::string();
            }};
}

// `set` returns an empty string to accept the value, or else a description of what is wanted,
// which parse() puts after "bad NAME VALUE: ".
Option valued(std::vector<std::string> names, const char *value, std::string help,
              std::function<std::string(const std::string &)> set) {
    return {std::move(names), value, std::move(help), std::move(set)};
}

// When no value is given, `set` is called with an empty string, the same as for "--name=".
Option optional_valued(std::vector<std::string> names, const char *value, std::string help,
                       std::function<std::string(const std::string &)> set) {
    Option o = valued(std::move(names), value, std::move(help), std::move(set));
    o.value_optional = true;
    return o;
}

// `seen` may be null. It is set only after the age parsed, so a caller can tell an age that was
// given from its default.
Option age_option(std::vector<std::string> names, std::string help, int64_t &seconds, bool *seen) {
    return valued(std::move(names), "AGE", std::move(help), [&seconds, seen](const std::string &v) {
        if (!parse_age(v, seconds))
            return std::string("a number and s, m, h or d (30d, 12h, 10m)");
        if (seen)
            *seen = true;
        return std::string();
    });
}

// Works as age_option does, with a size in bytes as the result.
Option size_option(std::vector<std::string> names, std::string help, uint64_t &bytes, bool *seen) {
    return valued(std::move(names), "SIZE", std::move(help), [&bytes, seen](const std::string &v) {
        if (!parse_size(v, bytes))
            return std::string("bytes, or a number and K, M, G or T (50G)");
        if (seen)
            *seen = true;
        return std::string();
    });
}

Option verbose_option(bool &verbose) {
    return flag({"--verbose", "-v"}, "also name the symbolic links passed by in a directory", verbose);
}

Option fps_option(double &fps) {
    char help[100];
    std::snprintf(help, sizeof help, "frames a second, for the lengths of demos without metadata (default %g)",
                  kDefaultFps);
    return valued({"--fps"}, "N", help, [&fps](const std::string &v) {
        char *end = nullptr;
        const double f = std::strtod(v.c_str(), &end);
        // The comparisons are negated so that "nan", which strtod accepts, is refused too: each
        // comparison with it is false. "inf" fails the upper limit, and "20x" the test for the end
        // of the text.
        if (v.empty() || !end || *end != '\0' || !(f > 0) || !(f < 1e6))
            return std::string("a frame rate above 0, such as 20");
        fps = f;
        return std::string();
    });
}

namespace {

// Where parse() hands over the synopsis while verb_synopsis() runs a verb.
std::vector<std::vector<std::string>> *synopsis_request = nullptr;

bool is_help(const std::string &a) {
    return a == "--help" || a == "-h";
}

// The option of the table that `arg` names, and where its attached value
// starts ("--level=6": after the '='; "-j4": after "-j"), or npos for none.
const Option *find_option(const Options &opts, const std::string &arg, std::string &name, size_t &value_at) {
    for (const Option &o : opts)
        for (const std::string &n : o.names) {
            // Reset for each name, so an exact match, whose branch is empty, reports that no value
            // is attached.
            value_at = std::string::npos;
            if (arg == n) {
            } else if (n.size() == 2 && o.value && arg.compare(0, 2, n) == 0) {
                // Only options with a value may have it attached to a short name. Flags cannot be
                // run together: "-nv" matches neither "-n" nor "-v" and ends as an unknown option.
                value_at = 2;
            } else if (n.size() > 2 && arg.size() > n.size() && arg.compare(0, n.size(), n) == 0 &&
                       arg[n.size()] == '=') {
                // Whether the option takes a value is not asked here, so "--json=1" is found and
                // parse() can say that it takes no value.
                value_at = n.size() + 1;
            } else {
                continue;
            }
            name = n;
            return &o;
        }
    return nullptr;
}

// Only an option's first name counts, so goes_with, not_with and the forms must use that one. A
// null name, meaning no such link, matches nothing.
bool names(const Option &o, const char *name) {
    return name && o.names[0] == name;
}

// "--level N", "--marked [TEXT]"; then, unless it chooses a form, the
// options that go with it, each in brackets.
std::string shown(const Options &opts, const Option &o, bool chooses_form) {
    std::string s = o.names[0];
    if (o.value)
        s += o.value_optional ? std::string(" [") + o.value + "]" : std::string(" ") + o.value;
    // A form's own option is shown without its companions because form_words() lists them as
    // separate words. Otherwise they nest by recursion, so options must not go with one another in
    // a circle.
    if (!chooses_form)
        for (const Option &c : opts)
            if (names(o, c.goes_with))
                s += " [" + shown(opts, c, false) + "]";
    return s;
}

} // namespace

// Returns -1 when the verb should carry on, or the exit code to return at once. Setters run as the
// arguments are read, so targets may already be changed when a later argument is refused.
int parse(const Verb &verb, const Options &opts, const std::vector<std::string> &args,
          std::vector<std::string> &operands) {
    // verb_synopsis() is asking: the table is all it needs. The exit code, not being negative,
    // makes the verb return before it does any work.
    if (synopsis_request) {
        *synopsis_request = synopsis(verb, opts);
        return kExitOk;
    }
    // --help anywhere among the options wins over everything else.
    for (const std::string &a : args) {
        // What follows "--" is an operand, even a file named "--help".
        if (a == "--")
            break;
        if (is_help(a)) {
            std::fputs(verb_usage(verb, opts).c_str(), stdout);
            return kExitOk;
        }
    }
    bool options_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // A lone "-" and an empty argument are operands. Since options_end is tested first, a
        // second "--" is an operand as well.
        if (options_end || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        std::string name, value;
        size_t at;
        const Option *o = find_option(opts, a, name, at);
        if (!o)
            return usage_error("unknown option " + a, verb.name);
        if (!o->value) {
            if (at != std::string::npos)
                return usage_error(name + " takes no value", verb.name);
        } else if (at != std::string::npos) {
            value = a.substr(at);
        } else if (o->value_optional) {
            struct stat st;
            // The next argument is taken as the value only if it does not look like an option and
            // nothing exists by that name. In "--marked ace demos", "ace" is the text unless there
            // is a file "ace"; in "--marked demos" an existing folder stays an operand.
            const bool next_is_value = i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-') &&
                                       stat(args[i + 1].c_str(), &st) != 0;
            if (next_is_value)
                value = args[++i];
        } else if (i + 1 < args.size()) {
            // A required value is taken whatever it looks like, so one that begins with '-' can be
            // given as a separate argument.
            value = args[++i];
        } else {
            return usage_error(name + " needs a value", verb.name);
        }
        // Called each time the option appears, in order, so for a setter that stores its value the
        // last one given wins.
        std::string why = o->set(value);
        if (!why.empty())
            return usage_error("bad " + name + " " + value + ": " + why, verb.name);
    }
    return -1;
}

// The words of one form: the option that chooses it (null for none), the
// options that go with it and its operands.
static std::vector<std::string> form_words(const Options &opts, const Option *mode,
                                           const std::vector<const Option *> &modes, const std::string &operands) {
    // Whether the name is that of an option choosing any of the verb's forms, not just this one;
    // forms without such an option are null in `modes`.
    auto is_mode = [&modes](const char *name) {
        for (const Option *m : modes)
            if (m && names(*m, name))
                return true;
        return false;
    };
    std::vector<std::string> words;
    if (mode)
        words.push_back(shown(opts, *mode, true));
    // Marks options already printed as the alternative of an earlier one, so that they are not
    // listed twice.
    std::vector<bool> done(opts.size());
    for (size_t i = 0; i < opts.size(); ++i) {
        const Option &o = opts[i];
        if (done[i] || is_mode(o.names[0].c_str()))
            continue;
        // An option that goes with another gets a word of its own only in the form which that
        // other one chooses. If its partner is an ordinary option, shown() has put it inside the
        // partner's brackets.
        if (o.goes_with && (!is_mode(o.goes_with) || !mode || !names(*mode, o.goes_with)))
            continue; // in another form, or inside the option it goes with
        if (mode && names(*mode, o.not_with))
            continue;
        // It and the options that do not go with it, as alternatives.
        std::string text = shown(opts, o, false);
        bool needed = o.needed, several = false;
        // Looking only at later options is enough, as earlier ones have had their turn. The link
        // may be declared on either side of the pair.
        for (size_t j = i + 1; j < opts.size(); ++j)
            if (!done[j] && !opts[j].goes_with && !is_mode(opts[j].names[0].c_str()) &&
                (names(o, opts[j].not_with) || names(opts[j], o.not_with))) {
                done[j] = several = true;
                text += " | " + shown(opts, opts[j], false);
                // A group is required only if each of its alternatives is.
                needed = needed && opts[j].needed;
            }
        // Gives "[--a | --b]" when it may be left out, "(--a | --b)" when one of them is required,
        // and the bare text for a single required option.
        words.push_back(!needed ? "[" + text + "]" : several ? "(" + text + ")" : text);
    }
    if (!operands.empty())
        words.push_back(operands);
    return words;
}

std::vector<std::vector<std::string>> synopsis(const Verb &verb, const Options &opts) {
    // Each line of verb.forms is a form's operands, after the option that
    // chooses the form when its first word is one of the table.
    std::vector<std::string> lines;
    // Forms are separated by newlines, with none needed after the last. An empty text still gives
    // one form, without operands.
    for (const char *p = verb.forms;; ++p) {
        const char *nl = std::strchr(p, '\n');
        lines.emplace_back(p, nl ? nl : p + std::strlen(p));
        if (!nl)
            break;
        p = nl;
    }
    // Starts out all null, and stays null for a form whose first word is no option's first name;
    // that line is then operands as a whole.
    std::vector<const Option *> modes(lines.size());
    std::vector<std::string> operands(lines);
    for (size_t f = 0; f < lines.size(); ++f) {
        const std::string first = lines[f].substr(0, lines[f].find(' '));
        for (const Option &o : opts)
            if (o.names[0] == first) {
                modes[f] = &o;
                // "--in-place DIR..." becomes the option --in-place and the operands "DIR..."; a
                // line with the option alone leaves them empty.
                operands[f] = first.size() < lines[f].size() ? lines[f].substr(first.size() + 1) : "";
            }
    }
    std::vector<std::vector<std::string>> out;
    for (size_t f = 0; f < lines.size(); ++f)
        out.push_back(form_words(opts, modes[f], modes, operands[f]));
    return out;
}

// The table is local to each verb, so the verb is run with no arguments and parse() hands the
// synopsis back through synopsis_request. This needs every verb to call parse() before it does
// anything with an effect.
std::vector<std::vector<std::string>> verb_synopsis(const Verb &verb) {
    std::vector<std::vector<std::string>> out;
    synopsis_request = &out;
    verb.run(verb, {});
    // Must be cleared before `out` goes away, or the next real parse() would write to it instead
    // of reading its arguments.
    synopsis_request = nullptr;
    return out;
}

// "svrdemo NAME WORDS..." for each form, `first` before the first and
// `others` before the rest; a form too long for a line goes on below,
// lined up after "svrdemo NAME ".
static std::string forms_text(const Verb &verb, const std::vector<std::vector<std::string>> &forms, const char *first,
                              const char *others) {
    constexpr size_t kWidth = 79;
    std::string out;
    for (size_t f = 0; f < forms.size(); ++f) {
        std::string line = std::string(f == 0 ? first : others) + "svrdemo " + verb.name;
        const size_t indent = line.size() + 1;
        for (const std::string &w : forms[f]) {
            // The second test keeps a word longer than the line from leaving an empty line before
            // it: the first word after the indent is added whatever its length.
            if (line.size() + 1 + w.size() > kWidth && line.size() > indent) {
                out += line + "\n";
                // One space short of the indent, because each word brings its own space in front.
                line = std::string(indent - 1, ' ');
            }
            line += " " + w;
        }
        out += line + "\n";
    }
    return out;
}

// Each line of `text` indented by `indent` spaces.
static std::string indented(const std::string &text, size_t indent) {
    std::string out, pad(indent, ' ');
    bool start = true;
    for (const char *p = text.c_str(); *p; ++p) {
        // The padding is written only once a character follows, so a text ending in a newline does
        // not end in stray spaces.
        if (start)
            out += pad;
        out += *p;
        start = *p == '\n';
    }
    // Adds the last newline if the text lacks one; an empty text stays empty.
    if (!start)
        out += '\n';
    return out;
}

std::string verb_usage(const Verb &verb, const Options &opts) {
    std::string out =
        forms_text(verb, synopsis(verb, opts), "Usage: ", "   or: ") + "\n" + indented(verb.summary, 0) + "\n";
    out += "Options:\n";
    auto row = [&out](std::string left, const std::string &help) {
        left = "  " + left;
        // Help starts at column 28. "  --fps N" has 9 characters and gets 19 spaces; a left side
        // of 28 or more has the line to itself, with the help below.
        out += left.size() < 28 ? left + std::string(28 - left.size(), ' ') + help + "\n"
                                : left + "\n" + std::string(28, ' ') + help + "\n";
    };
    for (const Option &o : opts) {
        std::string left;
        for (const std::string &n : o.names)
            left += (left.empty() ? "" : ", ") + n;
        if (o.value)
            left += o.value_optional ? std::string(" [") + o.value + "]" : std::string(" ") + o.value;
        row(left, o.help);
    }
    row("-h, --help", "this text");
    return out + "\n" + kArgumentNotes;
}

std::string usage() {
    std::string out = "Usage:\n";
    for (const Verb &v : verbs()) {
        // The summary starts on the line of the last command when there is
        // room.
        std::string forms = forms_text(v, verb_synopsis(v), "  ", "  "), summary = indented(v.summary, 33);
        // Searching from before the closing newline finds the one that ends the line above, so
        // `last` becomes the start of the last line, or 0 if there is only one.
        size_t last = forms.rfind('\n', forms.size() - 2);
        last = last == std::string::npos ? 0 : last + 1;
        // Room means under 32 characters, which leaves at least two spaces before column 33. A
        // continuation line of a long form begins with spaces only, fails the comparison and keeps
        // the summary below it.
        if (forms.size() - 1 - last < 32 && forms.compare(last, 10, "  svrdemo ") == 0) {
            forms.pop_back();
            forms += std::string(33 - (forms.size() - last), ' ');
            // The command line is now padded to column 33, so the summary's own indent on its
            // first line has to go.
            summary.erase(0, 33);
        }
        out += forms + summary;
    }
    out += "  svrdemo --help                 this text\n"
           "  svrdemo VERB --help            the usage of one verb\n"
           "  svrdemo --version              the release it belongs to\n\n";
    return out + kArgumentNotes;
}

std::string age_text(int64_t seconds) {
    static const struct {
        int64_t secs;
        char unit;
    } units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}};
    // Takes the largest unit that divides the age exactly, so nothing is rounded: 7200 gives "2h",
    // 5400 gives "90m" and 90 falls through to "90s". Zero divides by every unit, so it is kept
    // out and reads "0s".
    for (const auto &u : units)
        if (seconds > 0 && seconds % u.secs == 0)
            return std::to_string(seconds / u.secs) + u.unit;
    return std::to_string(seconds) + "s";
}

} // namespace svrdemo::cli

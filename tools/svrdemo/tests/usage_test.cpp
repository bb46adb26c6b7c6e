// Tests of svrdemo's command line: usage errors, each verb's usage, and the
// synopses of the manual page and the README, which must be the program's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "demo_maker.h"
#include "fixture.h"

using namespace demotest;

namespace {

TEST_F(SvrdemoTest, VerbsRejectBadArguments) {
    mkdir(path("d").c_str(), 0755);
    std::string d = path("d");
    struct {
        std::string args, error;
    } cases[] = {
        {"ls", "ls needs at least one FILE or DIR"},
        {"ls -0 " + d, "-0 goes with --finished"},
        {"ls --fps 0 " + d, "bad --fps 0"},
        {"ls --fps " + d, "bad --fps " + d},
        {"ls --fps", "--fps needs a value"},
        {"ls --finished --json " + d, "--finished and --json do not go together"},
        {"ls --min-age 10 --finished " + d, "bad --min-age 10"},
        {"ls --bogus " + d, "unknown option --bogus"},
        {"ls --json=1 " + d, "--json takes no value"},
        {"ls --finished " + d + " " + d, "--finished takes one DIR: its paths are relative to it"},
        {"ls --with-metadata " + d, "--with-metadata goes with --finished"},
        {"repair --dry-run a b", "--min-age and --dry-run go with --in-place"},
        {"repair --min-age 1h a b", "--min-age and --dry-run go with --in-place"},
        {"repair --in-place", "repair --in-place needs at least one FILE or DIR"},
        {"repair --in-place --min-age 5 " + d, "bad --min-age 5"},
        {"ls --finished=yes " + d, "--finished takes no value"},
        {"compress", "compress needs at least one FILE or DIR"},
        {"compress --level 0 " + d, "bad --level 0: 1 (fastest) to 9 (smallest)"},
        {"compress --level=10 " + d, "bad --level 10"},
        {"compress -j 0 " + d, "bad -j 0"},
        {"compress -jx " + d, "bad -j x"},
        {"compress --jobs=300 " + d, "bad --jobs 300"},
        {"compress --dry-run=no " + d, "--dry-run takes no value"},
        {"compress --level", "--level needs a value"},
        {"prune " + d, "prune needs at least one of --older-than, --keep-size, --smaller-than"},
        {"prune --older-than 30 " + d, "bad --older-than 30: a number and s, m, h or d"},
        {"prune --older-than 3w " + d, "bad --older-than 3w"},
        {"prune --keep-size 5Q " + d, "bad --keep-size 5Q: bytes, or a number and K, M, G or T"},
        {"prune --smaller-than -1 " + d, "bad --smaller-than -1"},
        {"prune --min-age x --older-than 1d " + d, "bad --min-age x"},
        {"prune --older-than 1d", "prune needs at least one FILE or DIR"},
        {"prune --older-than", "--older-than needs a value"},
        {"info --fps 20 " + d, "unknown option --fps"},
        {"verify --json " + d, "unknown option --json"},
    };
    for (auto &c : cases) {
        CliRun r = run(c.args);
        EXPECT_EQ(r.rc, 2) << c.args;
        EXPECT_EQ(r.err.rfind("svrdemo: " + c.error, 0), 0u) << c.args << ": " << r.err;
        EXPECT_EQ(count_lines(r.err), 1u) << c.args << ": " << r.err;
        // The line points to the usage of the verb it is about.
        std::string verb = c.args.substr(0, c.args.find(' '));
        EXPECT_NE(r.err.find("(see svrdemo " + verb + " --help)"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

// Each verb has its own usage, which lists its options and no other verb's;
// --help wins wherever it stands among the options, and is a file name after
// "--". Values go with "=", after a space or, for one-letter options, right
// after the letter.
TEST_F(SvrdemoTest, EachVerbHasItsOwnHelp) {
    const struct {
        std::string verb;
        std::vector<std::string> options;
    } verbs[] = {
        {"info", {"--json"}},
        {"verify", {}},
        {"repair", {}},
        {"cat", {}},
        {"ls", {"--json", "--fps N", "--finished", "--min-age AGE", "-0"}},
        {"find",
         {"--name TEXT", "--guid GUID", "--map MAP", "--at TIME", "--since TIME", "--until TIME", "--slot N",
          "--marked [TEXT]", "--fps N", "--json", "-0"}},
        {"compress", {"--level N", "-j, --jobs N", "--dry-run, -n"}},
        {"prune", {"--older-than AGE", "--keep-size SIZE", "--smaller-than SIZE", "--min-age AGE", "--dry-run, -n"}},
    };
    CliRun all = run("--help");
    ASSERT_EQ(all.rc, 0);
    for (const auto &v : verbs) {
        for (const std::string &form :
             {v.verb + " --help", v.verb + " -h", v.verb + " --bogus --help x", v.verb + " x --help"}) {
            CliRun r = run(form);
            EXPECT_EQ(r.rc, 0) << form << ": " << r.err;
            EXPECT_EQ(r.err, "") << form;
            EXPECT_EQ(r.out.rfind("Usage: svrdemo " + v.verb + " ", 0), 0u) << form << ": " << r.out;
            for (const std::string &o : v.options)
                EXPECT_NE(r.out.find("\n  " + o + " "), std::string::npos) << form << ": no " << o << " in\n" << r.out;
            for (const auto &other : verbs) {
                if (other.verb != v.verb) {
                    EXPECT_EQ(r.out.find("svrdemo " + other.verb + " "), std::string::npos) << form << ": " << r.out;
                }
            }
        }
        // The overall usage names every verb.
        EXPECT_NE(all.out.find("  svrdemo " + v.verb + " "), std::string::npos) << v.verb;
    }
    // The NAME line of the manual page names every verb the usage lists.
    Bytes page = read_file(SVRDEMO_MANPAGE);
    std::string man(page.begin(), page.end());
    size_t at = man.find(".SH NAME\n");
    ASSERT_NE(at, std::string::npos);
    std::string name_line = man.substr(at + 9, man.find('\n', at + 9) - at - 9);
    for (size_t p = all.out.find("\n  svrdemo "); p != std::string::npos; p = all.out.find("\n  svrdemo ", p + 1)) {
        std::string verb = all.out.substr(p + 11, all.out.find(' ', p + 11) - p - 11);
        if (verb[0] >= 'a' && verb[0] <= 'z') {
            EXPECT_NE(name_line.find(verb), std::string::npos) << verb << " not in: " << name_line;
        }
    }
    CliRun r = run("cat -- --help");
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("--help: cannot open"), std::string::npos) << r.err;

    write_file(path("a.dm_84"), demo_.bytes);
    set_age(path("a.dm_84"), 3600);
    for (const char *form : {"--level=6 -j2", "--level 6 --jobs 2", "-j2 --level 6", "-n -j 2"}) {
        r = run(std::string("compress ") + form + " --dry-run " + path("a.dm_84"));
        EXPECT_EQ(r.rc, 0) << form << ": " << r.err;
        EXPECT_NE(r.out.find("would compress 1 file"), std::string::npos) << form << ": " << r.out;
    }
}

TEST_F(SvrdemoTest, Usage) {
    EXPECT_EQ(run("").rc, 2);
    EXPECT_EQ(run("frobnicate x").rc, 2);
    EXPECT_EQ(run("info").rc, 2);
    EXPECT_EQ(run("info --bogus x").rc, 2);
    EXPECT_EQ(run("repair onlyone").rc, 2);
    EXPECT_EQ(run("cat a b").rc, 2);
    CliRun h = run("--help");
    EXPECT_EQ(h.rc, 0);
    EXPECT_NE(h.out.find("svrdemo repair IN OUT"), std::string::npos);
    EXPECT_NE(h.out.find("Exit status"), std::string::npos);
}

// The command lines of `svrdemo VERB --help`: each "Usage:" or "or:" line
// with the lines that go on below it, spaces collapsed.
std::vector<std::string> forms_of(const std::string &help) {
    std::vector<std::string> forms;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line) && !line.empty();) {
        for (const char *lead : {"Usage: ", "   or: "})
            if (line.rfind(lead, 0) == 0) {
                forms.emplace_back();
                line.erase(0, 7);
            }
        std::istringstream words(line);
        for (std::string w; words >> w;)
            forms.back() += (forms.back().empty() ? "" : " ") + w;
    }
    return forms;
}

// The verbs the overall usage lists, in its order.
std::vector<std::string> verbs_of(const std::string &usage) {
    std::vector<std::string> verbs;
    std::istringstream in(usage);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("  svrdemo ", 0) == 0 && line[10] >= 'a' && line[10] <= 'z') {
            std::string v = line.substr(10, line.find(' ', 10) - 10);
            if (verbs.empty() || verbs.back() != v)
                verbs.push_back(v);
        }
    return verbs;
}

// The text of one roff line of the manual page's synopsis: ".B a b" is "a b",
// ".RB [ \-\-json ]" is "[--json]" (the fonts alternate, nothing between).
std::string roff_text(const std::string &line) {
    std::string text = line, macro;
    if (line[0] == '.') {
        size_t sp = line.find(' ');
        macro = line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
        text = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    std::vector<std::string> args(1);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && text.compare(i, 2, "\\-") == 0) {
            args.back() += '-';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted && !macro.empty()) {
            if (!args.back().empty())
                args.emplace_back();
        } else {
            args.back() += c;
        }
    }
    std::string out;
    const bool alternating = macro.size() == 2;
    for (const std::string &a : args)
        out += (out.empty() || alternating ? "" : " ") + a;
    return out;
}

// The command lines of the manual page's SYNOPSIS, one for each ".br".
std::vector<std::string> manual_forms(const std::string &page) {
    std::vector<std::string> forms(1);
    size_t at = page.find(".SH SYNOPSIS\n");
    EXPECT_NE(at, std::string::npos);
    std::istringstream in(page.substr(at + 13));
    for (std::string line; std::getline(in, line) && line.rfind(".SH", 0) != 0;) {
        if (line == ".br") {
            forms.emplace_back();
            continue;
        }
        std::string t = roff_text(line);
        if (!t.empty())
            forms.back() += (forms.back().empty() ? "" : " ") + t;
    }
    return forms;
}

// A verb's synopsis names every option of its table (what `--help` lists),
// each in the form where it applies; and the manual page and the README show
// exactly the synopses the program prints.
TEST_F(SvrdemoTest, SynopsesComeFromTheOptionTables) {
    CliRun all = run("--help");
    ASSERT_EQ(all.rc, 0);
    const std::vector<std::string> verbs = verbs_of(all.out);
    ASSERT_GE(verbs.size(), 11u) << all.out;
    std::vector<std::string> every_form;
    for (const std::string &v : verbs) {
        CliRun r = run(v + " --help");
        ASSERT_EQ(r.rc, 0) << v;
        const std::vector<std::string> forms = forms_of(r.out);
        ASSERT_FALSE(forms.empty()) << r.out;
        std::string synopses;
        for (const std::string &f : forms) {
            EXPECT_EQ(f.rfind("svrdemo " + v + " ", 0), 0u) << f;
            synopses += " " + f + " ";
            every_form.push_back(f);
        }
        // "  --name, -n VALUE   help": the first name is the one shown.
        std::istringstream in(r.out.substr(r.out.find("\nOptions:\n") + 10));
        for (std::string line; std::getline(in, line) && !line.empty();) {
            if (line.rfind("   ", 0) == 0)
                continue; // the help of a long option, on its own line
            std::string name = line.substr(2, line.find_first_of(", ", 2) - 2);
            if (name == "-h")
                continue;
            const bool shown = has(synopses, "[" + name + " ") || has(synopses, "[" + name + "]") ||
                               has(synopses, "(" + name + " ") || has(synopses, "| " + name + " ") ||
                               has(synopses, " " + name + " ");
            EXPECT_TRUE(shown) << v << ": " << name << " is not in the synopsis:" << synopses;
        }
    }
    for (const char *f : {"svrdemo --help", "svrdemo VERB --help", "svrdemo --version"})
        every_form.push_back(f);

    Bytes page = read_file(SVRDEMO_MANPAGE);
    const std::vector<std::string> man = manual_forms(std::string(page.begin(), page.end()));
    EXPECT_EQ(man, every_form) << "docs/svrdemo.1's SYNOPSIS differs from what svrdemo VERB --help prints";

    // The README's block of command lines is the overall usage, as printed.
    std::string usage = all.out.substr(all.out.find("Usage:\n") + 7);
    usage = usage.substr(0, usage.find("\n\n") + 1);
    std::string want;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);)
        want += line.substr(2) + "\n";
    Bytes readme_bytes = read_file(SVRDEMO_README);
    const std::string readme(readme_bytes.begin(), readme_bytes.end());
    const size_t block = readme.find("```\nsvrdemo info ");
    ASSERT_NE(block, std::string::npos) << "no block of command lines in tools/svrdemo/README.md";
    const std::string shown = readme.substr(block + 4, readme.find("```\n", block + 4) - block - 4);
    EXPECT_EQ(shown, want) << "tools/svrdemo/README.md's block of command lines differs from svrdemo --help";
}

} // namespace

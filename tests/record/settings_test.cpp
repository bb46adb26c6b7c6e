// The settings as the operator reads of them: svr(7), the README's table and
// examples/server.cfg name every setting of the table the recorder fetches
// (svr_settings.h), with its default, and no other.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "record/svr_settings.h"

namespace {

using Listed = std::map<std::string, std::string>; // name -> default as documented

std::string ReadText(const std::string &relative) {
    std::ifstream in(std::string(SVR_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines from the one that is `heading` up to the next that starts with `next`.
std::string Section(const std::string &text, const std::string &heading, const std::string &next) {
    const size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return "";
    const size_t end = text.find("\n" + next, start + heading.size() + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Unroff(std::string text) {
    for (const auto &[escape, plain] :
         {std::pair<std::string, std::string>{"\\-", "-"}, {"\\(dq", "\""}, {"\\e", "\\"}})
        for (size_t at; (at = text.find(escape)) != std::string::npos;)
            text.replace(at, escape.size(), plain);
    return text;
}

// A name listed twice is kept with a mark, so that it shows as a mismatch.
void Add(Listed &listed, const std::string &name, const std::string &value) {
    if (!listed.emplace(name, value).second)
        listed[name] = "(listed twice)";
}

// svr(7): under SETTINGS, `.BR svr_name " (default VALUE)"`; "empty" is "".
Listed FromManual(const std::string &page) {
    static const std::regex entry(R"re(^\.BR (svr_\w+) " \(default (.*)\)"$)re");
    Listed listed;
    std::istringstream lines(Section(page, ".SH SETTINGS", ".SH "));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, entry))
            continue;
        const std::string value = Unroff(match[2]);
        Add(listed, match[1], value == "empty" ? "" : value);
    }
    return listed;
}

// The README's table: "| `svr_name` | `VALUE` |" or "| `svr_name` | empty |".
Listed FromReadme(const std::string &readme) {
    static const std::regex row(R"re(^\| `(svr_\w+)` \| (`([^`]*)`|empty) \|.*)re");
    Listed listed;
    std::istringstream lines(Section(readme, "## Settings (console variables)", "## "));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, row))
            Add(listed, match[1], match[3]);
    }
    return listed;
}

// server.cfg sets each setting once, to the value an operator would choose:
// only the names are compared.
Listed FromConfig(const std::string &config) {
    static const std::regex line_set(R"re(^set (svr_\w+) .*)re");
    Listed listed;
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, line_set))
            Add(listed, match[1], "");
    }
    return listed;
}

Listed Table(bool withDefaults) {
    Listed listed;
    for (const setting_t &setting : SETTINGS)
        if (setting.owner == SETTING_OWN)
            listed[setting.name] = withDefaults ? setting.defaultValue : "";
    return listed;
}

TEST(SettingsDocs, TheManualPageListsTheTable) {
    EXPECT_EQ(FromManual(ReadText("docs/svr.7")), Table(true));
}

TEST(SettingsDocs, TheReadmeListsTheTable) {
    EXPECT_EQ(FromReadme(ReadText("README.md")), Table(true));
}

TEST(SettingsDocs, TheExampleConfigurationSetsEverySetting) {
    EXPECT_EQ(FromConfig(ReadText("examples/server.cfg")), Table(false));
}

// The readers see the faults a list can have.
TEST(SettingsDocs, ReadersSeeWhatIsWrong) {
    const std::string manual = ".SH SETTINGS\n.TP\n.BR svr_demoname \" (default %T\\-%m)\"\nText.\n.TP\n"
                               ".BR svr_server \" (default empty)\"\n.TP\n.BR svr_server \" (default 1)\"\n"
                               ".SH CONSOLE LINES\n.BR svr_after \" (default 0)\"\n";
    EXPECT_EQ(FromManual("\n" + manual), (Listed{{"svr_demoname", "%T-%m"}, {"svr_server", "(listed twice)"}}));
    const std::string readme = "## Settings (console variables)\n\n| Variable | Default | Meaning |\n"
                               "| `svr_compress` | `0` | Non-zero: gzip. |\n| `svr_server` | empty | Name. |\n"
                               "## Next\n| `svr_after` | `1` | x |\n";
    EXPECT_EQ(FromReadme("\n" + readme), (Listed{{"svr_compress", "0"}, {"svr_server", ""}}));
    EXPECT_EQ(FromConfig("// set svr_old 1\nset svr_metadata 1\nset svr_server \"\"\n"),
              (Listed{{"svr_metadata", ""}, {"svr_server", ""}}));
    EXPECT_EQ(FromManual("no such section"), Listed{});
}

// Every handle is fetched once, under one name.
TEST(SettingsTable, OneRowAHandleAndAName) {
    std::map<std::string, int> names;
    std::map<cvar_t **, int> handles;
    for (const setting_t &setting : SETTINGS) {
        EXPECT_EQ(++names[setting.name], 1) << setting.name;
        EXPECT_EQ(++handles[setting.handle], 1) << setting.name;
        EXPECT_NE(setting.help[0], '\0') << setting.name;
        EXPECT_EQ(setting.owner == SETTING_OWN, std::string(setting.name).rfind("svr_", 0) == 0) << setting.name;
    }
}

} // namespace

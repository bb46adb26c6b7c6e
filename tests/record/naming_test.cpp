// File naming: the template placeholders, the length limits of a name, the
// bounded append and the colour stripping of player names.
#include <cstring>
#include <cwchar>
#include <regex>

#include "demo_file.h"

using fakehost::ConsoleLines;
using fakehost::SetCvar;
using Lines = std::vector<std::string>;

namespace {

struct NameCase {
    const char *templ;
    int slot;
    int order;
    const char *compress;
    const char *guid;
    const char *name;
    int counter;
    unsigned char ip[4];
    const char *map;
    const char *expected;
};

class NamingTest : public FakeHostTest {
  protected:
    void SetUp() override {
        FakeHostTest::SetUp();
        strcpy(svr.gameTime, "2021-06-05-193012");
    }

    // Names `slot` with `templ`; the result, or "<failed>".
    std::string Name(const std::string &templ, int slot = 0, int order = 0) {
        SetCvar(svr_demoName, templ);
        if (!SVR_DemoName(&records[slot], order, SVR_CompressDemos()))
            return "<failed>";
        return records[slot].filename;
    }
};

TEST_F(NamingTest, WorkedExamples) {
    const std::string guid = "0123456789ABCDEF0123456789abcdef";
    // clang-format off
    const NameCase cases[] = {
        {"%T-%m-%g-%n", 0, 0, "0", guid.c_str(), "^1Red^7 Fox!", 0, {0, 0, 0, 0}, "canyon", "2021-06-05-193012-canyon-89abcdef-Red_Fox_.dm_84"},
        {"%T-%m-%g-%n", 0, 2, "1", guid.c_str(), "^1Red^7 Fox!", 0, {0, 0, 0, 0}, "canyon", "2021-06-05-193012-canyon-89abcdef-Red_Fox_(002).dm_84.gz"},
        {"%p_%c_%i", 7, 0, "0", "", "", 41, {203, 0, 113, 5}, "canyon", "07_0041_203.0.113.5.dm_84"},
        {"a/b%x%%m%", 0, 0, "0", "", "", 0, {0, 0, 0, 0}, "canyon", "abxcanyon.dm_84"},
        {"%G", 0, 0, "0", "12ab-XY", "", 0, {0, 0, 0, 0}, "canyon", "12ab0000000000000000000000000000.dm_84"},
        {"%g-%n", 0, 0, "0", "", "x^^1y^", 0, {0, 0, 0, 0}, "canyon", "00000000-x_y_.dm_84"},
        {"%M%N", 0, 1, "0", "", "", 0, {0, 0, 0, 0}, "canyon", "MN(001).dm_84"},
        // Further rules: a plain template loses its '/' only; the map name keeps its '/';
        // %C %I %P are no placeholders; %p pads the slot; order 12.
        {"a/b/c.d", 0, 0, "0", "", "", 0, {0, 0, 0, 0}, "canyon", "abc.d.dm_84"},
        {"%m", 0, 0, "0", "", "", 0, {0, 0, 0, 0}, "maps/x", "maps/x.dm_84"},
        {"%C%I%P%5", 0, 0, "0", "", "", 0, {0, 0, 0, 0}, "canyon", "CIP5.dm_84"},
        {"%p", 3, 12, "0", "", "", 0, {0, 0, 0, 0}, "canyon", "03(012).dm_84"},
        {"%n", 0, 0, "0", "", "^1^2", 0, {0, 0, 0, 0}, "canyon", ".dm_84"},
        {"%n", 0, 0, "0", "", "a\xC3\xA9" "b\tc\x7F" "d", 0, {0, 0, 0, 0}, "canyon", "abcd.dm_84"},
    };
    // clang-format on
    for (const NameCase &c : cases) {
        SCOPED_TRACE(std::string("template \"") + c.templ + "\" expecting " + c.expected);
        SetCvar(svr_compress, c.compress);
        SetCvar(mapname, c.map);
        fakehost::SetUserinfo(c.slot, std::string("\\name\\x\\cl_guid\\") + c.guid);
        fakehost::SetName(c.slot, c.name);
        memcpy(fakehost::Client(c.slot)->netchan.remoteAddress.ip, c.ip, 4);
        svr.demoCounter = c.counter;
        EXPECT_EQ(Name(c.templ, c.slot, c.order), c.expected);
        EXPECT_EQ(fakehost::Console(), "");
    }
}

// A player's name never brings a '/', a "." or a ".." into a file name:
// %n keeps letters and digits only.
TEST_F(NamingTest, PlayerNameCannotLeaveTheDemoDirectory) {
    const struct {
        const char *name;
        const char *expected;
    } cases[] = {
        {"..", "__.dm_84"},           {".", "_.dm_84"},      {"../../etc/x", "______etc_x.dm_84"},
        {"a/b", "a_b.dm_84"},         {"/", "_.dm_84"},      {"^1..^7/", "___.dm_84"},
        {".hidden", "_hidden.dm_84"}, {"x\\y", "x_y.dm_84"}, {"~/.ssh", "___ssh.dm_84"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        fakehost::SetName(0, c.name);
        EXPECT_EQ(Name("%n"), c.expected);
        EXPECT_EQ(Name("d/%n"), std::string("d") + c.expected);
    }
}

// An empty template would give hidden files ".dm_84": the default names the
// demo instead, with one line until the setting is set again; a word in
// svr_compress records plain, as 0 does, with one line.
TEST_F(NamingTest, EmptyTemplateAndWordyCompressionGetTheDefaultAndOneLine) {
    fakehost::SetUserinfo(0, "\\cl_guid\\0123456789ABCDEF0123456789abcdef");
    fakehost::SetName(0, "Bob");
    EXPECT_EQ(Name(""), "2021-06-05-193012-canyon-89abcdef-Bob.dm_84");
    EXPECT_EQ(Name("", 0, 3), "2021-06-05-193012-canyon-89abcdef-Bob(003).dm_84");
    EXPECT_EQ(ConsoleLines(), Lines{"svr_demoname is empty: naming demos by the default, %T-%m-%g-%n."});
    EXPECT_EQ(Name("x"), "x.dm_84");
    EXPECT_EQ(Name(""), "2021-06-05-193012-canyon-89abcdef-Bob.dm_84");
    EXPECT_EQ(ConsoleLines().size(), 2u) << "said again after the setting was sound";

    const struct {
        const char *value;
        const char *expected;
        const char *line; // "" for none
    } cases[] = {
        {"yes", "x.dm_84", "svr_compress \"yes\" is not a number: recording plain demos (0 plain, 1 gzip)."},
        {"yes", "x.dm_84", ""}, // once per value
        {"on", "x.dm_84", "svr_compress \"on\" is not a number: recording plain demos (0 plain, 1 gzip)."},
        {"1", "x.dm_84.gz", ""},
        {" 2", "x.dm_84.gz", ""},
        {"-1", "x.dm_84.gz", ""},
        {"0", "x.dm_84", ""},
        {"", "x.dm_84", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("svr_compress \"") + c.value + "\"");
        fakehost::ClearConsole();
        SetCvar(svr_compress, c.value);
        EXPECT_EQ(Name("x"), c.expected);
        EXPECT_EQ(ConsoleLines(), c.line[0] ? Lines{c.line} : Lines{});
    }
}

TEST_F(NamingTest, CounterAdvancesOncePerPlaceholder) {
    svr.demoCounter = 41;
    EXPECT_EQ(Name("%c"), "0041.dm_84");
    EXPECT_EQ(svr.demoCounter, 42);

    svr.demoCounter = 0;
    EXPECT_EQ(Name("%c"), "0000.dm_84");
    EXPECT_EQ(Name("%c"), "0001.dm_84");
    EXPECT_EQ(Name("%c-%c"), "0002-0003.dm_84");
    EXPECT_EQ(svr.demoCounter, 4);

    // A counter that makes the name too long has advanced all the same.
    EXPECT_EQ(Name(std::string(253, 'x') + "%c"), "<failed>");
    EXPECT_EQ(svr.demoCounter, 5);
}

TEST_F(NamingTest, GuidPlaceholders) {
    struct {
        const char *guid;
        const char *full; // %G
        const char *tail; // %g
    } cases[] = {
        {"", "00000000000000000000000000000000", "00000000"},
        {"12ab-XY", "12ab0000000000000000000000000000", "00000000"},
        {"0123456789abcdefABCDEF0123456789", "0123456789abcdefABCDEF0123456789", "23456789"},
        {"g123456789abcdefABCDEF012345678z", "0123456789abcdefABCDEF0123456780", "23456780"},
        {"0123456789abcdefABCDEF0123456789FFFF", "0123456789abcdefABCDEF0123456789", "23456789"},
        {"0123456789abcdefABCDEF01234", "0123456789abcdefABCDEF0123400000", "23400000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("cl_guid \"") + c.guid + "\"");
        fakehost::SetUserinfo(0, std::string("\\cl_guid\\") + c.guid + "\\rate\\25000");
        EXPECT_EQ(Name("%G"), std::string(c.full) + ".dm_84");
        EXPECT_EQ(Name("%g"), std::string(c.tail) + ".dm_84");
    }
    // No cl_guid key at all: the host gives an empty text.
    fakehost::SetUserinfo(0, "\\name\\x");
    EXPECT_EQ(Name("%g"), "00000000.dm_84");
}

TEST_F(NamingTest, CurrentTimeHasTheStampShape) {
    EXPECT_TRUE(std::regex_match(Name("%t"), std::regex(R"(\d{4}-\d{2}-\d{2}-\d{6}\.dm_84)"))) << records[0].filename;
}

// The longest expansion that still fits a 255-character name, for each of
// the four endings, and one character more.
TEST_F(NamingTest, LengthLimits) {
    struct {
        size_t expansion;
        int order;
        const char *compress;
        bool fits;
    } cases[] = {
        {249, 0, "0", true}, {250, 0, "0", false}, {244, 1, "0", true}, {245, 1, "0", false},
        {246, 0, "1", true}, {247, 0, "1", false}, {241, 1, "1", true}, {242, 1, "1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("expansion of " + std::to_string(c.expansion) + ", order " + std::to_string(c.order) +
                     ", compress " + c.compress);
        fakehost::ClearConsole();
        SetCvar(svr_compress, c.compress);
        std::string name = Name(std::string(c.expansion, 'x'), 0, c.order);
        if (c.fits) {
            EXPECT_EQ(name.size(), 255u);
            EXPECT_EQ(fakehost::Console(), "");
        } else {
            EXPECT_EQ(name, "<failed>");
            EXPECT_EQ(ConsoleLines(), std::vector<std::string>{"SVR_SCatF: Buffer overflow."});
        }
    }
}

TEST_F(NamingTest, OverlongTemplateFillsTheExpansionAndLeavesTheNameAlone) {
    EXPECT_EQ(Name("kept"), "kept.dm_84");
    EXPECT_EQ(Name(std::string(300, 'x')), "<failed>");
    EXPECT_EQ(ConsoleLines(), std::vector<std::string>{"SVR_SCatF: Buffer full."});
    EXPECT_STREQ(records[0].filename, "kept.dm_84");
}

using SCatFTest = FakeHostTest;

TEST_F(SCatFTest, AppendsWithinTheBufferAndReportsWhatDoesNotFit) {
    char buffer[256];

    memset(buffer, 0, sizeof(buffer));
    memset(buffer, 'a', 254);
    EXPECT_TRUE(SVR_SCatF(buffer, sizeof(buffer), "%s", "b"));
    EXPECT_EQ(strlen(buffer), 255u);
    EXPECT_EQ(buffer[254], 'b');
    EXPECT_EQ(fakehost::Console(), "");

    // Full: nothing more, the buffer untouched.
    EXPECT_FALSE(SVR_SCatF(buffer, sizeof(buffer), "%s", "c"));
    EXPECT_EQ(ConsoleLines(), std::vector<std::string>{"SVR_SCatF: Buffer full."});
    EXPECT_EQ(buffer[254], 'b');
    EXPECT_EQ(strlen(buffer), 255u);

    // Two characters into room for one: the first is kept.
    fakehost::ClearConsole();
    memset(buffer, 0, sizeof(buffer));
    memset(buffer, 'a', 254);
    EXPECT_FALSE(SVR_SCatF(buffer, sizeof(buffer), "%s", "bc"));
    EXPECT_EQ(ConsoleLines(), std::vector<std::string>{"SVR_SCatF: Buffer overflow."});
    EXPECT_EQ(strlen(buffer), 255u);
    EXPECT_EQ(buffer[254], 'b');

    // A value the C library cannot format: a wide character with no multibyte form.
    fakehost::ClearConsole();
    memset(buffer, 0, sizeof(buffer));
    strcpy(buffer, "kept");
    EXPECT_FALSE(SVR_SCatF(buffer, sizeof(buffer), "%lc", (wint_t)0xD800));
    EXPECT_EQ(ConsoleLines(), std::vector<std::string>{"SVR_SCatF: Encoding error."});
    EXPECT_STREQ(buffer, "kept");
}

TEST(CleanStr, StripsColourCodesAndUnprintableCharacters) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"^1Red^7 Fox!", "Red Fox!"},
        {"x^^1y^", "x^y^"},       // "^^" keeps a '^'; the second one starts a colour code
        {"^^^", "^^^"},           // no colour code among them
        {"end^", "end^"},         // a trailing '^' stays
        {"^1^2^3", ""},           // colour codes only
        {"a\xC3\xA9z", "az"},     // bytes above 127 are dropped
        {"t\tn\nd\x7F!", "tnd!"}, // control characters and DEL are dropped
        {" ~", " ~"},             // the printable range ends are kept
        {"", ""},
    };
    for (const auto &c : cases) {
        char text[64];
        strcpy(text, c.in);
        EXPECT_EQ(Q_CleanStr(text), text);
        EXPECT_STREQ(text, c.out) << "from \"" << c.in << "\"";
    }
}

} // namespace

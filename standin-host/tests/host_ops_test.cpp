// The host operations the recorder relies on, called as the recorder calls
// them: console variables, the command line, info strings, message writers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin.h"

namespace {

// Checks the host's variable, command, info-string and message functions through their results and
// the exact bytes they write. Variables, commands and svs are shared by the whole process, so the
// tests use names of their own and put back the game flag they change. The message tests run on a
// small fixture buffer with guard bytes behind it, and the entity test uses a larger one. Info
// lookups come first, with absent keys and a null string expected to give an empty text, not null.
TEST(StandinHostOps, InfoValueForKey) {
    const struct {
        const char *info, *key, *value;
    } cases[] = {
        {"\\name\\Bob\\cl_guid\\ABC\\ip\\1.2.3.4", "cl_guid", "ABC"},
        {"\\name\\Bob\\cl_guid\\ABC\\ip\\1.2.3.4", "ip", "1.2.3.4"},
        {"\\name\\Bob\\ip\\1.2.3.4", "cl_guid", ""},
        {"\\name\\Bob", "NAME", "Bob"},      // keys compare without case
        {"\\name\\Bob", "nam", ""},          // no prefix matches
        {"\\a\\name\\name\\x", "name", "x"}, // a value is not a key
        {"\\name\\\\ip\\1", "name", ""},     // empty value
        {"name\\Bob", "name", "Bob"},        // no leading backslash
        {"", "name", ""},
    };
    for (const auto &c : cases) {
        const char *value = Info_ValueForKey(c.info, c.key);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, c.value) << c.info << " " << c.key;
    }
    EXPECT_STREQ(Info_ValueForKey(nullptr, "name"), "");
    // Two results may be used together.
    const char *a = Info_ValueForKey("\\a\\1\\b\\2", "a");
    // The first result must outlive this call; a single static result buffer would turn a into
    // "2".
    const char *b = Info_ValueForKey("\\a\\1\\b\\2", "b");
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(b, "2");
}

// Callers keep the pointer Cvar_Get returns, so it has to stay valid and show later changes. The
// integer is the leading number of the text: "12abc" gives 12.
TEST(StandinHostOps, CvarGetKeepsRecordAndValue) {
    cvar_t *v = Cvar_Get("test_var", "12abc", 1);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, "test_var");
    EXPECT_STREQ(v->string, "12abc");
    EXPECT_EQ(v->integer, 12);
    for (int i = 0; i < 600; i++) // many more variables: records never move
        Cvar_Get(("filler" + std::to_string(i)).c_str(), "0", 0);
    // Found without regard to case; the new default "99" is ignored.
    EXPECT_EQ(Cvar_Get("TEST_VAR", "99", 0), v); // an existing variable keeps its value
    EXPECT_STREQ(v->string, "12abc");
    Cvar_Set("test_var", "-7");
    EXPECT_STREQ(v->string, "-7");
    EXPECT_EQ(v->integer, -7);
}

TEST(StandinHostOps, LatchedVariableWaitsForTheNextMap) {
    cvar_t *v = Cvar_Get("test_latched", "20", CVAR_LATCH);
    // Latching holds a value back only while a game runs, so the flag is raised without starting a
    // map.
    svs.gameRunning = qtrue;
    Cvar_Set("test_latched", "70");
    EXPECT_EQ(v->integer, 20);
    // Lowered before applying, in the order SV_MapCommand uses, and so that later tests do not see
    // a running game.
    svs.gameRunning = qfalse;
    Cvar_ApplyLatched();
    EXPECT_EQ(v->integer, 70);
}

// Repeated spaces make no empty word, but a quoted empty string counts as one, hence four words.
TEST(StandinHostOps, CommandLineWords) {
    Cmd_TokenizeString("record  \"two words\" 3 \"\"");
    ASSERT_EQ(Cmd_Argc(), 4);
    EXPECT_STREQ(Cmd_Argv(0), "record");
    EXPECT_STREQ(Cmd_Argv(1), "two words");
    EXPECT_STREQ(Cmd_Argv(2), "3");
    EXPECT_STREQ(Cmd_Argv(3), "");
    // Just past the end, far past it and negative: each must give an empty string that can be
    // read.
    for (int past : {4, 100, -1}) {
        ASSERT_NE(Cmd_Argv(past), nullptr);
        EXPECT_STREQ(Cmd_Argv(past), "");
    }
}

// The words of a line as the server splits the console's and the clients'
// commands.
TEST(StandinHostOps, CommandLineSplitAsTheServerDoes) {
    const struct {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"report \"Bob the Builder\" cheat", {"report", "Bob the Builder", "cheat"}},
        {"a\"b c\"d", {"a", "b c", "d"}},                               // a quote ends a word and begins one
        {"say \"open to the end", {"say", "open to the end"}},          // an unclosed quote runs to the end
        {"say\x01one\x1ftwo\tthree\r", {"say", "one", "two", "three"}}, // control bytes are blanks
        {"say one // the rest", {"say", "one"}},
        {"say one//two", {"say", "one"}},
        {"say \"one // two\"", {"say", "one // two"}}, // no comment inside quotes
        {"say /* skipped */ two /* open", {"say", "two"}},
        {"say a/b \xc3\xa9", {"say", "a/b", "\xc3\xa9"}}, // bytes above 127 are kept
        {"", {}},
        {"   ", {}},
    };
    for (const auto &c : cases) {
        Cmd_TokenizeString(c.line);
        std::vector<std::string> words;
        for (int i = 0; i < Cmd_Argc(); i++)
            words.push_back(Cmd_Argv(i));
        EXPECT_EQ(words, c.words) << c.line;
    }
    // A thousand words and 8 KiB: each word whole, none beyond the host's bounds.
    std::string many;
    for (int i = 0; i < 1500; i++)
        many += "w" + std::to_string(i) + " ";
    Cmd_TokenizeString(many.c_str());
    EXPECT_GT(Cmd_Argc(), 1000);
    EXPECT_STREQ(Cmd_Argv(1000), "w1000");
    const std::string big(20000, 'x');
    Cmd_TokenizeString(("say " + big).c_str());
    ASSERT_EQ(Cmd_Argc(), 2);
    EXPECT_EQ(std::strlen(Cmd_Argv(1)), 8192u - 4);
}

// At namespace scope so that the handler below can count its runs without capturing anything.
int handlerRuns;
TEST(StandinHostOps, AddedCommandRunsWithItsArguments) {
    Cmd_AddCommand("test_cmd", [] {
        handlerRuns++;
        EXPECT_EQ(Cmd_Argc(), 2);
        EXPECT_STREQ(Cmd_Argv(1), "5");
    });
    // Upper case on purpose: command names match without case. The count afterwards shows the
    // handler really ran, since its own checks would otherwise pass unseen.
    Cmd_ExecuteString("TEST_CMD 5");
    EXPECT_EQ(handlerRuns, 1);
}

// A 16-byte message in a 32-byte buffer, set up afresh for each test, so that a write past maxsize
// shows up in the second half.
struct MessageFixture : ::testing::Test {
    unsigned char buffer[32];
    msg_t msg;
    void SetUp() override {
        std::memset(buffer, 0xee, sizeof(buffer));
        MSG_Init(&msg, buffer, 16); // bytes 16..31 are guards
    }
    void ExpectConsistent() {
        // Writes fill whole bytes, so the bit position must stay at eight times the size.
        EXPECT_EQ(msg.bit, msg.cursize * 8);
        EXPECT_LE(msg.cursize, msg.maxsize);
        for (int i = 16; i < 32; i++)
            ASSERT_EQ(buffer[i], 0xee) << "written past maxsize at " << i;
    }
};

TEST_F(MessageFixture, WritesAreLittleEndianAndByteAligned) {
    EXPECT_EQ(msg.data, buffer);
    EXPECT_EQ(msg.maxsize, 16);
    EXPECT_EQ(msg.cursize, 0);
    // Only the low byte is kept: 0x1ff is stored as 0xff.
    MSG_WriteByte(&msg, 0x1ff);
    MSG_WriteShort(&msg, 0x1234);
    MSG_WriteLong(&msg, -2);
    MSG_WriteBigString(&msg, "ab");
    const unsigned char expected[] = {0xff, 0x34, 0x12, 0xfe, 0xff, 0xff, 0xff, 'a', 'b', 0};
    ASSERT_EQ(msg.cursize, static_cast<int>(sizeof(expected)));
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof(expected)), 0);
    EXPECT_FALSE(msg.overflowed);
    ExpectConsistent();
}

// A write that does not fit is dropped whole and leaves the size alone, while a smaller one after
// it may still succeed. The flag stays set, so senders can test it once at the end.
TEST_F(MessageFixture, OverflowSetsTheFlagAndWritesNothing) {
    MSG_WriteLong(&msg, 1);
    MSG_WriteLong(&msg, 2);
    MSG_WriteLong(&msg, 3);
    MSG_WriteShort(&msg, 4); // 14 bytes
    MSG_WriteLong(&msg, 5);  // does not fit
    EXPECT_TRUE(msg.overflowed);
    EXPECT_EQ(msg.cursize, 14);
    // Two letters and the terminator: 14 + 3 is 17, one more than the 16 available.
    MSG_WriteBigString(&msg, "xy"); // 3 bytes do not fit either
    EXPECT_EQ(msg.cursize, 14);
    MSG_WriteByte(&msg, 6);
    MSG_WriteByte(&msg, 7); // exactly full
    EXPECT_EQ(msg.cursize, 16);
    MSG_WriteByte(&msg, 8);
    EXPECT_EQ(msg.cursize, 16);
    ExpectConsistent();
}

// The layout is a 2-byte entity number, a 9-byte mask with one bit per 32-bit word, then the
// changed words in order.
TEST(StandinHostOps, DeltaEntityWritesChangedWordsOnly) {
    unsigned char buffer[400];
    msg_t msg;
    MSG_Init(&msg, buffer, sizeof(buffer));
    entityState_t zero = {}, base = {};
    base.number = 7;
    base.eType = 2;      // word 1
    base.modelindex = 9; // word 41
    MSG_WriteDeltaEntity(&msg, &base, &base, qfalse);
    EXPECT_EQ(msg.cursize, 0) << "unchanged and not forced: nothing";
    MSG_WriteDeltaEntity(&msg, &base, &base, qtrue);
    EXPECT_EQ(msg.cursize, 2 + 9) << "forced: number and an empty mask";
    MSG_Init(&msg, buffer, sizeof(buffer));
    MSG_WriteDeltaEntity(&msg, &zero, &base, qtrue);
    // 19 bytes: number, mask and two words. The entity number differs from zero as well, but
    // travels in the first two bytes and sets no mask bit.
    ASSERT_EQ(msg.cursize, 2 + 9 + 2 * 4);
    EXPECT_EQ(buffer[0] | buffer[1] << 8, 7);
    EXPECT_EQ(buffer[2], 0x02);                   // bit 1: eType
    // 41 / 8 is 5 and 41 % 8 is 1, so this is byte 7 with the value 2.
    EXPECT_EQ(buffer[2 + 41 / 8], 1 << (41 % 8)); // bit 41: modelindex
    // The words start behind number and mask, at 2 + 9 = 11; the second follows 4 bytes later.
    // Checking the low byte is enough for values this small.
    EXPECT_EQ(buffer[11], 2);
    EXPECT_EQ(buffer[15], 9);
    static_assert(offsetof(entityState_t, modelindex) == 41 * 4, "modelindex is word 41");
}

} // namespace

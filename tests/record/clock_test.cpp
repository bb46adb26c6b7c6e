// Local time that cannot be converted: the game time and the %t placeholder
// are left empty; the finish at exit converts no time through the C
// library. Its own program, as it replaces localtime, localtime_r and
// gmtime_r for the process.
#include <cstring>
#include <ctime>
#include <dlfcn.h>

#include "demo_file.h"

namespace {
bool localtimeFails = false;
}

namespace {
int conversions = 0; // calls of localtime_r and gmtime_r
template <typename F>
F *Next(const char *name) {
    return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" struct tm *localtime_r(const time_t *timer, struct tm *result) noexcept {
    conversions++;
    return Next<struct tm *(const time_t *, struct tm *)>("localtime_r")(timer, result);
}

extern "C" struct tm *gmtime_r(const time_t *timer, struct tm *result) noexcept {
    conversions++;
    return Next<struct tm *(const time_t *, struct tm *)>("gmtime_r")(timer, result);
}

extern "C" struct tm *localtime(const time_t *timer) noexcept {
    static struct tm result;
    if (localtimeFails)
        return nullptr;
    return localtime_r(timer, &result);
}

namespace {

class ClockTest : public RecorderTest {
  protected:
    void TearDown() override {
        localtimeFails = false;
        RecorderTest::TearDown();
    }
};

TEST_F(ClockTest, UnconvertibleTimeLeavesTheTimeTextsEmpty) {
    fakehost::SetCvar(svr_demoName, "a%tb");
    ASSERT_TRUE(SVR_DemoName(&records[0], 0, SVR_CompressDemos()));
    EXPECT_EQ(strlen(records[0].filename), strlen("ab.dm_84") + 17);

    localtimeFails = true;
    ASSERT_TRUE(SVR_DemoName(&records[0], 0, SVR_CompressDemos()));
    EXPECT_STREQ(records[0].filename, "ab.dm_84");

    strcpy(svr.gameTime, "old");
    SV_InitGame(0, 0, 0);
    EXPECT_STREQ(svr.gameTime, "");
    EXPECT_EQ(fakehost::Console(), "");
}

// An exit from a signal handler may interrupt a time conversion that holds
// the C library's time zone lock: the metadata written at exit converts its
// times without the C library, and gets the same texts.
TEST_F(ClockTest, FinishAtExitConvertsNoTimeThroughTheCLibrary) {
    ASSERT_TRUE(Start(0));
    SVR_MetadataFlushAll();
    const std::vector<uint8_t> first = fakehost::ReadFileBytes(DemoPath("demo.dm_84.json"));
    const std::string before(first.begin(), first.end());
    conversions = 0;
    SVR_FinishAtExit();
    EXPECT_EQ(conversions, 0);
    const std::vector<uint8_t> last = fakehost::ReadFileBytes(DemoPath("demo.dm_84.json"));
    const std::string after(last.begin(), last.end());
    ASSERT_NE(after.find("\"end_reason\": \"exit\""), std::string::npos) << after;
    // The start's texts as the C library made them, made again at exit.
    const std::string start = "\"start\": {";
    const size_t a = before.find(start), b = after.find(start);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(before.substr(a, before.find('}', a) - a), after.substr(b, after.find('}', b) - b));
}

} // namespace

// Local time that cannot be converted: the game time and the %t placeholder
// are left empty. Its own program, as it replaces localtime for the process.
#include <cstring>
#include <ctime>

#include "demo_file.h"

namespace {
bool localtimeFails = false;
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
    ASSERT_TRUE(SVR_DemoName(&records[0], 0));
    EXPECT_EQ(strlen(records[0].filename), strlen("ab.dm_84") + 17);

    localtimeFails = true;
    ASSERT_TRUE(SVR_DemoName(&records[0], 0));
    EXPECT_STREQ(records[0].filename, "ab.dm_84");

    strcpy(svr.gameTime, "old");
    SV_InitGame(0, 0, 0);
    EXPECT_STREQ(svr.gameTime, "");
    EXPECT_EQ(fakehost::Console(), "");
}

} // namespace

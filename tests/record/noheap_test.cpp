// The recorder allocates nothing on the heap while it writes message blocks:
// this program's own malloc family counts every call while counting is on.
// (The C library's and zlib's file buffers are made when a file is first
// written, by the game-state block.)
#include <cstdlib>
#include <malloc.h>

#include "demo_file.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);

namespace {
bool counting;
int allocations;
} // namespace

extern "C" void *malloc(size_t size) noexcept {
    if (counting)
        allocations++;
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept {
    if (counting)
        allocations++;
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, size_t size) noexcept {
    if (counting)
        allocations++;
    return __libc_realloc(pointer, size);
}

namespace {

using NoHeapTest = RecorderTest;

TEST_F(NoHeapTest, WritingMessageBlocksAllocatesNothing) {
    for (const char *compress : {"0", "1"}) {
        SCOPED_TRACE(std::string("svr_compress ") + compress);
        fakehost::SetCvar(svr_compress, compress);
        ASSERT_TRUE(Start(0));
        std::vector<uint8_t> body = Pattern(3000);
        msg_t msg = MakeMessage(body);

        allocations = 0;
        counting = true;
        for (int i = 0; i < 50; i++) // about 150 KB: several buffer flushes
            SVR_WriteBlock(&records[0], i, msg.data, msg.cursize);
        counting = false;

        EXPECT_EQ(allocations, 0);
        EXPECT_TRUE(records[0].recording);
        SVR_StopRecord(fakehost::Client(0));
    }
}

TEST_F(NoHeapTest, CountingSeesAllocations) {
    counting = true;
    allocations = 0;
    void *block = malloc(16);
    counting = false;
    free(block);
    EXPECT_EQ(allocations, 1);
}

} // namespace

// mmap and mprotect of this test program, in place of the C library's, so
// that a test can make the next call fail. The kit reaches them through the
// C library's names, so these are the ones it calls. sys/mman.h is not
// included: these definitions are the only declarations here.
#include <errno.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "testutil.h"

int hk_fail_mmap = 0;
int hk_fail_mprotect = 0;

namespace {
bool due(int &countdown) {
    return countdown > 0 && --countdown == 0;
}
} // namespace

extern "C" void *mmap(void *addr, size_t len, int prot, int flags, int fd, long off) {
    if (due(hk_fail_mmap)) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    return reinterpret_cast<void *>(syscall(SYS_mmap2, addr, len, prot, flags, fd, off >> 12));
}

extern "C" int mprotect(void *addr, size_t len, int prot) {
    if (due(hk_fail_mprotect)) {
        errno = EACCES;
        return -1;
    }
    return static_cast<int>(syscall(SYS_mprotect, addr, len, prot));
}

// Memory of 64 recordings, in a child process of its own (so that nothing
// measured before has touched the memory): resident set and heap before the
// start of all 64 and after some frames of recording.
#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "timing.h"

// Forks, runs body in the child and sends the size bytes at result back through a pipe. They are
// copied raw, so they must hold no pointers, and what body changes in globals ends with the child.
void InChild(const char *what, void *result, size_t size, const std::function<void(void *)> &body) {
    // Output still buffered here would be duplicated by the fork and could appear twice.
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        Fail("pipe: %s", std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0)
        Fail("fork: %s", std::strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        body(result);
        if (write(fds[1], result, size) != static_cast<ssize_t>(size))
            _exit(1);
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(0);
    }
    // With the parent's write end closed, read returns 0 instead of blocking if the child dies
    // without a result.
    close(fds[1]);
    const bool got = read(fds[0], result, size) == static_cast<ssize_t>(size);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("%s failed", what);
}

memory_t MeasureMemory(recMode_t mode, const traffic_t &traffic) {
    memory_t m;
    InChild(Format("the memory measurement (%s)", MODE_NAMES[mode]).c_str(), &m, sizeof(m), [&](void *) {
        home = Format("%s/memory-%s", opt.dir.c_str(), MODE_NAMES[mode]);
        demos = home + "/" + DEFAULT_GAME + "/demos";
        MakeDirectories(home);
        StartServer();
        FirstMap();
        Cvar_Set("svr_autorecord", "1");
        Cvar_Set("svr_compress", mode == GZIP ? "1" : "0");
        int f = 0;
        while (f < layout.start)
            RunFrame(traffic, f++);
        // Taken before gamestate turns 0, so that the difference is what the recordings add.
        const long static0 = ObjectResidentKiB(libPath), heap0 = HeapBytes();
        Cvar_Set("gamestate", "0");
        for (int i = 0; i < opt.memoryFrames && f < layout.stop; i++)
            RunFrame(traffic, f++);
        const long static1 = ObjectResidentKiB(libPath), heap1 = HeapBytes();
        const int files = static_cast<int>(ListFiles(demos).size());
        // A share per player needs every player recorded: a heap growth of 6553600 bytes over 64
        // players gives 100 KiB each.
        if (files == PLAYERS) {
            m.staticKiB = static_cast<double>(static1 - static0) / PLAYERS;
            m.heapKiB = static_cast<double>(heap1 - heap0) / 1024.0 / PLAYERS;
        }
    });
    if (std::isnan(m.heapKiB))
        Fail("the memory measurement (%s): not all 64 recordings started", MODE_NAMES[mode]);
    return m;
}

// Runs a command and prints the largest resident size it reached, in KiB,
// and its exit status: "PEAK_KIB STATUS" on stderr. A launcher of its own,
// small, so that the size of the program that starts the command (a
// benchmark script) does not count: a child's peak includes what it was
// before its exec.
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: svrdemo-peak COMMAND [ARG...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    if (wait4(pid, &status, 0, &ru) != pid)
        return 2;
    std::fprintf(stderr, "%ld %d\n", ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

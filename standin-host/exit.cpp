// Leaving the way the production server leaves on a signal or a fatal
// error: one line, then exit() from where it happens, without a game
// shutdown (no GAME_SHUTDOWN, no client dropped), so that only what the
// process registered with atexit runs.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "standin.h"

std::string pendingFatal;

namespace {

volatile sig_atomic_t leaving; // exit() has been called

// Writes "<text><number><tail>" to standard output with write(2), the one
// way out that is safe in a signal handler.
void WriteLine(const char *text, int number, const char *tail) {
    char line[96];
    size_t used = 0;
    auto add = [&](const char *s) {
        for (; *s && used < sizeof(line); s++)
            line[used++] = *s;
    };
    char digits[12];
    int n = 0;
    unsigned value = static_cast<unsigned>(number);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 11);
    add(text);
    while (n > 0 && used < sizeof(line))
        line[used++] = digits[--n];
    add(tail);
    ssize_t ignored = write(STDOUT_FILENO, line, used);
    (void)ignored;
}

void OnSignal(int signalNumber) {
    if (leaving) {
        // A second signal while the exit runs (it may be stuck on storage):
        // out at once, without the exit handlers.
        WriteLine("Received signal ", signalNumber, " during the exit, leaving at once.\n");
        _exit(EXIT_SECOND_SIGNAL);
    }
    leaving = 1;
    WriteLine("Received signal ", signalNumber, ", exiting.\n");
    exit(EXIT_SIGNAL);
}

} // namespace

void Sys_InstallSignalHandlers(void) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Not blocked in its own handler: a second signal of the same kind
    // reaches the handler during the exit too.
    action.sa_flags = SA_NODEFER;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void Sys_Fatal(const std::string &text) {
    leaving = 1;
    Com_Printf("Fatal error: %s\n", text.c_str());
    exit(EXIT_FATAL);
}

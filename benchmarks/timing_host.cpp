// timing-host: the stand-in host built for timing. It is the same host
// (the same core, linked the same way, its functions at the production
// addresses), with a driver of its own instead of the script interpreter:
// 64 players, 20 frames a second of generated snapshot traffic (traffic.cpp),
// and the recorder library preloaded, so that every message and every game
// call goes through the real detours.
//
//   timing-host [--lib PATH] [--rounds N] [--frames N] [--dir DIR] [--keep] [--quick]
//
// The library is PATH, else $SVR_LIB, else the libsvr.so of the build tree;
// the program runs itself again with it preloaded when it is not. It prints
// one table: each performance goal of the recorder, the figure measured
// (min and median of interleaved rounds), the baseline it is a ratio to, and
// whether the goal holds. Exit status 0 when it ran (whatever the figures),
// 1 when the recorder did not record what it was given, printed a failure
// line, or the run failed,
// 2 for a bad command line.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "timing.h"

options_t opt;
FILE *out;
std::string home;
std::string demos;
std::string logPath;
std::string libPath;
transmit_t trampoline;
vmTrampoline_t vmTrampoline;

void Fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "timing-host: ");
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (!logPath.empty())
        std::fprintf(stderr, " (the host's console: %s)", logPath.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
}

void Check(const std::string &error, const char *what) {
    if (!error.empty())
        Fail("%s: %s", what, error.c_str());
}

static int ParseCount(const char *text, const char *option) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 1 || v > 100000) {
        std::fprintf(stderr, "timing-host: %s wants a positive number, not \"%s\"\n", option, text);
        std::exit(2);
    }
    return static_cast<int>(v);
}

static void Usage(int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: timing-host [--lib PATH] [--rounds N] [--frames N] [--dir DIR] [--keep] [--quick]\n"
                 "                   [--keyframes-only]\n");
    std::exit(status);
}

static void ParseOptions(int argc, char **argv) {
    bool rounds = false, frames = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "timing-host: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--lib")
            opt.lib = value();
        else if (arg == "--dir")
            opt.dir = value();
        else if (arg == "--rounds")
            opt.rounds = ParseCount(value(), "--rounds"), rounds = true;
        else if (arg == "--frames")
            opt.playFrames = ParseCount(value(), "--frames"), frames = true;
        else if (arg == "--keep")
            opt.keep = true;
        else if (arg == "--quick")
            opt.quick = true;
        else if (arg == "--keyframes-only")
            opt.keyframesOnly = true;
        else if (arg == "-h" || arg == "--help")
            Usage(0);
        else {
            std::fprintf(stderr, "timing-host: unknown option %s\n", arg.c_str());
            Usage(2);
        }
    }
    if (opt.quick) {
        // A run that only shows that everything works.
        if (!rounds)
            opt.rounds = 1;
        if (!frames)
            opt.playFrames = 20;
        opt.warmupFrames = 2;
        opt.memoryFrames = 10;
        opt.microMessages = 200;
        opt.microBlocks = 1;
        opt.countedCalls = 1000;
    }
}

// Runs this program again with the library preloaded, unless it is loaded.
static void EnsurePreloaded(char **argv, const std::string &lib) {
    if (!LoadedObjectPath(lib).empty())
        return;
    if (std::getenv("SVR_TIMING_REEXEC") != nullptr)
        Fail("%s did not load (LD_PRELOAD=%s)", lib.c_str(), lib.c_str());
    setenv("SVR_TIMING_REEXEC", "1", 1);
    setenv("LD_PRELOAD", lib.c_str(), 1);
    execv("/proc/self/exe", argv);
    Fail("cannot run myself again: %s", std::strerror(errno));
}

// The library: --lib, else $SVR_LIB, else the build tree's libsvr.so; this
// program runs again with it preloaded, and takes the host's transmit from it.
static void LoadLibrary(char **argv) {
    if (opt.lib.empty()) {
        const char *env = std::getenv("SVR_LIB");
        if (env != nullptr && env[0] != '\0') {
            opt.lib = env;
        } else {
            // Benchmarks are built in build/bench/, the library in build/.
            std::string self = RealPath("/proc/self/exe");
            std::string dir = self.substr(0, self.rfind('/'));
            opt.lib = dir.substr(0, dir.rfind('/') + 1) + "libsvr.so";
        }
    }
    const std::string lib = libPath = RealPath(opt.lib);
    if (lib.empty())
        Fail("no library at %s", opt.lib.c_str());
    EnsurePreloaded(argv, lib);
    unsetenv("LD_PRELOAD"); // nothing started from here gets it
    // The library keeps the trampoline in its global SV_Netchan_Transmit.
    const uintptr_t global = LoadedSymbol(lib, "SV_Netchan_Transmit");
    if (global == 0)
        Fail("%s has no symbol table entry SV_Netchan_Transmit (stripped?)", lib.c_str());
    trampoline = *reinterpret_cast<transmit_t *>(global);
    const uintptr_t vmGlobal = LoadedSymbol(lib, "VM_Call");
    if (vmGlobal == 0)
        Fail("%s has no symbol table entry VM_Call (stripped?)", lib.c_str());
    vmTrampoline = *reinterpret_cast<vmTrampoline_t *>(vmGlobal);
}

// The run's directory (--dir, else a fresh one); true when it was made here.
static bool MakeRunDirectory(void) {
    if (!opt.dir.empty()) {
        if (!MakeDirectories(opt.dir))
            Fail("cannot make %s: %s", opt.dir.c_str(), std::strerror(errno));
        return false;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/svr-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        Fail("cannot make a directory %s: %s", pattern.c_str(), std::strerror(errno));
    opt.dir = buffer.data();
    return true;
}

// The table goes to standard output; the host's console to a log.
static void SeparateOutputs(void) {
    out = fdopen(dup(1), "w");
    logPath = opt.dir + "/console.log";
    if (std::freopen(logPath.c_str(), "w", stdout) == nullptr)
        Fail("cannot write %s", logPath.c_str());
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

static void SetLayout(void) {
    layout.warmup = opt.warmupFrames;
    layout.start = opt.warmupFrames;
    layout.firstSteady = layout.start + 2;
    layout.intermission = layout.firstSteady + opt.playFrames;
    layout.stop = layout.intermission + 1;
    layout.frames = layout.stop + 1;
}

// The server of the rounds: started, its first map, every player in.
static void StartRoundsServer(void) {
    home = opt.dir + "/home";
    demos = home + "/" + DEFAULT_GAME + "/demos";
    MakeDirectories(home);
    StartServer();
    if (trampoline == nullptr)
        Fail("the library did not install its detours");
    FirstMap();
    gameStateLength = EncodeGameState(0);
}

// Each round runs every measurement once, in an order that rotates from
// round to round, so that slow moments fall on all of them alike.
static void RunRounds(const traffic_t &traffic, results_t *res) {
    for (int r = 0; r < opt.rounds; r++) {
        for (int k = 0; k < 9; k++) {
            switch ((k + r) % 9) {
            case 7:
                // The plain match again without the metadata files (the
                // library's default, svr_metadata 1, is what the others have).
                Cvar_Set("svr_metadata", "0");
                res->withoutMetadata.push_back(RunMatch(PLAIN, traffic, false));
                Cvar_Set("svr_metadata", "1");
                break;
            case 6: res->fastStarts.push_back(RunFastStart(traffic)); break;
            case 8: res->restarts.push_back(RunQuickRestart(traffic)); break;
            case 0: res->matches[NONE].push_back(RunMatch(NONE, traffic, false)); break;
            case 1: res->matches[PLAIN].push_back(RunMatch(PLAIN, traffic, r == 0)); break;
            case 2: res->matches[GZIP].push_back(RunMatch(GZIP, traffic, r == 0)); break;
            case 3: res->bares[PLAIN].push_back(RunBare(PLAIN, traffic)); break;
            case 4: res->bares[GZIP].push_back(RunBare(GZIP, traffic)); break;
            default:
                RunMicro(r, &res->micro);
                RunClientCommands(r, &res->clientCommands);
                break;
            }
        }
    }
}

int main(int argc, char **argv) {
    ParseOptions(argc, argv);
    LoadLibrary(argv);
    const bool madeDir = MakeRunDirectory();
    SeparateOutputs();

    SetLayout();
    const traffic_t traffic = MakeTraffic(PLAYERS, layout.frames, {0, layout.start}, 20260101u);
    results_t res;
    res.traffic = MeasureTraffic(traffic);
    FillPool(traffic);

    for (int r = 0; r < opt.rounds; r++) {
        res.keyframes[0].push_back(MeasureKeyframes(traffic, KEYFRAMES_DEFAULT));
        res.keyframes[1].push_back(MeasureKeyframes(traffic, KEYFRAMES_OTHER));
    }
    if (!opt.keyframesOnly) {
        res.memory[PLAIN] = MeasureMemory(PLAIN, traffic);
        res.memory[GZIP] = MeasureMemory(GZIP, traffic);
        for (int r = 0; r < opt.rounds; r++)
            res.prerecords.push_back(MeasurePrerecord(traffic));
        StartRoundsServer();
        RunRounds(traffic, &res);
        res.instructions = CountNotRecorded();
    }

    const int failures = PrintReport(res);
    std::fflush(out);
    if (failures != 0) {
        // A run whose recorder said it failed measured something else.
        std::fprintf(stderr, "timing-host: the recorder printed %d failure lines (the host's console: %s)\n", failures,
                     logPath.c_str());
        return 1;
    }
    if (madeDir && !opt.keep)
        RemoveTree(opt.dir);
    return 0;
}

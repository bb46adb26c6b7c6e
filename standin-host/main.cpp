// standin-host: a stand-in for the production game server, with its
// functions and records at the production addresses, driven by a script.
//
//   standin-host [--transmit-log FILE] [--game-log FILE] [--command-log FILE] [+set NAME VALUE]... [SCRIPT|-]
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "standin.h"

namespace {

// The result is 2 so that a caller can write return Usage(...). Files that cannot be opened end
// with the same status, while a failing script line makes RunScript return 1.
int Usage(const char *problem) {
    std::fprintf(stderr, "standin-host: %s\n", problem);
    std::fprintf(stderr, "usage: standin-host [--transmit-log FILE] [--game-log FILE] [--command-log FILE] [+set NAME "
                         "VALUE]... [SCRIPT|-]\n");
    return 2;
}

FILE *OpenLog(const char *path) {
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "standin-host: cannot open %s: %s\n", path, std::strerror(errno));
        return nullptr;
    }
    // Line buffering hands each finished line to the file at its newline, so the log keeps its
    // lines even when the process ends without reaching the fclose calls in main.
    std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

} // namespace

int main(int argc, char **argv) {
    // This has to come before the first output, because setvbuf may only be used on a stream
    // nothing has been done with yet. It keeps stdout line by line when it is a pipe or a file
    // too.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *transmitPath = nullptr, *gamePath = nullptr, *commandPath = nullptr, *scriptPath = nullptr;
    // The +set pairs are only collected while parsing and are applied after SV_Startup.
    std::vector<std::pair<std::string, std::string>> sets;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--transmit-log" || arg == "--game-log" || arg == "--command-log") {
            if (i + 1 >= argc)
                return Usage((arg + " needs a file name").c_str());
            (arg == "--transmit-log" ? transmitPath : arg == "--game-log" ? gamePath : commandPath) = argv[++i];
        } else if (arg == "+set") {
            // Both words must follow: with only a name left, i + 2 equals argc and the option is
            // refused.
            if (i + 2 >= argc)
                return Usage("+set needs a name and a value");
            sets.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (arg == "-h" || arg == "--help") {
            // Asking for help prints the same text on stderr, but Usage's 2 is dropped and the
            // process ends with 0.
            Usage("runs a server script");
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            // A lone "-" does not get here; it falls through and is taken as the script path,
            // meaning stdin.
            return Usage(("unknown option " + arg).c_str());
        } else if (scriptPath != nullptr) {
            return Usage("only one script may be given");
        } else {
            scriptPath = argv[i];
        }
    }

    FILE *script = stdin;
    std::string scriptName = "stdin";
    if (scriptPath != nullptr && std::strcmp(scriptPath, "-") != 0) {
        script = std::fopen(scriptPath, "r");
        if (script == nullptr) {
            std::fprintf(stderr, "standin-host: cannot open %s: %s\n", scriptPath, std::strerror(errno));
            return 2;
        }
        scriptName = scriptPath;
    }
    // The logs are opened before the server starts, so a bad path ends the run with nothing
    // started. A log that was not asked for is left as it is.
    if (transmitPath != nullptr && (transmitLog = OpenLog(transmitPath)) == nullptr)
        return 2;
    if (gamePath != nullptr && (gameLog = OpenLog(gamePath)) == nullptr)
        return 2;
    if (commandPath != nullptr && (commandLog = OpenLog(commandPath)) == nullptr)
        return 2;

    Sys_InstallSignalHandlers();
    SV_Startup();
    // Pairs go in command-line order, so the last +set of a repeated name is applied last.
    for (const auto &set : sets)
        Cvar_Set(set.first.c_str(), set.second.c_str());
    // RunScript shuts down a running game before it returns, so the logs must stay open until
    // after this call.
    int status = RunScript(script, scriptName);
    std::fflush(stdout);
    if (transmitLog != nullptr)
        std::fclose(transmitLog);
    if (gameLog != nullptr)
        std::fclose(gameLog);
    if (commandLog != nullptr)
        std::fclose(commandLog);
    return status;
}

// svrdemo: the operator's tool for demo files and archives of them; main
// finds the verb in the table (verbs.cpp) and runs it.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "verbs.h"

using namespace svrdemo;
using namespace svrdemo::cli;

int main(int argc, char **argv) {
    if (argc < 2)
        return usage_error("missing command");
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "--version") {
        std::printf("svrdemo %s\n", SVR_VERSION);
        return kExitOk;
    }
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs("svrdemo: inspect, verify, repair and unpack demo files (.dm_84, .dm_84.gz), and list,\n"
                   "find, compress, prune and index archives of them\n\n",
                   stdout);
        std::fputs(usage().c_str(), stdout);
        return kExitOk;
    }
    for (const Verb &v : verbs())
        if (cmd == v.name)
            return v.run(v, args);
    return usage_error("unknown command " + cmd);
}

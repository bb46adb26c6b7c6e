// The script interpreter: one command a line drives the server (see
// README.md for the language).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "standin.h"

namespace {

// Most handlers use the split words. The raw text is for cmd and clientcmd, which must pass on
// quotes and spacing as typed.
struct line_t {
    std::vector<std::string> words; // words[0] is the command
    std::string rest;               // the raw text after the command word
};

// Accepts a text only if all of it is one decimal number that fits an int: "12x" stops at the x
// and is refused. On failure *value is left untouched, which matters to callers that pass an
// uninitialised variable.
bool ParseInt(const std::string &text, int *value) {
    if (text.empty())
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number fail.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Where long is as wide as int the two comparisons cannot fail, and ERANGE alone catches
    // overflow.
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// Puts exactly one blank between words, whatever separated them in the script. Starting past the
// last word gives "", so a bare echo prints an empty line.
std::string Join(const std::vector<std::string> &words, size_t from) {
    std::string text;
    for (size_t i = from; i < words.size(); i++) {
        if (i > from)
            text += ' ';
        text += words[i];
    }
    return text;
}

// Each command returns "" or the error. `quit` is handled by the caller.
typedef std::string (*handler_t)(const line_t &line);

// RunScript checks the argument count against this row before calling the handler, so a handler
// may index words up to minArgs without a test and needs one only for optional words.
struct command_t {
    const char *name;
    int minArgs, maxArgs; // words after the command; -1: no limit
    const char *usage;
    bool involvesClients; // carried-over clients re-enter the game first
    handler_t handler;
};

// Checks only that the word is a number; the range of the slot is not tested here. *slot is set
// only when the result is "".
std::string Slot(const std::string &word, int *slot) {
    if (!ParseInt(word, slot))
        return "bad slot \"" + word + "\" (want a number)";
    return "";
}

std::string Set(const line_t &l) {
    Cvar_Set(l.words[1].c_str(), Join(l.words, 2).c_str());
    return "";
}

std::string Init(const line_t &) {
    return SV_InitCommand();
}

std::string Map(const line_t &l) {
    return SV_MapCommand(l.words[1]);
}

std::string MapRestart(const line_t &) {
    return SV_MapRestartCommand();
}

std::string Shutdown(const line_t &) {
    return SV_ShutdownCommand();
}

std::string Configstring(const line_t &l) {
    int index;
    if (!ParseInt(l.words[1], &index))
        return "bad configstring index \"" + l.words[1] + "\"";
    return SV_SetConfigstring(index, Join(l.words, 2));
}

// The FIELD=VALUE words are passed on unparsed, and the list is empty when none are given.
std::string Baseline(const line_t &l) {
    int number;
    if (!ParseInt(l.words[1], &number))
        return "bad entity number \"" + l.words[1] + "\"";
    return SV_SetBaseline(number, std::vector<std::string>(l.words.begin() + 2, l.words.end()));
}

std::string Connect(const line_t &l) {
    int slot;
    std::string error = Slot(l.words[1], &slot);
    if (!error.empty())
        return error;
    // Arguments are positional, so an address can only follow a GUID; "-" fills that place when
    // there is none to give.
    const std::string guid = l.words.size() > 3 ? l.words[3] : "-";
    const std::string ip = l.words.size() > 4 ? l.words[4] : "127.0.0.1";
    return SV_ConnectCommand(slot, l.words[2], guid, ip);
}

std::string Begin(const line_t &l) {
    int slot;
    std::string error = Slot(l.words[1], &slot);
    return error.empty() ? SV_BeginCommand(slot) : error;
}

std::string Disconnect(const line_t &l) {
    int slot;
    std::string error = Slot(l.words[1], &slot);
    return error.empty() ? SV_DisconnectCommand(slot) : error;
}

std::string Rename(const line_t &l) {
    int slot;
    std::string error = Slot(l.words[1], &slot);
    return error.empty() ? SV_RenameCommand(slot, l.words[2]) : error;
}

std::string Frame(const line_t &l) {
    int count = 1;
    if (l.words.size() > 1 && (!ParseInt(l.words[1], &count) || count < 1 || count > 1000000))
        return "bad frame count \"" + l.words[1] + "\" (want 1 to 1000000)";
    return SV_FrameCommand(count);
}

// The table allows two or three arguments for every mode, so the exact count is checked here: "ack
// 0 lost 5" and "ack 0 lag" both match no case and reach the error at the end.
std::string Ack(const line_t &l) {
    int slot;
    std::string error = Slot(l.words[1], &slot);
    if (!error.empty())
        return error;
    const std::string &mode = l.words[2];
    if (mode == "normal" && l.words.size() == 3)
        return SV_AckCommand(slot, ACK_NORMAL, 0);
    if (mode == "lost" && l.words.size() == 3)
        return SV_AckCommand(slot, ACK_LOST, 0);
    if (mode == "silent" && l.words.size() == 3)
        return SV_AckCommand(slot, ACK_SILENT, 0);
    int lag;
    // The size test must come before words[3] is read.
    if (mode == "lag" && l.words.size() == 4 && ParseInt(l.words[3], &lag) && lag >= 0)
        return SV_AckCommand(slot, ACK_LAG, lag);
    return "bad acknowledgement (want: normal, lag N with N >= 0, lost, or silent)";
}

std::string Say(const line_t &l) {
    return SV_SayCommand(Join(l.words, 1));
}

// The text after the first word of `rest` and the blanks after it, as typed.
std::string AfterFirstWord(const std::string &rest) {
    // A search that finds nothing gives npos, which is carried through the later steps to the ""
    // at the end. For " 3 say  hi" start is 1, end is 2 and text is 3, giving "say  hi" with both
    // blanks kept.
    const size_t start = rest.find_first_not_of(" \t\r");
    const size_t end = start == std::string::npos ? start : rest.find_first_of(" \t\r", start);
    const size_t text = end == std::string::npos ? end : rest.find_first_not_of(" \t\r", end);
    return text == std::string::npos ? "" : rest.substr(text);
}

// The client sends the text as typed, quotes and all; the server splits it.
std::string ClientCmd(const line_t &l) {
    int slot;
    std::string error = Slot(l.words[1], &slot);
    return error.empty() ? SV_ClientCommandCommand(slot, AfterFirstWord(l.rest)) : error;
}

std::string Cmd(const line_t &l) {
    Cmd_ExecuteString(l.rest.c_str());
    return "";
}

std::string VmCall(const line_t &l) {
    int callnum;
    if (!ParseInt(l.words[1], &callnum))
        return "bad call number \"" + l.words[1] + "\"";
    // Arguments not given stay 0. The table's limit of 1 + VM_CALL_ARGS keeps i - 2 inside the
    // array: with 13 arguments the last i is 13 and the last index 11.
    int args[VM_CALL_ARGS] = {};
    for (size_t i = 2; i < l.words.size(); i++)
        if (!ParseInt(l.words[i], &args[i - 2]))
            return "bad argument \"" + l.words[i] + "\" (want an integer)";
    Com_Printf("vmcall %d returned %d\n", callnum, GameCallWords(callnum, args));
    return "";
}

// A fatal error: inside the next frame when a game runs, else at once.
std::string Fatal(const line_t &l) {
    const std::string text = Join(l.words, 1);
    if (!svs.gameRunning)
        Sys_Fatal(text);
    // The text has to be in place before the frame runs, since that frame is meant to raise it.
    pendingFatal = text;
    return SV_FrameCommand(1);
}

std::string Echo(const line_t &l) {
    Com_Printf("%s\n", Join(l.words, 1).c_str());
    return "";
}

// Rows marked false leave carried-over clients waiting, so set, configstring or baseline lines can
// follow a map change before anyone re-enters. A new command that touches clients needs true here.
const command_t commands[] = {
    {"set", 2, -1, "set NAME VALUE", false, Set},
    {"init", 0, 0, "init", false, Init},
    {"map", 1, 1, "map NAME", true, Map},
    {"map_restart", 0, 0, "map_restart", true, MapRestart},
    {"shutdown", 0, 0, "shutdown", true, Shutdown},
    {"configstring", 2, -1, "configstring INDEX TEXT", false, Configstring},
    {"baseline", 1, -1, "baseline NUMBER [FIELD=VALUE ...]", false, Baseline},
    {"connect", 2, 4, "connect SLOT NAME [GUID|- [IP]]", true, Connect},
    {"begin", 1, 1, "begin SLOT", true, Begin},
    {"disconnect", 1, 1, "disconnect SLOT", true, Disconnect},
    {"rename", 2, 2, "rename SLOT NAME", true, Rename},
    {"frame", 0, 1, "frame [COUNT]", true, Frame},
    {"ack", 2, 3, "ack SLOT normal | lag N | lost | silent", true, Ack},
    {"say", 1, -1, "say TEXT", true, Say},
    {"clientcmd", 2, -1, "clientcmd SLOT TEXT", true, ClientCmd},
    {"cmd", 1, -1, "cmd WORDS...", true, Cmd},
    {"vmcall", 1, 1 + VM_CALL_ARGS, "vmcall CALLNUM [ARGS...]", true, VmCall},
    {"echo", 0, -1, "echo TEXT", false, Echo},
    {"fatal", 1, -1, "fatal TEXT", true, Fatal},
    {"quit", 0, 0, "quit", false, nullptr},
};

// The end of the script, "quit" and an error all stop the server the way
// its own quit does: a running game is shut down first.
void Quit(void) {
    // Same order as the shutdown command, whose row also lets carried-over clients re-enter before
    // its handler runs.
    SV_FinishReconnects();
    if (svs.gameRunning)
        SV_ShutdownCommand();
}

} // namespace

// Runs lines until the end of input, quit or the first error, and calls Quit in each case. Returns
// 0, or 1 after an error; lines after a failing one are not run.
int RunScript(FILE *in, const std::string &name) {
    std::string text;
    int lineNumber = 0;
    for (;;) {
        text.clear();
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n')
            text += static_cast<char>(c);
        // A last line without a newline still runs: the loop ends only when EOF comes with no text
        // before it.
        if (c == EOF && text.empty())
            break;
        // Counted before blank lines and comments are skipped, so error messages give the line's
        // true place in the script.
        lineNumber++;

        // Treating \r as a blank lets scripts with CRLF line ends work. A # starts a comment only
        // as the first character that is not blank.
        size_t start = text.find_first_not_of(" \t\r");
        if (start == std::string::npos || text[start] == '#')
            continue;
        line_t line;
        line.words = SplitWords(text.c_str());
        if (line.words.empty())
            continue;
        // The search begins at start so that indentation is not taken for the end of the command
        // word. The separating blank stays in rest: "cmd status" gives " status".
        size_t commandEnd = text.find_first_of(" \t\r", start);
        line.rest = commandEnd == std::string::npos ? "" : text.substr(commandEnd);

        std::string error;
        const command_t *command = nullptr;
        for (const command_t &candidate : commands)
            if (line.words[0] == candidate.name)
                command = &candidate;
        const int args = static_cast<int>(line.words.size()) - 1;
        if (command == nullptr)
            error = "unknown command \"" + line.words[0] + "\"";
        else if (args < command->minArgs || (command->maxArgs >= 0 && args > command->maxArgs))
            error = std::string("wrong number of arguments (usage: ") + command->usage + ")";
        else if (command->handler == nullptr) // quit
            break;
        else {
            // This comes after the argument check, so a line refused for its word count does not
            // bring clients back by itself.
            if (command->involvesClients)
                SV_FinishReconnects();
            error = command->handler(line);
        }
        if (!error.empty()) {
            // Flushing first puts the output of earlier commands ahead of the error message when
            // stdout and stderr go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "standin-host: %s:%d: %s\n", name.c_str(), lineNumber, error.c_str());
            Quit();
            return 1;
        }
    }
    Quit();
    return 0;
}

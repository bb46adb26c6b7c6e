// Helpers shared by the commands of the svrdemo program.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "archive.h"
#include "demo.h"

namespace svrdemo::cli {

// "svrdemo: WHAT (see svrdemo --help)" on stderr; returns kExitUsage.
int usage_error(const std::string &what);

// "svrdemo: LINE" on stderr, after flushing stdout to keep the order.
void err_line(const std::string &line);

// Bad input: the file could not be read as a demo at all.
bool bad_input(const ScanResult &r);
int bad_input_exit(const ScanResult &r);

// Takes the value of option `name` at args[i] ("--name=V", "--name V",
// "-jV", "-j V"); advances i. False (after a usage error) if it is missing.
bool option_value(const std::vector<std::string> &args, size_t &i, const std::string &name, std::string &value);

// True when args[i] is option `name`, with or without "=value".
bool is_option(const std::string &arg, const std::string &name);

// Expands FILE and DIR arguments (see expand_args), printing walk errors;
// rc becomes kExitUsage if there were any. With need_demos, a directory with
// no demo below it is an error too (status 1).
std::vector<DemoPath> expand(const std::vector<std::string> &args, int &rc, bool need_demos = false,
                             std::vector<std::string> *temps = nullptr);

// Local time as "2026-12-20 14:03:11".
std::string local_time(time_t t);

int cmd_ls(const std::vector<std::string> &args);
int cmd_compress(const std::vector<std::string> &args);
int cmd_prune(const std::vector<std::string> &args);

} // namespace svrdemo::cli

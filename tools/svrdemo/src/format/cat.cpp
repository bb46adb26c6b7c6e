// cat: the plain stream of a demo on a file descriptor.
#include <cerrno>

#include "demo.h"
#include "parser.h"
#include "stream_reader.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

// A demo that cannot be read and an output that cannot be written give kExitUsage; a damaged or
// cut demo gives kExitProblem, after its readable bytes have gone to fd.
OpResult cat_file(const std::string &path, int fd) {
    ScanResult r;
    r.path = path;
    StreamReader rd;
    if (!rd.open(path))
        return {kExitUsage, path + ": " + rd.error()};
    r.compression = rd.compression();
    Parser ps(r);
    bool out_ok = pump(
        rd, ps, [fd](const uint8_t *p, size_t n) { return write_all(fd, p, n); }, false);
    // Tested before settle and problem, so a failed output is reported even when the demo is bad
    // too.
    if (!out_ok)
        return {kExitUsage, path + ": cannot write output: " + errno_text(errno)};
    settle(rd, ps, r);
    std::string p = problem(r);
    if (r.state == State::IoError)
        return {kExitUsage, path + ": " + p};
    if (!p.empty())
        return {kExitProblem, path + ": " + p};
    return {kExitOk, ""};
}

} // namespace svrdemo

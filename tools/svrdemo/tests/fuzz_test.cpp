// Randomised inputs through scan, repair and cat, built with AddressSanitizer
// and UndefinedBehaviorSanitizer: valid demos (plain and gzip) that are then
// cut, bit-flipped, given odd header values or junk. Besides finishing without
// a sanitizer report, each run checks the promises the tool makes:
// repair succeeds exactly when there is a whole game-state block and the
// input could be read, its output always verifies, and cat writes every byte
// that scan decoded. Metadata files, valid ones with random names and
// mangled ones, go through the metadata reader: exact bytes back for every
// valid file, one line of error for every other, never a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "archive.h"
#include "demo.h"
#include "demo_maker.h"
#include "find.h"
#include "meta_maker.h"
#include "metadata.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// Shared by the demo loop and fuzz_metadata through check; main turns a count above zero into exit
// status 1.
int failures = 0;

// A failed check is printed and counted but does not stop the run, so one pass can show several
// broken promises. The metadata loop numbers its iterations from 0 again, so read the number
// together with the text in `what`.
void check(bool ok, const char *what, int iter, const std::string &detail = "") {
    if (ok)
        return;
    ++failures;
    std::fprintf(stderr, "iteration %d: %s %s\n", iter, what, detail.c_str());
}

Bytes random_demo(std::mt19937 &rng) {
    Bytes b;
    auto len = [&]() -> size_t {
        // Of 100 values, 0 to 4 give an empty block, 5 to 7 a length from kMaxBlockLength - 2 up
        // to the maximum itself, and the rest 0 to 299 bytes. The maximum is not passed here;
        // mutate writes the lengths beyond it.
        unsigned r = rng() % 100;
        if (r < 5)
            return 0;
        if (r < 8)
            return size_t(kMaxBlockLength - 2 + rng() % 3); // at the bound
        return rng() % 300;
    };
    add_block(b, int32_t(rng()), pattern(len(), uint8_t(rng())));
    int32_t seq = int32_t(rng() % 1000) - 10;
    int n = int(rng() % 12);
    for (int i = 0; i < n; ++i) {
        // Seven steps in eight go up by one; the eighth moves by -2 to 2, which gives repeats,
        // steps back and gaps. The cast comes before the subtraction so that the unsigned draw can
        // become a negative step.
        seq += rng() % 8 == 0 ? int32_t(rng() % 5) - 2 : 1;
        add_block(b, seq, pattern(len(), uint8_t(rng())));
    }
    if (rng() % 4 != 0)
        add_end_marker(b);
    return b;
}

// Does zero to three rounds of damage in place. It knows nothing of the format, so main can use it
// on a plain stream and on a gzip file alike.
void mutate(std::mt19937 &rng, Bytes &b) {
    static const int32_t odd[] = {
        -1, -2, 0, 1, 32768, kMaxBlockLength, kMaxBlockLength + 1, 0x7fffffff, int32_t(0x80000000)};
    int rounds = int(rng() % 4);
    // Case 0 can cut the buffer to nothing, and cases 1, 2 and 4 take a remainder by its size, so
    // emptiness is tested again before every round.
    for (int i = 0; i < rounds && !b.empty(); ++i) {
        switch (rng() % 5) {
        case 0: b.resize(rng() % (b.size() + 1)); break;
        case 1: b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8)); break;
        case 2: {
            size_t at = rng() % b.size();
            int32_t v = odd[rng() % (sizeof odd / sizeof odd[0])];
            // Low byte first: 32768 is written as 00 80 00 00. The offset is arbitrary, so the
            // value may hit a header, straddle one or land in data, and near the end fewer than
            // four bytes are written.
            for (int k = 0; k < 4 && at + k < b.size(); ++k)
                b[at + k] = uint8_t(uint32_t(v) >> (8 * k));
            break;
        }
        case 3:
            for (unsigned k = rng() % 20; k > 0; --k)
                b.push_back(uint8_t(rng()));
            break;
        case 4: b[rng() % b.size()] = uint8_t(rng()); break;
        }
    }
}

std::string random_bytes(std::mt19937 &rng, size_t max) {
    std::string s(rng() % (max + 1), '\0');
    // About a third of the bytes come from eleven characters that matter to JSON or to colour
    // codes; the others can be any value, NUL and invalid UTF-8 included.
    for (char &c : s)
        c = rng() % 3 == 0 ? "^\"\\{}[],:u0"[rng() % 11] : char(rng());
    return s;
}

// A metadata file cut, bit-flipped, or with bytes, JSON tokens or a field
// of another type put in.
void mutate_text(std::mt19937 &rng, std::string &t) {
    static const char *tokens[] = {"{",
                                   "}",
                                   "[",
                                   "]",
                                   ",",
                                   ":",
                                   "\"",
                                   "\\u00",
                                   "null",
                                   "-1",
                                   "1e999",
                                   "\\ud800",
                                   "18446744073709551616",
                                   "9223372036854775807",
                                   "-9223372036854775808",
                                   "\"x\": 1,",
                                   "true",
                                   "[]",
                                   "{}",
                                   "\xff",
                                   "\\",
                                   "0.5"};
    int rounds = 1 + int(rng() % 4);
    for (int i = 0; i < rounds && !t.empty(); ++i) {
        size_t at = rng() % t.size();
        switch (rng() % 4) {
        case 0: t.resize(at); break;
        case 1: t[at] = char(t[at] ^ (1u << (rng() % 8))); break;
        case 2: t.insert(at, tokens[rng() % (sizeof tokens / sizeof tokens[0])]); break;
        case 3: t.erase(at, rng() % 16); break;
        }
    }
}

int fuzz_metadata(std::mt19937 &rng, int iterations, const ScanResult &scan) {
    int by_status[5] = {0};
    for (int it = 0; it < iterations; ++it) {
        MetaFields fields;
        fields.name = random_bytes(rng, 40);
        fields.guid = random_bytes(rng, 64);
        fields.map = random_bytes(rng, 20);
        fields.marks = {{random_bytes(rng, 127), "2026-12-21T06:30:13Z"}};
        fields.renames = {{random_bytes(rng, 40), 5}};
        std::string text = fields.json();
        MetaRead good = parse_metadata(text);
        check(good.status == MetaStatus::Ok, "valid metadata refused", it, good.error);
        check(good.meta.name == fields.name && good.meta.guid == fields.guid && good.meta.map == fields.map &&
                  good.meta.marks.size() == 1 && good.meta.marks[0].text == fields.marks[0].first &&
                  good.meta.names.size() == 2 && good.meta.names[1].name == fields.renames[0].first &&
                  good.meta.clean_name == strip_colours(fields.name),
              "texts not read back as their bytes", it);
        mutate_text(rng, text);
        MetaRead r = parse_metadata(text);
        ++by_status[int(r.status)];
        check((r.status == MetaStatus::Ok) == r.error.empty(), "error text and status disagree", it, r.error);
        check(r.error.find('\n') == std::string::npos, "error of more than one line", it, r.error);
        if (r.status == MetaStatus::Ok) {
            (void)compare_metadata(r.meta, scan);
            DemoRecord rec;
            rec.meta = r;
            rec.info.ok = true;
            (void)demo_duration(rec, kDefaultFps);
        }
    }
    // Figures at the 64-bit extremes, as an index of another user may hand
    // them over: durations and spans without an overflow.
    for (int64_t a : {INT64_MIN, INT64_MAX, int64_t(0)})
        for (int64_t b : {INT64_MIN, INT64_MAX, int64_t(-1)}) {
            DemoRecord rec;
            rec.meta.status = MetaStatus::Ok;
            rec.meta.meta.start.server_time = a;
            rec.meta.meta.start.epoch = a;
            rec.meta.meta.end = MetaTime();
            rec.meta.meta.end->server_time = b;
            rec.meta.meta.end->epoch = b;
            rec.info.ok = true;
            rec.info.mtime.tv_sec = static_cast<time_t>(b);
            (void)demo_duration(rec, kDefaultFps);
            rec.meta.meta.end.reset();
            (void)demo_duration(rec, kDefaultFps);
            FindQuery q;
            q.at = b;
            (void)find_demos(q, {rec});
        }
    std::printf("metadata: %d files mangled;", iterations);
    for (int s = 0; s < 5; ++s)
        std::printf(" %d", by_status[s]);
    std::printf(" (ok, missing, broken, newer, io error)\n");
    return 0;
}

// Writes a random demo, damaged or not, plain or gzip (the compressed form
// damaged too at times) to `in`; returns whether it is gzip.
bool write_input(std::mt19937 &rng, const std::string &in) {
    Bytes b = random_demo(rng);
    bool gz = rng() % 3 == 0;
    if (rng() % 3 != 0)
        mutate(rng, b);
    if (!gz) {
        write_file(in, b);
        return false;
    }
    write_gz(in, b);
    if (rng() % 2) {
        Bytes z = read_file(in);
        mutate(rng, z);
        write_file(in, z);
    }
    return true;
}

// The header-only scan of ls agrees with the full scan `r` of a plain file.
void check_header_scan(const std::string &in, const ScanResult &r, int it) {
    ScanResult h = scan_headers(in);
    check(h.state == r.state, "header scan state differs", it, state_name(h.state));
    check(h.message_blocks == r.message_blocks && h.whole_end == r.whole_end && h.first_sequence == r.first_sequence &&
              h.last_sequence == r.last_sequence && h.gap_count == r.gap_count && h.empty_blocks == r.empty_blocks,
          "header scan counts differ", it);
    check(problem(h) == problem(r) || r.state == State::NotDemo, "header scan problem differs", it, problem(h));
}

// compress takes exactly the complete demos, and loses nothing.
void check_compress(const std::string &dir, const std::string &in, const ScanResult &r, int it) {
    std::string c = dir + "/c.dm_84";
    write_file(c, read_file(in));
    CompressResult cr = compress_file(c, CompressOptions(), nullptr);
    check((cr.outcome == CompressOutcome::Compressed) == is_ok(r), "compress outcome", it, cr.message);
    if (cr.outcome == CompressOutcome::Compressed)
        check(gunzip_file(c + ".gz") == read_file(in) && access(c.c_str(), F_OK) != 0, "compress result", it);
    ::unlink(c.c_str());
    ::unlink((c + ".gz").c_str());
}

// cat succeeds exactly for the complete demos, and writes the whole stream.
void check_cat(const std::string &in, const std::string &cat, const ScanResult &r, int it) {
    int fd = ::open(cat.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    OpResult c = cat_file(in, fd);
    ::close(fd);
    check((c.exit_code == kExitOk) == is_ok(r), "cat and scan disagree", it, c.message);
    if (r.state != State::NotDemo) {
        check(read_file(cat).size() == r.stream_bytes, "cat size differs from scan", it);
    }
}

// repair succeeds exactly for the demos with a game state, complete or cut
// short, and its output verifies with the same blocks; returns whether it
// repaired.
bool check_repair(const std::string &in, const std::string &out, const ScanResult &r, int it) {
    ::unlink(out.c_str());
    OpResult rep = repair_file(in, out);
    bool repairable = (r.state == State::CutShort || r.state == State::Complete) && r.has_gamestate;
    check((rep.exit_code == kExitOk) == repairable, "repair outcome", it, rep.message);
    if (rep.exit_code != kExitOk) {
        check(access(out.c_str(), F_OK) != 0, "failed repair left output", it);
        return false;
    }
    ScanResult f = scan_file(out);
    check(is_ok(f), "repaired file does not verify", it, problem(f));
    check(f.message_blocks == r.message_blocks, "repair lost or gained blocks", it);
    check(f.compression == r.compression, "repair changed compression", it);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int iterations = argc > 1 ? std::atoi(argv[1]) : 3000;
    std::mt19937 rng(20261220);
    std::string dir = make_temp_dir();
    std::string in = dir + "/in", out = dir + "/out", cat = dir + "/cat";

    int by_state[6] = {0};
    int repaired = 0;
    for (int it = 0; it < iterations; ++it) {
        const bool gz = write_input(rng, in);
        ScanResult r = scan_file(in);
        (void)describe(r);
        (void)to_json(r);
        (void)warnings(r);
        ++by_state[int(r.state)];
        check(r.whole_end <= r.stream_bytes, "whole_end past stream end", it);
        check(!is_ok(r) || r.state == State::Complete, "ok but not complete", it);
        if (!gz)
            check_header_scan(in, r, it);
        if (!gz && it % 25 == 0)
            check_compress(dir, in, r, it);
        check_cat(in, cat, r, it);
        repaired += check_repair(in, out, r, it);
    }
    write_file(in, random_demo(rng));
    fuzz_metadata(rng, iterations, scan_file(in));
    ::unlink(in.c_str());
    ::unlink(out.c_str());
    ::unlink(cat.c_str());
    ::rmdir(dir.c_str());
    // The mix of inputs, to see that every kind was exercised.
    std::printf("%d iterations, %d failures, %d repaired; states:", iterations, failures, repaired);
    for (int s = 0; s < 6; ++s)
        std::printf(" %s %d", state_name(State(s)), by_state[s]);
    std::printf("\n");
    return failures ? 1 : 0;
}

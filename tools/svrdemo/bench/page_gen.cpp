// Writes the archive page of a generated archive of N demos with metadata
// into OUT, through the same code as `svrdemo index --html` (only the
// index's rows are generated instead of read), for the page's benchmark:
//
//   svrdemo-page-gen OUT N
//
// Twenty servers, a year of demos, 20,000 players (names of two syllables
// and a number, a tenth of the demos with a second name), twelve maps,
// 3% of the demos with one to three marks. Prints, one a line, the searches
// the benchmark asks for: a player in about 50 demos, a full guid, the end
// of a guid, a map, a server, a day, a mark's text.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "index.h"

using namespace svrdemo;

namespace {

const char *const kSyllables[] = {"ka",  "ro", "mi",  "tes", "lan", "dor", "vi",  "nel", "ash", "qu",
                                  "bri", "zo", "fen", "gal", "hu",  "ix",  "jor", "lum", "pra", "sev"};
const char *const kMaps[] = {"harbor",  "depot",    "quarry",  "bridge",  "canal", "summit",
                             "foundry", "railyard", "orchard", "citadel", "marsh", "outpost"};
const char *const kMarks[] = {"reported: wallhack",        "reported: aimbot",
                              "admin: watch this round",   "reported by a player: spawn killing",
                              "suspicious: instant turns", "reported: teamkill"};
constexpr int kPlayers = 20000;
constexpr int kServers = 20;
constexpr int64_t kFirst = 1766188800; // 2025-12-20T00:00:00Z

std::string player_name(int p) {
    std::string s = kSyllables[p % 20];
    s += kSyllables[(p / 20) % 20];
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s + std::to_string(p / 400);
}

std::string guid_of(int p) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X", 0x9E3779B9u * static_cast<unsigned>(p + 1),
                  0x85EBCA6Bu ^ static_cast<unsigned>(p * 7919), 0xC2B2AE35u + static_cast<unsigned>(p),
                  0x27D4EB2Fu * static_cast<unsigned>(p + 17));
    return buf;
}

std::string utc_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    gmtime_r(&tt, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT N\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const long n = std::strtol(argv[2], nullptr, 10);
    const int64_t span = 365 * 86400;
    PageSource source = [n, span](const std::function<void(const IndexedDemo &)> &each, std::string &) {
        std::mt19937 rng(24);
        for (long i = 0; i < n; ++i) {
            IndexedDemo d;
            const int server = static_cast<int>(i % kServers);
            const int64_t start = kFirst + (span * i) / n;
            const int player = static_cast<int>(rng() % kPlayers);
            const int64_t seconds = 60 + static_cast<int64_t>(rng() % 3540);
            char rel[128];
            const std::string day = utc_text(start).substr(0, 10);
            std::snprintf(rel, sizeof rel, "server%02d/%s/demo-%07ld.dm_84", server, day.c_str(), i);
            d.rel = rel;
            d.server = std::string(rel, 8);
            d.size = 50000 + rng() % 5000000;
            d.mtime_ns = (start + seconds) * 1000000000;
            d.scan.state = State::Complete;
            d.scan.compression = Compression::Plain;
            d.meta.status = MetaStatus::Ok;
            Metadata &m = d.meta.meta;
            m.state = "stopped";
            m.file = d.rel.substr(d.rel.rfind('/') + 1);
            m.slot = static_cast<int64_t>(rng() % 64);
            m.name = m.clean_name = player_name(player);
            m.guid = guid_of(player);
            m.map = kMaps[rng() % 12];
            m.start.epoch = start;
            m.start.utc = utc_text(start);
            m.start.server_time = 1000;
            MetaTime end;
            end.epoch = start + seconds;
            end.utc = utc_text(end.epoch);
            end.server_time = 1000 + seconds * 1000;
            m.end = end;
            m.names.push_back(MetaName{m.name, m.clean_name, 1000, 1});
            if (rng() % 10 == 0) {
                const std::string later = player_name(static_cast<int>(rng() % kPlayers));
                m.names.push_back(MetaName{later, later, 1000 + 30000, 2});
            }
            if (rng() % 100 < 3)
                for (unsigned k = 0, marks = 1 + rng() % 3; k < marks; ++k) {
                    MetaMark mk;
                    mk.text = kMarks[rng() % 6];
                    mk.server_time = 1000 + (k + 1) * 20000;
                    mk.epoch = start + (k + 1) * 20;
                    mk.utc = utc_text(mk.epoch);
                    m.marks.push_back(mk);
                }
            each(d);
        }
        return true;
    };
    std::string error;
    uint64_t bytes = 0;
    if (!write_page_from(source, "", out, error, &bytes)) {
        std::fprintf(stderr, "svrdemo-page-gen: %s\n", error.c_str());
        return 1;
    }
    // The searches: player 4321's name (in some 50 demos of 1,000,000), its
    // guid and the guid's end, a map, a server, one day, a mark.
    const std::string g = guid_of(4321);
    std::printf("player=%s\n", player_name(4321).c_str());
    std::printf("guid=%s\n", g.c_str());
    std::printf("guid_end=%s\n", g.substr(24).c_str());
    std::printf("map=quarry\nserver=server07\n");
    std::printf("from=%s\nuntil=%s\n", utc_text(kFirst + span / 2).c_str(),
                utc_text(kFirst + span / 2 + 86400).c_str());
    std::printf("marked=instant turns\n");
    std::printf("bytes=%" PRIu64 "\n", bytes);
    return 0;
}

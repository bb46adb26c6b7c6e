// Metadata files for the svrdemo tests, written as the recorder writes them:
// every byte outside 0x20-0x7E, and '"' and '\', escaped.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace demotest {

// A text as the recorder writes it: one JSON string of ASCII only.
inline std::string meta_text(const std::string &bytes) {
    // The result carries its own quotes, so callers put it straight after a colon or comma. An
    // empty text gives "" and not null; callers choose null themselves.
    std::string o = "\"";
    // The unsigned type matters: a signed char holding 0xff would become a negative int and print
    // as ffffffff, not 00ff.
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c >= 0x20 && c <= 0x7e) {
            o += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        }
    }
    return o + "\"";
}

// The first 19 characters, such as 2026-12-21T06:30:12, drop the Z, and +00:00 takes its place.
// Both texts thus name the same instant.
inline std::string meta_moment(const std::string &utc, int64_t server_time) {
    return "{\"utc\": " + meta_text(utc) + ", \"local\": " + meta_text(utc.substr(0, 19) + "+00:00") +
           ", \"server_time\": " + std::to_string(server_time) + "}";
}

struct MetaFields {
    std::string state = "stopped";
    std::string end_reason = "console"; // empty: null
    std::string file = "demo.dm_84";
    std::string compression = "plain";
    int slot = 3;
    std::string name = "^1Alice", guid = "0123456789ABCDEF0123456789ABCDEF", map = "harbor";
    std::string start_utc = "2026-12-21T06:30:12Z";
    std::string end_utc = "2026-12-21T06:31:12Z"; // empty: null
    int64_t start_ms = 123450, end_ms = 183450;
    bool sequences = true;
    int64_t first_sequence = 100, last_sequence = 104;
    uint64_t message_blocks = 5, stream_bytes = 0;
    std::vector<std::pair<std::string, int64_t>> renames;   // later names and their server time
    std::vector<std::pair<std::string, std::string>> marks; // text and utc
    std::string extra;                                      // more fields, ", \"x\": 1"

    // As the recorder writes it while the demo is being recorded (or when it
    // crashed): state "recording", no end yet.
    MetaFields &recording() {
        state = "recording";
        end_reason.clear();
        end_utc.clear();
        return *this;
    }

    // The clean name as the recorder writes it. Kept apart from the reader's
    // strip_colours on purpose: the files the tests feed the reader must not
    // be made by the code under test.
    static std::string clean(const std::string &s) {
        std::string o;
        for (size_t i = 0; i < s.size(); ++i) {
            // A caret and the character after it are dropped as a pair. Before another caret, or
            // at the end of the text, the caret stays: "^1A^^2l^" gives "A^l^".
            if (s[i] == '^' && i + 1 < s.size() && s[i + 1] != '^') {
                ++i;
                continue;
            }
            // Bytes from 0x80 up are dropped whether char is signed or not, as they fail either
            // the first test or the second.
            if (s[i] >= 0x20 && s[i] <= 0x7e)
                o += s[i];
        }
        return o;
    }

    // The tests search this output for exact pieces such as "slot": 3 and replace the first match,
    // so the spacing and the order of the fields matter, with start before end.
    std::string json() const {
        std::string o = "{\"format_version\": 1, \"recorder\": \"svr 0.9.0\", \"state\": " + meta_text(state) +
                        ", \"end_reason\": " + (end_reason.empty() ? "null" : meta_text(end_reason)) +
                        ", \"error\": null, \"file\": " + meta_text(file) +
                        ", \"compression\": " + meta_text(compression) + ", \"slot\": " + std::to_string(slot) +
                        ", \"name\": " + meta_text(name) + ", \"clean_name\": " + meta_text(clean(name)) +
                        ", \"guid\": " + meta_text(guid) + ", \"map\": " + meta_text(map) +
                        ", \"game\": \"etmain\", \"start\": " + meta_moment(start_utc, start_ms) +
                        ", \"end\": " + (end_utc.empty() ? "null" : meta_moment(end_utc, end_ms));
        if (sequences)
            o += ", \"first_sequence\": " + std::to_string(first_sequence) +
                 ", \"last_sequence\": " + std::to_string(last_sequence);
        else
            o += ", \"first_sequence\": null, \"last_sequence\": null";
        o += ", \"message_blocks\": " + std::to_string(message_blocks) +
             ", \"stream_bytes\": " + std::to_string(stream_bytes) + ", \"names\": [";
        // The starting name is the first entry, so the array holds one more entry than renames.
        o += "{\"name\": " + meta_text(name) + ", \"clean_name\": " + meta_text(clean(name)) +
             ", \"server_time\": " + std::to_string(start_ms) + ", \"sequence\": " + std::to_string(first_sequence) +
             "}";
        for (size_t i = 0; i < renames.size(); ++i)
            o += ", {\"name\": " + meta_text(renames[i].first) +
                 ", \"clean_name\": " + meta_text(clean(renames[i].first)) +
                 ", \"server_time\": " + std::to_string(renames[i].second) +
                 ", \"sequence\": " + std::to_string(first_sequence + int64_t(i) + 1) + "}";
        o += "], \"names_dropped\": 0, \"marks\": [";
        for (size_t i = 0; i < marks.size(); ++i)
            o += std::string(i ? ", " : "") + "{\"text\": " + meta_text(marks[i].first) +
                 ", \"server_time\": " + std::to_string(start_ms + 1000 * int64_t(i)) +
                 ", \"sequence\": " + std::to_string(first_sequence + int64_t(i)) +
                 ", \"utc\": " + meta_text(marks[i].second) + "}";
        // The extra text goes in unescaped, so it must bring its own leading comma.
        o += "], \"marks_dropped\": 0" + extra + "}\n";
        return o;
    }
};

} // namespace demotest

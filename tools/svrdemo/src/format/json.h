// svrdemo's one JSON writer: a small builder that puts the commas, and the
// scan's fields of the object that stands for a demo (demo_json.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demo.h"

namespace svrdemo {

class Json {
  public:
    // Objects and arrays. An array with `lines` puts each item on a line of
    // its own, indented by two spaces.
    Json &object();
    Json &array(bool lines = false);
    Json &end();

    // The name of the next value in an object.
    Json &key(const char *name);

    // A text: valid UTF-8 as its code points (written \uXXXX, so that the
    // document stays ASCII), every other byte becomes U+FFFD (paths,
    // messages).
    Json &text(const std::string &s);
    // Bytes as the metadata file writes them: each byte outside 0x20-0x7E
    // as \u00XX, so that a reader gets the exact bytes back (player names).
    Json &bytes(const std::string &s);
    Json &integer(int64_t v);
    Json &count(uint64_t v);
    // A number with the printf format `format` ("%.2f", "%g").
    Json &number(double v, const char *format);
    Json &boolean(bool v);
    Json &null();

    const std::string &str() const { return out_; }

  private:
    void item(); // the comma (and line) before a value that is not after a key
    struct Level {
        bool any = false, lines = false, object = false;
    };
    std::vector<Level> levels_;
    bool after_key_ = false;
    std::string out_;
};

// The scan's fields of the demo object (also info --json of old): file, ok,
// state, compression, error, file_bytes, stream_bytes, gamestate,
// message_blocks, first_sequence, last_sequence, message_bytes,
// empty_blocks, gap_count, gaps, end_marker_offset, trailing_bytes,
// whole_end, cut, gzip. Without a scan (find reads the metadata instead of
// the demo) each of them but file is null.
void scan_fields(Json &j, const std::string &file, const ScanResult *scan);

} // namespace svrdemo

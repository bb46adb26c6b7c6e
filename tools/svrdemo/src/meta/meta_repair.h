// The metadata file of a demo that repair --in-place ended: the record of a
// recording the recorder never finished, brought up to date with the
// repaired demo and marked "repaired", every other byte of it kept.
#pragma once

#include <string>

#include "demo.h"

namespace svrdemo {

// The text of a metadata file whose "state" is "recording", rewritten for
// the repaired demo `fixed` (a complete scan): "state" becomes "repaired",
// "message_blocks", "stream_bytes", "first_sequence" and "last_sequence"
// take the demo's figures, and "repaired" becomes {"utc": `utc`, "by": `by`}.
// Only those values change; every other byte (fields known and unknown, their
// order and spacing, "end_reason" and "end" still null) stays as it was.
// False with `why` (one line) when the text is not such a file, names one of
// those fields twice, or would not agree with `fixed` afterwards.
bool repaired_metadata(const std::string &text, const ScanResult &fixed, const std::string &utc, const std::string &by,
                       std::string &out, std::string &why);

} // namespace svrdemo

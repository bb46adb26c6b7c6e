// The files of the archive's web page, built into svrdemo from web/.
#pragma once

#include <cstddef>
#include <vector>

namespace svrdemo {

struct WebAsset {
    const char *name; // file name in the page's directory
    const unsigned char *data;
    size_t size;
};

const std::vector<WebAsset> &web_assets();

} // namespace svrdemo

// This test program's own access(): it stands in for the C library's, so the
// recorder's existence test can be made to miss a file once, as it would
// when the file appears between the test and the open.
#pragma once

#include <string>

// The next access() of exactly `path` reports "no such file" once.
void LieAboutPathOnce(const std::string &path);

// compress: gzip, zstd and xz data made from a text, for tests and fuzzers
// that read it back.
#pragma once

#include <string>

// One stream of the text compressed as kind ("gzip", "zstd" or "xz"), each
// with its format's checksum of the text.
std::string compressed(const std::string &kind, const std::string &text);

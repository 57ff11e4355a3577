// kinds: what kind of data a file's first bytes begin, for the source,
// which decides by them what gives its text, and for the decoders, which
// name the kind and tell where another stream of it follows.
#pragma once

#include <cstddef>

enum class SourceKind { plain, gzip, zstd, xz };

// The name of a kind of data, as warnings give it: "gzip", "zstd", "xz".
const char *kind_name(SourceKind kind);
// The kind of data whose first n bytes these are: plain where they are not
// the start of gzip, zstd or xz data.
SourceKind kind_of_data(const unsigned char *b, std::size_t n);
// The kind of data a file's first n bytes begin; where they are plain but
// look like something a user may have meant as compressed data (or as a
// grid: a TIFF), *looks_like says what, and *raster whether that is a
// raster (TIFF, HDF5, netCDF); else null and false.
SourceKind kind_at_start(const unsigned char *b, std::size_t n, const char **looks_like,
                         bool *raster);

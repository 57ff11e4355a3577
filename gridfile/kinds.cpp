#include "kinds.h"

#include <cstring>

// No text a grid file can start with (white space, then a number) begins
// like any of these.
SourceKind kind_of_data(const unsigned char *b, std::size_t n) {
  if (n >= 2 && b[0] == 0x1f && b[1] == 0x8b)
    return SourceKind::gzip;
  if (n >= 4 && std::memcmp(b, "\x28\xb5\x2f\xfd", 4) == 0)
    return SourceKind::zstd;
  // A skippable frame, which zstd data may start with: 0x184D2A50 to 0x184D2A5F.
  if (n >= 4 && (b[0] & 0xf0) == 0x50 && std::memcmp(b + 1, "\x2a\x4d\x18", 3) == 0)
    return SourceKind::zstd;
  if (n >= 6 && std::memcmp(b,
                            "\xfd"
                            "7zXZ\0",
                            6) == 0)
    return SourceKind::xz;
  return SourceKind::plain;
}

const char *kind_name(SourceKind kind) {
  switch (kind) {
  case SourceKind::gzip:
    return "gzip";
  case SourceKind::zstd:
    return "zstd";
  case SourceKind::xz:
    return "xz";
  case SourceKind::plain:
    break;
  }
  return "plain";
}

// What the first n bytes of a file that is no compressed data read here look
// like, where they are what a user may have meant as such; else null. A
// raster is named alone: how a program takes one is the program's to say.
static const char *what_start_looks_like(const unsigned char *b, std::size_t n, bool *raster) {
  // The properties byte of every preset (lc = 3, lp = 0, pb = 2), then a
  // dictionary size whose low byte is 0: never the start of a text.
  if (n >= 2 && b[0] == 0x5d && b[1] == 0)
    return "legacy LZMA (.lzma) data, which is not read: xz -dc turns it into text";
  // Other kinds of file a grid may come in, by their magic numbers.
  static const struct {
    const char *magic;
    std::size_t length;
    const char *what;
    bool raster = true;
  } others[] = {
      {"II*\0", 4, "a TIFF image (GeoTIFF perhaps), which is not read"},
      {"MM\0*", 4, "a TIFF image (GeoTIFF perhaps), which is not read"},
      {"II+\0", 4, "a BigTIFF image, which is not read"},
      {"\x89HDF", 4, "an HDF5 or netCDF-4 file, which is not read"},
      {"CDF\x01", 4, "a netCDF file, which is not read"},
      {"CDF\x02", 4, "a netCDF file, which is not read"},
      // GDAL's XML raster, a text that names the rasters GDAL reads for it.
      {"<VRTDa", 6, "a GDAL virtual raster (VRT), which is not read"},
      // A coordinate system as a .prj file beside a grid holds it.
      {"PROJCS", 6, "a coordinate system in WKT, as a .prj file does, not a grid", false},
      {"GEOGCS", 6, "a coordinate system in WKT, as a .prj file does, not a grid", false},
      {"PROJCR", 6, "a coordinate system in WKT, as a .prj file does, not a grid", false},
      {"GEOGCR", 6, "a coordinate system in WKT, as a .prj file does, not a grid", false},
      {"BZh", 3, "bzip2 data, which is not read: bzip2 -dc turns it into text", false},
      {"PK\x03\x04", 4, "a zip archive, which is not read: unzip -p turns the file in it into text",
       false},
      {"7z\xbc\xaf\x27\x1c", 6,
       "a 7z archive, which is not read: 7z x -so turns the file in it into text", false},
  };
  for (const auto &k : others)
    if (n >= k.length && std::memcmp(b, k.magic, k.length) == 0) {
      *raster = k.raster;
      return k.what;
    }
  // All of a file that is shorter than the magic number it begins.
  static const struct {
    const char *magic;
    std::size_t length;
    const char *what;
  } kinds[] = {{"\x1f\x8b", 2, "the first byte of gzip data, and nothing more"},
               {"\x28\xb5\x2f\xfd", 4, "the first bytes of zstd data, and nothing more"},
               {"\xfd"
                "7zXZ",
                6, "the first bytes of xz data, and nothing more"}};
  for (const auto &k : kinds)
    if (n > 0 && n < k.length && std::memcmp(b, k.magic, n) == 0)
      return k.what;
  return nullptr;
}

SourceKind kind_at_start(const unsigned char *b, std::size_t n, const char **looks_like,
                         bool *raster) {
  SourceKind kind = kind_of_data(b, n);
  *raster = false;
  *looks_like = kind == SourceKind::plain ? what_start_looks_like(b, n, raster) : nullptr;
  return kind;
}

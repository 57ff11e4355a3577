// compress: gzip, zstd and xz data made from a text, for tests and fuzzers
// that read it back.
#pragma once

#include <cstddef>
#include <string>

// One stream of the text compressed as kind ("gzip", "zstd" or "xz"), each
// with its format's checksum of the text, at the kind's usual level or at
// the level given (1 to 9; for zstd, to 19).
std::string compressed(const std::string &kind, const std::string &text, int level = 0);
// One gzip member of the text whose header carries every optional field:
// the extra field, the file name and the comment given, and the header's
// own check.
std::string gzip_with_fields(const std::string &text, const std::string &extra,
                             const std::string &name, const std::string &comment);
// The text as BGZF, as bgzip writes it: gzip members of member_text bytes
// of text each (at most 64 KB compressed), a "BC" extra field giving each
// member's size, and the empty member bgzip ends with.
std::string bgzf(const std::string &text, std::size_t member_text = 65280);
// The text as zstd frames of frame_text bytes of text each, with their
// checksums: as pzstd writes them (no content size in a frame, and before
// each a skippable frame giving its compressed size) or as zstd's own
// frames put one after another (with content sizes).
std::string zstd_frames(const std::string &text, std::size_t frame_text, bool like_pzstd);
// The text as one xz stream in blocks of block_text bytes of text each, with
// their sizes in their headers, as xz -T and pixz write them.
std::string xz_blocks(const std::string &text, std::size_t block_text);
// The data with the given bits flipped in its byte at `at`: damage in one
// place.
std::string flipped(std::string data, std::size_t at, unsigned char bits);

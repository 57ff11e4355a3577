// units: compressed data held in units that decode apart, decoded several
// units at once on threads of their own while their text is given in file
// order: zstd frames (pzstd writes them, and zstd files put one after another
// make them), of a regular file or a pipe, and the blocks of a regular
// file's xz stream (xz -T, pixz). Only the decoders call it.
//
// The units are listed from headers alone: a zstd frame's header and its
// blocks' 3-byte headers tell where it ends and how much text it may hold
// (read at their offsets in a regular file; a pipe's frame is read whole
// into memory as its headers are looked at); an xz stream's index, at its
// end, lists its blocks with their sizes. Each unit is decoded, its check checked, into a slot of
// its own, and its text given as it comes. The text given is exactly what
// one decoder gives. zstd frames are listed up to anything that is not such
// a frame or is too large for a slot, and where a frame does not decode
// cleanly to where the next begins, one decoder reads on from its start,
// dropping what was given of it already. An xz stream is decoded so only
// where it is the file's one stream and its index and footer hold; where a
// block does not decode cleanly to its size, one decoder reads the stream
// again from its start, dropping all that was given of it, so that it finds
// the damage where it would alone.
#pragma once

#include "kinds.h"
#include "rawfile.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct DecodeUnits;

// Lists the units of data of this kind from the file's offset `from` on and
// starts decoding them; null where fewer than two can be had so, on one
// core, or where no threads can be had: one decoder reads the data then.
// zstd frames come through a pipe too (`from` is -1 then): a thread of their
// own reads it, a frame at a time, while the units last, and nothing else
// reads the file meanwhile; what it read that was not given as text is
// given back to the file when they end (raw_give_back), so that one
// decoder reads on from there as from a regular file's offset. The units
// read through a copy of f, so f may move.
DecodeUnits *start_units(SourceKind kind, RawFile *f, off_t from);

// What give_units gave: n bytes of text, with stream_ended set where a
// stream (a zstd frame; the xz stream, at its last block) ended, whole and
// checked, with them. n is 0 where more would mean waiting for the pipe
// and that was not allowed (later), or where one decoder must read on, at
// read_on_at of a regular file (-1 for a pipe, read on where it stands once
// the units are stopped), dropping the first `drop` bytes of the text it
// gives there, which were given already: a unit did not decode cleanly, or
// all those listed are given.
struct UnitsGiven {
  std::size_t n = 0;
  bool stream_ended = false;
  bool later = false;
  off_t read_on_at = -1;
  std::uint64_t drop = 0;
};
// Gives the units' text in file order into [out, out + room), a unit's text
// as it is decoded; waits for the pipe only where may_wait is set.
UnitsGiven give_units(DecodeUnits *u, unsigned char *out, std::size_t room, bool may_wait);
// Whether give_units would give text, or tell where to read on, without
// waiting for the pipe.
bool units_ready(DecodeUnits *u);
// The memory xz's threads may take in all, a regular file's blocks decoded
// as units or a pipe's by liblzma's threaded decoder: xz's own default for
// that is a quarter of the memory, and a load takes no more than 256 MB of
// it.
std::uint64_t xz_threads_memory();
// The memory the slots and their decoders hold.
std::size_t units_memory_now(const DecodeUnits *u);
// Ends the threads and frees the slots; for a pipe, gives back first what
// was read of it and not given, and a failed read's errno, to
// give_back_to, where that is not null: the file as it stands now.
void stop_units(DecodeUnits *u, RawFile *give_back_to);

#ifdef GRIDFILE_GZIP_ISAL
// BGZF (bgzip's, htslib's) gzip members, decoded several at once: on up to
// eight of the cores this process may use, or null where it has one.
struct Bgzf;
Bgzf *open_bgzf();
void close_bgzf(Bgzf *b);
// Decodes the run of whole BGZF members that [in, end) starts with, as far
// as they fit in [out, out + room) and decode to their sizes and checksums:
// the text given, and in *used the input bytes they took. 0 where fewer
// than two such members are at hand.
std::size_t decode_bgzf_members(Bgzf *b, const unsigned char *in, const unsigned char *end,
                                unsigned char *out, std::size_t room, std::size_t *used);
#endif

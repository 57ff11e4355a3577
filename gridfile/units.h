// units: compressed data of a regular file held in units that decode apart,
// decoded several units at once on threads of their own while their text is
// given in file order: zstd frames (pzstd writes them, and zstd files put one
// after another make them) and the blocks of an xz stream (xz -T, pixz). Only
// the decoders call it.
//
// The units are listed from headers alone, read at their offsets: a zstd
// frame's header and its blocks' 3-byte headers tell where it ends and how
// much text it may hold; an xz stream's index, at its end, lists its blocks
// with their sizes. Each unit is decoded, its check checked, into a slot of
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
DecodeUnits *start_units(SourceKind kind, const RawFile *f, off_t from);
// Gives the units' text in file order into [out, out + room), a unit's text
// as it is decoded: the bytes given, with *stream_ended set where a stream
// (a zstd frame; the xz stream, at its last block) ended, whole and checked,
// with them. 0 where one decoder must read on from *read_on_at, dropping
// the first *drop bytes of the text it gives there, which were given
// already: a unit did not decode cleanly, or all those listed are given.
std::size_t give_units(DecodeUnits *u, unsigned char *out, std::size_t room, bool *stream_ended,
                       off_t *read_on_at, std::uint64_t *drop);
// The memory the slots and their decoders hold.
std::size_t units_memory_now(const DecodeUnits *u);
// Ends the threads and frees the slots.
void stop_units(DecodeUnits *u);

// zstdframes: zstd data of a regular file held in several frames (pzstd
// writes them, and files put one after another make them), decoded several
// frames at once on threads of their own while their text is given in file
// order. Only the zstd decoder calls it.
//
// The frames are listed from their headers alone, read at their offsets: a
// frame's header and its blocks' 3-byte headers tell where it ends and how
// much text it may hold. Each is decoded, its checksum checked, into a slot
// of its own. The text given is exactly what one decoder gives: the listing
// stops before anything that is not such a frame or is too large for a slot,
// and where a frame does not decode cleanly to where the next begins, one
// decoder reads on from its start, dropping what was given of it already,
// so that it finds the damage and gives the text before it as it would
// alone.
#pragma once

#include "rawfile.h"

#include <cstddef>
#include <sys/types.h>

struct ZstdFrames;

// Lists the frames from the file's offset `from` on and starts decoding
// them; null where fewer than two frames can be had so, on one core, or
// where no threads can be had: one decoder reads the data then.
ZstdFrames *start_zstd_frames(const RawFile *f, off_t from);
// Gives the frames' text in file order into [out, out + room), a frame's
// text as it is decoded: the bytes given, with *frame_ended set where the
// frame being given ended, whole and checked, with them. 0 where one decoder
// must read on from *read_on_at: the frame there did not decode cleanly
// (*given_of_frame of its text were given already, which are the same as
// that decoder's first), or the frames listed are all given.
std::size_t give_zstd_frames(ZstdFrames *z, unsigned char *out, std::size_t room, bool *frame_ended,
                             off_t *read_on_at, std::size_t *given_of_frame);
// The memory the slots hold.
std::size_t zstd_frames_memory_now(const ZstdFrames *z);
// Ends the threads and frees the slots.
void stop_zstd_frames(ZstdFrames *z);

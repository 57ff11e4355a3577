// decoders: the decompressors behind a byte source, one for each kind of
// compressed data, each reading the raw file below it. Only the source
// calls them.
#pragma once

#include "damage.h"
#include "kinds.h"
#include "rawfile.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct Decoder;

// A decompressor for data of this kind; null, with the reason in *why, where
// it cannot be had.
Decoder *open_decoder(SourceKind kind, std::string *why);
void close_decoder(Decoder *d);
// Before anything is decoded: where the data is in units that can be
// decoded apart (zstd frames of a regular file or a pipe, a regular file's
// xz blocks), several threads start decoding them ahead, and whether they
// do is told by decoder_decodes_ahead. While they do, they alone read the
// file. The text given is the same either way.
void start_decoding_ahead(Decoder *d, RawFile *f);
bool decoder_decodes_ahead(const Decoder *d);

// Decompressed text into [into, into + room), reading the file as needed:
// at least one byte, or none where the data ends. Concatenated streams are
// one text. Data that is cut short, corrupt or followed by other bytes ends
// the text where the decompressor can give no more, with the damage noted.
std::size_t decode(Decoder *d, RawFile *f, char *into, std::size_t room);
// The damage found so far, or null.
const Damage *decoder_damage(const Decoder *d);
// From now on no text of a stream after the current one is given.
void stop_at_stream_end(Decoder *d);
// Whether text, or the end, may come without waiting for the file:
// compressed data is held that has not been decompressed yet, the last call
// filled its room and the decompressor may hold more, the units decoded
// ahead have their next one, or the file has bytes.
bool decoder_ready(const Decoder *d, const RawFile *f);
// The text given so far, and where in it the stream being read (or, past a
// stream's end, what follows it) began.
std::uint64_t decoder_text_given(const Decoder *d);
std::uint64_t decoder_stream_from(const Decoder *d);
// The memory the decompressor holds now: its input, and its window or
// dictionary once the data has told how large that is.
std::size_t decoder_memory_now(const Decoder *d);

// decoders: the decompressors behind a byte source, one for each kind of
// compressed data. Only the source calls them.
#pragma once

#include "source.h"

#include <cstddef>
#include <string>

// A decompressor for data of this kind; null, with the reason in *why, where
// it cannot be had.
Decoder *open_decoder(SourceKind kind, std::string *why);
void close_decoder(Decoder *d);

// Decompressed text into [into, into + room), reading the file as needed:
// at least one byte, or none where the data ends. Concatenated streams are
// one text. Data that is cut short, corrupt or followed by other bytes ends
// the text where the decompressor can give no more, with the damage noted
// in the source.
std::size_t decode(ByteSource *s, char *into, std::size_t room);
// From now on no text of a stream after the current one is given.
void stop_at_stream_end(Decoder *d);
// Whether compressed data is held that has not been decompressed yet.
bool decoder_has_input(const Decoder *d);
// The memory the decompressor holds now: its input, and its window or
// dictionary once the data has told how large that is.
std::size_t decoder_memory_now(const Decoder *d);

// The kind of data whose first n bytes these are: plain where they are not
// the start of gzip, zstd or xz data.
SourceKind kind_of_data(const unsigned char *b, std::size_t n);

// The file's next bytes into [into, into + room), those read to know its kind
// first: none at its end or once a read has failed, whose errno is noted.
std::size_t read_file(ByteSource *s, char *into, std::size_t room);

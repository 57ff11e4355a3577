// budget: the memory a load takes beside its nodes, every figure of it in
// one place. A load holds two text buffers: split across threads, the
// values are parsed straight into the nodes. A decompressor adds its input
// and its window or dictionary, which the data asks for, and the ring its
// thread reads into.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t mib = std::size_t{1} << 20;

// What a load may take beside its nodes, a decompressor's window aside.
constexpr std::size_t load_budget = 64 * mib;

// Bytes of text held at once: a buffer to share out among many cores, among
// two to four, and one core's, which stays in its cache.
constexpr std::size_t text_buffer_size = 8 * mib;
constexpr std::size_t few_cores_buffer_size = 2 * mib;
constexpr std::size_t one_core_buffer_size = 1 * mib;
// The first read of a stream split across cores, kept short so that the
// threads start early.
constexpr std::size_t first_stream_read = 1 * mib;

// A decompressor's input buffer.
constexpr std::size_t decoder_input_size = 1 * mib;
// What a decompressor may take for its window or dictionary: what each
// format's own tool takes by default, xz's presets up to -9e (a 64 MiB
// dictionary, 65 MiB in all) and zstd's windows up to 128 MiB.
constexpr std::uint64_t xz_memory_limit = 65 * mib;
constexpr int zstd_window_log_limit = 27;
constexpr std::uint64_t zstd_window_limit = std::uint64_t{1} << zstd_window_log_limit;
// A decompressor that holds more than this once set up (xz from -7 on, zstd's
// long windows) leaves room for smaller buffers only.
constexpr std::size_t large_decoder = 12 * mib;
constexpr std::size_t buffer_beside_large_decoder = 4 * mib;

// Once every record is read from compressed data, the stream that held the
// last of them is read on to its end, up to this much text, so that corrupt
// data is found by its checksum.
constexpr std::size_t checked_beyond_records = 8 * mib;

static_assert(2 * buffer_beside_large_decoder + large_decoder <= load_budget);

// A stream read on a thread of its own goes through a ring of this many
// chunks of this size: the reading runs this far ahead of the parsing.
constexpr std::size_t ring_chunk_size = 1 * mib;
constexpr unsigned ring_chunks = 8;
// zstd data in several frames (pzstd's, or files put one after another) may
// have them decoded several at once, each into a slot that holds its whole
// text, and then no reading thread runs beside them. The text buffers are
// small then: the slots run far ahead of the parsing. The slots take 51 MB
// of the budget, and the window that one decoder would hold; a pipe's slots
// hold their frames' compressed bytes in that too. Measured on 15
// cores, 2000^2 nodes in pzstd's 8 MB frames, slots of 40 MB (four) took
// 1.09 times as long as slots of 52 MB (six) with buffers of 2 MB, and 59 MB
// (seven) 1.01 times as long as 51 MB (21 paired runs).
constexpr std::size_t buffer_beside_decoding_ahead = 2 * mib;
constexpr std::size_t zstd_frames_memory = 51 * mib;
static_assert(2 * buffer_beside_decoding_ahead + decoder_input_size + zstd_frames_memory <=
              load_budget);

// The blocks of an xz stream decoded several at once, each into a slot that
// holds its whole text (24 MB at xz's default level), with a decoder and its
// dictionary each, may take up to this much, or a quarter of the memory
// where that is less: xz's own threaded decoder takes a quarter by default.
constexpr std::uint64_t xz_blocks_memory = 256 * mib;

static_assert(2 * text_buffer_size + decoder_input_size + ring_chunks * ring_chunk_size <=
              load_budget);

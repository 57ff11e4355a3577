// readring: one thread that reads a source ahead into a ring of chunks of a
// fixed size, reused round after round, so that a decompressor or the writer
// of a pipe never waits while the text before is parsed. The text buffer
// takes the chunks' text in order; only it calls these.
#pragma once

#include "budget.h"
#include "source.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <pthread.h>

struct ReadRing {
  // The text buffer's source, which only the reading thread touches while it
  // runs; once the ring stops, it holds where and how its text ended.
  ByteSource *source;
  pthread_t thread;
  std::mutex lock;
  std::condition_variable filled, freed;
  char *chunks = nullptr;       // one after another
  unsigned count = ring_chunks; // of chunk_size each
  std::size_t chunk_size = ring_chunk_size;
  std::size_t length[ring_chunks] = {}; // text in each
  unsigned first = 0, ready = 0;        // chunks of text not yet taken, from first
  std::size_t taken = 0;                // bytes of the first already taken
  bool finished = false; // the thread reads no more: the text ended or it was stopped
  bool stopping = false;
  bool abandon = false;           // stop without waiting for a read of a pipe to end
  std::size_t decoder_memory = 0; // the decompressor's, as of the last chunk read
};

// Starts reading the source on a thread of its own, which alone touches it
// into `count` chunks of ring_chunks * ring_chunk_size / count bytes (count
// at most ring_chunks) until the ring stops: the same memory in fewer,
// larger chunks for a text buffer that takes more at a time. False, with
// nothing started, where memory or a thread cannot be had.
bool ring_start(ReadRing *r, ByteSource *source, unsigned count = ring_chunks);
// Text of the chunks read into [into, into + room), in order, waiting for
// some where none is ready; 0 once the text has ended, which *ended then
// says.
std::size_t ring_take(ReadRing *r, char *into, std::size_t room, bool *ended);
// Whether ring_take would give text, or the end, without waiting.
bool ring_ready(ReadRing *r);
// The memory the decompressor behind the source held after the last chunk.
std::size_t ring_memory(ReadRing *r);
// Stops the thread once its read under way is done, or, abandoning, a read
// of a pipe at once; the text read and not taken is dropped. The source is
// as the thread left it, its caller's again.
void ring_stop(ReadRing *r, bool abandon);

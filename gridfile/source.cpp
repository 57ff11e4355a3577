/*
 * Gives a reader its text either straight from the raw file or through a decoder; opening settles
 * which from the first bytes, and the decoder pointer then picks the path in each read. Reads at
 * an offset, moves and chunks work only while regular is set. The ended flag is shared: once it is
 * set, source_read gives nothing more until source_move_to clears it.
 */
#include "source.h"

#include "decoders.h"

#include <algorithm>
#include <unistd.h>

// Offsets of the text count from where the file stood at opening: opened at byte 512, text offset
// 10 is file byte 522.
void open_plain_source(ByteSource *s, int fd, const std::atomic<bool> *stop) {
  *s = ByteSource{};
  raw_open(&s->raw, fd, stop);
  s->regular = s->raw.regular;
  if (s->regular)
    s->text_base = lseek(fd, 0, SEEK_CUR);
}

bool open_source(ByteSource *s, int fd, const std::atomic<bool> *stop) {
  open_plain_source(s, fd, stop);
  unsigned char head[6];
  const std::size_t have = raw_peek(&s->raw, head, sizeof head);
  s->kind = kind_at_start(head, have, &s->looks_like, &s->raster);
  if (s->kind == SourceKind::plain)
    return true;
  // File offsets now count compressed bytes, not text, so offset reads, moves and chunks must be
  // refused.
  s->regular = false;
  s->decoder = open_decoder(s->kind, &s->damage.what);
  if (s->decoder == nullptr) {
    // With no decoder, source_read would otherwise hand out the compressed bytes as text.
    s->ended = true;
    return false;
  }
  start_decoding_ahead(s->decoder, &s->raw);
  return true;
}

std::size_t source_read_at(const ByteSource *s, char *into, std::size_t n, std::uint64_t at) {
  return s->regular ? raw_read_at(&s->raw, into, n, s->text_base + static_cast<off_t>(at)) : 0;
}

void source_will_read(const ByteSource *s, std::uint64_t at, std::size_t n) {
  if (s->regular)
    raw_will_read(&s->raw, s->text_base + static_cast<off_t>(at), n);
}

bool source_move_to(ByteSource *s, std::uint64_t at) {
  if (!s->regular || !raw_move_to(&s->raw, s->text_base + static_cast<off_t>(at)))
    return false;
  // Cleared only after the move succeeded; left set, it would make source_read return 0 at once.
  s->ended = false;
  s->raw.error = 0;
  return true;
}

void close_source(ByteSource *s) {
  close_decoder(s->decoder);
  s->decoder = nullptr;
}

// What the decompressor found wrong, taken over once.
static void take_damage(ByteSource *s) {
  const Damage *d = decoder_damage(s->decoder);
  if (d == nullptr || !s->damage.what.empty())
    return;
  s->damage = *d;
}

// Room of 0 returns early, as a read of no bytes would be taken for the end of the text.
std::size_t source_read(ByteSource *s, char *into, std::size_t room) {
  if (s->ended || room == 0)
    return 0;
  std::size_t n;
  if (s->decoder != nullptr) {
    n = decode(s->decoder, &s->raw, into, room);
    take_damage(s);
  } else {
    n = raw_read(&s->raw, into, room);
  }
  if (n == 0)
    s->ended = true;
  return n;
}

void source_finish_stream(ByteSource *s, char *scratch, std::size_t room, std::uint64_t wanted_end,
                          std::uint64_t most_end) {
  if (s->decoder == nullptr)
    return;
  // The text read on to most_end, and one read past it, which finds a
  // checksum that follows the text there.
  if (!s->ended && decoder_stream_from(s->decoder) < wanted_end) {
    stop_at_stream_end(s->decoder);
    // A read can overshoot most_end by nearly room bytes; damage found out there is dropped below.
    while (decoder_text_given(s->decoder) <= most_end && source_read(s, scratch, room) != 0) {
    }
  }
  // With wanted_end 500, damage in a stream starting at 499 can count, in one starting at 500 it
  // cannot.
  if (!s->damage.what.empty() && (s->damage.stream_from >= wanted_end || s->damage.at > most_end)) {
    s->damage = Damage{};
  }
}

bool source_ready(const ByteSource *s) {
  if (s->ended)
    return true;
  return s->decoder != nullptr ? decoder_ready(s->decoder, &s->raw) : raw_ready(&s->raw);
}

bool source_wait(const ByteSource *s, int ms) { return raw_wait(&s->raw, ms); }

bool source_decodes_ahead(const ByteSource *s) {
  return s->decoder != nullptr && decoder_decodes_ahead(s->decoder);
}

std::size_t source_memory(const ByteSource *s) {
  return s->decoder != nullptr ? decoder_memory_now(s->decoder) : 0;
}

bool source_plan_chunks(ByteSource *s, char *into, std::size_t size, RawChunks *r) {
  // Sixteen chunks, so that threads share them out.
  return s->regular && !s->ended && raw_plan_chunks(&s->raw, into, size, (size + 15) / 16, r);
}

unsigned source_chunk_count(const RawChunks &r) { return raw_chunk_count(r); }

std::size_t source_read_chunk(RawChunks *r, unsigned i, char **start) {
  return raw_read_chunk(r, i, start);
}

// A short end sets ended, so that source_plan_chunks then refuses and source_read gives 0.
std::size_t source_chunks_done(ByteSource *s, const RawChunks &r) {
  bool short_end;
  std::size_t total = raw_chunks_done(&s->raw, r, &short_end);
  if (short_end)
    s->ended = true;
  return total;
}

bool source_is_directory(const ByteSource *s) { return s->raw.directory; }

int source_stat_error(const ByteSource *s) { return s->raw.stat_error; }

off_t source_file_size(const ByteSource *s) { return s->raw.size; }

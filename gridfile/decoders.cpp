#include "decoders.h"

#include "budget.h"
#include "units.h"
#include "workers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <vector>
// For ZSTD_getFrameHeader, which tells a frame's window before it is read.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#ifdef GRIDFILE_GZIP_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

// How the data is read. Compressed bytes come into an input buffer of the
// decoder's own; the decompressor writes straight into the text buffer. A
// stream (a gzip member, a zstd frame, an xz stream) that ends cleanly is
// followed by the end of the file, by another stream of the same kind, which
// carries the text on, or by anything else, which is damage. Whatever ends
// the data early ends the text after the last byte the decompressor gave.

namespace {

const std::size_t input_size = decoder_input_size;

std::string in_mib(std::uint64_t bytes) { return std::to_string((bytes + mib - 1) / mib) + " MiB"; }

} // namespace

struct Decoder {
  SourceKind kind;
  unsigned char *in;
  std::size_t in_at = 0, in_end = 0;
  bool finished = false;           // no more text: the data ended, cleanly or not
  bool between = true;             // the last stream ended cleanly (or none began yet)
  bool stop_at_stream_end = false; // give no text of a stream after this one
  bool filled_room = false;        // the last call filled its room: more may be held
  std::uint64_t text_given = 0;    // by all calls before this one
  std::uint64_t stream_from = 0;   // where the stream being read began in the text
  bool damage_placed = false;      // damage.at and stream_from are set
#ifdef GRIDFILE_GZIP_ISAL
  inflate_state *gzip = nullptr;
  Bgzf *bgzf = nullptr; // BGZF members decoded several at once, once tried
  bool bgzf_tried = false;
#else
  z_stream *gzip = nullptr;
#endif
  ZSTD_DStream *zstd = nullptr;
  DecodeUnits *units = nullptr; // zstd frames or xz blocks decoded several at once, while they last
  std::uint64_t drop = 0;       // text of the stream read again that was given already
  std::size_t zstd_wants = 1;   // input the decompressor asks for next
  std::size_t zstd_buffer = 0;  // the text buffer the last frame's decoding needed
  bool zstd_holds = false;      // whether it may hold text it could not give yet
  lzma_stream xz = LZMA_STREAM_INIT;
  bool xz_open = false;
  Damage damage; // what is empty while there is none
};

namespace {

// Makes sure at least `want` bytes of input are held, unless the file ends
// first; returns the bytes held.
std::size_t input_ahead(RawFile *f, Decoder *d, std::size_t want) {
  std::size_t held = d->in_end - d->in_at;
  if (held >= want)
    return held;
  std::memmove(d->in, d->in + d->in_at, held);
  d->in_at = 0;
  d->in_end = held;
  while (d->in_end < want) {
    std::size_t n =
        raw_read(f, reinterpret_cast<char *>(d->in) + d->in_end, input_size - d->in_end);
    if (n == 0)
      break;
    d->in_end += n;
  }
  return d->in_end - d->in_at;
}

// Whether text has been given and more would mean waiting for the file: a
// pipe whose writer is silent. What there is goes on then, so that a reader
// that has all it wants is never kept waiting for bytes it does not need.
bool hand_on_now(const Decoder *d, const RawFile *f, std::size_t given) {
  return given > 0 && d->in_at == d->in_end && !raw_ready(f);
}

// Damage inside a stream: the text ends there, maybe inside a word.
void note_damage(Decoder *d, const std::string &what, bool corrupt) {
  d->finished = true;
  d->damage = {std::string(kind_name(d->kind)) + " data " + what, corrupt, true};
}

// Bytes after a clean end that are not another stream. The text ends there
// as where a stream is cut: a stream's last word may go on in the next, so
// a word that reaches its end is whole only where nothing or another stream
// follows.
bool note_garbage(Decoder *d) {
  d->finished = true;
  d->damage = {std::string("garbage after the ") + kind_name(d->kind) + " data", false, true};
  return false;
}

// At the end of a stream, or before the first: whether another follows. The
// file's end is the text's; other bytes are garbage.
bool next_stream_follows(Decoder *d, RawFile *f) {
  // An xz stream may be followed by stream padding, null bytes in fours.
  if (d->kind == SourceKind::xz) {
    std::size_t zeros = 0;
    for (;;) {
      if (input_ahead(f, d, 1) == 0)
        break;
      if (d->in[d->in_at] != 0)
        break;
      ++d->in_at;
      ++zeros;
    }
    if (zeros % 4 != 0)
      return note_garbage(d);
  }
  std::size_t held = input_ahead(f, d, 6);
  if (held == 0) {
    d->finished = true; // the file ended after a whole stream, or a read failed
    return false;
  }
  if (kind_of_data(d->in + d->in_at, held) != d->kind)
    return note_garbage(d);
  // Flags that gzip reserves must be clear; ISA-L would read on regardless,
  // where zlib and gzip refuse such a member.
  if (d->kind == SourceKind::gzip && held >= 4 && (d->in[d->in_at + 3] & 0xe0) != 0) {
    note_damage(d, "corrupt: its header sets flags that gzip reserves", true);
    return false;
  }
  return true;
}

// Whether the file has no more input to give. A read that failed ends the
// text there, and the source reports it as a read error.
bool no_more_input(Decoder *d, RawFile *f) {
  bool none = d->in_at == d->in_end && input_ahead(f, d, 1) == 0;
  if (none && f->error != 0)
    d->finished = true;
  return none;
}

// At a stream's start (or before the first), where `given` bytes of this
// call's text are given: notes where the stream begins in the text, which
// for a stream read again after units decoded ahead is before the text it
// drops; false where no text of it is wanted.
bool stream_begins(Decoder *d, std::size_t given) {
  d->stream_from = d->text_given + given - d->drop;
  return !d->stop_at_stream_end || d->drop > 0;
}

// Text from the units decoded ahead into [out + *at, out + room), while they
// last, *at moved past it; false where more would mean waiting for a pipe
// once text is given (*at is not 0). Once one decoder must read on, the
// units end, the file is moved to where it does (a pipe has what was read
// ahead of it given back), and the text it must drop first is noted.
bool give_decoded_ahead(Decoder *d, RawFile *f, unsigned char *out, std::size_t room,
                        std::size_t *at) {
  const UnitsGiven g = give_units(d->units, out + *at, room - *at, *at == 0);
  if (g.n > 0 || g.later) {
    d->between = g.n > 0 ? g.stream_ended : d->between;
    *at += g.n;
    return !g.later;
  }
  stop_units(d->units, f);
  d->units = nullptr;
  d->in_at = d->in_end = 0;
  d->between = true;
  d->drop = g.drop;
  if (g.read_on_at >= 0 && !raw_move_to(f, g.read_on_at))
    note_damage(d, "could not be read on", false);
  return true;
}

// Drops from the text just made at [out + before, out + *at) what was given
// already, before one decoder read it again; returns how much was made.
std::size_t drop_given_again(Decoder *d, unsigned char *out, std::size_t before, std::size_t *at) {
  const std::size_t made = *at - before, drop = std::min<std::uint64_t>(d->drop, made);
  if (drop > 0) {
    std::memmove(out + before, out + before + drop, made - drop);
    *at -= drop;
    d->drop -= drop;
  }
  return made;
}

// How a stream begins: a stream of the data, text given otherwise (a run of
// BGZF members), or no more stream (a decoder's damage noted, or no stream
// follows).
enum class Begun { stream, text, none };

// The loop of every decoder: text into [out, out + room) while there is
// room, the data lasts and no pipe must be waited on (the codec's
// goes_on); at each stream's start, where it lies in the text and whether
// it is wanted, then the units decoded ahead while they last, or the next
// stream begun (begin); then one step of the decompressor (step), told
// whether the input is used up.
template <typename Codec>
std::size_t decode_streams(Decoder *d, RawFile *f, unsigned char *out, std::size_t room,
                           const Codec &codec) {
  std::size_t given = 0;
  while (given < room && !d->finished && codec.goes_on(given)) {
    if (d->between && !stream_begins(d, given))
      break;
    if (d->units != nullptr) {
      if (!give_decoded_ahead(d, f, out, room, &given))
        break; // the pipe has no more yet
      continue;
    }
    if (d->between) {
      const Begun begun = codec.begin(out, room, &given);
      if (begun == Begun::none)
        break;
      if (begun == Begun::text)
        continue;
      d->between = false;
    }
    // Once the input is used up, a call still gives what the decompressor
    // holds; where it gives nothing, the data was cut short.
    const bool no_more = codec.input_ends();
    if (d->finished)
      break;
    codec.step(out, room, &given, no_more);
  }
  return given;
}

// What most codecs share: the decoder and the file, a pipe not waited on
// once text is given, and the input's end as the raw file tells it.
struct StreamCodec {
  Decoder *d;
  RawFile *f;
  bool goes_on(std::size_t given) const { return !hand_on_now(d, f, given); }
  bool input_ends() const { return no_more_input(d, f); }
};

#ifdef GRIDFILE_GZIP_ISAL

const char *gzip_error(int code) {
  switch (code) {
  case ISAL_INVALID_BLOCK:
    return "corrupt: an invalid block";
  case ISAL_INVALID_SYMBOL:
    return "corrupt: an invalid code";
  case ISAL_INVALID_LOOKBACK:
    return "corrupt: a distance too far back";
  case ISAL_INVALID_WRAPPER:
    return "corrupt: an invalid header";
  case ISAL_UNSUPPORTED_METHOD:
    return "compressed by a method other than deflate";
  case ISAL_INCORRECT_CHECKSUM:
    return "corrupt: its checksum does not match";
  default:
    return "corrupt";
  }
}

// A member's header bytes as they come, however its fields fall across
// reads: ISA-L reads a header only where it is whole in its input, so the
// header is passed over here and ISA-L is handed deflate data alone.
struct GzipHeader {
  Decoder *d;
  RawFile *f;
  std::uint32_t crc = 0; // of the header bytes taken so far, for its own check
};

// Takes n bytes into `into` (or drops them, where it is null); false where
// the data ends first.
bool header_take(GzipHeader *h, unsigned char *into, std::size_t n) {
  Decoder *d = h->d;
  while (n > 0) {
    const std::size_t held = input_ahead(h->f, d, 1);
    if (held == 0)
      return false;
    const std::size_t k = std::min(n, held);
    if (into != nullptr) {
      std::memcpy(into, d->in + d->in_at, k);
      into += k;
    }
    h->crc = crc32_gzip_refl(h->crc, d->in + d->in_at, k);
    d->in_at += k;
    n -= k;
  }
  return true;
}

// Takes the bytes up to a null byte and it: a file name or a comment.
bool header_take_string(GzipHeader *h) {
  Decoder *d = h->d;
  for (;;) {
    const std::size_t held = input_ahead(h->f, d, 1);
    if (held == 0)
      return false;
    const unsigned char *p = d->in + d->in_at;
    const void *nul = std::memchr(p, 0, held);
    const std::size_t k = nul != nullptr ? static_cast<const unsigned char *>(nul) - p + 1 : held;
    h->crc = crc32_gzip_refl(h->crc, p, k);
    d->in_at += k;
    if (nul != nullptr)
      return true;
  }
}

bool header_damage(Decoder *d, const char *what, bool corrupt) {
  note_damage(d, what, corrupt);
  return false;
}

// Passes over the header of the member that starts the input, its optional
// fields (extra, name, comment, header check) included. False, with the
// damage noted, where it is cut short or wrong.
bool pass_gzip_header(Decoder *d, RawFile *f) {
  enum : unsigned { header_check = 2, extra = 4, name = 8, comment = 16 };
  GzipHeader h{d, f};
  unsigned char fixed[10], field[2];
  if (!header_take(&h, fixed, sizeof fixed))
    return header_damage(d, "cut short", false);
  if (fixed[2] != 8)
    return header_damage(d, "compressed by a method other than deflate", false);
  const unsigned flags = fixed[3];
  bool whole = true;
  if (flags & extra)
    whole = header_take(&h, field, 2) && header_take(&h, nullptr, field[0] | field[1] << 8);
  if (whole && (flags & name))
    whole = header_take_string(&h);
  if (whole && (flags & comment))
    whole = header_take_string(&h);
  const std::uint32_t check = h.crc & 0xffff;
  if (whole && (flags & header_check))
    whole = header_take(&h, field, 2);
  if (!whole)
    return header_damage(d, "cut short", false);
  if ((flags & header_check) && static_cast<std::uint32_t>(field[0] | field[1] << 8) != check)
    return header_damage(d, "corrupt: its header's checksum does not match", true);
  return true;
}

// Decodes the run of whole BGZF members the input starts with, as far as
// they fit in [out, out + room) and decode to their sizes and checksums, on
// several threads (units.h); returns the text given, the input moved past
// them. 0 where fewer than two such members are at hand: one decoder reads
// on.
std::size_t decode_bgzf_run(Decoder *d, RawFile *f, unsigned char *out, std::size_t room) {
  if (!d->bgzf_tried) {
    d->bgzf_tried = true;
    d->bgzf = open_bgzf();
  }
  if (d->bgzf == nullptr)
    return 0;
  // Only where a BGZF header starts the input (bgzip writes the BC field
  // first) is more read, where less than half the buffer is held, so that
  // the input moves seldom: of a regular file, the rest of the buffer; of a
  // pipe, what has come, as a pipe is never waited on for bytes that may
  // not be needed.
  if (input_ahead(f, d, 18) < 18)
    return 0;
  const unsigned char *h = d->in + d->in_at;
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || h[3] != 4 || h[12] != 'B' || h[13] != 'C')
    return 0;
  if (d->in_end - d->in_at < input_size / 2) {
    if (f->regular)
      input_ahead(f, d, input_size);
    else
      for (std::size_t held = d->in_end - d->in_at; held < input_size && raw_ready(f);) {
        const std::size_t now = input_ahead(f, d, held + 1);
        if (now == held)
          break; // the end, or a failed read
        held = now;
      }
  }
  std::size_t used = 0;
  const std::size_t given =
      decode_bgzf_members(d->bgzf, d->in + d->in_at, d->in + d->in_end, out, room, &used);
  d->in_at += used;
  return given;
}

bool open_gzip(Decoder *d) {
  d->gzip = static_cast<inflate_state *>(std::malloc(sizeof(inflate_state)));
  if (d->gzip != nullptr)
    isal_inflate_init(d->gzip);
  return d->gzip != nullptr;
}

void close_gzip(Decoder *d) {
  close_bgzf(d->bgzf);
  std::free(d->gzip);
}

struct GzipCodec : StreamCodec {
  Begun begin(unsigned char *out, std::size_t room, std::size_t *given) const {
    if (const std::size_t run = decode_bgzf_run(d, f, out + *given, room - *given); run > 0) {
      *given += run;
      return Begun::text;
    }
    if (!next_stream_follows(d, f) || !pass_gzip_header(d, f))
      return Begun::none;
    isal_inflate_reset(d->gzip);
    d->gzip->crc_flag = ISAL_GZIP_NO_HDR_VER; // the trailer's checksum and length are checked
    return Begun::stream;
  }
  void step(unsigned char *out, std::size_t room, std::size_t *given, bool no_more) const {
    inflate_state *z = d->gzip;
    z->next_in = d->in + d->in_at;
    z->avail_in = static_cast<std::uint32_t>(d->in_end - d->in_at);
    z->next_out = out + *given;
    z->avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(room - *given, UINT32_MAX));
    const std::size_t before = *given;
    int code = isal_inflate(z);
    *given = static_cast<std::size_t>(z->next_out - out);
    d->in_at = static_cast<std::size_t>(z->next_in - d->in);
    if (code < 0)
      note_damage(d, gzip_error(code), code != ISAL_UNSUPPORTED_METHOD);
    else if (z->block_state == ISAL_BLOCK_FINISH)
      d->between = true;
    else if (no_more && *given == before)
      note_damage(d, "cut short", false);
  }
};

#else

// zlib's reason, in the words the ISA-L build uses where it has them, and
// in *corrupt whether the data is corrupt (another method is not).
std::string gzip_error(const char *msg, bool *corrupt) {
  *corrupt = true;
  if (msg == nullptr)
    return "corrupt";
  if (std::strcmp(msg, "incorrect data check") == 0 ||
      std::strcmp(msg, "incorrect length check") == 0)
    return "corrupt: its checksum does not match";
  if (std::strcmp(msg, "header crc mismatch") == 0)
    return "corrupt: its header's checksum does not match";
  if (std::strcmp(msg, "unknown compression method") == 0) {
    *corrupt = false;
    return "compressed by a method other than deflate";
  }
  return std::string("corrupt: ") + msg;
}

bool open_gzip(Decoder *d) {
  d->gzip = static_cast<z_stream *>(std::calloc(1, sizeof(z_stream)));
  if (d->gzip != nullptr && inflateInit2(d->gzip, 15 + 16) != Z_OK) {
    std::free(d->gzip);
    d->gzip = nullptr;
  }
  return d->gzip != nullptr;
}

void close_gzip(Decoder *d) {
  if (d->gzip != nullptr)
    inflateEnd(d->gzip);
  std::free(d->gzip);
}

struct GzipCodec : StreamCodec {
  Begun begin(unsigned char *, std::size_t, std::size_t *) const {
    if (!next_stream_follows(d, f))
      return Begun::none;
    inflateReset(d->gzip);
    return Begun::stream;
  }
  void step(unsigned char *out, std::size_t room, std::size_t *given, bool no_more) const {
    z_stream *z = d->gzip;
    z->next_in = d->in + d->in_at;
    z->avail_in = static_cast<uInt>(d->in_end - d->in_at);
    z->next_out = out + *given;
    z->avail_out = static_cast<uInt>(std::min<std::size_t>(room - *given, UINT32_MAX));
    const std::size_t before = *given;
    int code = inflate(z, Z_NO_FLUSH);
    *given = static_cast<std::size_t>(z->next_out - out);
    d->in_at = static_cast<std::size_t>(z->next_in - d->in);
    if (code == Z_STREAM_END) {
      d->between = true;
    } else if (code == Z_DATA_ERROR || code == Z_NEED_DICT) {
      bool corrupt;
      const std::string why = gzip_error(z->msg, &corrupt);
      note_damage(d, why, corrupt);
    } else if (code == Z_MEM_ERROR) {
      note_damage(d, "needs more memory than there is", false);
    } else if (no_more && *given == before) {
      note_damage(d, "cut short", false);
    }
  }
};

#endif

// A decompressor for zstd data, with zstd's own window limit made ours.
ZSTD_DStream *new_zstd_stream() {
  ZSTD_DStream *z = ZSTD_createDStream();
  if (z != nullptr &&
      ZSTD_isError(ZSTD_DCtx_setParameter(z, ZSTD_d_windowLogMax, zstd_window_log_limit))) {
    ZSTD_freeDStream(z);
    z = nullptr;
  }
  return z;
}

// zstd keeps the text buffer of an earlier frame where a later one needs a
// smaller one, and a frame whose header understates its text then gives
// more of it before the fault is found than it gives alone. A frame that
// needs less is given a decompressor of its own, so that what it gives
// never depends on the frames before it, and is what the units decoded
// ahead and read again find.
bool fresh_zstd_for(Decoder *d, const ZSTD_frameHeader &h) {
  const std::size_t need = ZSTD_decodingBufferSize_min(h.windowSize, h.frameContentSize);
  if (need < d->zstd_buffer) {
    ZSTD_freeDStream(d->zstd);
    d->zstd = new_zstd_stream();
  }
  d->zstd_buffer = need;
  return d->zstd != nullptr;
}

// A call that fails does not say how much text it wrote before it failed,
// so each call is given no more input than the decompressor asks for next,
// which holds one block at most, and a call that filled the output gives
// what it still holds before more input comes: whatever the buffers' sizes
// and however the input arrives, the text given ends after the last good
// block.
//
// Where the frames, of a regular file or a pipe, are decoded several at once
// (from the first on, once start_decoding_ahead has set that up), their
// text is taken from there until a frame does not decode cleanly or the
// listing stops; this decoder then reads on from that frame's start.
struct ZstdCodec : StreamCodec {
  // While units are decoded ahead, they alone read the file, and say when
  // text would mean waiting for it.
  bool goes_on(std::size_t given) const {
    return d->units != nullptr || d->zstd_holds || !hand_on_now(d, f, given);
  }
  Begun begin(unsigned char *, std::size_t, std::size_t *) const {
    if (!next_stream_follows(d, f))
      return Begun::none;
    d->between = false;
    d->zstd_wants = 1;
    // A window larger than zstd's own default limit is refused before
    // any of the frame is read, with the size it asks for.
    ZSTD_frameHeader h;
    std::size_t held = input_ahead(f, d, ZSTD_FRAMEHEADERSIZE_MAX);
    const bool framed =
        ZSTD_getFrameHeader(&h, d->in + d->in_at, held) == 0 && h.frameType == ZSTD_frame;
    if (framed && h.windowSize > zstd_window_limit) {
      note_damage(d,
                  "needs a window of " + in_mib(h.windowSize) + ", more than the " +
                      in_mib(zstd_window_limit) + " allowed",
                  false);
      return Begun::none;
    }
    if (framed && !fresh_zstd_for(d, h)) {
      note_damage(d, "cannot be read: no memory for its decoder", false);
      return Begun::none;
    }
    return Begun::stream;
  }
  bool input_ends() const { return !d->zstd_holds && no_more_input(d, f); }
  void step(unsigned char *out, std::size_t room, std::size_t *given, bool no_more) const {
    ZSTD_outBuffer o{out, room, *given};
    const std::size_t before = o.pos;
    std::size_t input = d->zstd_holds ? 0 : std::min(d->in_end - d->in_at, d->zstd_wants);
    ZSTD_inBuffer i{d->in + d->in_at, input, 0};
    std::size_t r = ZSTD_decompressStream(d->zstd, &o, &i);
    d->in_at += i.pos;
    d->zstd_holds = !ZSTD_isError(r) && o.pos == o.size;
    const std::size_t made = drop_given_again(d, out, before, &o.pos);
    *given = o.pos;
    if (ZSTD_isError(r)) {
      ZSTD_ErrorCode code = ZSTD_getErrorCode(r);
      if (code == ZSTD_error_frameParameter_windowTooLarge)
        note_damage(d, "needs a window of more than " + in_mib(zstd_window_limit), false);
      else if (code == ZSTD_error_checksum_wrong)
        note_damage(d, "corrupt: its checksum does not match", true);
      else
        note_damage(d, "corrupt", true);
    } else if (r == 0) {
      d->between = true; // a frame ended and all its text is given
    } else if (no_more && made == 0) {
      note_damage(d, "cut short", false);
    } else {
      d->zstd_wants = r;
    }
  }
};

// One decoder for a stream. The blocks of a regular file's one stream,
// listed by its index, are decoded several at once (units.cpp) where
// start_decoding_ahead has set that up; where a block does not decode
// cleanly, this decoder reads the stream again from its start and drops the
// text given of it. Through a pipe, on more than one core, liblzma's
// threaded decoder reads a stream whose first block takes no more memory
// than one decoder may: it decodes blocks whose headers give their sizes (as
// xz -T and pixz write them) on several threads, within xz_threads_memory(),
// and gives the text, and any damage, as its one-thread decoder does.
bool xz_first_block_fits(Decoder *d, RawFile *f) {
  const std::size_t at = d->in_at + LZMA_STREAM_HEADER_SIZE;
  lzma_stream_flags stream;
  if (input_ahead(f, d, LZMA_STREAM_HEADER_SIZE + 1) < LZMA_STREAM_HEADER_SIZE + 1 ||
      lzma_stream_header_decode(&stream, d->in + d->in_at) != LZMA_OK || d->in[at] == 0)
    return false;
  lzma_block block{};
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  block.version = 1;
  block.check = stream.check;
  block.filters = filters;
  block.header_size = lzma_block_header_size_decode(d->in[at]);
  if (input_ahead(f, d, LZMA_STREAM_HEADER_SIZE + block.header_size) <
          LZMA_STREAM_HEADER_SIZE + block.header_size ||
      lzma_block_header_decode(&block, nullptr, d->in + d->in_at + LZMA_STREAM_HEADER_SIZE) !=
          LZMA_OK)
    return false;
  const std::uint64_t memory = lzma_raw_decoder_memusage(filters);
  lzma_filters_free(filters, nullptr);
  return memory <= xz_memory_limit;
}

bool start_xz(Decoder *d, RawFile *f) {
  if (d->xz_open)
    lzma_end(&d->xz);
  d->xz = LZMA_STREAM_INIT;
  const unsigned cores = usable_cores();
  if (!f->regular && cores >= 2 && xz_first_block_fits(d, f)) {
    lzma_mt mt{};
    mt.threads = cores;
    mt.memlimit_threading = mt.memlimit_stop = xz_threads_memory();
    d->xz_open = lzma_stream_decoder_mt(&d->xz, &mt) == LZMA_OK;
  } else {
    d->xz_open = lzma_stream_decoder(&d->xz, xz_memory_limit, 0) == LZMA_OK;
  }
  return d->xz_open;
}

struct XzCodec : StreamCodec {
  Begun begin(unsigned char *, std::size_t, std::size_t *) const {
    if (!next_stream_follows(d, f))
      return Begun::none;
    if (!start_xz(d, f)) {
      note_damage(d, "cannot be read: no memory for its decoder", false);
      return Begun::none;
    }
    return Begun::stream;
  }
  void step(unsigned char *out, std::size_t room, std::size_t *given, bool no_more) const {
    lzma_stream *x = &d->xz;
    const std::size_t before = *given;
    x->next_in = d->in + d->in_at;
    x->avail_in = d->in_end - d->in_at;
    x->next_out = out + *given;
    x->avail_out = room - *given;
    lzma_ret r = lzma_code(x, no_more ? LZMA_FINISH : LZMA_RUN);
    *given = static_cast<std::size_t>(x->next_out - out);
    d->in_at = static_cast<std::size_t>(x->next_in - d->in);
    const std::size_t made = drop_given_again(d, out, before, given);
    if (r == LZMA_STREAM_END)
      d->between = true;
    else if (r == LZMA_BUF_ERROR || (no_more && r == LZMA_OK && made == 0))
      note_damage(d, "cut short", false);
    else if (r == LZMA_MEMLIMIT_ERROR)
      note_damage(d,
                  "needs " + in_mib(lzma_memusage(x)) + " of memory to decompress, more than the " +
                      in_mib(xz_memory_limit) + " allowed",
                  false);
    else if (r == LZMA_MEM_ERROR)
      note_damage(d, "needs more memory than there is", false);
    else if (r == LZMA_OPTIONS_ERROR)
      note_damage(d, "uses options this decoder does not support", false);
    else if (r != LZMA_OK)
      note_damage(d, "corrupt", true);
  }
};

} // namespace

Decoder *open_decoder(SourceKind kind, std::string *why) {
  Decoder *d = new Decoder;
  d->kind = kind;
  d->in = static_cast<unsigned char *>(std::malloc(input_size));
  bool ready = d->in != nullptr;
  if (ready && kind == SourceKind::gzip)
    ready = open_gzip(d);
  if (ready && kind == SourceKind::zstd)
    ready = (d->zstd = new_zstd_stream()) != nullptr;
  if (!ready) {
    *why = std::string("not enough memory to decompress its ") + kind_name(kind) + " data";
    close_decoder(d);
    return nullptr;
  }
  return d;
}

void start_decoding_ahead(Decoder *d, RawFile *f) {
  if (d->units == nullptr && d->text_given == 0 && d->in_at == d->in_end)
    d->units = start_units(d->kind, f, raw_offset(f));
}

bool decoder_decodes_ahead(const Decoder *d) { return d->units != nullptr; }

void close_decoder(Decoder *d) {
  if (d == nullptr)
    return;
  if (d->kind == SourceKind::gzip)
    close_gzip(d);
  ZSTD_freeDStream(d->zstd);
  stop_units(d->units, nullptr);
  if (d->xz_open)
    lzma_end(&d->xz);
  std::free(d->in);
  delete d;
}

std::size_t decode(Decoder *d, RawFile *f, char *into, std::size_t room) {
  unsigned char *out = reinterpret_cast<unsigned char *>(into);
  std::size_t given = 0;
  switch (d->kind) {
  case SourceKind::gzip:
    given = decode_streams(d, f, out, room, GzipCodec{{d, f}});
    break;
  case SourceKind::zstd:
    given = decode_streams(d, f, out, room, ZstdCodec{{d, f}});
    break;
  case SourceKind::xz:
    given = decode_streams(d, f, out, room, XzCodec{{d, f}});
    break;
  case SourceKind::plain:
    break;
  }
  d->filled_room = given == room;
  // Damage is found where the text it ended, or the call that found it
  // gave, ends.
  d->text_given += given;
  if (!d->damage.what.empty() && !d->damage_placed) {
    d->damage.at = d->text_given;
    d->damage.stream_from = d->stream_from;
    d->damage_placed = true;
  }
  return given;
}

void stop_at_stream_end(Decoder *d) { d->stop_at_stream_end = true; }

const Damage *decoder_damage(const Decoder *d) {
  return d->damage.what.empty() ? nullptr : &d->damage;
}

std::uint64_t decoder_text_given(const Decoder *d) { return d->text_given; }

std::uint64_t decoder_stream_from(const Decoder *d) { return d->stream_from; }

bool decoder_ready(const Decoder *d, const RawFile *f) {
  if (d->in_at < d->in_end || d->filled_room)
    return true;
  return d->units != nullptr ? units_ready(d->units) : raw_ready(f);
}

std::size_t decoder_memory_now(const Decoder *d) {
  // gzip's window is 32 KB, and its state little more.
  std::size_t held = input_size;
  if (d->zstd != nullptr)
    held += ZSTD_sizeof_DStream(d->zstd);
  if (d->units != nullptr)
    held += units_memory_now(d->units);
  if (d->xz_open)
    held += static_cast<std::size_t>(lzma_memusage(&d->xz));
  return held;
}

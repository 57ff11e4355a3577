/*
 * Makes compressed data in memory with zlib, libzstd and liblzma, whole text in and whole data
 * out. Three static helpers build one gzip, zstd or xz stream each. compressed picks among them by
 * name, gzip_with_fields passes a header to the gzip one, and zstd_frames joins many results of
 * the zstd one. bgzf and xz_blocks drive zlib and liblzma themselves, since they need control over
 * member or block boundaries. An encoder that does not reach its end aborts the process, so no
 * partial data is returned.
 */
#include "compress.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

static std::string gzip_of(const std::string &text, int level, gz_header *fields = nullptr) {
  z_stream z{};
  // Level 0 stands for the default here, so zlib's own level 0 (stored, not compressed) cannot be
  // asked for.
  deflateInit2(&z, level != 0 ? level : 6, Z_DEFLATED, 15 + 16, 8,
               Z_DEFAULT_STRATEGY); // 16: a gzip wrapper
  // zlib takes the header only after deflateInit2 and before the first deflate, which writes it
  // out.
  if (fields != nullptr)
    deflateSetHeader(&z, fields);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // The fields are stored uncompressed. Beside their bytes they take a 2-byte extra length, a zero
  // after the name and after the comment, and a 2-byte check: 6 of the 8 added.
  if (fields != nullptr)
    out.resize(out.size() + fields->extra_len +
               std::strlen(reinterpret_cast<char *>(fields->name)) +
               std::strlen(reinterpret_cast<char *>(fields->comment)) + 8);
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A single call must finish the stream: with too little room deflate returns Z_OK instead.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END)
    std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

static std::string zstd_of(const std::string &text, int level, bool content_size = true) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  // ZSTD_compress2 knows the text's size and would state it in the frame, unless this flag is off.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  if (level != 0)
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  std::size_t n = ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n))
    std::abort();
  out.resize(n);
  return out;
}

static std::string xz_of(const std::string &text, int level) {
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  // The encoder takes n as its write position and advances it, so it ends as the length.
  std::size_t n = 0;
  if (lzma_easy_buffer_encode(level != 0 ? static_cast<std::uint32_t>(level) : 6, LZMA_CHECK_CRC64,
                              nullptr, reinterpret_cast<const std::uint8_t *>(text.data()),
                              text.size(), reinterpret_cast<std::uint8_t *>(out.data()), &n,
                              out.size()) != LZMA_OK)
    std::abort();
  out.resize(n);
  return out;
}

std::string compressed(const std::string &kind, const std::string &text, int level) {
  if (kind == "gzip")
    return gzip_of(text, level);
  if (kind == "zstd")
    return zstd_of(text, level);
  if (kind == "xz")
    return xz_of(text, level);
  std::abort();
}

std::string gzip_with_fields(const std::string &text, const std::string &extra,
                             const std::string &name, const std::string &comment) {
  gz_header h{};
  // gz_header takes pointers to non-const bytes, hence the copies; they outlive gzip_of, which
  // reads them. zlib reads name and comment up to their first zero byte.
  std::string e = extra, n = name, c = comment;
  h.extra = reinterpret_cast<Bytef *>(e.data());
  h.extra_len = static_cast<uInt>(e.size());
  h.name = reinterpret_cast<Bytef *>(n.data());
  h.comment = reinterpret_cast<Bytef *>(c.data());
  h.hcrc = 1;
  return gzip_of(text, 0, &h);
}

std::string bgzf(const std::string &text, std::size_t member_text) {
  std::string out;
  auto put_le = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  };
  // The members, then the empty one bgzip ends its files with.
  for (std::size_t at = 0;; at += member_text) {
    // With 100000 bytes of text and members of 65280, the pieces are 65280, 34720 and then an
    // empty one. An empty text gives the empty member alone.
    const std::string piece = at < text.size() ? text.substr(at, member_text) : "";
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); // raw deflate
    std::string deflated(deflateBound(&z, piece.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = reinterpret_cast<Bytef *>(deflated.data());
    z.avail_out = static_cast<uInt>(deflated.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
      std::abort();
    deflated.resize(z.total_out);
    deflateEnd(&z);
    // 18 is the 16 header bytes below and the 2-byte size; 8 is the CRC and the text's length. The
    // size is stored less one, so 65536 is the most that 16 bits can hold.
    const std::size_t total = 18 + deflated.size() + 8;
    if (total > 65536)
      std::abort();
    out += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
    put_le(static_cast<std::uint32_t>(total - 1), 2);
    out += deflated;
    put_le(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(piece.data()),
                                            static_cast<uInt>(piece.size()))),
           4);
    put_le(static_cast<std::uint32_t>(piece.size()), 4);
    // Tested after the member is written, so that the empty one is in the output.
    if (piece.empty())
      return out;
  }
}

std::string zstd_frames(const std::string &text, std::size_t frame_text, bool like_pzstd) {
  std::string out;
  // An empty text gives no frame at all; frame_text must be above 0 for the loop to advance.
  for (std::size_t at = 0; at < text.size(); at += frame_text) {
    const std::string frame = zstd_of(text.substr(at, frame_text), 0, !like_pzstd);
    if (like_pzstd) {
      // Magic 0x184D2A50, a 4-byte frame size (4) and the compressed size.
      out += std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8);
      for (int k = 0; k < 4; ++k)
        out += static_cast<char>(frame.size() >> (8 * k) & 0xff);
    }
    out += frame;
  }
  return out;
}

std::string xz_blocks(const std::string &text, std::size_t block_text) {
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = block_text;
  mt.preset = 6;
  mt.check = LZMA_CHECK_CRC64;
  lzma_stream x = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&x, &mt) != LZMA_OK)
    std::abort();
  // The bound is for a stream of one block; the 4096 is for the further blocks' headers, checks
  // and index records.
  std::string out(lzma_stream_buffer_bound(text.size()) + 4096, '\0');
  x.next_in = reinterpret_cast<const std::uint8_t *>(text.data());
  x.avail_in = text.size();
  x.next_out = reinterpret_cast<std::uint8_t *>(out.data());
  x.avail_out = out.size();
  lzma_ret r;
  // If the room runs out, repeated calls end in LZMA_BUF_ERROR, which leaves the loop and aborts
  // below.
  while ((r = lzma_code(&x, LZMA_FINISH)) == LZMA_OK) {
  }
  if (r != LZMA_STREAM_END)
    std::abort();
  out.resize(out.size() - x.avail_out);
  lzma_end(&x);
  return out;
}

// Works on its own copy; at must be below data.size(). Bits set in the mask are inverted, so 0x28
// with 0x08 becomes 0x20, and a second call with the same mask restores it.
std::string flipped(std::string data, std::size_t at, unsigned char bits) {
  data[at] = static_cast<char>(data[at] ^ bits);
  return data;
}

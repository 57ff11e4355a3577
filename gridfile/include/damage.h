// damage: what ended compressed data early or is wrong with it, one record
// carried from the decompressor up through the source and the text buffer
// to the readers, which say it.
#pragma once

#include <cstdint>
#include <string>

struct Damage {
  std::string what;     // as "gzip data cut short", or empty while there is none
  bool corrupt = false; // the text given before it was found may be wrong too
  bool cut = false;     // it ended the text inside a stream, maybe inside a word
  // Where in the text it was found, and where the stream it was found in
  // (or, past a stream's end, what follows it) began.
  std::uint64_t at = 0, stream_from = 0;
};

// zlib streams inflated as zlib does it, with the Adler-32 check computed here (checksums.hpp):
// zlib's own check costs about a ninth of the decoding time. Not installed.
#ifndef CODEC_SRC_Z_INFLATE_HPP
#define CODEC_SRC_Z_INFLATE_HPP

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace codec {
namespace detail {

// The zlib wrapping around a raw deflate decoder: the 2-byte header (with a preset dictionary's
// id, which nobody can supply), then the deflate data, then the big-endian Adler-32 of the data.
// Every call returns what inflate() on a stream begun by inflateInit returns, leaving next_in,
// avail_in, next_out, avail_out, total_in, total_out and adler as it leaves them, for any split
// of input and output; only msg is not set.
class z_inflater {
 public:
  // inflateInit2 for raw data; the zlib code.
  int init(z_stream* s);
  // inflateReset; the zlib code.
  int reset(z_stream* s);
  // inflate with Z_NO_FLUSH, Z_SYNC_FLUSH or Z_FINISH.
  int inflate(z_stream* s, int flush);

 private:
  enum phase { header, dictionary_id, need_dictionary, body, trailer, done, bad };
  // A stream's start: the header is next, the check that of no data.
  void begin();
  // Takes bytes from the input into held until it holds `want`; true once it does.
  bool gather(z_stream* s, unsigned int want, uInt& taken);
  // The four bytes held, most significant first.
  uint32_t held_word() const;

  phase at = header;
  unsigned char held[4] = {0, 0, 0, 0};
  unsigned int have = 0;
  uint32_t check = 1;
};

}  // namespace detail
}  // namespace codec

#endif

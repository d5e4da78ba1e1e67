// zlib block streams: compressed data as a sequence of blocks, each a 4-byte big-endian length
// followed by that many bytes of zlib output.
#ifndef CODEC_Z_HPP
#define CODEC_Z_HPP

#include <pthread.h>

#include <codec/block.hpp>
#include <codec/common.hpp>
#include <codec/z_except.hpp>

#include <ios>
#include <memory>
#include <streambuf>

struct z_stream_s;

namespace codec {
namespace detail {
class z_inflater;
}
namespace z {

// Text of a zlib return code ("unknown error" for codes without one).
const char* error_str(int code);

// The zlib header that the reader supplies to a block that starts a stream without one.
extern const unsigned char z_header[2];

// A stream is finished once more than this many uncompressed bytes have been taken in.
constexpr std::streamoff block_threshold = 32000;

enum flush_kind { no_sync = 0, normal_sync = 1, full_sync = 2, finish_sync = 3, block_sync = 4 };

// The read-ahead area shared by the readers of one underlying stream buffer (lent as int*).
struct leftovers_buf {
  int len;       // bytes held in buf: 0 to 8
  char buf[64];  // bytes read past the current block: next length field, then its first data
};
// Smallest area a reader accepts.
constexpr unsigned int leftovers_min_size = 68;

class common : public codec::common_buffer, public codec::block_state {
 public:
  explicit common(std::streambuf* sb);
  ~common();

  std::streambuf* get_streambuf() const { return _sb; }
  unsigned long input_count() const;
  unsigned long output_count() const;
  unsigned long checksum() const;

 protected:
  z_stream_s* z_strm;  // owned
};

// Compresses what is written to it into blocks on the underlying stream buffer. Each block holds
// one complete zlib stream, closed once more than block_threshold bytes were taken in, on sync
// and on destruction. A finished stream of 16,777,216 bytes or more, which a reader would take
// for unframed data, is cut into a first block and continuation blocks of 5 to 4,095,996 bytes
// (each fits a reader's 4,096,000-byte input buffer with its 4 look-ahead bytes), all written
// under one hold of the mutex. A take-in that fails, for instance a block write that raises
// compress_error ("stream error"), loses its stream; the writer goes on with a new one.
// Bases: codec::ostreambuf and common, through block_ostreambuf.
class ostreambuf : public block_ostreambuf<ostreambuf, common> {
 public:
  explicit ostreambuf(std::streambuf* sb);
  // level: -1 (zlib's default) or 1 to 9, else std::domain_error.
  ostreambuf(std::streambuf* sb, int level);
  // Finishes the current stream and syncs the underlying buffer. A failure here cannot be passed
  // on: its what() text is printed as one line on standard error, and the mutex is released and
  // handed back.
  ~ostreambuf() override;

  // Where the next byte written will lie: underlying offset of the next block, and the
  // uncompressed bytes taken into the current stream (get_block_offset()).
  std::streamoff get_block_start() const { return block_start; }

 private:
  friend class block_ostreambuf<ostreambuf, common>;
  // Compression side of the shared take-in.
  static constexpr int short_write = -2;  // Z_STREAM_ERROR
  std::streamoff threshold() const { return block_threshold; }
  void compress(const char* p, std::size_t n, detail::mutex_hold& hold);
  void finish(const char* p, std::size_t n, detail::mutex_hold& hold);
  int end_stream();
  int begin_stream();
  void reset_output();
  std::size_t input_left() const;
  void grow_out(unsigned int f);
  [[noreturn]] void raise_error(int code);

  int level;
};

// Reads blocks from the underlying stream buffer and hands out the decompressed bytes.
//
// Blocks may be as long as the framing allows (up to 16,777,215 bytes): the input buffer grows
// to hold a block whole. A length field whose first byte is not 0 starts unframed data: the rest
// is read as one zlib stream. Blocks shorter than the 4 data bytes read ahead after each length
// field, and empty blocks, are read as what they are; a block whose few bytes finished the
// stream before it is skipped. Damaged data ends in decompress_error or the end of the data; cut
// data, once the bytes before the cut are out, in decompress_error (see block_istreambuf).
// Bytes taken one at a time through the get area count toward get_block_offset() as bytes read
// by xsgetn do; bytes that one read decompresses across blocks count toward the last of them.
// Bases: std::streambuf and common, through block_istreambuf.
class istreambuf : public block_istreambuf<istreambuf, common> {
 public:
  // left: the read-ahead area (see leftovers_buf), lent and shared by every reader over sb; its
  // first int must be 0 before the first reader uses it. left_size below 68 raises
  // decompress_error ("unknown error").
  istreambuf(std::streambuf* sb, int* left, unsigned int left_size);
  ~istreambuf() override;

  // set_new_position(start, offset), get_block_offset() and get_block_size() as the base gives.
  std::streamoff get_block_start() const { return block_start; }

 private:
  friend class block_istreambuf<istreambuf, common>;
  // Decompression side of the shared block reading.
  void set_input(const char* p, std::size_t n);
  std::size_t input_left() const;
  void set_output(char* p, std::size_t n);
  std::size_t output_left() const;
  void step();
  void restart();
  // Reports a held failure as a failed step always has, then raises it.
  [[noreturn]] void raise_failure(int code);
  // Cut data: decompress_error ("premature end of data").
  [[noreturn]] void raise_cut();
  [[noreturn]] void raise_error(int code);
  // The code of data that do not match their framing (zlib's Z_DATA_ERROR).
  static constexpr int data_error = -3;

  std::unique_ptr<detail::z_inflater> inflater;  // the decoder's zlib wrapping and check
};

}  // namespace z

extern template class block_ostreambuf<z::ostreambuf, z::common>;
extern template class block_istreambuf<z::istreambuf, z::common>;

}  // namespace codec

#endif

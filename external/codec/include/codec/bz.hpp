// bzip2 block streams: the block format, positions, mutex hand-over and read-ahead area of the
// zlib block streams, with libbzip2 streams in the blocks.
#ifndef CODEC_BZ_HPP
#define CODEC_BZ_HPP

#include <pthread.h>

#include <codec/block.hpp>
#include <codec/bz_except.hpp>
#include <codec/common.hpp>

#include <ios>
#include <streambuf>

namespace codec {
namespace bz {

// Text of a libbzip2 return code ("unknown error" for codes without one).
const char* error_str(int code);

enum flush_kind { no_sync = 0, full_sync = 1, finish_sync = 2 };

// Resynchronisation table: row r is a level-9 stream start with one filler block that ends at
// bit alignment r, followed by the first 48 - r bits of the block magic.
extern const unsigned char bz_header[8][48];
extern const unsigned int bz_header_length[8];

// Smallest read-ahead area a reader accepts (same layout as codec::z::leftovers_buf).
constexpr unsigned int leftovers_min_size = 68;

struct stream_state;  // the libbzip2 stream

class common : public codec::common_buffer, public codec::block_state {
 public:
  explicit common(std::streambuf* sb);
  ~common();

  std::streambuf* get_streambuf() const { return _sb; }
  unsigned long long input_count() const;
  unsigned long long output_count() const;

 protected:
  stream_state* z_strm;  // owned
};

// Compresses what is written to it into blocks. One bzip2 stream is open at a time, finished once
// more than level * 100,000 bytes were taken in, on sync and on destruction. A stream whose
// compressed size exceeds the output buffer goes out as blocks of 4,177,932 bytes and the rest;
// those blocks are written under one hold of the mutex so that no other writer's block comes
// between them. A take-in that fails, for instance a block write that raises compress_error
// ("io error"), loses its stream; the writer goes on with a new one. Bases: codec::ostreambuf and
// common, through block_ostreambuf.
class ostreambuf : public block_ostreambuf<ostreambuf, common> {
 public:
  explicit ostreambuf(std::streambuf* sb);  // level 9
  // A level that libbzip2 refuses raises compress_error.
  ostreambuf(std::streambuf* sb, int level);
  // A failure while finishing is printed as one line on standard error; see codec::z::ostreambuf.
  ~ostreambuf() override;

  std::streampos get_block_start() const { return block_start; }

 private:
  friend class block_ostreambuf<ostreambuf, common>;
  // Compression side of the shared take-in.
  static constexpr int short_write = -6;  // BZ_IO_ERROR
  std::streamoff threshold() const;
  void compress(const char* p, std::size_t n, detail::mutex_hold& hold);
  void finish(const char* p, std::size_t n, detail::mutex_hold& hold);
  int end_stream();
  int begin_stream();
  void reset_output();
  std::size_t input_left() const;
  void write_out(detail::mutex_hold& hold);
  [[noreturn]] void raise_error(int code);

  int level;
};

// Reads blocks and hands out the decompressed bytes; see codec::z::istreambuf. A block that
// starts a stream written at any level is decoded as it is. A block that starts inside a bzip2
// stream (after positioning, or read by another reader of the same file) is decoded from the
// first bzip2 block whose magic begins within its first 9 bytes, at any bit alignment; the
// combined CRC of such a stream cannot match and is not taken as an error. Bases: std::streambuf
// and common, through block_istreambuf.
class istreambuf : public block_istreambuf<istreambuf, common> {
 public:
  istreambuf(std::streambuf* sb, int* left, unsigned int left_size);
  ~istreambuf() override;

  std::streampos get_block_start() const { return block_start; }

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
  // The code of data that do not match their framing (libbzip2's BZ_DATA_ERROR).
  static constexpr int data_error = -4;

  // The stream was picked up after its start: its combined CRC cannot match.
  bool resynced = false;
};

}  // namespace bz

extern template class block_ostreambuf<bz::ostreambuf, bz::common>;
extern template class block_istreambuf<bz::istreambuf, bz::common>;

}  // namespace codec

#endif

// What the zlib and bzip2 block streams share: the block position and mutex hand-over of their
// common parts, and the writers' and readers' block handling. Each codec's stream buffer derives
// from block_ostreambuf or block_istreambuf with itself and its common part, and supplies only
// its compression calls, as private members reached by that base.
#ifndef CODEC_BLOCK_HPP
#define CODEC_BLOCK_HPP

#include <pthread.h>

#include <codec/common.hpp>

#include <cstddef>
#include <ios>
#include <streambuf>

namespace codec {
namespace detail {
class mutex_hold;
}

// Block position and the handed-in mutex; a base of each codec's common part, beside
// common_buffer.
class block_state {
 public:
  // The record stream's mutex while it is handed in (null takes it back). The buffer locks it
  // only while it touches the underlying stream buffer, and sets this member to null while it
  // holds the lock so that nested operations do not lock it again.
  void set_streambuf_mutex(pthread_mutex_t* m) { streambuf_mutex = m; }
  pthread_mutex_t* get_streambuf_mutex() const { return streambuf_mutex; }

 protected:
  std::streampos block_start = 0;
  std::streamoff block_offset = 0;
  pthread_mutex_t* streambuf_mutex = nullptr;
};

// Takes bytes in through the put area and writes each finished stream as blocks: a 4-byte
// big-endian length and that many bytes. Writer supplies threshold(), compress(p, n, hold),
// finish(p, n, hold) (the last bytes, then the stream's end and its blocks through put_block),
// end_stream() and begin_stream() (the library's code, 0 for success), reset_output(),
// input_left(), raise_error(code) and short_write, the code of a block not written whole.
template <class Writer, class Common>
class block_ostreambuf : public codec::ostreambuf, public Common {
 public:
  std::streamoff get_block_offset() const { return this->block_offset; }

 protected:
  explicit block_ostreambuf(std::streambuf* sb);
  ~block_ostreambuf() override;

  // Finishes the current stream (writing it if it holds data) and syncs the underlying buffer,
  // holding the mutex throughout; returns the bytes taken in by this call, or -1 when the
  // underlying buffer's sync fails.
  int sync() override;
  std::streamsize xsputn(const char* buffer, std::streamsize n) override;
  int_type overflow(int_type c) override;

  // Writes one block, taking the mutex into hold first if it is not held yet; hold keeps it until
  // the take-in is done, so that no other writer's block comes between the blocks of one stream.
  void put_block(detail::mutex_hold& hold, const char* data, std::size_t length);
  // For the writer's destructor: finishes as sync does. A failure cannot be passed on from there:
  // its what() text is printed as one line on standard error, and the mutex is released.
  void finish_quietly(const char* codec_name, const char* module) noexcept;

 private:
  Writer& writer() { return static_cast<Writer&>(*this); }
  // The waiting bytes, then the caller's; finishes the stream when asked or once more than the
  // writer's threshold was taken in. A failure loses the stream: the writer goes on with a new one.
  int take_in(bool finish, const char* appendbuf, std::streamsize appendsize);
};

// Reads blocks from the underlying stream buffer and hands out their decompressed bytes, with
// positioning and the read-ahead area shared by the readers of one underlying buffer. Reads
// shorter than small_read are served from the get area, filled from one block at a time; longer
// ones are decompressed straight to the caller. Reader supplies set_input, input_left,
// set_output, output_left, step() (one decompression step over the current input, calling
// stream_ended() when the stream ends, setting pending, and fail(code) on a failure),
// restart() (a new stream over the gathered input, then one step), raise_failure(code) (the
// failure's report and exception) and raise_cut() (the exception of cut data).
//
// Data that ends between two blocks, or inside a length field, with the last stream ended, ends
// cleanly. Data that ends inside a block (fewer bytes than its length field says) or inside a
// stream that has not ended is cut: once every byte decoded before the cut is out, the read that
// reaches the cut raises, and every read after it does again, without a report. A block whose
// length does not match its stream (the stream ends before the block, or a stream that goes on
// meets a length field that starts unframed data) fails as damaged data does.
template <class Reader, class Common>
class block_istreambuf : public std::streambuf, public Common {
 public:
  // Requests the position (underlying offset of a block's length field, uncompressed bytes into
  // the stream that begins there), applied at the next take of any kind. Only a start above 0
  // counts as a start (a data file's header lies before its first block); (0, 0) requests
  // nothing. A later position in the current block skips forward, any other reads its block
  // again.
  void set_new_position(std::streamoff start, unsigned int offset);

  std::streamoff get_block_offset() const;
  std::streamsize get_block_size() const { return block_size; }

  // True when every byte decoded has been taken, no failure or position is pending, and the last
  // stream ended in the block that held it: the next block starts a new stream. The read-ahead
  // area then holds only bytes of that next block.
  bool at_stream_boundary() const;
  // Whether (start, offset) lies ahead of the next byte to take in the block being read, so that
  // set_new_position reaches it by decoding on, without reading the block again.
  bool holds_ahead(std::streamoff start, std::streamoff offset) const {
    return new_block_start == 0 && new_block_offset == 0 && held_end == nullptr && block_size > 0 &&
           !held_failure && !end && start == std::streamoff(this->block_start) && offset >= get_block_offset();
  }
  // Forgets what was read and decoded: the next take reads the block at underlying offset
  // `start` as the start of a new stream. The read-ahead area is emptied.
  void restart_at(std::streamoff start);
  // Off: a failure is raised without the report that a failed step prints, for a reader that
  // decodes ahead of need and leaves the failure to be met again.
  void report_failures(bool on) { reporting = on; }
  // True when the last failure raised was a cut in the data, not damaged data.
  bool truncated() const { return cut && !held_failure; }
  // The compressed data end here (a status token switched compression): whether the current
  // stream ended whole within its blocks, with nothing decoded after what was taken. A stream
  // whose end the decoder has not met yet is decoded on to it, through the blocks it goes on
  // into, never into a block after its end. `was_cut` tells data that stopped inside a block or
  // a stream from damaged data. Raises nothing.
  bool ended_whole(bool& was_cut);

 protected:
  block_istreambuf(std::streambuf* sb, int* left);
  ~block_istreambuf() override;

  // Returns n when all n bytes were delivered, else -1.
  std::streamsize xsgetn(char* buffer, std::streamsize n) override;
  int_type underflow() override;

  // The stream of the current input has ended: the input left is dropped. If the stream took
  // some of the next block's bytes given with the look-ahead, that block belongs to it; else the
  // next block starts a new stream. A block read whole whose stream ends before the block does
  // does not match its length: the reader fails (Reader::data_error).
  void stream_ended();

  // True while the get area is being filled: the reader may then decode to a stream's end in one
  // call.
  bool filling = false;
  // The last step filled its output: the decoder may hold more output without further input.
  bool pending = false;
  // Holds a failed step's code for the read that reaches the bytes the decoder stopped at;
  // the reader's raise_failure then reports and raises it.
  void fail(int code) {
    held_failure = true;
    held_code = code;
  }
  bool held_failure = false;
  int held_code = 0;
  bool reporting = true;

  bool end = false;
  bool cut = false;   // the data ended inside a block or inside a stream
  bool open = false;  // a stream has taken input and not ended
  std::streamoff block_size = 0;
  std::streampos block_next = 0;
  std::streamoff new_block_start = 0;
  unsigned int new_block_offset = 0;
  int* leftovers;
  char* counted;              // get-area bytes before this have been counted into block_offset
  char* held_end = nullptr;   // end of the get area while a position is pending
  std::size_t fed_ahead = 0;  // bytes of the next block at the end of the current input
  bool ended_ahead = false;   // the stream ended in those bytes
  std::size_t ahead_used = 0;  // and took this many of them
  std::size_t gathered = 0;   // input bytes of the block just read

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }
  bool failed() const { return held_failure; }
  [[noreturn]] void raise_held();
  // The end of the data met by a read: raises when the data was cut.
  void check_cut() {
    if (end && cut) reader().raise_cut();
  }
  void count_taken();
  void apply_pending();
  bool fill();
  std::size_t decompress(char* dst, std::size_t n);
  std::size_t get_data(std::streambuf* sb, std::size_t pos, std::size_t n);
  void read_block();
};

}  // namespace codec

#endif

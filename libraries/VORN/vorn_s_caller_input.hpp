// The caller's stream buffer as the input stream reads it. Private to the runtime.
#ifndef VORN_S_CALLER_INPUT_HPP
#define VORN_S_CALLER_INPUT_HPP

#include <cstdint>
#include <ios>
#include <streambuf>
#include <string>

namespace vorn_s {
namespace detail {

// The only reader of the caller's stream buffer: nothing else reads it, moves it or asks where
// it stands. It counts the offset of the next byte it hands out, from the place the buffer
// told at the start, or from 0 for a buffer that cannot tell (the start of the caller's data),
// instead of asking the buffer.
//
// A read gives bytes, or stops: at the end of the data (the buffer gave fewer bytes than asked
// and reported nothing) or at a failure (the buffer threw), each at its place. A stop holds
// until the stream is repositioned (restart): no read takes a byte at or past it, so that a
// buffer that goes on after a failure or a short read never hands out bytes that do not follow
// those before it. Stepping back behind the stop, as the input does when a decompressor takes
// over a block, reads those bytes again up to the stop.
//
// The decompressors read it as a stream buffer; a stop reads there as the end of their data,
// and the input stream asks `stopped()` to tell a failure from it.
//
// Used under the stream mutex, or by the one thread that claimed the reading (claim) outside it.
class caller_input final : public std::streambuf {
 public:
  enum class stop { none, end, failure };
  struct result {
    std::streamsize got;
    stop how;  // none when every byte asked for came
  };

  explicit caller_input(std::streambuf* sb);

  // Up to n bytes into dst.
  result read(char* dst, std::streamsize n);
  // One byte, as sbumpc; EOF where the input stops.
  int bump();

  // The offset of the next byte read.
  int64_t position() const { return m_count; }
  // The stop met so far, none before one.
  stop stopped() const { return m_stop; }
  int64_t stop_place() const { return m_stop_at; }
  // Whether a read from the current place gets nothing.
  bool at_stop() const { return !carrying() && m_stop != stop::none && m_count >= m_stop_at; }

  // Moves the buffer to offset `to`; false, with nothing changed, when it cannot go there. The
  // stop stays: the bytes before it may be read again.
  bool seek(int64_t to);
  // Whether the buffer moves back to where it stands, tried once: the read-ahead and the block
  // hand-over, which read past the item being taken, need it.
  bool can_step_back();
  // A setPosition: the buffer moves to `to` and the input starts again there, with no stop and
  // nothing carried or held. False, with nothing changed, when the buffer cannot go there.
  bool restart(int64_t to);

  // The decompressor's look-ahead area: the bytes it read past its last block.
  int* leftovers() { return m_leftovers; }
  unsigned leftovers_size() const { return unsigned(sizeof m_leftovers); }
  int held() const { return m_leftovers[0]; }
  void drop_held() { m_leftovers[0] = 0; }
  // The buffer steps back over the bytes held, which are then read again; false, with nothing
  // changed, when it cannot.
  bool step_back_held();
  // Compression ends: the bytes held begin the next plain item. The buffer steps back over them,
  // or, when it cannot, they are carried: every read takes them before the buffer's own.
  void give_back_held();

  // The reading outside the stream mutex: one thread at a time, and none while a setPosition
  // waits to move the buffer (moving). Claimed and released under the mutex.
  bool claim() {
    if (m_reading || m_moving) return false;
    m_reading = true;
    return true;
  }
  void release() { m_reading = false; }
  bool reading() const { return m_reading; }
  void set_moving(bool on) { m_moving = on; }

 protected:
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  std::streamsize showmanyc() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  bool carrying() const { return m_carried < m_carry.size(); }
  void stop_at(stop how, int64_t at);
  // Of n bytes, those before the stop.
  std::streamsize room(std::streamsize n) const;

  std::streambuf* const m_sb;
  int64_t m_count = 0;
  stop m_stop = stop::none;
  int64_t m_stop_at = 0;
  int m_can_step_back = -1;  // -1 until tried
  bool m_reading = false;
  bool m_moving = false;
  std::string m_carry;
  size_t m_carried = 0;
  int m_leftovers[100];
};

}  // namespace detail
}  // namespace vorn_s

#endif  // VORN_S_CALLER_INPUT_HPP

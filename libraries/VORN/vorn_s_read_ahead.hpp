// The plain read-ahead of the input stream for several threads. Private to the runtime.
#ifndef VORN_S_READ_AHEAD_HPP
#define VORN_S_READ_AHEAD_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <ios>
#include <vector>

#include "vorn_s_base.hpp"

namespace vorn_s {
namespace detail {

// Plain input read ahead for several threads sharing one stream: the caller's buffer is read in
// chunks without the stream lock, so that under the lock a thread only takes its item. One
// thread at a time reads the buffer, chunk after chunk, claiming a free chunk after it took an
// item or when the item it takes needs one (caller_input::claim); the thread whose item is being
// taken (the taker) keeps the others waiting while it waits for a chunk. Once a read stops
// (caller_input::stopped), no chunk is read after it: the taker takes what the chunks hold, and
// the input's stop is then met at its place. A record that lies within one chunk is
// not copied: the chunk's buffer stays pinned while the thread decodes the record there. A chunk
// whose buffer is still pinned when it is to be read again gets a spare buffer instead, so that
// a thread descheduled amid a record holds up no one. Every member but the pins is used under
// the stream mutex; the object is aligned so that none of it shares a cache line with other
// data.
struct alignas(64) read_ahead {
  static constexpr int k_chunks = 4;
  static constexpr size_t k_max_buffers = 2 * k_chunks;  // beyond it a fill waits for a pin to go
  struct buffer {
    explicit buffer(std::streamsize n) : data(make_buffer(size_t(n))), capacity(n) {}
    buffer_ptr data;
    std::streamsize capacity;
    bool in_chunk = false;
    // Threads decoding a record in the buffer. Released without the mutex, once per record: on a
    // line of its own, away from what the taker reads.
    alignas(64) std::atomic<int> pins{0};
  };
  struct chunk {
    buffer* buf = nullptr;
    int64_t start = -1;        // input offset of its first byte, set when it is claimed
    std::streamsize size = 0;  // bytes read into it
    bool full = false;         // read, and not yet taken whole
  };

  read_ahead() = default;
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;

  chunk& at(uint64_t seq) { return chunks[seq % k_chunks]; }

  // Moves the take position n bytes on in chunk take_seq; a chunk taken to its end is free again.
  void take(chunk& c, std::streamsize n) {
    take_pos += n;
    if (take_pos == c.size) {
      base += c.size;
      take_pos = 0;
      c.full = false;
      ++take_seq;
    }
  }

  // A buffer of `capacity` bytes that no chunk holds and no thread pins, made when there is none
  // and fewer than `limit` buffers exist; null otherwise. Throws std::bad_alloc.
  buffer* spare(std::streamsize capacity, size_t limit) {
    for (const std::unique_ptr<buffer>& b : buffers)
      if (!b->in_chunk && b->capacity == capacity && b->pins.load() == 0) return b.get();
    if (buffers.size() >= limit) return nullptr;
    std::unique_ptr<buffer> made(new buffer(capacity));
    buffers.push_back(std::move(made));
    return buffers.back().get();
  }
  void give(chunk& c, buffer* b) {
    if (c.buf) c.buf->in_chunk = false;
    c.buf = b;
    b->in_chunk = true;
  }
  // The buffer chunk `seq` is read into: its own, or a spare one in place of its own while that
  // is pinned or for a chunk that has none yet; null while every buffer is pinned or held.
  buffer* fill_buffer(uint64_t seq) {
    chunk& c = at(seq);
    if (c.buf && c.buf->pins.load() == 0) return c.buf;
    buffer* b = nullptr;
    try {
      b = spare(c.buf ? c.buf->capacity : chunk_size, k_max_buffers);
    } catch (const std::bad_alloc&) {
    }
    if (b) give(c, b);
    return b;
  }
  // Buffers of the chunk size that no chunk holds and no thread pins.
  size_t ready() const {
    size_t n = 0;
    for (const std::unique_ptr<buffer>& b : buffers)
      if (!b->in_chunk && b->capacity == chunk_size && b->pins.load() == 0) ++n;
    return n;
  }

  // The input offset of the next byte to take.
  int64_t position() const { return base + take_pos; }

  bool active = false;
  uint64_t take_seq = 0;  // chunks [take_seq, fill_seq) are being read or held
  uint64_t fill_seq = 0;
  std::streamsize take_pos = 0;  // in chunk take_seq
  int64_t base = 0;              // input offset of chunk take_seq's first byte
  bool ended = false;  // the read of the last chunk stopped: no chunk is read after it
  int making = 0;             // buffers being made outside the lock (make_ready_buffer)
  bool cannot_make = false;   // the heap refused one: fills make their own when they can
  // A file buffer reads a request larger than itself straight into the chunk: with chunks
  // smaller than the caller's buffer (1 MiB is a common choice) every byte is copied twice. A
  // chunk takes one large page (allocate_buffer), whole.
  static constexpr std::streamsize k_chunk_size = std::streamsize(2) << 20;
  // Both set at every start, from the tests' switches (stream_switches).
  std::streamsize chunk_size = k_chunk_size;
  bool copy_behind_reading = true;  // see take_in_place
  chunk chunks[k_chunks];
  std::vector<std::unique_ptr<buffer>> buffers;  // those of the chunks and the spare ones
};

}  // namespace detail
}  // namespace vorn_s

#endif  // VORN_S_READ_AHEAD_HPP

// The input stream's reading of the caller's buffer for several threads: the position count
// the decompressor reads through, and the plain read-ahead. Private to the runtime.
#ifndef VORN_S_READ_AHEAD_HPP
#define VORN_S_READ_AHEAD_HPP

#include <pthread.h>

#include <codec/bz.hpp>
#include <codec/z.hpp>

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "vorn_s_stream.hpp"

namespace vorn_s {
namespace detail {

// Reads up to n bytes from the caller's buffer, which stands at `at` (-1: not known), into dst;
// the bytes read. A buffer that throws has failed where it stands then: `failed` is set, and the
// bytes it gave before that place are in dst, as a short read leaves them, and count as read;
// -1 when that place is not known, and with it which bytes were read.
inline std::streamsize read_caller(std::streambuf* sb, char* dst, std::streamsize n, int64_t at, bool& failed) {
  failed = false;
  try {
    const std::streamsize got = sb->sgetn(dst, n);
    return got > 0 ? got : 0;
  } catch (...) {
  }
  failed = true;
  int64_t here = -1;
  try {
    here = int64_t(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in));
  } catch (...) {
  }
  return at >= 0 && here >= at && here - at <= n ? std::streamsize(here - at) : -1;
}

// The caller's stream buffer as the stream reads it: bytes pass straight through, and the
// position asked for before and after every block comes from the stream's own count instead of
// a seek. Bytes that a decompressor read past the end of its data from a buffer that cannot step
// back are carried: every reader, plain or compressed, takes them before the buffer's own. A
// read that comes short or throws ends the input at that place for every reader, until the
// stream is repositioned (`moves` changes): a buffer that goes on afterwards would give bytes
// that no longer follow the records read. Used under the stream mutex, like the count.
class counted_source final : public std::streambuf {
 public:
  counted_source(std::streambuf* sb, position_count& count, const std::atomic<uint64_t>& moves)
      : m_sb(sb), m_count(count), m_moves(moves) {}

  void carry(const char* data, size_t n) {
    m_carry.assign(data, n);
    m_carried = 0;
  }
  bool carrying() const { return m_carried < m_carry.size(); }
  std::streamsize take_carry(char* dst, std::streamsize n) {
    const std::streamsize k = std::min(n, std::streamsize(m_carry.size() - m_carried));
    std::memcpy(dst, m_carry.data() + m_carried, size_t(k));
    m_carried += size_t(k);
    return k;
  }

  // The input ends at offset `at` of the caller's buffer (-1: wherever it stands); a reader that
  // already stands there, or where the count is not known, reads nothing more.
  void end_at(int64_t at) {
    m_end = at;
    m_end_moves = m_moves.load(std::memory_order_relaxed);
  }
  bool ended() const { return m_end_moves == m_moves.load(std::memory_order_relaxed); }

 protected:
  int_type underflow() override {
    if (carrying()) return traits_type::to_int_type(m_carry[m_carried]);
    if (ended() && room(1) == 0) return traits_type::eof();
    int_type c = traits_type::eof();
    try {
      c = m_sb->sgetc();
    } catch (...) {
      // Failed where it stands, when the buffer tells the place the count has.
      const int64_t here = m_count.known();
      m_count.drop();
      end_at(here >= 0 && m_count.get(m_sb, std::ios_base::in) == here ? here : -1);
      return c;
    }
    if (traits_type::eq_int_type(c, traits_type::eof())) end_at(m_count.known());
    return c;
  }
  int_type uflow() override {
    char c;
    return xsgetn(&c, 1) == 1 ? traits_type::to_int_type(c) : traits_type::eof();
  }
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    const std::streamsize carried = carrying() ? take_carry(s, n) : 0;
    if (carried == n) return carried;
    s += carried;
    n -= carried;
    const std::streamsize want = ended() ? room(n) : n;
    bool failed = false;
    const std::streamsize got = want > 0 ? read_caller(m_sb, s, want, m_count.known(), failed) : 0;
    if (got < 0) {
      m_count.drop();
      end_at(-1);
      return carried;
    }
    m_count.advance(got);
    if (failed || got < n) end_at(m_count.known());
    return carried + got;
  }
  std::streamsize showmanyc() override {
    const std::streamsize own = ended() ? 0 : m_sb->in_avail();
    return carrying() ? std::streamsize(m_carry.size() - m_carried) + std::max<std::streamsize>(own, 0) : own;
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (off == 0 && dir == std::ios_base::cur) return pos_type(off_type(m_count.get(m_sb, which)));
    return moved(m_sb->pubseekoff(off, dir, which));
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return moved(m_sb->pubseekpos(pos, which));
  }

 private:
  pos_type moved(pos_type at) {
    carry(nullptr, 0);
    if (at == pos_type(off_type(-1)))
      m_count.drop();
    else
      m_count.set(int64_t(off_type(at)));
    return at;
  }
  // Of n bytes, those before the end of the input.
  std::streamsize room(std::streamsize n) {
    const int64_t here = m_count.get(m_sb, std::ios_base::in);
    if (m_end < 0 || here < 0 || here >= m_end) return 0;
    return std::streamsize(std::min<int64_t>(n, m_end - here));
  }

  std::streambuf* m_sb;
  position_count& m_count;
  const std::atomic<uint64_t>& m_moves;
  uint64_t m_end_moves = ~uint64_t(0);
  int64_t m_end = -1;
  std::string m_carry;
  size_t m_carried = 0;
};

// Records that lie whole where the read-ahead or a unit holds them, dealt out one per call to
// whichever thread asks next. The taker that finds them after its own record publishes a run of
// them under the stream lock, pinning their buffer once per record; any reader then claims the
// next one with one atomic step, without the lock. Nothing is kept for a thread between its
// calls: a thread that stops, pauses or ends strands nothing, and a reposition withdraws what is
// left. The taker claims from the run before it takes anything after it, so records are still
// dealt out in file order. Published and withdrawn under the stream mutex only.
struct alignas(64) dealer {
  static constexpr uint32_t k_records = 4;
  struct record {
    const char* data;  // its size word
    int32_t size;
    int64_t start;   // the position it reports: its offset, or its block
    int64_t offset;  // its offset in that block
    int status;      // the status bits in force for it
    std::atomic<int>* pins;
  };

  // Claims the next record of the run into `r`; false once the run is used up.
  bool claim(record& r) {
    uint64_t s = m_state.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t count = uint32_t(s & 0xffff), next = uint32_t(s >> 16 & 0xffff);
      if (next >= count) return false;
      // Read before the claim: the run cannot be replaced until its last record is claimed, so
      // a claim that succeeds has read this run's record.
      const slot& sl = m_slots[next];
      r.data = sl.data.load(std::memory_order_relaxed);
      r.size = sl.size.load(std::memory_order_relaxed);
      r.start = sl.start.load(std::memory_order_relaxed);
      r.offset = sl.offset.load(std::memory_order_relaxed);
      r.status = m_status.load(std::memory_order_relaxed);
      r.pins = m_pins.load(std::memory_order_relaxed);
      if (m_state.compare_exchange_weak(s, s + (uint64_t(1) << 16), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        return true;
    }
  }
  // Under the mutex, with the run used up: publishes `count` records lying in the buffer whose
  // pins are `pins`, one pin each already taken.
  void publish(const record* records, uint32_t count, int status, std::atomic<int>* pins) {
    for (uint32_t i = 0; i < count; ++i) {
      m_slots[i].data.store(records[i].data, std::memory_order_relaxed);
      m_slots[i].size.store(records[i].size, std::memory_order_relaxed);
      m_slots[i].start.store(records[i].start, std::memory_order_relaxed);
      m_slots[i].offset.store(records[i].offset, std::memory_order_relaxed);
    }
    m_status.store(status, std::memory_order_relaxed);
    m_pins.store(pins, std::memory_order_relaxed);
    m_state.store(next_generation() | count, std::memory_order_release);
    published += count;
  }
  // Under the mutex: ends the run; the number of records nobody claimed, their buffer's pins
  // and the position the first of them reports.
  int withdraw(std::atomic<int>*& pins, int64_t& first) {
    const uint64_t s = m_state.exchange(next_generation(), std::memory_order_acq_rel);
    const uint32_t count = uint32_t(s & 0xffff), next = uint32_t(s >> 16 & 0xffff);
    pins = m_pins.load(std::memory_order_relaxed);
    if (next >= count) return 0;
    first = m_slots[next].start.load(std::memory_order_relaxed);
    return int(count - next);
  }

  uint64_t published = 0;  // records, under the mutex

 private:
  struct slot {
    std::atomic<const char*> data{nullptr};
    std::atomic<int32_t> size{0};
    std::atomic<int64_t> start{0};
    std::atomic<int64_t> offset{0};
  };
  // Under the mutex, the only writer of the generation.
  uint64_t next_generation() const {
    return ((m_state.load(std::memory_order_relaxed) >> 32) + 1) << 32;
  }

  // The generation (above bit 32), the records claimed (bits 16 to 31) and their count.
  std::atomic<uint64_t> m_state{0};
  std::atomic<int> m_status{0};
  std::atomic<std::atomic<int>*> m_pins{nullptr};
  slot m_slots[k_records];
};

// Plain input read ahead for several threads sharing one stream: the caller's buffer is read in
// chunks without the stream lock, so that under the lock a thread only takes its item. One
// thread at a time reads the buffer, chunk after chunk, claiming a free chunk after it took an
// item or when the item it takes needs one; the thread whose item is being taken (the taker)
// keeps the others waiting while it waits for a chunk. A record that lies within one chunk is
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

  read_ahead() {
    pthread_cond_init(&changed, nullptr);
    pthread_cond_init(&turn_free, nullptr);
  }
  ~read_ahead() {
    pthread_cond_destroy(&turn_free);
    pthread_cond_destroy(&changed);
  }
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
  const void* taker = nullptr;  // the private data of the thread taking an item
  uint64_t take_seq = 0;        // chunks [take_seq, fill_seq) are being read or held
  uint64_t fill_seq = 0;
  std::streamsize take_pos = 0;  // in chunk take_seq
  int64_t base = 0;              // input offset of chunk take_seq's first byte
  bool filling = false;          // a thread reads chunk fill_seq - 1 from the caller's buffer
  bool ended = false;            // a read came short or failed: nothing follows the chunks held
  int seekable = -1;             // the buffer seeks to where it is: -1 until tried
  // A setPosition waits for the caller's buffer: no chunk or block is claimed meanwhile.
  bool moving = false;
  int waiters = 0;
  int making = 0;             // buffers being made outside the lock (make_ready_buffer)
  bool cannot_make = false;   // the heap refused one: fills make their own when they can
  // A file buffer reads a request larger than itself straight into the chunk: with chunks
  // smaller than the caller's buffer (1 MiB is a common choice) every byte is copied twice. A
  // chunk takes one large page (allocate_buffer), whole.
  std::streamsize chunk_size = std::streamsize(2) << 20;
  uint64_t fills = 0;
  uint64_t in_place = 0;  // records taken where they lie
  bool copy_behind_reading = true;  // see take_in_place; off only in tests that count in_place
  pthread_cond_t changed;  // a chunk was read, a taker finished, the read-ahead stopped
  // The threads waiting for the turn wait apart, so that a chunk read wakes only those waiting
  // for a chunk, and a turn ended wakes one thread to take it.
  pthread_cond_t turn_free;
  int turn_waiters = 0;
  chunk chunks[k_chunks];
  std::vector<std::unique_ptr<buffer>> buffers;  // those of the chunks and the spare ones
  // Threads waiting under the mutex for a buffer's pins to go: the last thread to release a pin
  // then takes the mutex to wake them. Incremented before the pins are looked at, so that either
  // the waiter sees the pin gone or the releaser sees the waiter. Read with every pin released.
  alignas(64) std::atomic<int> pin_waiters{0};
};

// Compressed input handed out for several threads: the blocks of the caller's buffer are read
// in file order, one thread at a time, each into a unit of its own, and decoded outside the lock
// by the thread that read it, in parallel with the others; items are then taken from the units
// in file order, so that every status token takes effect at its place. A unit holds one block
// whose stream starts and ends within it. Any other block (unframed data, a stream running on
// into the next block, a decoding failure, a block larger than k_max_block or a unit larger than
// k_max_output, a cut-off block) is left to the stream's decompressor, which reads on from that
// block's start as one thread would. Every member is used under the stream mutex, except a
// unit's buffers while the thread that claimed it reads and decodes it.
struct block_ahead {
  static constexpr uint64_t k_max_units = 32;  // and four per reading thread
  static constexpr size_t k_max_output = size_t(1) << 22;
  // Blocks read ahead stop at this many bytes of blocks or of their decoded data (one block at
  // least); a unit's buffers larger than k_max_output are not kept for the next block.
  static constexpr size_t k_max_ahead = size_t(1) << 23;
  static constexpr size_t k_max_out_ahead = size_t(1) << 24;
  // A larger block is left to the decompressor without being decoded in a unit: the writers cut
  // only streams of megabytes into several blocks, so such a block most likely begins one, and
  // decoding it in a unit would be work thrown away.
  static constexpr size_t k_max_block = size_t(1) << 20;
  enum class state { reading, decoding, ready, unusual, end_of_data };
  struct unit {
    int64_t start = 0;  // underlying offset of the block's length field
    int64_t end = 0;    // of the byte after its data
    int compression = 0;
    state st = state::end_of_data;
    std::unique_ptr<char[]> raw;  // the length field and the data
    size_t raw_size = 0, raw_capacity = 0;
    std::unique_ptr<char[]> out;  // the decoded bytes
    size_t size = 0, out_capacity = 0;
    // Threads decoding a record where it lies in `out`: the unit is not read into again until
    // they are done. Released without the mutex, as the read-ahead's pins are.
    alignas(64) std::atomic<int> pins{0};
  };

  unit& at(uint64_t seq) { return units[seq % k_max_units]; }

  bool active = false;
  int compression = 0;
  uint64_t take_seq = 0;  // units [take_seq, fill_seq) are being decoded or held
  uint64_t fill_seq = 0;
  size_t take_pos = 0;  // in unit take_seq
  bool ended = false;   // the last unit read is not an ordinary one: none is read after it
  bool reading = false;  // a thread reads a block from the caller's buffer, outside the lock
  int decoding = 0;      // units being decoded outside the lock
  int seekable = -1;    // the caller's buffer seeks to where it is: -1 until tried
  size_t raw_ahead = 0;  // bytes of the blocks in units [take_seq, fill_seq)
  size_t out_ahead = 0;  // and of what those decoded so far gave
  // After a block left to the decompressor, the units wait `skip` streams before they take over
  // again, twice as many after each further such block: a file whose streams all run over
  // several blocks is decoded once, not once in a unit and again by the decompressor.
  unsigned skip = 0, penalty = 0;
  unit units[k_max_units];
};

// The bytes of one unit as the codec buffer reads them: seeks and positions in the offsets of
// the caller's buffer, so that the codec sees the block where it lies in the file.
class unit_source final : public std::streambuf {
 public:
  void set(char* data, size_t n, int64_t start) {
    setg(data, data, data + n);
    m_start = start;
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type base = dir == std::ios_base::beg ? -m_start : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
    const off_type to = base + off;
    if (to < 0 || to > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + to, egptr());
    return pos_type(m_start + to);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  int64_t m_start = 0;
};

// A thread's decoder of units: a codec buffer over the unit's bytes, made for one compression
// and kept while the thread reads.
class unit_inflater {
 public:
  explicit unit_inflater(int compression);
  ~unit_inflater();
  unit_inflater(const unit_inflater&) = delete;
  unit_inflater& operator=(const unit_inflater&) = delete;

  int compression() const { return m_compression; }
  // Decodes the unit's block into its output; false when the block is not one a unit holds.
  bool decode(block_ahead::unit& u);

 private:
  int m_compression;
  unit_source m_source;
  int m_leftovers[32];
  std::unique_ptr<codec::z::istreambuf> m_z;
  std::unique_ptr<codec::bz::istreambuf> m_bz;
};

}  // namespace detail
}  // namespace vorn_s

#endif  // VORN_S_READ_AHEAD_HPP

// The plain read-ahead of the input stream: while several threads read plain input, the
// caller's buffer is read in chunks outside the stream lock, and records are taken from the
// chunks in file order, in place where they lie within one.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "vorn_s_blocks.hpp"
#include "vorn_s_caller_input.hpp"
#include "vorn_s_hand_out.hpp"
#include "vorn_s_read_ahead.hpp"
#include "vorn_s_stream_impl.hpp"

namespace vorn_s {

using namespace detail;

namespace {
// Larger records are decoded in place even right behind the reading: copying them under the lock
// holds up every thread for longer than decoding them there slows the reading.
constexpr int64_t k_copied_behind_reading = 64 * 1024;
}  // namespace

// ---- The read-ahead. Every member runs under the stream mutex, which the thread holds itself.

// While another thread's item is taken, a waiting thread makes a buffer for the chunks to come
// and touches its pages, so that the thread reading the caller's buffer, which the others wait
// for, does not fault them in itself: with every thread faulting in its records' storage at
// once, new pages cost it several times what reading into them does. At most one buffer per
// reading thread is kept ready, since each may hold one while it decodes a record there; false
// when none is made.
bool istream::make_ready_buffer() {
  detail::read_ahead& ra = *m_read_ahead;
  const size_t readers = size_t(m_readers.load(std::memory_order_relaxed));
  if (!ra.active || ra.cannot_make || ra.buffers.size() + size_t(ra.making) >= detail::read_ahead::k_max_buffers ||
      ra.ready() + size_t(ra.making) >= readers)
    return false;
  const std::streamsize capacity = ra.chunk_size;
  ++ra.making;
  pthread_mutex_unlock(&m_streambuf_mutex);
  std::unique_ptr<detail::read_ahead::buffer> made;
  try {
    made.reset(new detail::read_ahead::buffer(capacity));
    for (std::streamsize at = 0; at < capacity; at += 4096) made->data[size_t(at)] = 0;
  } catch (const std::bad_alloc&) {
    made.reset();
  }
  pthread_mutex_lock(&m_streambuf_mutex);
  --ra.making;
  bool kept = false;
  try {
    if (made) {
      ra.buffers.push_back(std::move(made));
      kept = true;
    }
  } catch (const std::bad_alloc&) {
  }
  if (!kept) ra.cannot_make = true;
  return true;
}

// Starts reading ahead for a plain item when two threads or more read, none holds a
// decompressor, the input has not stopped and the caller's buffer can step back: it is left at
// the end of the last item taken when the read-ahead stops.
void istream::start_read_ahead() {
  detail::read_ahead& ra = *m_read_ahead;
  if (ra.active || m_decoder.m_xcmp || m_blocks->active || m_readers.load(std::memory_order_relaxed) < 2 ||
      m_input->stopped() != caller_input::stop::none || !m_input->can_step_back())
    return;
  const int64_t at = m_input->position();
  const int64_t asked = stream_switches::read_ahead_chunk.load(std::memory_order_relaxed);
  ra.chunk_size = asked == 0 ? detail::read_ahead::k_chunk_size : std::streamsize(std::max<int64_t>(asked, 1));
  ra.copy_behind_reading = stream_switches::copy_behind_reading.load(std::memory_order_relaxed);
  // The first chunk gets a buffer of the chunk size, the others one when they are first read
  // (made meanwhile by the threads waiting for their turn); buffers of another size go once
  // unpinned.
  for (detail::read_ahead::chunk& c : ra.chunks)
    if (c.buf && c.buf->capacity != ra.chunk_size) {
      c.buf->in_chunk = false;
      c.buf = nullptr;
    }
  try {
    if (!ra.chunks[0].buf) ra.give(ra.chunks[0], ra.spare(ra.chunk_size, SIZE_MAX));
  } catch (const std::bad_alloc&) {
    return;  // read as by one thread
  }
  ra.buffers.erase(std::remove_if(ra.buffers.begin(), ra.buffers.end(),
                                  [&](const std::unique_ptr<detail::read_ahead::buffer>& b) {
                                    return !b->in_chunk && b->capacity != ra.chunk_size && b->pins.load() == 0;
                                  }),
                   ra.buffers.end());
  for (detail::read_ahead::chunk& c : ra.chunks) c.full = false;
  ra.take_seq = ra.fill_seq = 0;
  ra.take_pos = 0;
  ra.base = at;
  ra.ended = false;
  ra.active = true;
}

// Stops the read-ahead once no chunk is being read and no other thread's item is being taken.
// With step_back, the caller's buffer is moved back to the end of the last item taken, or to
// `to` when that is not -1 (pd null: the stream is being destroyed and no thread reads);
// without, the caller moves it next.
void istream::end_read_ahead(thread_private_data* pd, bool step_back, int64_t to) {
  detail::read_ahead& ra = *m_read_ahead;
  if (pd) {
    while (m_input->reading() || (m_hand_out->taker && m_hand_out->taker != pd)) wait_for_input();
  }
  if (!ra.active) return;
  ra.active = false;
  notify_input();
  const int64_t at = to >= 0 ? to : ra.position();
  if (step_back && m_input->position() != at && !m_input->seek(at)) throw std::runtime_error(k_step_back_error);
}

// Copies the next n bytes of the input from the chunks; fewer only when the read-ahead ran dry
// at the end of the input and stopped. The calling thread is the taker.
std::streamsize istream::take_read_ahead(char* dst, std::streamsize n) {
  detail::read_ahead& ra = *m_read_ahead;
  std::streamsize done = 0;
  while (done < n) {
    if (ra.take_seq == ra.fill_seq) {
      if (ra.ended) {
        // Every byte read was taken: the input stands where it stopped.
        ra.active = false;
        notify_input();
        break;
      }
      if (!m_input->reading()) {
        read_needed_chunk();
        continue;
      }
    }
    detail::read_ahead::chunk& c = ra.at(ra.take_seq);
    if (ra.take_seq == ra.fill_seq || !c.full) {
      wait_for_input();
      continue;
    }
    const std::streamsize k = std::min(n - done, c.size - ra.take_pos);
    if (k > 0) std::memcpy(dst + done, c.buf->data.get() + ra.take_pos, size_t(k));
    done += k;
    ra.take(c, k);
  }
  return done;
}

// Takes a record of `size` bytes (and its CRC-32, when one follows) where it lies, when it lies
// in the chunk that holds its size word: the chunk's buffer is pinned instead of the bytes being
// copied. A record that runs on into the chunks after it is taken in pieces (take_pieces). False,
// and nothing taken, when the record is to be copied under the lock.
bool istream::take_in_place(thread_private_data* pd, int64_t size) {
  detail::read_ahead& ra = *m_read_ahead;
  if (m_decoder.m_xcmp || !ra.active || ra.take_seq == ra.fill_seq) return false;
  // Right behind the chunk being read, the records up to 64 KiB are copied under the lock: threads
  // decoding there at once read the lines the reading thread has just written while it copies
  // the next chunk, and slow down the reading, which is what holds them up then.
  if (ra.copy_behind_reading && m_input->reading() && ra.fill_seq - ra.take_seq <= 2 &&
      size <= k_copied_behind_reading)
    return false;
  detail::read_ahead::chunk& c = ra.at(ra.take_seq);
  const int64_t n = size + ((pd->m_status_bits & k_crc32_integrity) ? 4 : 0);
  if (!c.full) return false;
  // A size word that began in the chunk before leaves fewer than 4 bytes of this one taken.
  if (ra.take_pos < 4 || n > int64_t(c.size - ra.take_pos)) return take_pieces(pd, n);
  pd->m_record = c.buf->data.get() + ra.take_pos - 4;
  pd->m_pin = &c.buf->pins;
  c.buf->pins.fetch_add(1, std::memory_order_relaxed);  // seen by fills, which look under the mutex
  pd->m_bytes_read += uint64_t(n);
  stream_counts::add(stream_count::records_in_place);
  ra.take(c, std::streamsize(n));
  if (ra.take_pos > 0) {
    // The records after it in the chunk go to whichever threads ask next.
    const uint64_t before = m_dealer->published;
    const size_t dealt = deal_after(pd, c.buf->data.get(), size_t(c.size), size_t(ra.take_pos), ra.base, false, c.buf->pins);
    if (dealt > 0) ra.take(c, std::streamsize(dealt));
    stream_counts::add(stream_count::records_in_place, m_dealer->published - before);
  }
  return true;
}

// Takes the n bytes after a record's size word as pieces of the chunks they lie in, once every
// one of those chunks is read: the chunks still to come are waited for, or read by this thread
// when nobody reads them. The thread copies the pieces after the lock (copy_pieces), so that a
// record running over chunks holds up no other thread while it is copied. False, and nothing
// taken, when the bytes span more chunks than the read-ahead holds at once or the input ends
// within them: they are then copied under the lock.
bool istream::take_pieces(thread_private_data* pd, int64_t n) {
  static_assert(thread_private_data::k_pieces == detail::read_ahead::k_chunks, "a piece for every chunk held");
  detail::read_ahead& ra = *m_read_ahead;
  for (;;) {
    // The chunks read from the take position on, and whether they hold the bytes.
    uint64_t seq = ra.take_seq;
    int64_t need = n - int64_t(ra.at(seq).size - ra.take_pos);
    while (need > 0 && seq + 1 < ra.fill_seq && ra.at(seq + 1).full) need -= ra.at(++seq).size;
    if (need <= 0) break;
    // Chunk seq + 1 is needed too: it is being read, or nobody has claimed it yet.
    if (++seq - ra.take_seq >= uint64_t(detail::read_ahead::k_chunks)) return false;
    if (seq < ra.fill_seq || m_input->reading())
      wait_for_input();
    else if (ra.ended)
      return false;
    else
      read_needed_chunk();
    if (!ra.active) return false;
  }
  int count = 0;
  for (int64_t need = n; need > 0;) {
    detail::read_ahead::chunk& c = ra.at(ra.take_seq);
    const std::streamsize k = std::streamsize(std::min<int64_t>(need, c.size - ra.take_pos));
    if (k > 0) {
      pd->m_pieces[count++] = {c.buf->data.get() + ra.take_pos, k, &c.buf->pins};
      c.buf->pins.fetch_add(1, std::memory_order_relaxed);
    }
    need -= k;
    ra.take(c, k);
  }
  pd->m_piece_count = count;
  pd->m_bytes_read += uint64_t(n);
  return true;
}

// Without the lock: copies the pieces of the record taken into the event buffer after its size
// word, and gives their buffers back.
void istream::copy_pieces(thread_private_data* pd) {
  if (pd->m_piece_count == 0) return;
  int64_t n = 0;
  for (int i = 0; i < pd->m_piece_count; ++i) n += pd->m_pieces[i].size;
  // The bytes are all read: the buffer grows to them at once.
  if (4 + n > pd->m_event_buffer_size) grow_event_buffer(pd, int(4 + n + 1000), 4);
  char* to = pd->m_event_buffer.get() + 4;
  for (int i = 0; i < pd->m_piece_count; ++i) {
    std::memcpy(to, pd->m_pieces[i].data, size_t(pd->m_pieces[i].size));
    to += pd->m_pieces[i].size;
  }
  release_pin(pd);
}

// Without the stream lock: gives back the buffers of the record the thread took in place or in
// pieces.
void istream::release_pin(thread_private_data* pd) {
  while (pd->m_piece_count > 0) unpin(pd->m_pieces[--pd->m_piece_count].pins);
  std::atomic<int>* pins = pd->m_pin;
  if (!pins) return;
  pd->m_pin = nullptr;
  pd->m_record = nullptr;
  unpin(pins);
}

// The last pin of a buffer wakes the threads waiting for one to read into.
void istream::unpin(std::atomic<int>* pins) {
  if (pins->fetch_sub(1) == 1 && m_hand_out->pin_waiters.load() > 0) {
    pthread_mutex_lock(&m_streambuf_mutex);
    pthread_cond_broadcast(&m_hand_out->changed);
    pthread_mutex_unlock(&m_streambuf_mutex);
  }
}

// Under the mutex, for the taker: the next chunk to read is needed now and nobody reads the
// caller's buffer. This thread reads it while the others wait, or waits once for a buffer to read
// it into (the caller looks again).
void istream::read_needed_chunk() {
  detail::read_ahead& ra = *m_read_ahead;
  if (!ra.fill_buffer(ra.fill_seq)) {
    wait_for_buffer(ra.fill_seq);
    return;
  }
  if (!m_input->claim()) {
    wait_for_input();  // a setPosition waits to move the input
    return;
  }
  ra.at(ra.fill_seq).start = m_input->position();
  fill_read_ahead(ra.fill_seq++, true);
}

// Under the mutex: waits once for a buffer to read chunk `seq` into, while every one is pinned
// (the caller looks again).
void istream::wait_for_buffer(uint64_t seq) {
  detail::read_ahead& ra = *m_read_ahead;
  m_hand_out->pin_waiters.fetch_add(1);
  if (!ra.fill_buffer(seq)) wait_for_input();
  m_hand_out->pin_waiters.fetch_sub(1);
}

// After an item: claims the next chunk to read when one is free and no thread reads the buffer;
// its sequence number plus one, 0 for none.
uint64_t istream::claim_fill(thread_private_data* pd) {
  if (pd->m_mutex_lock != 1) return 0;
  return claim_next_fill();
}

uint64_t istream::claim_next_fill() {
  detail::read_ahead& ra = *m_read_ahead;
  if (!ra.active || ra.ended || m_input->reading() ||
      ra.fill_seq - ra.take_seq >= uint64_t(detail::read_ahead::k_chunks) || !ra.fill_buffer(ra.fill_seq) ||
      !m_input->claim())
    return 0;
  ra.at(ra.fill_seq).start = m_input->position();
  return ++ra.fill_seq;
}

// Reads chunk `seq` from the caller's buffer without the lock, then hands it out under the lock,
// which is held on return when it was held on entry (`held`). The reading was claimed: no other
// thread touches the caller's buffer, and nothing changes the chunks, until it is read. A thread
// reading ahead of need (not `held`) claims the next chunk in the same turn of the lock while one
// is free (returned as by claim_fill): the reading of the caller's buffer, which no two threads
// can share, goes on without a pause for as long as the others take chunks; the thread decodes
// its own record once the chunks ahead are all read.
uint64_t istream::fill_read_ahead(uint64_t seq, bool held) {
  detail::read_ahead& ra = *m_read_ahead;
  detail::read_ahead::chunk& c = ra.at(seq);
  if (held) pthread_mutex_unlock(&m_streambuf_mutex);
  const caller_input::result got = m_input->read(c.buf->data.get(), c.buf->capacity);
  pthread_mutex_lock(&m_streambuf_mutex);
  m_input->release();
  c.size = got.got;
  c.full = true;
  stream_counts::add(stream_count::read_ahead_fills);
  // Nothing after a stop is read, by any reader: the items in the chunks are taken, and the
  // stop is met at its place.
  if (got.how != caller_input::stop::none) ra.ended = true;
  notify_input();
  if (held) return 0;
  const uint64_t next = claim_next_fill();
  pthread_mutex_unlock(&m_streambuf_mutex);
  return next;
}

}  // namespace vorn_s

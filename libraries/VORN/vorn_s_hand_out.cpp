// The order of items among the threads sharing an input stream: the turn of the taker, and the
// records dealt out where they lie.
#include <algorithm>

#include "vorn_s_blocks.hpp"
#include "vorn_s_hand_out.hpp"
#include "vorn_s_read_ahead.hpp"
#include "vorn_s_stream_impl.hpp"

namespace vorn_s {

using namespace detail;

// ---- The turn, under the stream mutex.

void istream::wait_for_input() {
  hand_out& h = *m_hand_out;
  ++h.waiters;
  pthread_cond_wait(&h.changed, &m_streambuf_mutex);
  --h.waiters;
}

// A waiter may destroy the stream as soon as it can go on.
void istream::notify_input() {
  if (m_hand_out->waiters > 0) pthread_cond_broadcast(&m_hand_out->changed);
}

// Makes the calling thread the one whose item is taken, once the item of another is whole.
void istream::take_turn(thread_private_data* pd) {
  if (pd->m_taker) return;
  hand_out& h = *m_hand_out;
  while (h.taker) {
    // Decoding the next block instead of waiting idle, when the units are on.
    if (const uint64_t unit = claim_unit()) {
      decode_unit(pd, unit - 1, true);
    } else if (!make_ready_buffer()) {
      ++h.turn_waiters;
      pthread_cond_wait(&h.turn_free, &m_streambuf_mutex);
      --h.turn_waiters;
    }
  }
  h.taker = pd;
  pd->m_taker = true;
}

void istream::end_turn(thread_private_data* pd) {
  if (!pd->m_taker) return;
  pd->m_taker = false;
  hand_out& h = *m_hand_out;
  h.taker = nullptr;
  // One waiter can take the turn; when it is woken for nothing, the next end of a turn wakes one.
  if (h.turn_waiters > 0) pthread_cond_signal(&h.turn_free);
  notify_input();
}

// ---- The records dealt out.

// Under the lock, after the taker's record at `at - 4` of a buffer of `size` bytes that the
// read-ahead or a unit holds: deals out the records that follow it there whole, up to a run,
// and returns the bytes they span. The run ends before anything but a record that lies whole
// in the buffer (a word 0, a token, a size out of bounds, a record running on past it), which
// is left to the item by item reading. A record's position is its offset from `start`, or in a
// block, the block `start` and its offset in it.
size_t istream::deal_after(thread_private_data* pd, const char* data, size_t size, size_t at, int64_t start,
                           bool in_block, std::atomic<int>& pins) {
  const int status = pd->m_status_bits;
  const size_t crc = (status & k_crc32_integrity) ? 4 : 0;
  const bool repositions = !in_block || (status & k_can_reposition);
  detail::dealer::record run[detail::dealer::k_records];
  uint32_t count = 0;
  size_t pos = at;
  while (count < detail::dealer::k_records && size - pos >= 4) {
    const unsigned char* w = reinterpret_cast<const unsigned char*>(data + pos);
    const int32_t word = int32_t(uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | uint32_t(w[3]));
    if (word <= 1 || word > k_max_record_size || size - pos - 4 < size_t(word) + crc) break;
    detail::dealer::record& r = run[count++];
    r.data = data + pos;
    r.size = word;
    r.start = !repositions ? 0 : in_block ? start : start + int64_t(pos);
    r.offset = in_block && repositions ? int64_t(pos) : 0;
    pos += 4 + size_t(word) + crc;
  }
  if (count == 0) return 0;
  pins.fetch_add(int(count), std::memory_order_relaxed);  // seen by fills, which look under the mutex
  m_dealer->publish(run, count, status, &pins);
  return pos - at;
}

// Without the lock, or under it before the taker takes anything: the next record dealt out,
// taken as read_item takes one in place. False when none is left.
bool istream::claim_dealt(thread_private_data* pd) {
  detail::dealer::record r;
  if (!m_dealer->claim(r)) return false;
  pd->m_record = r.data;
  pd->m_pin = r.pins;
  pd->m_event_size = r.size;
  pd->m_status_bits = r.status;
  pd->m_last_start = r.start;
  pd->m_last_offset = r.offset;
  pd->m_last_status = r.status;
  pd->m_bytes_read += uint64_t(4 + int64_t(r.size) + ((r.status & k_crc32_integrity) ? 4 : 0));
  pd->m_records_read += 1;
  pd->m_hit_eof = false;
  return true;
}

// Under the lock: the records dealt out and not yet claimed are dropped, and their pins given
// back; the last one wakes the threads waiting for the buffer, as unpin does. The position the
// first of them reports, -1 when there was none.
int64_t istream::withdraw_dealt() {
  std::atomic<int>* pins = nullptr;
  int64_t first = -1;
  const int left = m_dealer->withdraw(pins, first);
  if (left > 0 && pins->fetch_sub(left) == left && m_hand_out->pin_waiters.load() > 0)
    pthread_cond_broadcast(&m_hand_out->changed);
  return left > 0 ? first : -1;
}

}  // namespace vorn_s

// The block hand-over of the input stream: while several threads read compressed input, its
// blocks are read in file order, one thread at a time, and decoded outside the stream lock by
// the threads that read them, each into a unit; items are taken from the units in file order. Blocks that
// a unit cannot hold are left to the stream's decompressor, which hands back to the units at the
// next block that starts a stream.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vorn_s_blocks.hpp"
#include "vorn_s_caller_input.hpp"
#include "vorn_s_hand_out.hpp"
#include "vorn_s_read_ahead.hpp"
#include "vorn_s_stream_impl.hpp"

namespace vorn_s {

using namespace detail;

namespace {

// Makes room for `n` bytes in a unit buffer of `capacity`, keeping the first `keep`.
void reserve(std::unique_ptr<char[]>& buffer, size_t& capacity, size_t n, size_t keep) {
  if (n <= capacity) return;
  const size_t grown = std::max(n, 2 * capacity);
  std::unique_ptr<char[]> larger(new char[grown]);
  if (keep > 0) std::memcpy(larger.get(), buffer.get(), keep);
  buffer = std::move(larger);
  capacity = grown;
}

// Bytes of a block read from the caller's buffer at a time: a length field alone sizes nothing.
constexpr size_t k_raw_piece = size_t(1) << 20;

}  // namespace

namespace detail {

unit_inflater::unit_inflater(int compression) : m_compression(compression) {
  std::memset(m_leftovers, 0, sizeof m_leftovers);
  // A unit that fails is left to the stream's decompressor, which reports the failure.
  if (compression == k_z_compression) {
    m_z.reset(new codec::z::istreambuf(&m_source, m_leftovers, unsigned(sizeof m_leftovers)));
    m_z->report_failures(false);
  } else {
    m_bz.reset(new codec::bz::istreambuf(&m_source, m_leftovers, unsigned(sizeof m_leftovers)));
    m_bz->report_failures(false);
  }
}

unit_inflater::~unit_inflater() = default;

bool unit_inflater::decode(block_ahead::unit& u) {
  m_source.set(u.raw.get(), u.raw_size, u.start);
  std::streambuf* codec = m_z ? static_cast<std::streambuf*>(m_z.get()) : m_bz.get();
  if (m_z)
    m_z->restart_at(u.start);
  else
    m_bz->restart_at(u.start);
  u.size = 0;
  try {
    while (codec->sgetc() != std::streambuf::traits_type::eof()) {
      const std::streamsize n = codec->in_avail();
      if (n <= 0 || u.size + size_t(n) > block_ahead::k_max_output) return false;
      reserve(u.out, u.out_capacity, u.size + size_t(n), u.size);
      if (codec->sgetn(u.out.get() + u.size, n) != n) return false;
      u.size += size_t(n);
    }
  } catch (...) {
    return false;  // the decompressor meets the failure again, at its place
  }
  return m_z ? m_z->at_stream_boundary() : m_bz->at_stream_boundary();
}

}  // namespace detail

// The compression of the input being read: the units', or the decompressor's.
int istream::compression_read() const {
  return m_blocks->active ? m_blocks->compression : m_decoder.m_compression;
}

// The stream's decompressor for compression `cmp`, over the caller's buffer from its current
// place on.
void istream::make_decoder(int cmp) {
  if (!make_codec(&m_decoder, cmp, static_cast<std::streambuf*>(m_input.get()), m_input->leftovers(),
                  m_input->leftovers_size()))
    throw std::runtime_error(
        "vorn_s::istream::configure_streambufs error - unrecognized compression flag requested.");
  m_decoder.m_istr.reset(new std::istream(m_decoder.m_xcmp));
  m_decoder.m_compression = cmp;
}

// At an item's start, with the decompressor between two streams, the input not stopped and two
// threads or more reading: the units take over from the next block, which the decompressor's
// read-ahead area began. It is stepped back over, as when compression ends.
void istream::start_blocks() {
  block_ahead& b = *m_blocks;
  if (b.active || !m_decoder.m_xcmp || m_readers.load(std::memory_order_relaxed) < 2 ||
      m_input->stopped() != caller_input::stop::none)
    return;
  const bool between = on_codec(m_decoder, [](auto& c) { return c.at_stream_boundary(); });
  if (!between) return;
  if (b.skip > 0) {
    --b.skip;
    return;
  }
  // Where it cannot, the decompressor, which keeps what it read ahead, reads on.
  if (!m_input->can_step_back() || !m_input->step_back_held()) return;
  b.compression = m_decoder.m_compression;
  drop_decoder(m_decoder);
  b.clear_units();
  b.ended = false;
  b.active = true;
}

// Stops the units once none is being read or decoded, and moves the caller's buffer to `to`
// (-1: the caller moves it next).
void istream::end_blocks(int64_t to) {
  block_ahead& b = *m_blocks;
  if (!b.active) return;
  b.active = false;
  while (m_input->reading() || b.decoding > 0) wait_for_input();
  b.clear_units();
  if (to >= 0 && m_input->position() != to && !m_input->seek(to)) throw std::runtime_error(k_step_back_error);
}

// Claims a free unit for the next block when the units ahead are fewer than four per reader
// and no thread reads the caller's buffer; its sequence number plus one, 0 for none. The
// claiming thread then reads and decodes the block (decode_unit).
uint64_t istream::claim_unit() {
  block_ahead& b = *m_blocks;
  const uint64_t window =
      std::min<uint64_t>(block_ahead::k_max_units, 4 * uint64_t(std::max(1, m_readers.load(std::memory_order_relaxed))));
  if (!b.active || b.ended || m_input->reading() || b.fill_seq - b.take_seq >= window ||
      (b.fill_seq > b.take_seq &&
       (b.raw_ahead >= block_ahead::k_max_ahead || b.out_ahead >= block_ahead::k_max_out_ahead)) ||
      b.at(b.fill_seq).pins.load() != 0 || !m_input->claim())
    return 0;
  const uint64_t seq = b.fill_seq++;
  block_ahead::unit& u = b.at(seq);
  if (u.raw_capacity > block_ahead::k_max_output) {
    u.raw.reset();
    u.raw_capacity = 0;
  }
  if (u.out_capacity > block_ahead::k_max_output) {
    u.out.reset();
    u.out_capacity = 0;
  }
  u.compression = b.compression;
  u.raw_size = 0;
  u.size = 0;
  u.start = m_input->position();
  u.st = block_ahead::state::reading;
  return seq + 1;
}

namespace {

// Reads one block (length field and data) from the caller's input into the unit: the state it
// leaves the unit in, `decoding` for a block that a unit can hold, `end_of_data` where the data
// ends before the block. The buffer grows with the bytes that arrive.
block_ahead::state read_block(caller_input& in, block_ahead::unit& u) {
  reserve(u.raw, u.raw_capacity, 4, 0);
  caller_input::result got = in.read(u.raw.get(), 4);
  u.raw_size = size_t(got.got);
  // A failure, even here, is left to the decompressor, which meets it at its place.
  if (got.got == 0 && got.how == caller_input::stop::end) return block_ahead::state::end_of_data;
  if (got.how != caller_input::stop::none) return block_ahead::state::unusual;
  const unsigned char* field = reinterpret_cast<const unsigned char*>(u.raw.get());
  if (field[0] != 0) return block_ahead::state::unusual;
  const size_t n = size_t(field[1]) << 16 | size_t(field[2]) << 8 | size_t(field[3]);
  if (n == 0 || n > block_ahead::k_max_block) return block_ahead::state::unusual;
  while (u.raw_size < 4 + n) {
    const size_t piece = std::min(4 + n - u.raw_size, k_raw_piece);
    reserve(u.raw, u.raw_capacity, u.raw_size + piece, u.raw_size);
    got = in.read(u.raw.get() + u.raw_size, std::streamsize(piece));
    u.raw_size += size_t(got.got);
    if (got.how != caller_input::stop::none) return block_ahead::state::unusual;
  }
  return block_ahead::state::decoding;
}

}  // namespace

// Reads the block of unit `seq` from the caller's buffer and decodes it, both outside the lock,
// then hands it out under the lock; the lock is held on return when it was held on entry
// (`held`). The unit was claimed: no other thread touches the caller's buffer meanwhile. A block
// that a unit cannot hold ends the reading of blocks.
void istream::decode_unit(thread_private_data* pd, uint64_t seq, bool held) {
  block_ahead& b = *m_blocks;
  block_ahead::unit& u = b.at(seq);
  if (held) pthread_mutex_unlock(&m_streambuf_mutex);
  block_ahead::state st = block_ahead::state::unusual;
  try {
    st = read_block(*m_input, u);
  } catch (...) {
    st = block_ahead::state::unusual;  // out of memory: the decompressor reads the block
  }
  pthread_mutex_lock(&m_streambuf_mutex);
  m_input->release();
  u.end = u.start + int64_t(u.raw_size);
  b.raw_ahead += u.raw_size;
  u.st = st;
  if (st != block_ahead::state::decoding) {
    b.ended = true;
  } else {
    ++b.decoding;
    pthread_mutex_unlock(&m_streambuf_mutex);
    bool whole = false;
    try {
      if (!pd->m_inflater || pd->m_inflater->compression() != u.compression)
        pd->m_inflater.reset(new unit_inflater(u.compression));
      whole = pd->m_inflater->decode(u);
    } catch (...) {
      whole = false;  // out of memory: left to the decompressor
    }
    pthread_mutex_lock(&m_streambuf_mutex);
    u.st = whole ? block_ahead::state::ready : block_ahead::state::unusual;
    if (b.active) b.out_ahead += u.size;
    --b.decoding;
  }
  // Threads waiting for the turn look for a block to decode too.
  notify_input();
  if (m_hand_out->turn_waiters > 0) pthread_cond_broadcast(&m_hand_out->turn_free);
  if (!held) pthread_mutex_unlock(&m_streambuf_mutex);
}

// Takes a record of `size` bytes (and its CRC-32, when one follows) where it lies, when it lies
// in the unit that holds its size word: the unit is pinned instead of the bytes being copied.
// False, and nothing taken, otherwise.
bool istream::take_unit_in_place(thread_private_data* pd, int64_t size) {
  block_ahead& b = *m_blocks;
  if (!b.active || b.take_seq == b.fill_seq) return false;
  block_ahead::unit& u = b.at(b.take_seq);
  const int64_t n = size + ((pd->m_status_bits & k_crc32_integrity) ? 4 : 0);
  if (u.st != block_ahead::state::ready || b.take_pos < 4 || n > int64_t(u.size - b.take_pos)) return false;
  pd->m_record = u.out.get() + b.take_pos - 4;
  pd->m_pin = &u.pins;
  u.pins.fetch_add(1, std::memory_order_relaxed);  // seen by claims, which look under the mutex
  pd->m_bytes_read += uint64_t(n);
  b.take_pos += size_t(n);
  b.take_pos += deal_after(pd, u.out.get(), u.size, b.take_pos, u.start, true, u.pins);
  return true;
}

// Copies the next n bytes of the decoded input from the units, in file order. Fewer at the end
// of the data; at a block that no unit holds the units stop, and the decompressor, made at that
// block, gives the rest. The calling thread is the taker.
std::streamsize istream::take_blocks(thread_private_data* pd, char* dst, std::streamsize n) {
  block_ahead& b = *m_blocks;
  std::streamsize done = 0;
  while (done < n && b.active) {
    if (b.take_seq == b.fill_seq) {
      // Needed now and nobody reads it: this thread does, the others wait for the item. A unit
      // that a thread still decodes a record in is waited for (the last pin wakes the waiters).
      std::atomic<int>& pins = b.at(b.fill_seq).pins;
      m_hand_out->pin_waiters.fetch_add(1);
      if (pins.load() != 0) wait_for_input();
      m_hand_out->pin_waiters.fetch_sub(1);
      if (const uint64_t seq = claim_unit()) decode_unit(pd, seq - 1, true);
      continue;
    }
    block_ahead::unit& u = b.at(b.take_seq);
    if (u.st == block_ahead::state::reading || u.st == block_ahead::state::decoding) {
      wait_for_input();
      continue;
    }
    if (u.st == block_ahead::state::end_of_data) break;
    if (u.st == block_ahead::state::unusual) {
      const int cmp = b.compression;
      b.skip = b.penalty;
      b.penalty = std::min(2 * b.penalty + 1, 1024u);
      end_blocks(u.start);
      make_decoder(cmp);
      break;
    }
    if (b.take_pos == u.size) {
      b.raw_ahead -= u.raw_size;
      b.out_ahead -= u.size;
      b.penalty = 0;
      ++b.take_seq;
      b.take_pos = 0;
      continue;
    }
    const std::streamsize k = std::min<std::streamsize>(n - done, std::streamsize(u.size - b.take_pos));
    std::memcpy(dst + done, u.out.get() + b.take_pos, size_t(k));
    b.take_pos += size_t(k);
    done += k;
  }
  return done;
}

}  // namespace vorn_s

// The input record stream: the header, each thread's private data, items taken in file order
// under the stream lock (words 0, status tokens, records with their CRC-32s), the records dealt
// out to any thread from where the read-ahead or the units hold them, the mode in force and the
// decompressor that follows it, positions, and the decoding of a record taken.
#include <codec/bz.hpp>
#include <codec/xdr.hpp>
#include <codec/z.hpp>

#include <algorithm>
#include <climits>
#include <iostream>
#include <stdexcept>

#include "vorn_s_blocks.hpp"
#include "vorn_s_caller_input.hpp"
#include "vorn_s_hand_out.hpp"
#include "vorn_s_read_ahead.hpp"
#include "vorn_s_stream_impl.hpp"

namespace vorn_s {

using namespace detail;

// ------------------------------------------------------------------------------------------------
// istream

istream::thread_private_data::~thread_private_data() {
  delete m_xcmp;
  m_xstr.reset();
  m_sbuf.reset();
}

istream::istream(std::istream& src) : m_status_bits(k_default_status) {
  for (auto& p : my_thread_private) p = nullptr;

  // The header runs up to the line "</VORN>"; a header cut off where the input stops, or longer
  // than any schema's, makes the file unreadable.
  std::streambuf* sb = src.good() ? src.rdbuf() : nullptr;
  if (!sb) throw std::runtime_error(k_invalid_header);
  try {
    m_input.reset(new detail::caller_input(sb));
    detail::caller_input& in = *m_input;
    std::string line;
    int c = 0;
    while (line.size() < 6 && (c = in.bump()) != EOF && c != '\n') line.push_back(char(c));
    if (line != "<VORN ") throw std::runtime_error(k_invalid_header);
    for (;;) {
      while ((c = in.bump()) != EOF && c != '\n') {
        line.push_back(char(c));
        if (int64_t(m_documentString.size() + line.size()) >= k_max_header_size)
          throw std::runtime_error(k_invalid_header);
      }
      if (c == EOF) throw std::runtime_error(k_invalid_header);
      m_documentString += line;
      m_documentString += '\n';
      if (line == "</VORN>") break;
      line.clear();
    }
  } catch (...) {
    throw std::runtime_error(k_invalid_header);
  }

  m_hand_out.reset(new detail::hand_out());
  m_read_ahead.reset(new detail::read_ahead());
  m_blocks.reset(new detail::block_ahead());
  m_dealer.reset(new detail::dealer());
  init_stream_mutex(&m_streambuf_mutex);
  try {
    // A header that is the compiled document itself maps every child where the compiled tree
    // has it, so it needs no matching: a new reader is up to speed sooner, and opening many
    // files costs less. Otherwise the tree decides, not the header's text: one that merely looks
    // alike (another indentation nests its tags otherwise) maps its children otherwise.
    if (m_documentString == detail::compiled_document()) {
      m_tree_deferred = true;
      m_direct_tree = true;
    } else {
      m_file_tree = synthesize(m_documentString, 0, detail::compiled_document(), 0);
      m_direct_tree = same_tree(m_file_tree, compiled_tree());
    }
    init_private_data();
    m_tree_matched = true;
  } catch (...) {
    for (thread_private_data*& pd : my_thread_private) {
      delete pd;
      pd = nullptr;
    }
    pthread_mutex_destroy(&m_streambuf_mutex);
    throw;
  }
  // The first item begins where the header ends.
  m_data_start = m_input->position();
}

istream::~istream() {
  // The caller's buffer is left at the end of the last item taken, as if read item by item: a
  // record dealt out that no thread claimed was not taken.
  try {
    const int64_t unclaimed = withdraw_dealt();
    end_read_ahead(nullptr, true, m_decoder.m_xcmp || m_blocks->active ? -1 : unclaimed);
  } catch (...) {
  }
  drop_decoder(m_decoder);
  for (thread_private_data*& pd : my_thread_private) {
    delete pd;
    pd = nullptr;
  }
  pthread_mutex_destroy(&m_streambuf_mutex);
}

istream::thread_private_data* istream::lookup_private_data() {
  if (thread_private_data* pd = slot_of(my_thread_private)) return pd;
  return init_private_data();
}

istream::thread_private_data* istream::init_private_data() {
  const int id = threads::getID();
  if (my_thread_private[id]) return my_thread_private[id];
  // Stored only once whole: making it can throw.
  std::unique_ptr<thread_private_data> pd(new thread_private_data());
  pd->m_genome.m_tagname = "VORN";
  pd->m_codon = &pd->m_genome;
  pd->m_direct = m_direct_tree;
  // Each reading thread reports a mismatched header, as if it had matched the header itself.
  if (m_tree_matched)
    for (const std::string& warning : m_header_warnings) std::cerr << warning << std::endl;
  grow_event_buffer(pd.get(), k_initial_event_buffer, 0);
  my_thread_private[id] = pd.release();
  return my_thread_private[id];
}

// Up to n bytes of the input, in file order, for the taker: from the units or the read-ahead
// while they are on, else from the decompressor or the caller's buffer. Fewer only where the
// input stops or the decompressor fails (check_decompressor tells which).
std::streamsize istream::read_bytes(thread_private_data* pd, char* dst, std::streamsize n) {
  std::streamsize got = 0;
  if (m_blocks->active) {
    got = take_blocks(pd, dst, n);
    // Short at the end of the data; the decompressor gives the rest when the units stopped.
    if (got == n || !m_decoder.m_xcmp) {
      pd->m_bytes_read += uint64_t(got);
      return got;
    }
  } else if (!m_decoder.m_xcmp && m_read_ahead->active) {
    got = take_read_ahead(dst, n);
    // Short only once the read-ahead took every byte read before the input stopped: the caller's
    // input has the last word.
    if (got == n || m_read_ahead->active) {
      pd->m_bytes_read += uint64_t(got);
      return got;
    }
  }
  std::streamsize more = 0;
  if (m_decoder.m_xcmp) {
    m_decoder.m_istr->read(dst + got, n - got);
    more = std::max<std::streamsize>(m_decoder.m_istr->gcount(), 0);
  } else {
    more = m_input->read(dst + got, n - got).got;
  }
  pd->m_bytes_read += uint64_t(got + more);
  return got + more;
}

// A read that came short ended at a failure of the caller's buffer, not at the end of its data.
bool istream::input_failed() const { return m_input->stopped() == detail::caller_input::stop::failure; }

// A decompressor that failed has turned the thread's stream bad; a clean end of the compressed
// data only sets eof and fail. A failure must not read as a short file: data cut inside a block
// or a stream ends the reading in mid-record, damaged data as a decompression failure.
void istream::check_decompressor(thread_private_data*) {
  if (!m_decoder.m_xcmp || !m_decoder.m_istr->bad()) return;
  const bool cut = on_codec(m_decoder, [](auto& c) { return c.truncated(); });
  throw std::runtime_error(cut ? k_mid_record : k_decompress_error);
}

// A record is read in two phases. The thread takes the next record's bytes whole: one dealt out
// where it lies (claim_dealt, without the lock), or else under the stream lock (read_item), into
// its event buffer or pinned where the read-ahead holds them, so that records are dealt out in
// file order and each goes to one thread; the bytes are then decoded into `record` without the
// lock, in parallel with the other threads' reading. Nothing is held for the thread between its
// calls.
istream& istream::operator>>(VORN& record) {
  thread_private_data* pd = lookup_private_data();
  for (;;) {
    // A record taken in place gives its buffer back once decoded or dropped, after the lock.
    struct pin {
      istream& s;
      thread_private_data* pd;
      ~pin() { s.release_pin(pd); }
    } pin{*this, pd};
    bool got = false;
    uint64_t fill = 0, unit = 0;
    if (claim_dealt(pd)) {
      got = true;
    } else {
      detail::streambuf_guard<istream> lock(*this, pd);
      got = read_item(pd);
      // With the read-ahead or the units on, the thread that took an item reads the next chunk,
      // or the next block, when it can, and decodes it without the lock.
      fill = claim_fill(pd);
      if (!fill) unit = claim_unit();
      lock.release();
    }
    while (fill) fill = fill_read_ahead(fill - 1, false);
    if (unit) decode_unit(pd, unit - 1, false);
    if (!got) return *this;
    const int64_t size = pd->m_event_size;
    const bool pieces = pd->m_piece_count > 0;
    copy_pieces(pd);
    if (pd->m_status_bits & k_crc32_integrity) {
      const char* bytes = pd->m_record ? pd->m_record : pieces ? pd->m_event_buffer.get() : nullptr;
      if (bytes) check_crc(pd, bytes, size, bytes + 4 + size, 4);
    }
    if (pd->m_events_to_skip > 0) {
      --pd->m_events_to_skip;
      continue;
    }
    decode(pd, record);
    return *this;
  }
}

// Decodes the record taken: the root's frame is read like any other, from the record's size word
// on. Under the compiled tree the generated reader takes the bytes directly, from the chunk that
// holds them when the record was taken in place; otherwise the sequencer maps the file's
// children onto the compiled ones, over the event buffer.
void istream::decode(thread_private_data* pd, VORN& record) {
  detail::clear_record(record);
  const int64_t size = pd->m_event_size;
  const int64_t by_size = std::max<int64_t>(k_min_empty_elements, k_empty_elements_per_byte * size);
  pd->m_empty_budget = int(std::min<int64_t>(k_max_empty_elements, by_size));
  if (pd->m_direct && !stream_switches::general_reading.load(std::memory_order_relaxed)) {
    stream_counts::add(stream_count::direct_records);
    const char* begin = pd->m_record ? pd->m_record : pd->m_event_buffer.get();
    detail::record_cursor in(begin, begin + 4 + size, pd->m_empty_budget);
    detail::decode_record(record, in);
    return;
  }
  if (pd->m_record) {
    if (4 + size > pd->m_event_buffer_size) grow_event_buffer(pd, int(size + 1000), 0);
    std::memcpy(pd->m_event_buffer.get(), pd->m_record, size_t(4 + size));
    release_pin(pd);
  }
  stream_counts::add(stream_count::general_records);
  if (!pd->m_has_genome) {
    pd->m_genome.m_sequence = file_tree(pd);
    pd->m_has_genome = true;
  }
  istreambuffer& sb = *pd->m_sbuf;
  sb.limit(4 + std::streamsize(size));
  sb.reset();
  sb.clear_overrun();
  pd->m_sequencing = 0;
  pd->m_codon = &pd->m_genome;
  record_scope scope(this, pd);
  read_frame(pd, detail::root_frame(record));
}

// Reads the next record's bytes (size word, body, CRC-32) into the event buffer, or takes them
// in place, following words 0 and status tokens; false at the end of input. Runs under the lock.
// An item that cannot be read whole fails the stream: every item after it throws the same text.
bool istream::read_item(thread_private_data* pd) {
  // A thread that took its turn at the read-ahead gives it back however the item ends.
  turn_scope turn{*this, pd};
  if (!pd->m_reader) {
    pd->m_reader = true;
    m_readers.fetch_add(1, std::memory_order_relaxed);
  }
  pd->m_event_size = 0;
  try {
    return take_item(pd);
  } catch (const std::exception& e) {
    if (m_hand_out->failure.empty()) {
      try {
        m_hand_out->failure = e.what();
      } catch (...) {
      }
    }
    throw;
  }
}

bool istream::take_item(thread_private_data* pd) {
  for (;;) {
    // While another thread's item is taken from the read-ahead or the units, the mutex may be
    // free: this thread waits until that item is whole, and only then looks at the mode it sets.
    take_turn(pd);
    // Records dealt out come before anything after them, a failure included.
    if (claim_dealt(pd)) return true;
    if (!m_hand_out->failure.empty()) throw std::runtime_error(m_hand_out->failure);
    // A token read by any thread, this one included, changes the mode from the next item on.
    check_stream_ended();
    update_streambufs(pd);
    // The item's first word, and where it begins: the counted offset in the caller's buffer, or
    // the block the decompressor took it from.
    char* buf = pd->m_event_buffer.get();
    std::streamsize got = 0;
    if ((pd->m_status_bits & k_bits_compression) == 0) {
      start_read_ahead();
      pd->m_last_start = m_read_ahead->active ? m_read_ahead->position() : m_input->position();
      pd->m_last_offset = 0;
      pd->m_last_status = pd->m_status_bits;
      got = read_bytes(pd, buf, 4);
    } else {
      start_blocks();
      if (m_decoder.m_xcmp) m_decoder.m_istr->clear();
      got = read_bytes(pd, buf, 4);
      check_decompressor(pd);
      if (got == 4) {
        if (pd->m_status_bits & k_can_reposition) {
          int64_t start = 0, offset = 0;
          if (m_blocks->active) {
            start = m_blocks->at(m_blocks->take_seq).start;
            offset = int64_t(m_blocks->take_pos);
          } else if (m_decoder.m_xcmp) {
            on_codec(m_decoder, [&](auto& c) {
              start = std::streamoff(c.get_block_start());
              offset = std::streamoff(c.get_block_offset());
            });
          }
          // A word that began in the block before counts toward the block it ends in.
          pd->m_last_start = start;
          pd->m_last_offset = offset >= 4 ? offset - 4 : 0;
        } else {
          pd->m_last_start = 0;
          pd->m_last_offset = 0;
        }
        pd->m_last_status = pd->m_status_bits;
      }
    }
    if (got < 4) {
      // The end of the data, at an item's start or inside its first word; a failure there is no
      // end.
      if (input_failed()) throw std::runtime_error(k_event_read_error);
      pd->m_hit_eof = true;
      return false;
    }
    pd->m_hit_eof = false;
    pd->m_sbuf->limit(pd->m_event_buffer_size);
    pd->m_sbuf->reset();
    int32_t word = 0;
    *pd->m_xstr >> word;
    pd->m_event_size = word;
    // A status token sets the shared status bits for what follows it; a word 0 is padding.
    if (word == 1) {
      read_token(pd);
      pd->m_event_size = 0;
      continue;
    }
    if (word == 0) continue;
    break;
  }

  // A record: its size is checked before it sizes anything, and its bytes are taken in one read
  // when they fit. Otherwise the buffer grows with the bytes that arrive (the size word and what
  // was read are kept), never on the size word alone: a short file that claims a huge record
  // costs no more memory than it holds.
  const int64_t size = pd->m_event_size;
  pd->m_records_read += 1;
  if (size < 0 || size > k_max_record_size) throw std::runtime_error(k_mid_record);
  if (take_in_place(pd, size) || take_unit_in_place(pd, size)) return true;
  for (int64_t have = 0;;) {
    const int64_t fits = std::min<int64_t>(size, int64_t(pd->m_event_buffer_size) - 8);
    if (fits > have) {
      const std::streamsize got = read_bytes(pd, pd->m_event_buffer.get() + 4 + have, fits - have);
      check_decompressor(pd);
      if (got < fits - have) throw std::runtime_error(k_mid_record);
      have = fits;
    }
    if (have == size) break;
    const int64_t doubled = 2 * int64_t(pd->m_event_buffer_size);
    grow_event_buffer(pd, int(std::min<int64_t>(size + 1000, doubled)), int(4 + have));
  }
  char* buf = pd->m_event_buffer.get();

  // The CRC-32 follows the record when the status in force asks for it; a mismatch is reported
  // and the record kept.
  if (pd->m_status_bits & k_crc32_integrity) {
    char word[4] = {0, 0, 0, 0};
    const std::streamsize crc_got = read_bytes(pd, word, 4);
    check_decompressor(pd);
    if (crc_got < 4) throw std::runtime_error(k_mid_record);
    check_crc(pd, buf, size, word, crc_got);
  }
  return true;
}

// The CRC-32 stored after a record (`stored_size` of its 4 bytes present) against the record's;
// a mismatch is reported and the record kept. The report is made under the stream lock, which a
// thread checking a record taken in place takes for it, so that reports never interleave.
void istream::check_crc(thread_private_data* pd, const char* record, int64_t size, const char* stored,
                        std::streamsize stored_size) {
  if (stored_size == 4) {
    const unsigned char* w = reinterpret_cast<const unsigned char*>(stored);
    const uint32_t word = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | uint32_t(w[3]);
    if (word == crc_of(pd->m_crc, record, size + 4)) return;
  }
  if (pd->m_mutex_lock != 0) {
    std::cerr << k_crc_warning << std::endl;
    return;
  }
  detail::locked(m_streambuf_mutex, [] { std::cerr << k_crc_warning << std::endl; });
}

void istream::read_token(thread_private_data* pd) {
  char* buf = pd->m_event_buffer.get();
  std::streamsize got = read_bytes(pd, buf + 4, 4);
  check_decompressor(pd);
  if (got < 4) throw std::runtime_error(k_token_error);
  int32_t size = 0;
  pd->m_sbuf->seekg(4);
  *pd->m_xstr >> size;
  // format and flags are the first 8 of the `size` bytes; a shorter token has neither.
  if (size < 8 || int64_t(size) + 8 > pd->m_event_buffer_size) throw std::runtime_error(k_token_error);
  got = read_bytes(pd, buf + 8, size);
  check_decompressor(pd);
  if (got < size) throw std::runtime_error(k_token_error);
  int32_t format = 0, flags = 0;
  pd->m_sbuf->seekg(8);
  *pd->m_xstr >> format >> flags;
  if (format != 0)
    throw std::runtime_error("vorn_s::istream::operator>> error - unsupported compression format!");
  m_status_bits.store(flags);
}

// Compressed data that a token ends end with their last stream whole: a block longer than its
// stream, one cut short, or a stream that goes on past the token is no place to go on from.
void istream::check_stream_ended() {
  const int cmp = compression_read();
  if (cmp == k_no_compression || cmp == (m_status_bits.load() & k_bits_compression)) return;
  bool whole = true, cut = false;
  if (m_blocks->active) {
    // A unit holds whole streams: nothing of it may follow the token.
    block_ahead& b = *m_blocks;
    const block_ahead::unit& u = b.at(b.take_seq);
    whole = b.take_seq == b.fill_seq || u.st != block_ahead::state::ready || b.take_pos == u.size;
  } else if (m_decoder.m_xcmp) {
    whole = on_codec(m_decoder, [&cut](auto& c) { return c.ended_whole(cut); });
  }
  if (!whole) throw std::runtime_error(cut ? k_mid_record : k_decompress_error);
}

// The thread follows the mode in force at the file's current place; the stream's decompressor
// follows it first.
void istream::update_streambufs(thread_private_data* pd) {
  if (compression_read() != (m_status_bits.load() & k_bits_compression)) configure_streambufs(pd);
  pd->m_status_bits = m_status_bits.load();
}

void istream::configure_streambufs(thread_private_data* pd) {
  const int newcmp = m_status_bits.load() & k_bits_compression;
  if (m_blocks->active) {
    // What follows the block that held the token is read in the new mode, as when the
    // decompressor steps back over what it read past that block.
    detail::block_ahead& b = *m_blocks;
    end_blocks(b.take_seq < b.fill_seq ? b.at(b.take_seq).end : -1);
  }
  if (m_decoder.m_xcmp) {
    // The decompressor read up to 8 bytes past its last block: they begin the next plain item.
    if (newcmp == k_no_compression) m_input->give_back_held();
    drop_decoder(m_decoder);
  }
  if (newcmp != k_no_compression) {
    // The decompressor reads the caller's buffer from the end of the last item on.
    end_read_ahead(pd, true);
    make_decoder(newcmp);
  }
}

void istream::lock_streambufs(thread_private_data* pd) { lock_checked(pd, &m_streambuf_mutex, "istream"); }

void istream::unlock_streambufs(thread_private_data* pd) { unlock_checked(pd, &m_streambuf_mutex, "istream"); }

istream::operator void*() { return lookup_private_data()->m_hit_eof ? nullptr : this; }
bool istream::operator!() { return lookup_private_data()->m_hit_eof; }
bool istream::eof() { return lookup_private_data()->m_hit_eof; }

streamposition istream::getPosition() {
  thread_private_data* pd = lookup_private_data();
  return streamposition(uint64_t(pd->m_last_start), uint32_t(pd->m_last_offset),
                        uint32_t(pd->m_last_status));
}

// A reposition is one event in the order of items, for every thread at once: it waits until an
// item being taken is whole, withdraws the records dealt out and not yet claimed, and moves the
// stream, so that the next record any thread reads is the one at `pos`. Records that threads
// have claimed are decoded as usual. A move the caller's buffer cannot make throws, after the
// lock, and leaves everything as it was, so that no record is lost.
void istream::setPosition(const streamposition& pos) {
  thread_private_data* pd = lookup_private_data();
  detail::streambuf_guard<istream> lock(*this, pd);
  {
    turn_scope turn{*this, pd};
    take_turn(pd);
    reposition(pd, pos);
  }
  lock.release();
}

// Under the stream lock, with the turn taken. The caller's buffer is moved first: only once it
// stands at the new place does anything else change. The calling thread keeps the place of its
// last record, and its status bits with it, until it reads again.
void istream::reposition(thread_private_data* pd, const streamposition& pos) {
  const int asked = int(pos.block_status);
  if ((asked & k_bits_compression) != 0 && !(asked & k_can_reposition))
    throw std::runtime_error(
        "vorn_s::istream::setPosition error - old-format vorn input file does not support "
        "repositioning.");
  // No item begins at 0, where the header stands: 0 names the start of the data, which is read
  // again as by a new stream, from the status bits every stream starts with.
  const bool start = pos.block_start == 0;
  const int status = start ? k_default_status : asked;
  const int cmp = status & k_bits_compression;
  if (!valid_compression(cmp)) {
    // Refused as a token with that field is, by every read until another place is set.
    m_status_bits.store(status);
    update_streambufs(pd);
  }
  if (!start && skip_ahead(cmp, pos)) {
    withdraw_dealt();
    m_hand_out->failure.clear();
    m_status_bits.store(status);
    pd->m_events_to_skip = 0;
    return;
  }
  const int64_t to = start ? m_data_start : int64_t(pos.block_start);
  if (!move_input(to))
    throw std::runtime_error("vorn_s::istream::setPosition error - input stream cannot be repositioned!");
  withdraw_dealt();
  // Neither the read-ahead nor the units move the buffer on their way out: it stands at `to`.
  end_read_ahead(pd, false);
  end_blocks(-1);
  if (cmp == k_no_compression || m_decoder.m_compression != cmp) {
    drop_decoder(m_decoder);
  }
  // What is read from here on follows the records before it again.
  m_hand_out->failure.clear();
  m_status_bits.store(status);
  pd->m_events_to_skip = 0;
  if (cmp != k_no_compression) restart_decoder(cmp, pos);
}

// Under the lock with the turn taken: starts the input again at `to` once no thread reads the
// caller's buffer outside the lock. False, with nothing changed, when it cannot go there.
bool istream::move_input(int64_t to) {
  m_input->set_moving(true);
  while (m_input->reading()) wait_for_input();
  m_input->set_moving(false);
  return m_input->restart(to);
}

// A place ahead in the block the decompressor holds is reached by decoding on to it, as reading
// would: the block is not read or decompressed again. Only where a move could be made anyway (the
// buffer seeks), and not after a failure of the buffer, which a move reads past again.
bool istream::skip_ahead(int cmp, const streamposition& pos) {
  if (!m_decoder.m_xcmp || m_decoder.m_compression != cmp || input_failed() || !m_input->can_step_back())
    return false;
  const std::streamoff start(pos.block_start), offset(pos.block_offset);
  return on_codec(m_decoder, [&](auto& c) {
    if (!c.holds_ahead(start, offset)) return false;
    m_decoder.m_istr->clear();
    c.set_new_position(start, pos.block_offset);
    return true;
  });
}

// The decompressor of `cmp` reads from the block at `pos` on, as one made there would, then
// skips the bytes of that block before the place.
void istream::restart_decoder(int cmp, const streamposition& pos) {
  if (!m_decoder.m_xcmp) make_decoder(cmp);
  m_decoder.m_istr->clear();
  const std::streamoff at(pos.block_start);
  on_codec(m_decoder, [&](auto& c) {
    c.restart_at(at);
    c.set_new_position(at, pos.block_offset);
  });
}

void istream::skip(int count) { lookup_private_data()->m_events_to_skip = count > 0 ? count : 0; }
int istream::getCompression() { return lookup_private_data()->m_status_bits & k_bits_compression; }
int istream::getIntegrityChecks() { return lookup_private_data()->m_status_bits & k_bits_integrity; }
int istream::getBytesRead() { return saturate(lookup_private_data()->m_bytes_read); }
int istream::getRecordsRead() { return saturate(lookup_private_data()->m_records_read); }

}  // namespace vorn_s

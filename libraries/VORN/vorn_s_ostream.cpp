// The output record stream: records encoded by each thread without the lock and handed to the
// caller's buffer, directly or through the thread's compressor, under it; setting changes and
// their tokens, ordered against every thread's data.
#include <codec/bz.hpp>
#include <codec/xdr.hpp>
#include <codec/z.hpp>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "vorn_s_stream_impl.hpp"

namespace vorn_s {

using namespace detail;

namespace {

// Notes where the thread's next item goes in its compressor: the block its bytes reach next and
// their offset in its stream. False for a thread without one.
template <class Private>
bool note_compressor_place(Private* pd) {
  if (pd->m_bzcmp) {
    pd->m_last_start = std::streamoff(pd->m_bzcmp->get_block_start());
    pd->m_last_offset = std::streamoff(pd->m_bzcmp->get_block_offset());
  } else if (pd->m_zcmp) {
    pd->m_last_start = std::streamoff(pd->m_zcmp->get_block_start());
    pd->m_last_offset = std::streamoff(pd->m_zcmp->get_block_offset());
  } else {
    return false;
  }
  return true;
}

// The record writer over one thread's event buffer. It grows the buffer with the record, up to
// what the largest record a reader accepts takes (size word, body, CRC-32), always keeping the
// last 4 bytes free for the CRC-32; a record that would not fit then is refused.
template <class Private>
class event_writer final : public detail::record_writer {
 public:
  explicit event_writer(Private* pd)
      : record_writer(pd->m_event_buffer.get(), pd->m_event_buffer.get() + pd->m_event_buffer_size - 4),
        m_pd(pd) {}

 private:
  void grow(size_t bytes) override {
    const int64_t max_capacity = k_max_record_size + 8;
    const int64_t needed = int64_t(size()) + 4;
    if (bytes > size_t(max_capacity - needed)) throw std::runtime_error(k_record_too_large);
    const int64_t doubled = int64_t(m_pd->m_event_buffer_size) * 2;
    const int64_t capacity = std::min(max_capacity, std::max(doubled, needed + int64_t(bytes)));
    grow_event_buffer(m_pd, int(capacity), int(size()));
    char* begin = m_pd->m_event_buffer.get();
    moved_to(begin, begin + m_pd->m_event_buffer_size - 4);
  }

  Private* m_pd;
};

}  // namespace

// ------------------------------------------------------------------------------------------------
// ostream

ostream::thread_private_data::thread_private_data() { pthread_mutex_init(&m_write_mutex, nullptr); }

ostream::thread_private_data::~thread_private_data() {
  m_xstr.reset();
  m_ostr.reset();
  delete m_xcmp;
  pthread_mutex_destroy(&m_write_mutex);
}

ostream::ostream(std::ostream& src) : m_ostr(src), m_status_bits(k_default_status) {
  for (auto& p : my_thread_private) p = nullptr;
  src << detail::compiled_document();
  if (src.rdstate() != std::ios_base::goodbit)
    throw std::runtime_error("vorn_s::ostream::ostream(ostream) error - write error on header output!");
  init_stream_mutex(&m_streambuf_mutex);
  pthread_mutex_init(&m_settings_mutex, nullptr);
  try {
    init_private_data();
  } catch (...) {
    pthread_mutex_destroy(&m_settings_mutex);
    pthread_mutex_destroy(&m_streambuf_mutex);
    throw;
  }
  // The first item begins where the header ends; from here on the stream counts what it writes.
  m_position.get(src.rdbuf(), std::ios_base::out);
}

ostream::~ostream() {
  // A failure to finish the data (a full disk) must not look like success to the caller, nor
  // compressed data lost before.
  bool failed = m_failure.load() != nullptr;
  for (thread_private_data*& pd : my_thread_private) {
    if (!pd) continue;
    if (pd->m_xcmp) {
      try {
        if (pd->m_xcmp->pubsync() == -1) failed = true;
      } catch (...) {
        failed = true;
      }
      pd->m_ostr->rdbuf(m_ostr.rdbuf());
      drop_codec(pd);
    }
    delete pd;
    pd = nullptr;
  }
  try {
    std::streambuf* sb = m_ostr.rdbuf();
    if (sb && sb->pubsync() == -1) failed = true;
  } catch (...) {
    failed = true;
  }
  if (failed) {
    try {
      m_ostr.setstate(std::ios_base::badbit);
    } catch (...) {
    }
  }
  pthread_mutex_destroy(&m_settings_mutex);
  pthread_mutex_destroy(&m_streambuf_mutex);
  delete m_failure.load();
}

// Once compressed data was lost, or a plain item cut short, nothing after it can be read: every
// later item fails. The first failure's text is kept.
void ostream::fail_stream(const std::string& text) {
  std::unique_ptr<std::string> mine(new std::string(text));
  const std::string* none = nullptr;
  if (m_failure.compare_exchange_strong(none, mine.get())) mine.release();
}

// Whether a plain item whose write failed left part of itself in the caller's buffer, which
// then moved from where the item began: no reader can frame what follows it. Unknown (false)
// when the start or the buffer's place cannot be told.
bool ostream::cut_short(int64_t start) {
  if (start < 0) return false;
  const int64_t here = int64_t(m_ostr.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::out));
  return here >= 0 && here != start;
}

// A write failed; `lost` when it may have cut what the file holds.
void ostream::raise_write_error(bool lost, const char* text) {
  if (lost) fail_stream(text);
  throw std::runtime_error(text);
}

void ostream::throw_if_failed() const {
  if (const std::string* text = m_failure.load(std::memory_order_acquire)) throw std::runtime_error(*text);
}

ostream::thread_private_data* ostream::lookup_private_data() {
  if (thread_private_data* pd = slot_of(my_thread_private)) return pd;
  return init_private_data();
}

ostream::thread_private_data* ostream::init_private_data() {
  const int id = threads::getID();
  if (my_thread_private[id]) return my_thread_private[id];
  std::unique_ptr<thread_private_data> pd(new thread_private_data());
  grow_event_buffer(pd.get(), k_initial_event_buffer, 0);
  pd->m_ostr.reset(new std::ostream(m_ostr.rdbuf()));
  // A setting change looks at every slot: it must see this one whole, or not at all.
  detail::locked(m_settings_mutex, [&] { my_thread_private[id] = pd.release(); });
  return my_thread_private[id];
}

void ostream::write_frame(thread_private_data* pd, streamable& object) {
  // The size word is written as 0 and filled in once the contents are written.
  *pd->m_xstr << int32_t(0);
  const std::streamoff start = pd->m_sbuf->tellp();
  object.streamer(*this);
  const std::streamoff end = pd->m_sbuf->tellp();
  pd->m_sbuf->seekp(start - 4);
  *pd->m_xstr << int32_t(end - start);
  pd->m_sbuf->seekp(end);
}

ostream& ostream::operator<<(streamable& object) {
  const current_record& r = t_record;
  write_frame(r.stream == this ? static_cast<thread_private_data*>(r.data) : lookup_private_data(), object);
  return *this;
}

// Encodes the record into the event buffer, without the lock: by the generated writer, or by the
// general streamers when the tests switch them on. Either way the buffer keeps 4 bytes free for
// the CRC-32; it grows up to what the largest record accepted by a reader needs (size word, body,
// CRC-32), and a record that still does not fit is refused.
void ostream::encode(thread_private_data* pd, VORN& record) {
  if (!stream_switches::general_writing.load(std::memory_order_relaxed)) {
    event_writer<thread_private_data> out(pd);
    detail::encode_record(record, out);
    // The CRC-32 and the write take the record from the memory stream buffer.
    pd->m_sbuf->seekp(std::streamoff(out.size()));
    return;
  }
  // The general streamers write into a buffer of fixed size, dropping what does not fit: the
  // record is written again into a larger one.
  const int64_t max_capacity = k_max_record_size + 8;
  record_scope scope(this, pd);
  for (;;) {
    pd->m_sbuf->reset();
    write_frame(pd, detail::root_frame(record));
    if (pd->m_sbuf->size() <= pd->m_event_buffer_size - 4) break;
    if (pd->m_event_buffer_size >= max_capacity) throw std::runtime_error(k_record_too_large);
    const int64_t doubled = int64_t(pd->m_event_buffer_size) * 2;
    grow_event_buffer(pd, int(doubled < max_capacity ? doubled : max_capacity), 0);
  }
}

ostream& ostream::operator<<(VORN& record) {
  thread_private_data* pd = lookup_private_data();
  throw_if_failed();
  encode(pd, record);

  // From the mode on, the record is written as one step against setting changes: a change waits
  // until it is in the thread's compressor, or the record follows the change.
  pthread_mutex_lock(&pd->m_write_mutex);
  struct write_hold {
    pthread_mutex_t* m;
    ~write_hold() { pthread_mutex_unlock(m); }
  } hold{&pd->m_write_mutex};
  // Under the lock: the mode, the CRC-32, the record's bytes handed over in one write, and the
  // place of the next item.
  detail::streambuf_guard<ostream> lock(*this, pd);
  const bool was_good = pd->m_ostr->good();
  update_streambufs(pd);  // finishes a compressor that the mode leaves
  const bool finished = pd->m_ostr->good();
  if (pd->m_status_bits & k_crc32_integrity) {
    const uint32_t crc = crc_of(pd->m_crc, pd->m_sbuf->getbuf(), pd->m_sbuf->size());
    *pd->m_xstr << crc;
  }
  const int written = pd->m_sbuf->size();
  const bool direct = pd->m_xcmp == nullptr;
  const int64_t start = direct ? m_position.get(m_ostr.rdbuf(), std::ios_base::out) : -1;
  pd->m_ostr->write(pd->m_sbuf->getbuf(), written);
  if (!pd->m_ostr->good()) {
    const bool lost = was_good && (!direct || !finished || cut_short(start));
    if (direct) m_position.drop();  // how much reached the buffer is unknown
    raise_write_error(lost, k_event_write_error);
  }
  // Another thread's block was lost meanwhile: this record may lie after it.
  throw_if_failed();
  if (!note_compressor_place(pd)) {
    m_position.advance(written);
    pd->m_last_start = m_position.get(m_ostr.rdbuf(), std::ios_base::out);
    pd->m_last_offset = 0;
  }
  lock.release();
  pd->m_bytes_written += uint64_t(written);
  pd->m_records_written += 1;
  return *this;
}

void ostream::setCompression(int flags) {
  change_settings(k_bits_compression, flags & k_bits_compression,
                  "vorn_s::ostream::setCompression error - write error on token output!");
}

void ostream::setIntegrityChecks(int flags) {
  change_settings(k_bits_integrity, flags & k_bits_integrity,
                  "vorn_s::ostream::setIntegrityChecks error - write error on token output!");
}

// A change holds every thread's write lock, so no record is halfway into a compressor; it then
// finishes every thread's compressed data before the token, so that records written before the
// change reach the file before it. The other threads follow the new mode at their next record,
// their compressors holding nothing by then.
void ostream::change_settings(int mask, int want, const char* what) {
  thread_private_data* pd = lookup_private_data();
  pthread_mutex_lock(&m_settings_mutex);
  for (thread_private_data* q : my_thread_private)
    if (q) pthread_mutex_lock(&q->m_write_mutex);
  struct release {
    ostream& s;
    ~release() {
      for (thread_private_data* q : s.my_thread_private)
        if (q) pthread_mutex_unlock(&q->m_write_mutex);
      pthread_mutex_unlock(&s.m_settings_mutex);
    }
  } release{*this};

  throw_if_failed();
  const int old_bits = m_status_bits.load();
  if ((old_bits & mask) == want) return;
  int new_bits = (old_bits & ~mask) | want;
  if (mask == k_bits_compression && want != 0) new_bits |= k_can_reposition;

  pd->m_sbuf->reset();
  *pd->m_xstr << int32_t(1) << int32_t(8) << int32_t(0) << int32_t(new_bits);
  detail::streambuf_guard<ostream> lock(*this, pd);
  const bool was_good = pd->m_ostr->rdstate() == std::ios_base::goodbit;
  // The token belongs to the mode the file was in before this change, also when the calling
  // thread has not yet followed an earlier change.
  if (valid_compression(old_bits & k_bits_compression) && pd->m_status_bits != old_bits)
    configure_streambufs(pd, old_bits);
  const bool finished = pd->m_ostr->rdstate() == std::ios_base::goodbit;
  finish_other_threads(pd, what);
  m_status_bits.store(new_bits);
  const bool direct = pd->m_xcmp == nullptr;
  const int64_t start = direct ? m_position.known() : -1;
  pd->m_ostr->write(pd->m_sbuf->getbuf(), 16);
  if (pd->m_ostr->rdstate() != std::ios_base::goodbit) {
    const bool lost = was_good && (!direct || !finished || cut_short(start));
    if (direct) m_position.drop();
    raise_write_error(lost, what);
  }
  if (direct) m_position.advance(16);
  pd->m_ostr->flush();
  if (pd->m_ostr->rdstate() != std::ios_base::goodbit) raise_write_error(!direct, what);
  update_streambufs(pd);  // finishes the compressor that wrote the token
  if (pd->m_ostr->rdstate() != std::ios_base::goodbit) raise_write_error(true, what);
  lock.release();
}

// Under the stream mutex, held by the changing thread itself: the other threads' compressors
// write out what they hold. None of them has the mutex lent, as none is inside a record write.
// A failure there is the changing thread's, as that of its own compressor would be.
void ostream::finish_other_threads(thread_private_data* pd, const char* what) {
  hold_for(pd, &m_streambuf_mutex);
  for (thread_private_data* q : my_thread_private) {
    if (!q || q == pd || !q->m_xcmp) continue;
    bool synced = false;
    try {
      synced = q->m_xcmp->pubsync() != -1;
    } catch (...) {
    }
    if (!synced) raise_write_error(true, what);
    note_compressor_place(q);
  }
}

void ostream::update_streambufs(thread_private_data* pd) {
  const int shared = m_status_bits.load();
  if (pd->m_status_bits != shared) configure_streambufs(pd, shared);
}

void ostream::configure_streambufs(thread_private_data* pd, int target) {
  const int oldcmp = pd->m_status_bits & k_bits_compression;
  const int newcmp = target & k_bits_compression;
  if (oldcmp == newcmp) {
    pd->m_status_bits = target;
    return;
  }
  if (pd->m_xcmp) {
    // From here to the end of the item the caller's buffer is written by this thread alone.
    hold_for(pd, &m_streambuf_mutex);
    pd->m_ostr->flush();  // a failure to finish leaves the thread's stream bad
    repoint(*pd->m_ostr, m_ostr.rdbuf());
    drop_codec(pd);  // writes out the compressor's last blocks
    m_position.drop();
  }
  pd->m_status_bits = target & ~k_bits_compression;
  if (newcmp != k_no_compression) {
    if (!make_codec(pd, newcmp, m_ostr.rdbuf()))
      throw std::runtime_error(
          "vorn_s::ostream::configure_streambufs error - unrecognized compression flag requested.");
    // Its blocks move the caller's buffer; the count is taken again after compression ends.
    m_position.drop();
    repoint(*pd->m_ostr, pd->m_xcmp);
  }
  pd->m_status_bits = target;
}

void ostream::lock_streambufs(thread_private_data* pd) { lock_checked(pd, &m_streambuf_mutex, "ostream"); }

void ostream::unlock_streambufs(thread_private_data* pd) { unlock_checked(pd, &m_streambuf_mutex, "ostream"); }

streamposition ostream::getPosition() {
  thread_private_data* pd = lookup_private_data();
  return streamposition(uint64_t(pd->m_last_start), uint32_t(pd->m_last_offset),
                        uint32_t(pd->m_status_bits));
}

int ostream::getCompression() { return m_status_bits.load() & k_bits_compression; }
int ostream::getIntegrityChecks() { return m_status_bits.load() & k_bits_integrity; }
int ostream::getBytesWritten() { return saturate(lookup_private_data()->m_bytes_written); }
int ostream::getRecordsWritten() { return saturate(lookup_private_data()->m_records_written); }

}  // namespace vorn_s

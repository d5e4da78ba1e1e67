// Record streams of the vorn_s data model: a data file is the template document as a text header,
// then items (words 0, status tokens, framed XDR records), optionally compressed with zlib or
// bzip2 and protected by a CRC-32 per record. One stream may be used by several threads at once.
#ifndef VORN_S_STREAM_HPP
#define VORN_S_STREAM_HPP

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <codec/xdr.hpp>

#include "vorn_s_base.hpp"

namespace codec {
namespace z {
class istreambuf;
class ostreambuf;
}  // namespace z
namespace bz {
class istreambuf;
class ostreambuf;
}  // namespace bz
namespace digest {
class crc32;
}  // namespace digest
}  // namespace codec

namespace vorn_s {

namespace detail {
template <class Stream>
class streambuf_guard;
class record_cursor;
class record_writer;
struct read_ahead;
struct block_ahead;
struct dealer;
struct hand_out;
class unit_inflater;
class caller_input;

// The position of the caller's stream buffer, kept by counting instead of asking the buffer:
// taken from the buffer once, at construction and again after any seek or change of mode the
// stream makes, and moved by the bytes the stream itself moves. Used under the stream mutex.
class position_count {
 public:
  // The counted position, asking the buffer first when the count was dropped; -1 for a buffer
  // that cannot tell its position.
  int64_t get(std::streambuf* sb, std::ios_base::openmode which) {
    if (!m_known) set(int64_t(sb->pubseekoff(0, std::ios_base::cur, which)));
    return m_value;
  }
  void set(int64_t value) {
    m_value = value;
    m_known = true;
  }
  void advance(int64_t bytes) {
    if (m_known && m_value >= 0) m_value += bytes;
  }
  // After a codec buffer came or went, or a transfer of unknown length: asked again when needed.
  void drop() { m_known = false; }
  // The count, -1 when it is not known or the buffer cannot tell.
  int64_t known() const { return m_known ? m_value : -1; }

 private:
  int64_t m_value = 0;
  bool m_known = false;
};

// What every thread keeps of one record stream, input or output alike: the event buffer with
// its memory stream buffer and XDR coder, the codec buffer of its mode, its copy of the status
// bits, its lock state and the position of its last item.
template <class Coder, class Memory, class Zbuf, class Bzbuf>
struct stream_thread_data {
  buffer_ptr m_event_buffer;
  int m_event_buffer_size = 0;
  std::unique_ptr<Memory> m_sbuf;
  std::unique_ptr<Coder> m_xstr;
  std::streambuf* m_xcmp = nullptr;
  Zbuf* m_zcmp = nullptr;
  Bzbuf* m_bzcmp = nullptr;
  int64_t m_last_start = 0;
  int64_t m_last_offset = 0;
  int m_status_bits = 0;
  int m_mutex_lock = 0;
  std::unique_ptr<codec::digest::crc32> m_crc;
};
}  // namespace detail

// Limits applied to what a data file declares, checked before anything is sized from it.
// Largest record body (the size word's value) either stream accepts. The writer refuses a larger
// record instead of producing one the reader would refuse.
constexpr int64_t k_max_record_size = int64_t(1) << 28;
// Largest header text, "</VORN>" line included.
constexpr int64_t k_max_header_size = int64_t(1) << 20;
// Elements whose smallest body under the file's header is empty take no bytes, so their count
// cannot be checked against the frame; a record may create at most this many of them, and at
// most two per byte of its body (but 64 in any record), so that the work stays in proportion to
// the input.
constexpr int k_max_empty_elements = 100000;
constexpr int k_min_empty_elements = 64;
constexpr int k_empty_elements_per_byte = 2;

class codon;
typedef std::vector<codon> chromosome;

// One element tag of a file's header, mapped onto the compiled template: m_order is the 1-based
// position of the receiving child among the compiled element's children, 0 to skip the element.
class codon {
 public:
  int m_order;
  std::string m_tagname;
  chromosome m_sequence;              // the element's children, in the file's order
  std::deque<streamable*> m_target;  // containers offered by the element being read

  codon() : m_order(0) {}
};

// Writes a data file to a std::ostream that the caller opens, owns and closes after this stream
// is destroyed. Records may be written by up to 998 threads at once, and any of them may change
// the settings (setCompression, setIntegrityChecks) at any time: a change stands in the file
// after every record written before it and before every record written after it.
//
// Every record reaches the caller's stream buffer whole, in the write of that record. The stream
// counts the position of the caller's buffer instead of asking for it after every record, so it
// counts only what it writes itself: a caller that writes to or moves that buffer while the
// stream is in use makes getPosition() report positions that no longer hold.
//
// A failure of the caller's buffer while compressed data is written fails the stream for every
// thread, as the blocks after a cut one cannot be read; so does a plain record or token that
// reached the buffer only in part. The write that met it throws, and so does every later record
// or setting change, by any thread, with the same text; the records from the last block on may
// be lost. The destructor still finishes what it can, and leaves the caller's stream bad. A
// plain write that failed leaving nothing fails only its own thread, for good.
class ostream {
 public:
  explicit ostream(std::ostream& src);
  ~ostream();
  ostream(const ostream&) = delete;
  ostream& operator=(const ostream&) = delete;

  ostream& operator<<(VORN& record);

  void setCompression(int flags);
  void setIntegrityChecks(int flags);
  streamposition getPosition();

  int getCompression();       // compression field of the stream's settings
  int getIntegrityChecks();   // integrity field of the stream's settings
  int getBytesWritten();      // by the calling thread, capped at INT_MAX
  int getRecordsWritten();    // by the calling thread, capped at INT_MAX

  // ---- Called by the generated element streamers while a record is written; not for users.

  // Writes `object` as a frame (size word, then its contents) into the calling thread's record.
  ostream& operator<<(streamable& object);

  // The calling thread's encoder; valid only inside a record write on this stream.
  codec::xdr::ostream* getXDRostream() { return my_thread_private[threads::ID]->m_xstr.get(); }

 private:
  template <class>
  friend class detail::streambuf_guard;

  struct thread_private_data
      : detail::stream_thread_data<codec::xdr::ostream, ostreambuffer, codec::z::ostreambuf,
                                   codec::bz::ostreambuf> {
    std::unique_ptr<std::ostream> m_ostr;
    uint64_t m_bytes_written = 0;
    uint64_t m_records_written = 0;
    // Held by the thread for the whole of a record write, and by a thread changing the settings,
    // which finishes this thread's compressed data meanwhile. Taken before the stream mutex.
    pthread_mutex_t m_write_mutex;

    thread_private_data();
    ~thread_private_data();
  };

  thread_private_data* lookup_private_data();
  thread_private_data* init_private_data();
  void encode(thread_private_data* pd, VORN& record);
  void write_frame(thread_private_data* pd, streamable& object);
  void configure_streambufs(thread_private_data* pd, int target);
  void update_streambufs(thread_private_data* pd);
  void lock_streambufs(thread_private_data* pd);
  void unlock_streambufs(thread_private_data* pd);
  void change_settings(int mask, int want, const char* what);
  void finish_other_threads(thread_private_data* pd, const char* what);
  void fail_stream(const std::string& text);
  bool cut_short(int64_t start);
  [[noreturn]] void raise_write_error(bool lost, const char* text);
  void throw_if_failed() const;

  std::ostream& m_ostr;
  std::atomic<int> m_status_bits;
  // The text every call throws once compressed data was lost; set once, null until then.
  std::atomic<const std::string*> m_failure{nullptr};
  // Serialises setting changes against each other and against threads joining the stream, so
  // that a change sees every thread's data.
  pthread_mutex_t m_settings_mutex;
  // The lock and what it guards, on cache lines of their own: every record writes them, while
  // the members around them are only read.
  alignas(64) pthread_mutex_t m_streambuf_mutex;
  detail::position_count m_position;  // of the caller's stream buffer, under the mutex
  alignas(64) thread_private_data* my_thread_private[threads::max_threads];
};

// Reads a data file from a std::istream that the caller opens and owns; it must outlive this
// stream. Up to 998 threads may read one stream at once, each record going to one of them whole.
//
// The stream counts the position of the caller's stream buffer instead of asking for it before
// every item: a caller that reads from or moves that buffer while the stream is in use must call
// setPosition before the stream reads again.
//
// While several threads read plain input from a buffer that can seek, the stream reads that
// buffer ahead in chunks. When it stops (compressed input begins, or the stream is destroyed) it
// moves the buffer back to the end of the last item taken; after a setPosition, to that place.
//
// While several threads read compressed input from such a buffer, its blocks are decompressed
// by the threads in parallel; a stream that runs over several blocks is decompressed in order,
// under the stream lock. Either way items are dealt out in file order, each to one thread, every
// status token takes effect at its place in the file for all threads alike, and the records
// themselves are decoded in parallel.
//
// Each call of operator>> takes one record, and nothing is kept for a thread between its calls:
// a thread may stop, pause or end at any time, and the others still get every record it did not
// take. setPosition moves the stream for every thread at once: the next record any thread reads
// is the one at that place, and a place with block_start 0 is the start of the data, read again
// as a new stream reads it. A move the caller's buffer cannot make (it cannot seek, or the seek
// fails) is an error that changes nothing. getPosition tells where the calling thread's last
// record began and the status bits that held for it.
//
// The input ends (operator>> turns false) only where the data ends: plain input between items or
// inside a size word, compressed input between blocks or inside a length field with every
// stream before it ended whole within its blocks. Anything else is an error, thrown once every
// record that lies whole before its place has been read: data that stops inside a record, or
// compressed data that stops inside a block or a stream, "read error in mid-record!"; a failure
// of the caller's buffer (it throws) between items, "read error on event input!"; a block whose
// length does not match its stream, "compressed input is corrupt, decompression failed!". Such
// an error is the stream's: every thread's next read throws it too, until a setPosition. A
// record whose framing is whole but whose contents do not decode fails that read alone.
class istream {
 public:
  explicit istream(std::istream& src);
  ~istream();
  istream(const istream&) = delete;
  istream& operator=(const istream&) = delete;

  istream& operator>>(VORN& record);

  // Null once the calling thread has met the end of input.
  operator void*();
  bool operator!();
  bool eof();

  streamposition getPosition();
  void setPosition(const streamposition& pos);

  // The calling thread's next `count` records are read and dropped; a setPosition of the thread
  // ends what is left of it.
  void skip(int count);
  int getCompression();       // compression field in force at the calling thread's place
  int getIntegrityChecks();   // integrity field in force at the calling thread's place
  int getBytesRead();         // by the calling thread, capped at INT_MAX
  int getRecordsRead();       // by the calling thread, capped at INT_MAX

  // ---- Called by the generated element streamers while a record is decoded; not for users.

  // Reads a frame into `object`: its size word, then its contents through the sequencer.
  istream& operator>>(streamable& object);
  // Reads an element body into `object` and routes its child frames by the file's header.
  void sequencer(streamable& object);
  // Ends the sequencing of a list, which has read its elements itself.
  void reset_sequencer();

  // The calling thread's decoder; valid only inside a record read on this stream.
  codec::xdr::istream* getXDRistream() { return my_thread_private[threads::ID]->m_xstr.get(); }

  // Called by a list reader that has just read `count`: refuses a count that the rest of the
  // current frame cannot hold, given the smallest encoding of an element's typed attributes and
  // a size word per child that the file's header gives the list's tag.
  void check_element_count(int count, int attribute_bytes);

 private:
  template <class>
  friend class detail::streambuf_guard;

  struct thread_private_data
      : detail::stream_thread_data<codec::xdr::istream, istreambuffer, codec::z::istreambuf,
                                   codec::bz::istreambuf> {
    // The thread's copy of the file's codon tree, made at its first record read by the
    // sequencer: the sequencer queues the thread's containers on it.
    codon m_genome;
    bool m_has_genome = false;
    // The file's codon tree is the compiled one: records are decoded by the generated direct
    // reader instead of the sequencer.
    bool m_direct = false;
    codon* m_codon = nullptr;
    int m_sequencing = 0;
    int m_events_to_skip = 0;
    int m_event_size = 0;
    uint64_t m_bytes_read = 0;
    uint64_t m_records_read = 0;
    bool m_hit_eof = false;
    bool m_reader = false;  // counted among the threads that read
    bool m_taker = false;   // the thread whose item is being taken (hand_out::taker)
    // The status bits in force where the thread's last item began (m_last_start): those of the
    // mode it reads in may have changed since, at the end of the input.
    int m_last_status = 0;
    // A record taken in place: its size word in a buffer of the read-ahead or in a unit, which
    // it pins until the record is decoded; null when the record is in the event buffer.
    const char* m_record = nullptr;
    std::atomic<int>* m_pin = nullptr;
    // A record taken from several chunks of the read-ahead (or from one, its size word having
    // begun in the chunk before): the pieces of its bytes after the size word, each pinning its
    // chunk's buffer until the thread copies it into the event buffer after the lock.
    struct piece {
      const char* data;
      int64_t size;
      std::atomic<int>* pins;
    };
    static constexpr int k_pieces = 4;  // the chunks the read-ahead holds at once
    piece m_pieces[k_pieces];
    int m_piece_count = 0;
    int m_empty_budget = k_max_empty_elements;
    std::unique_ptr<detail::unit_inflater> m_inflater;  // decodes the units this thread reads

    ~thread_private_data();
  };

  // The stream's one decompressor, over the caller's buffer while compressed input is read; every
  // thread takes its items from it under the stream mutex, in file order.
  struct decoder {
    std::streambuf* m_xcmp = nullptr;
    codec::z::istreambuf* m_zcmp = nullptr;
    codec::bz::istreambuf* m_bzcmp = nullptr;
    std::unique_ptr<std::istream> m_istr;  // reads m_xcmp
    int m_compression = 0;                 // the field m_xcmp decodes, 0 without one
  };

  thread_private_data* lookup_private_data();
  thread_private_data* reading_thread();
  thread_private_data* init_private_data();
  void configure_streambufs(thread_private_data* pd);
  void update_streambufs(thread_private_data* pd);
  void lock_streambufs(thread_private_data* pd);
  void unlock_streambufs(thread_private_data* pd);
  std::streamsize read_bytes(thread_private_data* pd, char* dst, std::streamsize n);
  bool input_failed() const;
  // The turn, under the stream mutex.
  void take_turn(thread_private_data* pd);
  // Gives the turn back (end_turn) however the scope that took it ends.
  struct turn_scope {
    istream& s;
    thread_private_data* pd;
    ~turn_scope() { s.end_turn(pd); }
  };
  void end_turn(thread_private_data* pd);
  void wait_for_input();
  void notify_input();
  // The read-ahead, under the stream mutex.
  bool make_ready_buffer();
  void start_read_ahead();
  void end_read_ahead(thread_private_data* pd, bool step_back, int64_t to = -1);
  std::streamsize take_read_ahead(char* dst, std::streamsize n);
  bool take_in_place(thread_private_data* pd, int64_t size);
  bool take_pieces(thread_private_data* pd, int64_t n);
  void copy_pieces(thread_private_data* pd);
  void release_pin(thread_private_data* pd);
  void unpin(std::atomic<int>* pins);
  void read_needed_chunk();
  void wait_for_buffer(uint64_t seq);
  void check_crc(thread_private_data* pd, const char* record, int64_t size, const char* stored,
                 std::streamsize stored_size);
  uint64_t claim_fill(thread_private_data* pd);
  uint64_t claim_next_fill();
  uint64_t fill_read_ahead(uint64_t seq, bool held);
  void check_decompressor(thread_private_data* pd);
  void check_stream_ended();
  // The block hand-over, under the stream mutex.
  int compression_read() const;
  void make_decoder(int cmp);
  void start_blocks();
  void end_blocks(int64_t to);
  std::streamsize take_blocks(thread_private_data* pd, char* dst, std::streamsize n);
  uint64_t claim_unit();
  bool take_unit_in_place(thread_private_data* pd, int64_t size);
  // The records dealt out to any thread (detail::dealer).
  size_t deal_after(thread_private_data* pd, const char* data, size_t size, size_t at, int64_t start,
                    bool in_block, std::atomic<int>& pins);
  bool claim_dealt(thread_private_data* pd);
  int64_t withdraw_dealt();
  void reposition(thread_private_data* pd, const streamposition& pos);
  bool move_input(int64_t to);
  bool skip_ahead(int cmp, const streamposition& pos);
  void restart_decoder(int cmp, const streamposition& pos);
  void decode_unit(thread_private_data* pd, uint64_t seq, bool held);
  bool read_item(thread_private_data* pd);
  bool take_item(thread_private_data* pd);
  void read_token(thread_private_data* pd);
  void decode(thread_private_data* pd, VORN& record);
  void read_frame(thread_private_data* pd, streamable& object);
  void sequence(thread_private_data* pd, streamable& object);

  struct compiled_children;
  chromosome synthesize(const std::string& src, int p_src, const std::string& ref, int p_ref);
  const chromosome& compiled_tree();
  const chromosome& file_tree(thread_private_data* pd);
  chromosome synthesize(const std::string& src, int p_src, const std::string& ref, int p_ref,
                        compiled_children& known);
  int getTag(const std::string& src, int start, std::string& tag, int& level);
  int getEndTag(const std::string& src, int start, const std::string& tag);
  void collide(const std::string& itag, const std::string& rtag);

  std::string m_documentString;
  // The file's codon tree, matched once when the header is read: every thread reads under the
  // same header, so none parses it again, and one that reads directly never copies it. Under the
  // compiled document itself the tree is made only when a thread first reads the general way
  // (m_tree_deferred until then, both under the mutex once the constructor is done).
  chromosome m_file_tree;
  bool m_tree_deferred = false;
  bool m_direct_tree = false;
  std::vector<std::string> m_header_warnings;  // collide's, in the order given
  bool m_tree_matched = false;                 // by the constructor, for its own thread
  int64_t m_data_start = -1;  // where the first item begins, -1 when the buffer cannot tell
  std::atomic<int> m_status_bits;
  std::atomic<int> m_readers{0};  // threads that have read an item
  // The lock and what it guards, on cache lines of their own: every item writes them, while the
  // members around them are only read.
  alignas(64) pthread_mutex_t m_streambuf_mutex;
  // The only reader of the caller's buffer: the plain reads, the read-ahead, the units and the
  // decompressor all take their bytes from it.
  std::unique_ptr<detail::caller_input> m_input;
  decoder m_decoder;  // under the mutex
  std::unique_ptr<detail::hand_out> m_hand_out;
  std::unique_ptr<detail::read_ahead> m_read_ahead;
  std::unique_ptr<detail::block_ahead> m_blocks;
  std::unique_ptr<detail::dealer> m_dealer;
  alignas(64) thread_private_data* my_thread_private[threads::max_threads];
};

}  // namespace vorn_s

#endif  // VORN_S_STREAM_HPP

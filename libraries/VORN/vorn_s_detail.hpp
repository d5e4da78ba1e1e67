// Helpers of the generated element classes; not part of the library's interface.
#ifndef VORN_S_DETAIL_HPP
#define VORN_S_DETAIL_HPP

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

#include "particleType.hpp"
#include "vorn_s_base.hpp"
#include "vorn_s_list.hpp"

namespace vorn_s {
namespace detail {

// getAttribute's answer: the value's address, its code stored through atype when asked for.
inline const void* answer(vorn_type* atype, vorn_type code, const void* value) {
  if (atype) *atype = code;
  return value;
}

// The value of an attribute that an ancestor of `self` carries. Throws, naming the getter,
// when no element on the chain has it or it has another kind of value.
template <class T>
T inherited(const VORN_Element* self, const char* name, const char* getter);
template <>
int inherited<int>(const VORN_Element*, const char*, const char*);
template <>
bool inherited<bool>(const VORN_Element*, const char*, const char*);
template <>
Particle_t inherited<Particle_t>(const VORN_Element*, const char*, const char*);
template <>
int64_t inherited<int64_t>(const VORN_Element*, const char*, const char*);
template <>
float inherited<float>(const VORN_Element*, const char*, const char*);
template <>
std::string inherited<std::string>(const VORN_Element*, const char*, const char*);

// Element `index` of a list (negative counts from the end), checked against its size.
template <class List>
auto& element(List& list, int index, const char* getter) {
  if (index < -list.size() || index >= list.size())
    throw std::runtime_error(std::string(getter) + " error - no element at index " + std::to_string(index));
  return list(index);
}

inline void write_indent(std::ostream& out, int indent) {
  for (int i = 0; i < indent; ++i) out.put(' ');
}

// Children are rendered two blanks deeper; saturates instead of overflowing.
inline int child_indent(int indent) { return indent > INT_MAX - 2 ? INT_MAX : indent + 2; }

// One mapping for every stored value: 0 is false, anything else true.
inline const char* boolean_text(int value) { return value != 0 ? "true" : "false"; }

// Text for an XML attribute value: & < > and " become entities, every other byte stays.
std::string xml_escaped(const std::string& text);

// The compiled template document, which the record streams write as a file's header and match a
// file's header against; given here so that the stream runtime needs no generated declaration.
std::string compiled_document();

// Reads one record straight from its bytes in the event buffer, for a file whose codon tree is
// the compiled one: the generated decode members take the values and frames in compiled order,
// so nothing is queued or looked up. Every size and count is bounded as the sequencer bounds it
// and fails with the same text; a read that runs past its frame fails at once, where the
// sequencer fails at the frame's end with nothing else checked in between.
class record_cursor {
 public:
  record_cursor(const char* begin, const char* end, int& empty_budget)
      : m_pos(reinterpret_cast<const unsigned char*>(begin)),
        m_end(reinterpret_cast<const unsigned char*>(end)),
        m_empty_budget(empty_budget) {}
  record_cursor(const record_cursor&) = delete;
  record_cursor& operator=(const record_cursor&) = delete;

  // The word readers stay inline however large the generated readers around them grow.
  [[gnu::always_inline]] int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64() {
    if (m_end - m_pos < 8) overrun();
    uint64_t v;
    std::memcpy(&v, m_pos, 8);
    m_pos += 8;
    return static_cast<int64_t>(__builtin_bswap64(v));
  }
  [[gnu::always_inline]] float f32() {
    const uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  void text(std::string& s) {
    const uint32_t n = u32();
    const uint64_t padded = (uint64_t(n) + 3) & ~uint64_t(3);
    if (padded > uint64_t(m_end - m_pos)) {
      s.clear();
      overrun();
    }
    s.assign(reinterpret_cast<const char*>(m_pos), n);
    m_pos += padded;
  }

  // The whole record: the root's frame, from the record's size word on.
  template <class Root>
  void record(Root& root) {
    frame([&] { root.decode(*this); });
  }

  // A list's frame: the element count, then that many element bodies.
  template <class T>
  void list(VORN_ElementList<T>& list, int smallest_element) {
    frame([&] {
      list.clear();
      const int32_t count = i32();
      if (count <= 0) return;
      check_count(count, smallest_element);
      typename VORN_ElementList<T>::iterator element = list.add(count, -1).begin();
      for (int32_t n = 0; n < count; ++n, ++element) (*element).decode(*this);
    });
  }

  // A link's frame: one element body.
  template <class T>
  void link(VORN_ElementLink<T>& link) {
    frame([&] {
      link.clear();
      (*link.add(1, -1).begin()).decode(*this);
    });
  }

 private:
  [[gnu::always_inline]] uint32_t u32() {
    if (m_end - m_pos < 4) overrun();
    uint32_t v;
    std::memcpy(&v, m_pos, 4);
    m_pos += 4;
    return __builtin_bswap32(v);
  }

  // A size word, then that many bytes of contents, which must lie inside the enclosing frame;
  // whatever the contents read, reading goes on at the frame's end.
  template <class Body>
  void frame(Body&& body) {
    const int32_t size = i32();
    if (size <= 0) return;
    if (size > m_end - m_pos) frame_overrun();
    const unsigned char* const parent_end = m_end;
    m_end = m_pos + size;
    body();
    m_pos = m_end;
    m_end = parent_end;
  }

  // `smallest_element`: the smallest body of one element (its typed attributes and a size word
  // per child); elements of empty bodies draw on the record's budget instead.
  void check_count(int32_t count, int smallest_element) {
    if (smallest_element > 0) {
      if (count > (m_end - m_pos) / smallest_element) count_overrun();
    } else {
      if (count > m_empty_budget) empty_overrun();
      m_empty_budget -= count;
    }
  }

  [[noreturn]] static void overrun();
  [[noreturn]] static void frame_overrun();
  [[noreturn]] static void count_overrun();
  [[noreturn]] static void empty_overrun();

  const unsigned char* m_pos;
  const unsigned char* m_end;
  int& m_empty_budget;
};

// Writes one record straight into the event buffer, byte for byte what the general streamers
// write: the generated encode members give the values and frames in compiled order, each value
// a big-endian word (two for a long), each string its length, its bytes and zero padding to four,
// each list or link a frame whose size word is reserved and filled in once its contents are in.
// Values are stored without a check, into room taken beforehand for them; the room is taken for
// exactly what is written next, so a record refused for its size is one the general path refuses.
class record_writer {
 public:
  record_writer(const record_writer&) = delete;
  record_writer& operator=(const record_writer&) = delete;

  // Makes sure the next `bytes` bytes fit.
  void room(size_t bytes) {
    if (size_t(m_end - m_pos) < bytes) grow(bytes);
  }
  void i32(int32_t v) { u32(uint32_t(v)); }
  void i64(int64_t v) {
    const uint64_t bits = __builtin_bswap64(uint64_t(v));
    std::memcpy(m_pos, &bits, 8);
    m_pos += 8;
  }
  void f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
  }
  // Takes its own room. A string too long for its length word fails as in the XDR coder.
  void text(const std::string& s) {
    if (s.size() > 0xFFFFFFFFu) too_long();
    const size_t padded = (s.size() + 3) & ~size_t(3);
    room(4 + padded);
    u32(uint32_t(s.size()));
    std::memcpy(m_pos, s.data(), s.size());
    std::memset(m_pos + s.size(), 0, padded - s.size());
    m_pos += padded;
  }

  // The whole record: the root's frame, from the record's size word on.
  template <class Root>
  void record(const Root& root) {
    room(4);
    const size_t at = open_frame();
    root.encode(*this);
    close_frame(at);
  }

  // A list's frame: the element count, then the element bodies; an empty list's frame is empty.
  template <class T>
  void list(const VORN_ElementList<T>& list) {
    if (list.empty()) {
      room(4);
      u32(0);
      return;
    }
    room(8);
    const size_t at = open_frame();
    i32(list.size());
    const typename VORN_ElementList<T>::iterator end = list.end();
    for (typename VORN_ElementList<T>::iterator element = list.begin(); element != end; ++element)
      (*element).encode(*this);
    close_frame(at);
  }

  // A link's frame: the body of its first element; an empty link's frame is empty.
  template <class T>
  void link(const VORN_ElementLink<T>& link) {
    room(4);
    if (link.empty()) {
      u32(0);
      return;
    }
    const size_t at = open_frame();
    (*link.begin()).encode(*this);
    close_frame(at);
  }

  // Bytes written so far.
  size_t size() const { return size_t(m_pos - m_begin); }

 protected:
  record_writer(char* begin, char* end) : m_begin(begin), m_pos(begin), m_end(end) {}
  ~record_writer() = default;

  // After grow: the buffer now at `begin`, writable up to `end`, holds the bytes written so far.
  void moved_to(char* begin, char* end) {
    m_pos = begin + (m_pos - m_begin);
    m_begin = begin;
    m_end = end;
  }

 private:
  // Makes room for `bytes` more bytes after those written, keeping them (calls moved_to), or
  // throws.
  virtual void grow(size_t bytes) = 0;

  void u32(uint32_t v) {
    const uint32_t bits = __builtin_bswap32(v);
    std::memcpy(m_pos, &bits, 4);
    m_pos += 4;
  }
  // The frame's size word, for close_frame to fill in; its room taken already. Offsets, not
  // addresses: the buffer may move while the frame is written.
  size_t open_frame() {
    const size_t at = size();
    m_pos += 4;
    return at;
  }
  void close_frame(size_t at) {
    const uint32_t bits = __builtin_bswap32(uint32_t(size() - at - 4));
    std::memcpy(m_begin + at, &bits, 4);
  }
  [[noreturn]] static void too_long();

  char* m_begin;
  char* m_pos;
  char* m_end;
};

// The root record as the record streams see it, generated beside it, so that the stream runtime
// builds without the generated classes: emptied before a read, framed like any streamable, and
// read by the direct reader.
void clear_record(VORN& record);
streamable& root_frame(VORN& record);
void decode_record(VORN& record, record_cursor& in);
void encode_record(const VORN& record, record_writer& out);

// ---- For the tests and the fuzz targets alone: switches that hold for every stream of the
// process while they are set, read where a stream chooses its way, so that nothing of them
// stands in the streams' installed interface.
struct stream_switches {
  // Record writes take the general streamers instead of the generated writer.
  static std::atomic<bool> general_writing;
  // Record reads take the sequencer even under the compiled tree.
  static std::atomic<bool> general_reading;
  // The size of the read-ahead's chunks in bytes, from its next start on; 0 for its own.
  static std::atomic<std::int64_t> read_ahead_chunk;
  // Whether records right behind the chunk being read are copied all the same, from the
  // read-ahead's next start on: on by default, it makes how many are taken in place depend on
  // the timing of the threads.
  static std::atomic<bool> copy_behind_reading;
  // The stream counts below grow only while this is set, so that the streams do no work for them
  // otherwise.
  static std::atomic<bool> counting;
};

// What the streams of the process did while counting was switched on, read as differences.
enum class stream_count {
  direct_records,    // records decoded by the direct reader
  general_records,   // and by the sequencer
  read_ahead_fills,  // chunks read by the read-ahead
  records_in_place,  // records taken where the read-ahead holds them, instead of copied
  kinds
};
struct stream_counts {
  static std::atomic<std::uint64_t> of[int(stream_count::kinds)];
  static void add(stream_count which, std::uint64_t n = 1) {
    if (stream_switches::counting.load(std::memory_order_relaxed))
      of[int(which)].fetch_add(n, std::memory_order_relaxed);
  }
};

// Sets a switch for the life of the scope, then gives it back the value it had.
template <class T>
class switch_scope {
 public:
  switch_scope(std::atomic<T>& which, T value) : m_switch(which), m_was(which.exchange(value)) {}
  ~switch_scope() { m_switch.store(m_was); }
  switch_scope(const switch_scope&) = delete;
  switch_scope& operator=(const switch_scope&) = delete;

 private:
  std::atomic<T>& m_switch;
  T m_was;
};

// Switches counting on for the life of the scope; each count's growth since the scope began.
class counting_scope {
 public:
  counting_scope() : m_on(stream_switches::counting, true) {
    for (int i = 0; i < int(stream_count::kinds); ++i) m_from[i] = stream_counts::of[i].load();
  }
  std::uint64_t since(stream_count which) const { return stream_counts::of[int(which)].load() - m_from[int(which)]; }

 private:
  switch_scope<bool> m_on;
  std::uint64_t m_from[int(stream_count::kinds)];
};

}  // namespace detail
}  // namespace vorn_s

#endif  // VORN_S_DETAIL_HPP

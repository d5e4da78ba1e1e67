// Helpers of the generated element classes; not part of the library's interface.
#ifndef VORN_S_DETAIL_HPP
#define VORN_S_DETAIL_HPP

#include <climits>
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

// The root record as the record streams see it, generated beside it, so that the stream runtime
// builds without the generated classes: emptied before a read, framed like any streamable, and
// read by the direct reader.
void clear_record(VORN& record);
streamable& root_frame(VORN& record);
void decode_record(VORN& record, record_cursor& in);

// ---- For the tests only: the general path forced on a stream, and the path a thread takes.
class reading_paths {
 public:
  static void force_general(istream& stream, bool on);
  // Whether the calling thread's records are read by the direct reader.
  static bool direct(istream& stream);
};

}  // namespace detail
}  // namespace vorn_s

#endif  // VORN_S_DETAIL_HPP

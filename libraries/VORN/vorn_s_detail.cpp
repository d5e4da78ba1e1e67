#include "vorn_s_detail.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "particleType.hpp"
#include "vorn_s_base.hpp"

namespace vorn_s {
namespace detail {

namespace {

const void* lookup(const VORN_Element* self, const char* name, const char* getter, vorn_type& code) {
  const void* value = self->getAttribute(name, &code);
  if (!value)
    throw std::runtime_error(std::string(getter) + " error - no element above carries attribute " + name);
  return value;
}

[[noreturn]] void wrong_kind(const char* name, const char* getter) {
  throw std::runtime_error(std::string(getter) + " error - attribute " + name + " holds another kind of value");
}

}  // namespace

template <>
int inherited<int>(const VORN_Element* self, const char* name, const char* getter) {
  vorn_type code = k_vorn_unknown;
  const void* value = lookup(self, name, getter, code);
  if (code != k_vorn_int && code != k_vorn_boolean && code != k_vorn_Particle_t) wrong_kind(name, getter);
  return *static_cast<const int*>(value);
}

template <>
bool inherited<bool>(const VORN_Element* self, const char* name, const char* getter) {
  return inherited<int>(self, name, getter) != 0;
}

template <>
Particle_t inherited<Particle_t>(const VORN_Element* self, const char* name, const char* getter) {
  return static_cast<Particle_t>(inherited<int>(self, name, getter));
}

template <>
int64_t inherited<int64_t>(const VORN_Element* self, const char* name, const char* getter) {
  vorn_type code = k_vorn_unknown;
  const void* value = lookup(self, name, getter, code);
  if (code != k_vorn_long) wrong_kind(name, getter);
  return *static_cast<const int64_t*>(value);
}

template <>
float inherited<float>(const VORN_Element* self, const char* name, const char* getter) {
  vorn_type code = k_vorn_unknown;
  const void* value = lookup(self, name, getter, code);
  if (code != k_vorn_float) wrong_kind(name, getter);
  return *static_cast<const float*>(value);
}

template <>
std::string inherited<std::string>(const VORN_Element* self, const char* name, const char* getter) {
  vorn_type code = k_vorn_unknown;
  const void* value = lookup(self, name, getter, code);
  if (code != k_vorn_unknown && code != k_vorn_string && code != k_vorn_anyURI) wrong_kind(name, getter);
  return *static_cast<const std::string*>(value);
}

namespace {

// A record's first piece of storage, and the largest: pieces double up to it, so that a record
// of a few megabytes takes a handful of pieces. A small record keeps to the first pieces, from
// the heap; the largest are mapped in large pages (allocate_buffer), and pieces that would lie
// between the two jump to the largest.
constexpr std::size_t k_first_piece = 64 * 1024;
constexpr std::size_t k_largest_piece = 2048 * 1024;

std::size_t piece_after(std::size_t bytes) {
  const std::size_t doubled = 2 * bytes;
  return doubled < k_paged_buffer ? doubled : k_largest_piece;
}

}  // namespace

void record_storage::next_piece() {
  static_assert(sizeof(piece) <= k_piece_head, "a piece's head fits before its blocks");
  // The rest of the current piece, too small for the block asked for, is left unused.
  piece* next = m_current != nullptr ? m_current->next : m_first;
  if (next == nullptr) {
    const std::size_t bytes = m_current == nullptr ? k_first_piece : piece_after(m_current->bytes);
    next = static_cast<piece*>(allocate_buffer(bytes));
    next->next = nullptr;
    next->bytes = bytes;
    (m_current != nullptr ? m_current->next : m_first) = next;
#ifdef VORN_S_ASAN
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(next) + k_piece_head, bytes - k_piece_head);
#endif
  }
  m_current = next;
  m_next = reinterpret_cast<char*>(next) + k_piece_head;
  m_end = reinterpret_cast<char*>(next) + next->bytes;
}

void record_storage::end_discard() noexcept {
  m_discarding = false;
  for (void*& kept : m_kept) kept = nullptr;
#ifdef VORN_S_ASAN
  // The pieces carved since the last discard; a storage that carved nothing has none.
  if (m_current != nullptr)
    for (piece* p = m_first; p != m_current->next; p = p->next)
      ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(p) + k_piece_head, p->bytes - k_piece_head);
#endif
  // Carving goes on from the first piece's start: next_piece on a storage without a current
  // piece takes the first.
  m_current = nullptr;
  m_next = m_end = nullptr;
}

record_storage::~record_storage() {
  for (piece* p = m_first; p != nullptr;) {
    piece* next = p->next;
    release_buffer(p, p->bytes);
    p = next;
  }
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace vorn_s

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
// of a few megabytes of elements takes a handful of pieces, each large enough that the heap maps
// it apart from its small blocks.
constexpr std::size_t k_first_piece = 32 * 1024;
constexpr std::size_t k_largest_piece = 1024 * 1024;
constexpr std::size_t k_piece_head = 16;  // the link to the piece before, blocks stay aligned

}  // namespace

void* record_storage::carve(std::size_t bytes) {
  if (static_cast<std::size_t>(m_end - m_next) < bytes) {
    // The rest of the current piece, too small for this block, is left unused.
    m_piece_bytes = m_piece_bytes == 0 ? k_first_piece : std::min(2 * m_piece_bytes, k_largest_piece);
    char* piece = static_cast<char*>(::operator new(m_piece_bytes));
    *reinterpret_cast<void**>(piece) = m_pieces;
    m_pieces = piece;
    m_next = piece + k_piece_head;
    m_end = piece + m_piece_bytes;
#ifdef VORN_S_LIST_ASAN
    ASAN_POISON_MEMORY_REGION(m_next, static_cast<std::size_t>(m_end - m_next));
#endif
  }
  void* block = m_next;
  m_next += bytes;
#ifdef VORN_S_LIST_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
  return block;
}

record_storage::~record_storage() {
  for (void* piece = m_pieces; piece != nullptr;) {
    void* before = *static_cast<void**>(piece);
    ::operator delete(piece);
    piece = before;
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

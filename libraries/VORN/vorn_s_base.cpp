#include "vorn_s_base.hpp"

#include <algorithm>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VORN_S_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define VORN_S_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define VORN_S_POISON(block, size) static_cast<void>(0)
#define VORN_S_UNPOISON(block, size) static_cast<void>(0)
#endif

namespace vorn_s {

const void* VORN_Element::getAttribute(const std::string&, vorn_type*) const { return nullptr; }
std::string VORN_Element::toString(int) { return "bad apple"; }
std::string VORN_Element::toXML(int) { return "<!--bad apple-->"; }

namespace {

// Freed element blocks of one thread, by size in 16-byte steps; each free block holds the
// address of the next one. Blocks in reserve are poisoned under AddressSanitizer, so that a use
// after delete is still reported.
constexpr std::size_t k_block_step = 16;
constexpr std::size_t k_block_kinds = 256;          // blocks up to 4080 bytes
constexpr std::size_t k_least_reserve = 64 * 1024;  // what a thread may keep before any record
constexpr int k_recent_records = 4;

struct element_reserve {
  void* free[k_block_kinds];
  std::size_t held;
  std::size_t cap;
  std::size_t recent[k_recent_records];
  int turn;
  bool armed;   // the thread's reserve is released when the thread ends
  bool closed;  // the thread is ending: blocks go straight back to the heap
};

// Constant-initialised and trivially destructible, so reaching it costs no guard.
thread_local element_reserve t_reserve;

void release(element_reserve& r, std::size_t keep) noexcept {
  for (std::size_t kind = k_block_kinds; kind-- > 1 && r.held > keep;) {
    while (r.free[kind] != nullptr && r.held > keep) {
      void* block = r.free[kind];
      VORN_S_UNPOISON(block, kind * k_block_step);
      r.free[kind] = *static_cast<void**>(block);
      r.held -= kind * k_block_step;
      ::operator delete(block);
    }
  }
}

struct reserve_closer {
  bool on = false;
  ~reserve_closer() {
    t_reserve.closed = true;
    release(t_reserve, 0);
  }
};
thread_local reserve_closer t_closer;

inline std::size_t block_kind(std::size_t size) {
  return (size + k_block_step - 1) / k_block_step;
}

void* take(std::size_t size) noexcept {
  const std::size_t kind = block_kind(size);
  element_reserve& r = t_reserve;
  if (kind >= k_block_kinds || r.free[kind] == nullptr) return nullptr;
  void* block = r.free[kind];
  VORN_S_UNPOISON(block, kind * k_block_step);
  r.free[kind] = *static_cast<void**>(block);
  r.held -= kind * k_block_step;
  return block;
}

// Size to ask the heap for, so that the block can serve any object of its kind later.
inline std::size_t heap_size(std::size_t size) {
  const std::size_t kind = block_kind(size);
  return kind < k_block_kinds ? kind * k_block_step : size;
}

}  // namespace

void* VORN_Element::operator new(std::size_t size) {
  if (void* block = take(size)) return block;
  return ::operator new(heap_size(size));
}

void* VORN_Element::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (void* block = take(size)) return block;
  return ::operator new(heap_size(size), std::nothrow);
}

void VORN_Element::operator delete(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  const std::size_t kind = block_kind(size);
  element_reserve& r = t_reserve;
  const std::size_t bytes = kind * k_block_step;
  if (kind >= k_block_kinds || r.closed || r.held + bytes > std::max(r.cap, k_least_reserve)) {
    ::operator delete(block);
    return;
  }
  if (!r.armed) {
    r.armed = true;
    t_closer.on = true;
  }
  *static_cast<void**>(block) = r.free[kind];
  r.free[kind] = block;
  r.held += bytes;
  VORN_S_POISON(block, bytes);
}

// Without the size the block's kind is unknown; the heap takes it back.
void VORN_Element::operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }

namespace detail {

void note_record_storage(std::size_t bytes) noexcept {
  element_reserve& r = t_reserve;
  r.recent[r.turn] = bytes;
  r.turn = (r.turn + 1) % k_recent_records;
  std::size_t most = 0;
  for (std::size_t b : r.recent) most = std::max(most, b);
  // Room for one record beyond the largest recent one: the kinds a record needs shift from one
  // record to the next, and what one record left over serves the next.
  r.cap = 2 * most;
  if (r.held > std::max(r.cap, k_least_reserve)) release(r, std::max(r.cap, k_least_reserve));
}

}  // namespace detail

thread_local int threads::ID = 0;
std::atomic<int> threads::next_unique_ID{0};

int threads::getID() {
  if (ID != 0) return ID;
  // Take the next ID only while one is left, so that repeated failures never move the counter.
  int last = next_unique_ID.load();
  do {
    if (last >= max_threads - 1)
      throw std::runtime_error("vorn_s::threads::getID - thread count exceeds max_threads");
  } while (!next_unique_ID.compare_exchange_weak(last, last + 1));
  ID = last + 1;
  return ID;
}

istreambuffer::istreambuffer(char* buffer, std::streamsize bufferLength)
    : m_buffer(buffer), m_length(bufferLength) {
  setg(buffer, buffer, buffer + bufferLength);
}

std::streampos istreambuffer::tellg() { return gptr() - eback(); }

void istreambuffer::seekg(std::streampos pos) {
  const std::streamoff off = pos;
  if (off < 0 || off > egptr() - eback()) {
    m_overrun = true;
    setg(eback(), egptr(), egptr());
    return;
  }
  setg(eback(), eback() + off, egptr());
}

void istreambuffer::reset() { setg(eback(), eback(), egptr()); }

void istreambuffer::limit(std::streamsize length) {
  if (length < 0) length = 0;
  if (length > m_length) length = m_length;
  char* end = m_buffer + length;
  setg(m_buffer, gptr() > end ? end : gptr(), end);
}

istreambuffer::int_type istreambuffer::underflow() {
  m_overrun = true;
  return traits_type::eof();
}

ostreambuffer::ostreambuffer(char* buffer, std::streamsize bufferLength) {
  setp(buffer, buffer + bufferLength);
}

std::streampos ostreambuffer::tellp() { return pptr() - pbase(); }

void ostreambuffer::seekp(std::streampos pos) {
  std::streamoff off = pos;
  const std::streamoff length = epptr() - pbase();
  if (off < 0) off = 0;
  if (off > length) off = length;
  setp(pbase(), epptr());
  pbump(static_cast<int>(off));
}

int ostreambuffer::size() { return static_cast<int>(pptr() - pbase()); }

void ostreambuffer::reset() { setp(pbase(), epptr()); }

char* ostreambuffer::getbuf() { return pbase(); }

}  // namespace vorn_s

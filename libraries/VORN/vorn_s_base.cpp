#include "vorn_s_base.hpp"

#include <stdexcept>

namespace vorn_s {

const void* VORN_Element::getAttribute(const std::string&, vorn_type*) const { return nullptr; }
std::string VORN_Element::toString(int) { return "bad apple"; }
std::string VORN_Element::toXML(int) { return "<!--bad apple-->"; }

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

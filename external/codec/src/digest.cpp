#include <codec/digest.hpp>

namespace codec {
namespace digest {

stream::stream(std::size_t size) : buf(size), length(0) { setp(buf.buf, buf.buf + buf.size); }

stream::~stream() = default;

int stream::sync() {
  length += static_cast<uint64_t>(pptr() - pbase());
  calculate_digest();
  setp(buf.buf, buf.buf + buf.size);
  return 0;
}

std::streamsize stream::xsputn(const char* b, std::streamsize n) {
  if (pptr() != pbase()) sync();
  // The run becomes the put area, all of it waiting, so it is digested where it lies.
  char* p = const_cast<char*>(b);
  setp(p, p + n);
  for (std::streamsize left = n; left > 0;) {
    const int step = left > 0x40000000 ? 0x40000000 : static_cast<int>(left);
    pbump(step);
    left -= step;
  }
  sync();
  return n;
}

stream::int_type stream::overflow(int_type c) {
  sync();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return c;
}

}  // namespace digest
}  // namespace codec

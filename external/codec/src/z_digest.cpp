#include <codec/digest.hpp>

#include <zlib.h>

namespace codec {
namespace digest {

z_common::z_common() : common<unsigned long>(digest::buffer_size), _digest(0) {}

void crc32::calculate_digest() {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pbase());
  std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  while (n > 0) {
    const uInt step = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    _digest = ::crc32(_digest, p, step);
    p += step;
    n -= step;
  }
}

}  // namespace digest
}  // namespace codec

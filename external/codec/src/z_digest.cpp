/*
 * Continues a running CRC-32, begun at 0, over the bytes waiting in the put area each time the
 * digest is calculated.
 */
#include <codec/digest.hpp>

#include "checksums.hpp"

namespace codec {
namespace digest {

z_common::z_common() : common<unsigned long>(digest::buffer_size), _digest(0) {}

void crc32::calculate_digest() {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pbase());
  std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  _digest = detail::crc32(static_cast<uint32_t>(_digest), p, n);
}

}  // namespace digest
}  // namespace codec

// Adler-32 and CRC-32 as zlib computes them, vectorised where the processor allows: zlib's own are
// a sizeable share of reading checked or compressed data. Not installed.
#ifndef CODEC_SRC_CHECKSUMS_HPP
#define CODEC_SRC_CHECKSUMS_HPP

#include <cstddef>
#include <cstdint>

namespace codec {
namespace detail {

// The Adler-32 of n bytes at p continued from adler, as zlib's adler32 gives it.
uint32_t adler32(uint32_t adler, const unsigned char* p, std::size_t n);
// The CRC-32 of n bytes at p continued from crc, as zlib's crc32 gives it.
uint32_t crc32(uint32_t crc, const unsigned char* p, std::size_t n);

}  // namespace detail
}  // namespace codec

#endif

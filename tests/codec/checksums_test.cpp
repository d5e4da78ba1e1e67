// The reader's and the digest's own Adler-32 and CRC-32 against zlib's.
#include "checksums.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "codec_test_util.hpp"

namespace {

using namespace codec_test;

// The unqualified adler32 and crc32 are zlib's own and serve as the reference for the same start,
// pointer and length.
TEST(Checksums, AdlerAndCrcMatchZlibsForEveryLengthAlignmentAndStart) {
  const std::string random = random_bytes(70000, 31);
  const std::string ones(70000, '\xff');  // the largest sums a lane takes
  const auto* r = reinterpret_cast<const unsigned char*>(random.data());
  const auto* f = reinterpret_cast<const unsigned char*>(ones.data());
  // 1 and 0 are the usual starting values of Adler-32 and CRC-32. 0xFFF0FFF0 sets both Adler
  // halves to 65520, the largest remainder modulo 65521, which leaves the least room before a sum
  // overflows.
  for (const uint32_t start : {1u, 0u, 0xFFF0FFF0u, 0x12345678u % 65521u}) {
    for (std::size_t offset = 0; offset < 33; ++offset) {
      // Odd offsets step through each length from 0 to 1099, even offsets through the multiples of
      // 7.
      for (std::size_t n = 0; n < 1100; n += offset % 2 ? 1 : 7) {
        ASSERT_EQ(codec::detail::adler32(start, r + offset, n), adler32(start, r + offset, uInt(n))) << offset << " " << n;
        ASSERT_EQ(codec::detail::adler32(start, f + offset, n), adler32(start, f + offset, uInt(n))) << offset << " " << n;
        ASSERT_EQ(codec::detail::crc32(start, r + offset, n), crc32(start, r + offset, uInt(n))) << offset << " " << n;
        ASSERT_EQ(codec::detail::crc32(start, f + offset, n), crc32(start, f + offset, uInt(n))) << offset << " " << n;
      }
    }
    // 33 + 69967 is 70000, so the last length ends exactly where both strings end; a larger one
    // would read past them.
    for (const std::size_t n : {8191u, 8192u, 8193u, 65535u, 69967u}) {
      EXPECT_EQ(codec::detail::adler32(start, r + 33, n), adler32(start, r + 33, uInt(n))) << n;
      EXPECT_EQ(codec::detail::adler32(start, f + 33, n), adler32(start, f + 33, uInt(n))) << n;
      EXPECT_EQ(codec::detail::crc32(start, r + 33, n), crc32(start, r + 33, uInt(n))) << n;
    }
  }
}

}  // namespace

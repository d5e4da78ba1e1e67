/*
 * Checks the CRC-32 stream buffer against zlib's crc32 and the published check values. Bytes enter
 * through sputc or sputn, and pubsync or a stream flush folds whatever still waits in the put area
 * into the digest. Each comparison with a nonzero value therefore comes after such a sync.
 */
#include <codec/digest.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <ostream>
#include <string>

#include "codec_test_util.hpp"

namespace {

unsigned long direct_crc(const std::string& s) {
  return ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
}

TEST(Crc32, NothingWrittenIsZero) {
  codec::digest::crc32 c;
  EXPECT_EQ(c.digest(), 0u);
  c.pubsync();
  EXPECT_EQ(c.digest(), 0u);
  EXPECT_EQ(c.get_length(), 0u);
}

TEST(Crc32, RunsAndSingleBytesGiveTheStandardValue) {
  codec::digest::crc32 run;
  run.sputn("abc", 3);
  run.pubsync();
  EXPECT_EQ(run.digest(), 0x352441C2u);

  codec::digest::crc32 bytes;
  for (char c : std::string("abc")) bytes.sputc(c);
  bytes.pubsync();
  EXPECT_EQ(bytes.digest(), 0x352441C2u);

  codec::digest::crc32 check;
  std::ostream os(&check);
  os << "123456789" << std::flush;
  EXPECT_EQ(check.digest(), 0xCBF43926u);
  EXPECT_EQ(check.get_length(), 9u);
}

TEST(Crc32, DigestExcludesWaitingBytesUntilSync) {
  codec::digest::crc32 c;
  c.sputc('a');
  c.sputc('b');
  // Both bytes still wait in the put area, so the digest shows the value for no input.
  EXPECT_EQ(c.digest(), 0u);
  c.pubsync();
  EXPECT_EQ(c.digest(), direct_crc("ab"));
}

// A CRC depends on byte order: a run digested ahead of the waiting x would give the value of
// "yzx".
TEST(Crc32, WaitingBytesComeBeforeARun) {
  codec::digest::crc32 c;
  c.sputc('x');
  c.sputn("yz", 2);
  c.pubsync();
  EXPECT_EQ(c.digest(), direct_crc("xyz"));
}

TEST(Crc32, ResetStartsAgainWhileLengthKeepsCounting) {
  codec::digest::crc32 c;
  c.sputn("abc", 3);
  c.pubsync();
  c.reset_digest();
  EXPECT_EQ(c.digest(), 0u);
  c.sputn("123456789", 9);
  c.pubsync();
  EXPECT_EQ(c.digest(), 0xCBF43926u);
  // The 3 bytes before the reset and the 9 after it.
  EXPECT_EQ(c.get_length(), 12u);
}

TEST(Crc32, MatchesDirectCrcAtManyChunkSizes) {
  // More single bytes than the put area holds, so overflow digests a full area on the way.
  const std::string data = codec_test::random_bytes(codec::digest::buffer_size + 1000, 7);
  // A chunk of 1 sends all bytes through sputc; larger chunks use sputn, except where a single
  // byte is left at the end.
  for (std::size_t chunk : {1u, 3u, 4096u, 1000000u}) {
    codec::digest::crc32 c;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      const std::size_t n = std::min(chunk, data.size() - i);
      if (n == 1) c.sputc(data[i]);
      else c.sputn(data.data() + i, static_cast<std::streamsize>(n));
    }
    c.pubsync();
    EXPECT_EQ(c.digest(), direct_crc(data)) << chunk;
    EXPECT_EQ(c.get_length(), data.size());
  }
}

}  // namespace
